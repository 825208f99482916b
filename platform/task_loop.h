// A message loop of closures and timers on the thread that calls Run(). It serves the headless
// launcher and the tests; the desktop build uses the GTK main loop instead.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "platform/host.h"
#include "platform/sync.h"

namespace platform {

class TaskLoop : public WindowThread {
 public:
  // The constructing thread is the window thread until Run() is called on another one.
  TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  void Post(std::function<void()> task) override;
  intptr_t Send(std::function<intptr_t()> task, std::function<bool()> give_up = nullptr) override;
  bool IsCurrent() const override;
  void StartTimer(int id, uint32_t period_ms, std::function<void()> tick) override;
  void StopTimer(int id) override;

  // Runs tasks and timers until Quit(); the calling thread becomes the window thread.
  void Run();
  // Runs what is due now and returns (window thread only).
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
  // Runs one due task or timer, without the lock while it runs; false when nothing was due.
  bool RunOne() REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  // guarded by mu_
  std::thread::id owner_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::map<int, Timer> timers_ GUARDED_BY(mu_);
  uint64_t timer_generation_ GUARDED_BY(mu_) = 0;
  bool quit_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
