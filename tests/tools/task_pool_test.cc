#include "tools/publisher/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace publish {
namespace {

// Tasks are collected in submission order, never more than the window run ahead of the
// collector, and the workers really run side by side.
TEST(TaskPoolTest, OrderedRunKeepsOrderAndItsWindow) {
  struct Case {
    const char* name;
    int workers;
    size_t window;
  };
  const Case kCases[] = {{"one worker", 1, 1},
                         {"two workers", 2, 4},
                         {"more workers than tasks", 8, 3},
                         {"whole run at once", 2, OrderedRun::kWholeRun}};
  for (const Case& c : kCases) {
    TaskPool pool(c.workers);
    EXPECT_EQ(pool.workers(), c.workers) << c.name;
    OrderedRun run(&pool, c.window);
    constexpr int kTasks = 200;
    std::atomic<size_t> collected{0};
    std::atomic<int> running{0}, most_running{0};
    std::vector<int> results(kTasks, -1);
    std::vector<size_t> ahead(kTasks, 0);
    std::vector<int> worker(kTasks, -2);
    for (int i = 0; i < kTasks; ++i) {
      run.Add([&, i] {
        int now = ++running;
        for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        ahead[i] = static_cast<size_t>(i) - collected.load();
        worker[i] = TaskPool::CurrentWorker();
        volatile uint64_t spin = 0;
        for (int k = 0; k < 20000; ++k) spin = spin + static_cast<uint64_t>(k);
        results[i] = i * 3;
        --running;
      });
    }
    int order = 0;
    while (run.Next()) {
      EXPECT_EQ(results[static_cast<size_t>(order)], order * 3) << c.name << " task " << order;
      collected = static_cast<size_t>(++order);
    }
    EXPECT_EQ(order, kTasks) << c.name;
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_LT(ahead[i], c.window) << c.name << " task " << i;
      // Each task knows which worker runs it, for state kept per worker.
      EXPECT_GE(worker[i], 0) << c.name << " task " << i;
      EXPECT_LT(worker[i], c.workers) << c.name << " task " << i;
    }
    EXPECT_EQ(TaskPool::CurrentWorker(), -1) << c.name;
    EXPECT_LE(most_running.load(), c.workers) << c.name;
  }
}

// Queued tasks start by decreasing cost, equal costs in the order they were submitted.
TEST(TaskPoolTest, CostliestQueuedTaskStartsFirst) {
  TaskPool pool(1);
  std::atomic<bool> release{false};
  std::vector<int> started;  // written by the one worker, read once it has run everything
  // Task 0 holds the worker until every other task is queued; it is the costliest so that it
  // starts first whenever the worker wakes.
  const uint64_t kCosts[] = {100, 5, 9, 5, 0, 9, 1};
  std::vector<size_t> numbers;
  for (int i = 0; i < 7; ++i) {
    numbers.push_back(pool.Submit([&, i] {
      started.push_back(i);
      while (i == 0 && !release.load()) platform::SleepMs(1);
    }, kCosts[i]));
  }
  release = true;
  for (size_t number : numbers) pool.Wait(number);
  EXPECT_EQ(started, (std::vector<int>{0, 2, 5, 1, 3, 6, 4}));
}

// After Stop the tasks not yet started never run, and the ones running have ended.
TEST(TaskPoolTest, StopDropsWhatHasNotStarted) {
  TaskPool pool(2);
  OrderedRun run(&pool, 4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) run.Add([&] { ++ran; });
  ASSERT_TRUE(run.Next());
  run.Stop();
  int after_stop = ran.load();
  EXPECT_GE(after_stop, 1);
  EXPECT_LE(after_stop, 4);
  platform::SleepMs(50);
  EXPECT_EQ(ran.load(), after_stop);
  EXPECT_GE(TaskPool::DefaultWorkers(), 1);
}

}  // namespace
}  // namespace publish
