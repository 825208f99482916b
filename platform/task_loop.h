// A message loop of closures and timers on the thread that calls Run(). It serves the headless
// launcher and the tests; the desktop build uses the GTK main loop instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host.h"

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
  // Runs one due task or timer; false when nothing was due.
  bool RunOne(std::unique_lock<std::mutex>* lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Timer> timers_;
  uint64_t timer_generation_ = 0;
  bool quit_ = false;
};

}  // namespace platform
