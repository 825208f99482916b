// A message loop of closures, timers and watched descriptors on the thread that calls Run(). It
// serves the headless launcher and the tests; the desktop build uses the GTK main loop instead.
// While idle the loop sleeps in poll() on its wake-up descriptor and the watched ones.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "platform/host.h"
#include "platform/sync.h"

namespace platform {

class TaskLoop : public WindowThread {
 public:
  // The constructing thread is the window thread until Run() is called on another one.
  TaskLoop();
  ~TaskLoop() override;
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  void Post(std::function<void()> task) override;
  intptr_t Send(std::function<intptr_t()> task, std::function<bool()> give_up = nullptr) override;
  bool IsCurrent() const override;
  void StartTimer(int id, uint32_t period_ms, std::function<void()> tick) override;
  void StopTimer(int id) override;
  int WatchFd(int fd, std::function<void()> on_ready) override;
  void UnwatchFd(int watch) override;

  // Runs tasks, timers and watches until Quit(); the calling thread becomes the window thread.
  void Run();
  // Runs what is due now, including watches whose descriptor is ready, and returns (window
  // thread only).
  void RunPending();
  // Any thread. Ends Run(); pending and later Sends return 0.
  void Quit();
  bool HasQuit() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    uint32_t period_ms;
    Clock::time_point due;
    std::function<void()> tick;
  };
  struct Watch {
    int fd;
    std::shared_ptr<std::function<void()>> on_ready;
    bool running = false;  // its callback is on the stack (a nested RunPending skips it)
  };
  // Runs one due task or timer, without the lock while it runs; false when nothing was due.
  bool RunOne() REQUIRES(mu_);
  // Waits up to timeout_ms (-1: no limit) for a post, a quit or a ready watch, then runs the
  // ready watches without the lock.
  void PollWatches(int timeout_ms) REQUIRES(mu_);
  // Milliseconds until the next timer is due, -1 without timers.
  int NextTimerMs() const REQUIRES(mu_);
  // Wakes a loop sleeping in poll().
  void Wake();

  const int wake_fd_;  // eventfd; -1 when none could be made (the loop then polls every 10 ms)

  mutable Mutex mu_;
  // guarded by mu_
  std::thread::id owner_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::map<int, Timer> timers_ GUARDED_BY(mu_);
  std::map<int, Watch> watches_ GUARDED_BY(mu_);
  int next_watch_ GUARDED_BY(mu_) = 1;
  bool sleeping_ GUARDED_BY(mu_) = false;  // in poll(): a post must wake it
  bool quit_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
