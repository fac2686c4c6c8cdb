// A fixed set of threads that run posted tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nri::ttrpc {

// Calls are unbounded in number, so each one is a queued task, never a
// thread: the thread count stays fixed however many calls are in flight.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  // Drops tasks not yet started and joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace nri::ttrpc
