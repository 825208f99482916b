#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/task_loop.h"

namespace platform {
namespace {

TEST(EventTest, ManualResetStaysSetAutomaticResetReleasesOne) {
  Event manual(true, false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(kInfinite));
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());

  Event automatic(false, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(20));
}

TEST(EventTest, UnboundedWaitWakesFromAnotherThread) {
  Event event(false, false);
  Thread setter;
  ASSERT_TRUE(setter.Start([&] {
    SleepMs(20);
    event.Set();
    return 7;
  }));
  EXPECT_TRUE(event.Wait(kInfinite));
  EXPECT_TRUE(setter.Join());
  EXPECT_EQ(setter.ExitCode(), 7);
  EXPECT_FALSE(setter.Started());
}

TEST(ThreadTest, JoinWithTimeoutAndSecondStart) {
  Event release(true, false);
  Thread worker;
  ASSERT_TRUE(worker.Start([&] {
    release.Wait();
    return -1;
  }));
  EXPECT_FALSE(worker.Start([] { return 0; }));  // one thread at a time
  EXPECT_TRUE(worker.IsRunning());
  EXPECT_FALSE(worker.Join(10));
  release.Set();
  EXPECT_TRUE(worker.Join());
  EXPECT_EQ(worker.ExitCode(), -1);
  EXPECT_TRUE(worker.Start([] { return 3; }));
  EXPECT_TRUE(worker.Join());
  EXPECT_EQ(worker.ExitCode(), 3);
}

TEST(TickTest, DeltaSurvivesTheWrap) {
  EXPECT_EQ(TickDelta(0xFFFFFFF0u, 0x10u), 0x20u);
  uint32_t a = GetTickCount32();
  SleepMs(15);
  EXPECT_GE(TickDelta(a, GetTickCount32()), 15u);
}

TEST(TaskLoopTest, PostedTasksRunInOrderAndSendBlocksForTheAnswer) {
  TaskLoop loop;
  std::thread window([&] { loop.Run(); });
  // Once a posted task ran, the loop thread owns the loop.
  Event started(true, false);
  loop.Post([&] { started.Set(); });
  ASSERT_TRUE(started.Wait(5000));

  std::vector<int> order;
  loop.Post([&] { order.push_back(1); });
  loop.Post([&] { order.push_back(2); });
  intptr_t answer = loop.Send([&] {
    order.push_back(3);
    return intptr_t{42};
  });
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(loop.IsCurrent());
  EXPECT_EQ(loop.Send([&] { return intptr_t{loop.IsCurrent() ? 1 : 0}; }), 1);

  std::atomic<int> ticks{0};
  Event enough(true, false);
  loop.StartTimer(20001, 5, [&] {
    if (++ticks == 3) {
      loop.StopTimer(20001);
      enough.Set();
    }
  });
  EXPECT_TRUE(enough.Wait(5000));
  loop.Quit();
  window.join();
  EXPECT_EQ(ticks.load(), 3);
  // After the loop ended a sent message is not run and answers 0.
  EXPECT_EQ(loop.Send([] { return intptr_t{5}; }), 0);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(TaskLoopTest, SenderCanGiveUpWhileTheWindowThreadIsBusy) {
  TaskLoop loop;  // owned by this thread, which does not run it for now
  std::atomic<bool> stop{false};
  std::atomic<bool> ran{false};
  intptr_t answer = -1;
  std::thread worker([&] {
    answer = loop.Send([&] {
      ran = true;
      return intptr_t{7};
    }, [&] { return stop.load(); });
  });
  SleepMs(100);
  stop = true;  // the window thread stops the worker instead of answering it
  worker.join();
  EXPECT_EQ(answer, 0);
  loop.RunPending();  // the abandoned message does nothing when it finally comes up
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace platform
