#include "platform/task_loop.h"

#include <atomic>
#include <memory>

#include "platform/sync.h"

namespace platform {

TaskLoop::TaskLoop() : owner_(std::this_thread::get_id()) {}

void TaskLoop::Post(std::function<void()> task) {
  {
    MutexLock lock(&mu_);
    if (quit_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.SignalAll();
}

intptr_t TaskLoop::Send(std::function<intptr_t()> task, std::function<bool()> give_up) {
  if (IsCurrent()) return task();
  struct Call {
    Event done{true, false};
    std::atomic<int> phase{0};  // 0 queued, 1 running, 2 abandoned
    intptr_t result = 0;
  };
  auto call = std::make_shared<Call>();
  {
    MutexLock lock(&mu_);
    if (quit_) return 0;
    tasks_.push_back([call, task = std::move(task)] {
      int queued = 0;
      if (!call->phase.compare_exchange_strong(queued, 1)) return;  // the sender gave up
      call->result = task();
      call->done.Set();
    });
  }
  cv_.SignalAll();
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
  {
    MutexLock lock(&mu_);
    timers_[id] = Timer{period_ms, Clock::now() + std::chrono::milliseconds(period_ms),
                        std::move(tick)};
    ++timer_generation_;
  }
  cv_.SignalAll();
}

void TaskLoop::StopTimer(int id) {
  MutexLock lock(&mu_);
  timers_.erase(id);
  ++timer_generation_;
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
    if (RunOne()) continue;
    if (timers_.empty()) {
      while (!quit_ && tasks_.empty() && timers_.empty()) cv_.Wait(&mu_);
      continue;
    }
    auto next = Clock::time_point::max();
    for (auto& entry : timers_) next = std::min(next, entry.second.due);
    uint64_t generation = timer_generation_;
    while (!quit_ && tasks_.empty() && generation == timer_generation_) {
      if (!cv_.WaitUntil(&mu_, next)) break;
    }
  }
  tasks_.clear();
}

void TaskLoop::RunPending() {
  MutexLock lock(&mu_);
  // Bounded, so that a task that posts itself again cannot keep us here.
  size_t budget = tasks_.size() + timers_.size();
  while (budget-- > 0 && !quit_ && RunOne()) {
  }
}

void TaskLoop::Quit() {
  {
    MutexLock lock(&mu_);
    quit_ = true;
  }
  cv_.SignalAll();
}

bool TaskLoop::HasQuit() const {
  MutexLock lock(&mu_);
  return quit_;
}

}  // namespace platform
