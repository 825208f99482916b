#include "platform/task_loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/sync.h"

namespace platform {

TaskLoop::TaskLoop()
    : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner_(std::this_thread::get_id()) {}

TaskLoop::~TaskLoop() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void TaskLoop::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void TaskLoop::Post(std::function<void()> task) {
  bool wake;
  {
    MutexLock lock(&mu_);
    if (quit_) return;
    tasks_.push_back(std::move(task));
    wake = sleeping_;
  }
  if (wake) Wake();
}

intptr_t TaskLoop::Send(std::function<intptr_t()> task, std::function<bool()> give_up) {
  if (IsCurrent()) return task();
  struct Call {
    Event done{true, false};
    std::atomic<int> phase{0};  // 0 queued, 1 running, 2 abandoned
    intptr_t result = 0;
  };
  auto call = std::make_shared<Call>();
  bool wake;
  {
    MutexLock lock(&mu_);
    if (quit_) return 0;
    tasks_.push_back([call, task = std::move(task)] {
      int queued = 0;
      if (!call->phase.compare_exchange_strong(queued, 1)) return;  // the sender gave up
      call->result = task();
      call->done.Set();
    });
    wake = sleeping_;
  }
  if (wake) Wake();
  // Wake up now and then: the loop may quit before running the task, or the sender may stop
  // waiting (the window thread itself may be waiting for this thread).
  while (!call->done.Wait(50)) {
    if (give_up && give_up()) {
      int queued = 0;
      if (call->phase.compare_exchange_strong(queued, 2)) return 0;
    }
    if (HasQuit()) {
      MutexLock lock(&mu_);
      if (tasks_.empty() && call->phase.load() != 1) return 0;
    }
  }
  return call->result;
}

bool TaskLoop::IsCurrent() const {
  MutexLock lock(&mu_);
  return owner_ == std::this_thread::get_id();
}

void TaskLoop::StartTimer(int id, uint32_t period_ms, std::function<void()> tick) {
  bool wake;
  {
    MutexLock lock(&mu_);
    timers_[id] = Timer{period_ms, Clock::now() + std::chrono::milliseconds(period_ms),
                        std::move(tick)};
    wake = sleeping_;
  }
  if (wake) Wake();  // the sleep may be longer than the new period
}

void TaskLoop::StopTimer(int id) {
  MutexLock lock(&mu_);
  timers_.erase(id);
}

int TaskLoop::WatchFd(int fd, std::function<void()> on_ready) {
  if (fd < 0 || !on_ready) return 0;
  int id;
  bool wake;
  {
    MutexLock lock(&mu_);
    id = next_watch_++;
    if (next_watch_ <= 0) next_watch_ = 1;
    watches_[id] = Watch{fd, std::make_shared<std::function<void()>>(std::move(on_ready))};
    wake = sleeping_;
  }
  if (wake) Wake();  // the sleeping poll() does not know the new descriptor yet
  return id;
}

void TaskLoop::UnwatchFd(int watch) {
  bool wake;
  {
    MutexLock lock(&mu_);
    if (watches_.erase(watch) == 0) return;
    wake = sleeping_;
  }
  // The sleeping poll() may still hold the descriptor; it must not report it afterwards.
  if (wake) Wake();
}

int TaskLoop::NextTimerMs() const {
  if (timers_.empty()) return -1;
  auto next = Clock::time_point::max();
  for (const auto& entry : timers_) next = std::min(next, entry.second.due);
  auto now = Clock::now();
  if (next <= now) return 0;
  // Rounded up, so that the loop does not wake just before the timer is due and spin.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
              std::chrono::milliseconds(1);
  return static_cast<int>(std::min<int64_t>(wait.count(), 60000));
}

void TaskLoop::PollWatches(int timeout_ms) {
  if (wake_fd_ < 0 && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
  std::vector<struct pollfd> fds;
  std::vector<int> ids;
  fds.reserve(watches_.size() + 1);
  ids.reserve(watches_.size());
  if (wake_fd_ >= 0) fds.push_back({wake_fd_, POLLIN, 0});
  for (const auto& [id, watch] : watches_) {
    if (watch.running) continue;
    fds.push_back({watch.fd, POLLIN, 0});
    ids.push_back(id);
  }
  const size_t first = wake_fd_ >= 0 ? 1 : 0;
  if (timeout_ms != 0) sleeping_ = true;
  mu_.Unlock();
  int ready = poll(fds.data(), fds.size(), timeout_ms);
  if (ready > 0 && first == 1 && (fds[0].revents & POLLIN)) {
    uint64_t count;
    ssize_t ignored = read(wake_fd_, &count, sizeof(count));
    (void)ignored;
  }
  mu_.Lock();
  sleeping_ = false;
  if (ready <= 0) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (fds[first + i].revents == 0 || quit_) continue;
    // Looked up again: an earlier callback (or another thread) may have removed it.
    auto it = watches_.find(ids[i]);
    if (it == watches_.end() || it->second.running) continue;
    it->second.running = true;
    std::shared_ptr<std::function<void()>> on_ready = it->second.on_ready;
    mu_.Unlock();
    (*on_ready)();
    mu_.Lock();
    it = watches_.find(ids[i]);
    if (it != watches_.end()) it->second.running = false;
  }
}

bool TaskLoop::RunOne() {
  if (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    mu_.Unlock();
    task();
    mu_.Lock();
    return true;
  }
  auto now = Clock::now();
  for (auto& [id, timer] : timers_) {
    if (timer.due <= now) {
      timer.due = now + std::chrono::milliseconds(timer.period_ms);
      auto tick = timer.tick;  // the tick may stop or restart its own timer
      mu_.Unlock();
      tick();
      mu_.Lock();
      return true;
    }
  }
  return false;
}

void TaskLoop::Run() {
  MutexLock lock(&mu_);
  owner_ = std::this_thread::get_id();
  while (!quit_) {
    // A batch of what is due, bounded so that tasks that post more tasks cannot keep the
    // watched descriptors waiting; then the descriptors, without sleeping when work is left.
    size_t budget = tasks_.size() + timers_.size();
    while (budget-- > 0 && !quit_ && RunOne()) {
    }
    if (quit_) break;
    PollWatches(tasks_.empty() ? NextTimerMs() : 0);
  }
  tasks_.clear();
}

void TaskLoop::RunPending() {
  MutexLock lock(&mu_);
  // Bounded, so that a task that posts itself again cannot keep us here.
  size_t budget = tasks_.size() + timers_.size();
  while (budget-- > 0 && !quit_ && RunOne()) {
  }
  if (!quit_ && !watches_.empty()) PollWatches(0);
}

void TaskLoop::Quit() {
  {
    MutexLock lock(&mu_);
    quit_ = true;
  }
  Wake();
}

bool TaskLoop::HasQuit() const {
  MutexLock lock(&mu_);
  return quit_;
}

}  // namespace platform
