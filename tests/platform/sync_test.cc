#include "platform/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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

// A watched descriptor wakes the sleeping loop and is handled on the loop's thread; a watch
// removed from its own callback, or from another thread, is not called again; timers keep their
// time while the loop sleeps in poll().
TEST(TaskLoopTest, WatchedDescriptorsRunOnTheLoopThread) {
  TaskLoop loop;
  std::thread window([&] { loop.Run(); });
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::atomic<int> calls{0};
  std::atomic<bool> on_loop{true};
  Event got(false, false);
  int watch = loop.WatchFd(pipe_fds[0], [&] {
    char c;
    if (read(pipe_fds[0], &c, 1) == 1) ++calls;
    on_loop = on_loop && loop.IsCurrent();
    got.Set();
  });
  ASSERT_NE(watch, 0);
  SleepMs(50);  // the loop is asleep with nothing posted
  ASSERT_EQ(write(pipe_fds[1], "a", 1), 1);
  ASSERT_TRUE(got.Wait(5000));
  ASSERT_EQ(write(pipe_fds[1], "b", 1), 1);
  ASSERT_TRUE(got.Wait(5000));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(on_loop.load());
  loop.UnwatchFd(watch);
  ASSERT_EQ(write(pipe_fds[1], "c", 1), 1);
  EXPECT_FALSE(got.Wait(200));
  EXPECT_EQ(calls.load(), 2);

  // Removed from inside: the unread byte would make it ready forever.
  std::atomic<int> self_removing{0};
  int own = 0;  // set and read on the loop thread
  loop.Send([&] {
    own = loop.WatchFd(pipe_fds[0], [&] {
      ++self_removing;
      loop.UnwatchFd(own);
      got.Set();
    });
    return intptr_t{0};
  });
  ASSERT_TRUE(got.Wait(5000));
  SleepMs(100);
  EXPECT_EQ(self_removing.load(), 1);

  Event ticked(false, false);
  auto started = std::chrono::steady_clock::now();
  loop.StartTimer(20002, 30, [&] {
    loop.StopTimer(20002);
    ticked.Set();
  });
  ASSERT_TRUE(ticked.Wait(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
  loop.Quit();
  window.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// The fake host's way: RunPending also runs ready watches, and a watch whose callback pumps the
// loop again is not entered a second time from inside.
TEST(TaskLoopTest, RunPendingRunsReadyWatchesWithoutReentering) {
  TaskLoop loop;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int depth = 0, deepest = 0, calls = 0;
  int watch = loop.WatchFd(pipe_fds[0], [&] {
    ++calls;
    deepest = std::max(deepest, ++depth);
    loop.RunPending();  // the byte is still unread: the watch is ready
    char c;
    ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
    --depth;
  });
  loop.RunPending();
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(write(pipe_fds[1], "a", 1), 1);
  loop.RunPending();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(deepest, 1);
  loop.UnwatchFd(watch);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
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
