/*
 * Runs tasks on a fixed set of threads that share one deque, guarded by mutex_ and signalled
 * through wake_. Post queues a task and wakes one worker; Queue only queues, leaving Wake or
 * RunOne to get it going. RunOne lets the calling thread run the front task itself. The destructor
 * drops tasks not yet started and joins the threads.
 */
#include "nri/ttrpc/worker_pool.h"

#include <algorithm>
#include <utility>

namespace nri::ttrpc {

Status WorkerPool::Start() {
  // With no thread a posted task would never run.
  const size_t wanted = std::max<size_t>(size_, 1);
  threads_.reserve(wanted);
  while (threads_.size() < wanted) {
    Result<Thread> thread = Thread::Start([this] { Work(); });
    // Threads started before the failure stay in threads_ and are joined by the destructor.
    if (!thread.ok()) return thread.status();
    threads_.push_back(std::move(thread).value());
  }
  return Status::Ok();
}

WorkerPool::~WorkerPool() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  // Tasks that have started finish; the rest go with their captures.
  dropped.clear();
  for (Thread& thread : threads_) thread.Join();
}

void WorkerPool::Post(std::function<void()> task, Runner runner) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back({std::move(task), runner});
  }
  wake_.notify_one();
}

void WorkerPool::Queue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back({std::move(task), Runner::kAnyThread});
}

void WorkerPool::Wake() { wake_.notify_one(); }

bool WorkerPool::RunOne() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    // Stops at a front task marked kWorkerOnly even when kAnyThread tasks follow it, so that task
    // keeps its place for a worker.
    if (stopping_ || tasks_.empty() || tasks_.front().runner != Runner::kAnyThread) return false;
    task = std::move(tasks_.front().run);
    tasks_.pop_front();
  }
  task();
  return true;
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front().run);
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace nri::ttrpc
