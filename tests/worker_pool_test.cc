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
  ASSERT_TRUE(pool.Start().ok());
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

// A pool whose only worker is held in a task until release() is called.
struct BusyPool {
  BusyPool() {
    EXPECT_TRUE(pool.Start().ok());
    pool.Post([this] {
      running.count_down();
      // Bounded, so that a test that never releases it fails rather than hangs.
      release_future.wait_for(std::chrono::seconds(10));
    });
    running.wait();
  }
  ~BusyPool() { release(); }
  void release() {
    if (!released_once.exchange(true)) released.set_value();
  }

  std::promise<void> released;
  std::shared_future<void> release_future = released.get_future().share();
  std::atomic<bool> released_once = false;
  std::latch running{1};
  WorkerPool pool{1};  // last: its worker uses the rest
};

TEST(WorkerPoolTest, RunOneRunsTheOldestWaitingTaskOnTheCaller) {
  BusyPool busy;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  bool on_caller = false;
  busy.pool.Queue([&] {
    order.push_back(1);
    on_caller = std::this_thread::get_id() == caller;
  });
  busy.pool.Post([&] { order.push_back(2); });
  EXPECT_TRUE(busy.pool.RunOne());
  EXPECT_TRUE(busy.pool.RunOne());
  EXPECT_FALSE(busy.pool.RunOne());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(on_caller);
}

TEST(WorkerPoolTest, WakeHandsQueuedTasksToAWorker) {
  WorkerPool pool(1);
  ASSERT_TRUE(pool.Start().ok());
  std::promise<std::thread::id> ran;
  pool.Queue([&] { ran.set_value(std::this_thread::get_id()); });
  pool.Wake();
  std::future<std::thread::id> ran_on = ran.get_future();
  ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());
}

TEST(WorkerPoolTest, LeavesWorkerOnlyTasksToTheWorkers) {
  BusyPool busy;
  std::atomic<bool> flushed = false;
  std::atomic<bool> later_ran = false;
  busy.pool.Post([&] { flushed = true; }, WorkerPool::Runner::kWorkerOnly);
  busy.pool.Queue([&] { later_ran = true; });
  // The caller stops at the task it may not run, and so at what follows it.
  EXPECT_FALSE(busy.pool.RunOne());
  EXPECT_FALSE(flushed);
  EXPECT_FALSE(later_ran);
  busy.release();
  for (int i = 0; i < 10000 && !later_ran; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(later_ran);
}

TEST(WorkerPoolTest, DestructionDropsTasksNotStarted) {
  std::promise<void> released;
  std::future<void> release = released.get_future();
  std::latch running(1);
  std::atomic<bool> second_ran = false;
  {
    WorkerPool pool(1);
    ASSERT_TRUE(pool.Start().ok());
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
