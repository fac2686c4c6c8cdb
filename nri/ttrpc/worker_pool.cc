#include "nri/ttrpc/worker_pool.h"

#include <algorithm>
#include <utility>

namespace nri::ttrpc {

WorkerPool::WorkerPool(size_t threads) {
  // With no thread a posted task would never run.
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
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
  for (std::thread& thread : threads_) thread.join();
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
