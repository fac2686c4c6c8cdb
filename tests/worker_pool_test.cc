#include "nri/ttrpc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nri::ttrpc {
namespace {

TEST(WorkerPoolTest, RunsTasksSideBySide) {
  constexpr int kTasks = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;     // guarded by mutex
  int finished = 0;    // guarded by mutex
  int met_others = 0;  // guarded by mutex
  WorkerPool pool(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      // Each task waits for all the others to start: only a pool that runs
      // them at the same time lets every one of them see that. Bounded, so
      // that a pool running them one by one fails rather than hangs.
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; })) {
        ++met_others;
      }
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return finished == kTasks; });
  EXPECT_EQ(met_others, kTasks);
}

TEST(WorkerPoolTest, DestructionDropsTasksNotStarted) {
  std::promise<void> released;
  std::future<void> release = released.get_future();
  std::latch running(1);
  std::atomic<bool> second_ran = false;
  {
    WorkerPool pool(1);
    pool.Post([&] {
      running.count_down();
      // Bounded, so that a pool that failed to drop the second task fails
      // the test below rather than hanging it.
      release.wait_for(std::chrono::seconds(10));
    });
    // The second task owns the only way to release the first: the pool
    // releases it exactly when it drops the task.
    auto releaser = std::shared_ptr<std::promise<void>>(
        &released, [](std::promise<void>* p) { p->set_value(); });
    pool.Post([releaser, &second_ran] { second_ran = true; });
    releaser.reset();
    running.wait();
  }
  EXPECT_FALSE(second_ran);
}

}  // namespace
}  // namespace nri::ttrpc
