/*
 * Starts threads with the plugin's stack size and hands each body to its thread through a heap
 * copy. The new thread owns that copy and frees it once the body returns. A Thread joins on
 * destruction and before taking another by move.
 */
#include "nri/base/thread.h"

#include <memory>
#include <utility>

namespace nri {
namespace {

void* RunBody(void* body) {
  // The new thread owns the heap copy and frees it after the body runs, even if the starting
  // thread has gone on.
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // A thread still held is joined first, since overwriting its handle would leave it never
    // joined.
    if (joinable_) Join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) Join();
}

Result<Thread> Thread::Start(std::function<void()> body) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  // pthread functions return their error number instead of setting errno, so that number is passed
  // on.
  if (error != 0) return Status::FromErrno("failed to start a thread", error);
  error = pthread_attr_setstacksize(&attributes, kThreadStackSize);
  Thread thread;
  std::function<void()>* owned = nullptr;
  // When the stack size cannot be set, no thread is created and that error is reported.
  if (error == 0) {
    owned = new std::function<void()>(std::move(body));
    error = pthread_create(&thread.handle_, &attributes, RunBody, owned);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    // pthread_create failed, so no thread took the copy, and it is freed here.
    delete owned;
    return Status::FromErrno("failed to start a thread", error);
  }
  thread.joinable_ = true;
  return thread;
}

void Thread::Join() {
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

}  // namespace nri
