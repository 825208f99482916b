// The window thread of the desktop build: the GLib main loop of the thread that runs GTK. Posted
// closures stand in for the launcher's private window messages, GLib timeouts for its timers.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "platform/host.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace launcher_gtk {

class GtkWindowThread : public platform::WindowThread {
 public:
  // The constructing thread is the window thread (the one that called gtk_init).
  GtkWindowThread();
  ~GtkWindowThread() override;
  GtkWindowThread(const GtkWindowThread&) = delete;
  GtkWindowThread& operator=(const GtkWindowThread&) = delete;

  // Any thread; dropped once the loop has ended.
  void Post(std::function<void()> task) override;
  // Any thread. Returns 0 without running the task once the loop has ended or when give_up
  // answers true before the task has started.
  intptr_t Send(std::function<intptr_t()> task, std::function<bool()> give_up = nullptr) override;
  bool IsCurrent() const override;
  // Any thread (handed to the window thread when called elsewhere). A tick may stop or restart
  // its own timer.
  void StartTimer(int id, uint32_t period_ms, std::function<void()> tick) override;
  void StopTimer(int id) override;
  // Any thread: a GLib unix-fd source on the window thread's context.
  int WatchFd(int fd, std::function<void()> on_ready) override;
  void UnwatchFd(int watch) override;

  // Window thread. Runs the main loop until Quit().
  void Run();
  // Any thread. Ends Run(); later posts are dropped and waiting Sends return 0.
  void Quit();
  bool HasQuit() const;

 private:
  struct TimerData;
  static gboolean DrainTasks(gpointer self);
  void ScheduleDrainLocked() REQUIRES(mu_);
  static gboolean TimerTick(gpointer data);

  const std::thread::id owner_;
  GMainContext* const context_;
  GMainLoop* const loop_;

  mutable platform::Mutex mu_;
  // guarded by mu_
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool drain_scheduled_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  std::map<int, GSource*> watches_ GUARDED_BY(mu_);  // one reference each
  int next_watch_ GUARDED_BY(mu_) = 1;

  // Window thread only: the GLib source of each running timer.
  std::map<int, guint> timers_;
};

}  // namespace launcher_gtk
