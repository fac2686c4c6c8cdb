// A fixed set of threads that run posted tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "nri/base/status.h"
#include "nri/base/thread.h"

namespace nri::ttrpc {

// Calls are unbounded in number, so each one is a queued task, never a
// thread: the thread count stays fixed however many calls are in flight.
class WorkerPool {
 public:
  // Which threads may run a task: RunOne runs only those that any may.
  enum class Runner { kAnyThread, kWorkerOnly };

  // `threads` workers, once started.
  explicit WorkerPool(size_t threads) : size_(threads) {}
  // Drops tasks not yet started and joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers; fails when a thread cannot be had. Tasks posted
  // before wait for it.
  Status Start();

  // Queues `task` and wakes a worker for it.
  void Post(std::function<void()> task, Runner runner = Runner::kAnyThread);

  // Queues `task` without waking a worker, for a caller that will soon run
  // it itself with RunOne or Wake() a worker for it; a worker that is awake
  // may take it all the same.
  void Queue(std::function<void()> task);

  // Wakes a worker, if one sleeps, for the tasks that wait.
  void Wake();

  // Runs the oldest task not yet started on the calling thread, if there
  // is one and any thread may run it; true when it ran one.
  bool RunOne();

 private:
  struct Task {
    std::function<void()> run;
    Runner runner;
  };

  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  const size_t size_;
  std::vector<Thread> threads_;
};

}  // namespace nri::ttrpc
