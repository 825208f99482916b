#include "launcher_web/gtk/window_thread.h"

#include <glib-unix.h>

#include <atomic>
#include <memory>

#include "platform/sync.h"

namespace launcher_gtk {

struct GtkWindowThread::TimerData {
  GtkWindowThread* self;
  int id;
  std::function<void()> tick;
};

GtkWindowThread::GtkWindowThread()
    : owner_(std::this_thread::get_id()),
      context_(g_main_context_default()),
      loop_(g_main_loop_new(context_, FALSE)) {}

GtkWindowThread::~GtkWindowThread() {
  for (auto& [id, source] : timers_) g_source_remove(source);
  std::map<int, GSource*> watches;
  {
    platform::MutexLock lock(&mu_);
    watches.swap(watches_);
  }
  for (auto& [id, source] : watches) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_loop_unref(loop_);
}

void GtkWindowThread::Post(std::function<void()> task) {
  platform::MutexLock lock(&mu_);
  if (quit_) return;
  tasks_.push_back(std::move(task));
  if (!drain_scheduled_) ScheduleDrainLocked();
}

void GtkWindowThread::ScheduleDrainLocked() {
  drain_scheduled_ = true;
  // An attached source, not g_main_context_invoke: on the window thread that would run the task
  // at once, inside its poster.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GtkWindowThread::DrainTasks, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean GtkWindowThread::DrainTasks(gpointer data) {
  auto* self = static_cast<GtkWindowThread*>(data);
  std::function<void()> task;
  {
    platform::MutexLock lock(&self->mu_);
    self->drain_scheduled_ = false;
    if (self->quit_ || self->tasks_.empty()) return G_SOURCE_REMOVE;
    task = std::move(self->tasks_.front());
    self->tasks_.pop_front();
    // One task per source: a task that spins a nested loop (a page call) lets the next ones run
    // inside it, still in posting order.
    if (!self->tasks_.empty()) self->ScheduleDrainLocked();
  }
  task();
  return G_SOURCE_REMOVE;
}

intptr_t GtkWindowThread::Send(std::function<intptr_t()> task, std::function<bool()> give_up) {
  if (IsCurrent()) return task();
  struct Call {
    platform::Event done{true, false};
    std::atomic<int> phase{0};  // 0 queued, 1 running, 2 abandoned
    intptr_t result = 0;
  };
  auto call = std::make_shared<Call>();
  {
    platform::MutexLock lock(&mu_);
    if (quit_) return 0;
  }
  Post([call, task = std::move(task)] {
    int queued = 0;
    if (!call->phase.compare_exchange_strong(queued, 1)) return;  // the sender gave up
    call->result = task();
    call->done.Set();
  });
  // Wake up now and then: the loop may end before running the task, or the sender may stop
  // waiting because the window thread is waiting for it.
  while (!call->done.Wait(50)) {
    bool stop = (give_up && give_up()) || HasQuit();
    if (stop) {
      int queued = 0;
      if (call->phase.compare_exchange_strong(queued, 2)) return 0;
    }
  }
  return call->result;
}

bool GtkWindowThread::IsCurrent() const { return owner_ == std::this_thread::get_id(); }

gboolean GtkWindowThread::TimerTick(gpointer data) {
  auto* timer = static_cast<TimerData*>(data);
  auto tick = timer->tick;  // the tick may stop or restart its own timer
  tick();
  return G_SOURCE_CONTINUE;
}

void GtkWindowThread::StartTimer(int id, uint32_t period_ms, std::function<void()> tick) {
  if (!IsCurrent()) {
    Post([this, id, period_ms, tick = std::move(tick)]() mutable {
      StartTimer(id, period_ms, std::move(tick));
    });
    return;
  }
  StopTimer(id);
  auto* data = new TimerData{this, id, std::move(tick)};
  guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, period_ms, &GtkWindowThread::TimerTick,
                                    data, [](gpointer p) { delete static_cast<TimerData*>(p); });
  timers_[id] = source;
}

void GtkWindowThread::StopTimer(int id) {
  if (!IsCurrent()) {
    Post([this, id] { StopTimer(id); });
    return;
  }
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_remove(it->second);
  timers_.erase(it);
}

int GtkWindowThread::WatchFd(int fd, std::function<void()> on_ready) {
  if (fd < 0 || !on_ready) return 0;
  GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // GLib does not dispatch a source again while its callback runs (a nested loop inside it).
  GUnixFDSourceFunc on_fd = [](int, GIOCondition, gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
  };
  // A unix-fd source calls its callback with the descriptor and condition; GLib stores every
  // callback as a GSourceFunc, so the pointer goes through the generic function type.
  g_source_set_callback(
      source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_fd)),
      new std::function<void()>(std::move(on_ready)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  platform::MutexLock lock(&mu_);
  int id = next_watch_++;
  if (next_watch_ <= 0) next_watch_ = 1;
  watches_[id] = source;
  g_source_attach(source, context_);  // thread-safe; wakes the context
  return id;
}

void GtkWindowThread::UnwatchFd(int watch) {
  GSource* source = nullptr;
  {
    platform::MutexLock lock(&mu_);
    auto it = watches_.find(watch);
    if (it == watches_.end()) return;
    source = it->second;
    watches_.erase(it);
  }
  // Thread-safe; a callback running now finishes, its closure is freed afterwards.
  g_source_destroy(source);
  g_source_unref(source);
}

void GtkWindowThread::Run() {
  if (!HasQuit()) g_main_loop_run(loop_);
  std::deque<std::function<void()>> dropped;
  {
    platform::MutexLock lock(&mu_);
    quit_ = true;
    dropped.swap(tasks_);
  }
}

void GtkWindowThread::Quit() {
  {
    platform::MutexLock lock(&mu_);
    quit_ = true;
  }
  g_main_loop_quit(loop_);
}

bool GtkWindowThread::HasQuit() const {
  platform::MutexLock lock(&mu_);
  return quit_;
}

}  // namespace launcher_gtk
