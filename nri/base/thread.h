// Threads started without exceptions and with stacks sized for the plugin.
#pragma once

#include <pthread.h>

#include <functional>

#include "nri/base/status.h"

namespace nri {

// The stack that each of the plugin's threads gets, rather than the 8 MiB
// of address space that the system gives by default: enough for decoding a
// request nested as deep as the decoder allows, with room to spare.
// Sanitizers make every frame larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kThreadStackSize = 4 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kThreadStackSize = 4 * 1024 * 1024;
#else
inline constexpr size_t kThreadStackSize = 256 * 1024;
#endif
#else
inline constexpr size_t kThreadStackSize = 256 * 1024;
#endif

// A joinable thread; joined on destruction if not before.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs `body` on a new thread; when none can be had (the system's limit
  // on threads, or no memory for a stack), gives "failed to start a thread:
  // <reason>".
  static Result<Thread> Start(std::function<void()> body);

  bool joinable() const { return joinable_; }
  // Waits for the thread to end. Only when joinable(), and not from itself.
  void Join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace nri
