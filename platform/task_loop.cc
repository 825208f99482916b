#include "platform/task_loop.h"

#include <atomic>
#include <memory>

#include "platform/sync.h"

namespace platform {

TaskLoop::TaskLoop() : owner_(std::this_thread::get_id()) {}

void TaskLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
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
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return 0;
    tasks_.push_back([call, task = std::move(task)] {
      int queued = 0;
      if (!call->phase.compare_exchange_strong(queued, 1)) return;  // the sender gave up
      call->result = task();
      call->done.Set();
    });
  }
  cv_.notify_all();
  // Wake up now and then: the loop may quit before running the task, or the sender may stop
  // waiting (the window thread itself may be waiting for this thread).
  while (!call->done.Wait(50)) {
    if (give_up && give_up()) {
      int queued = 0;
      if (call->phase.compare_exchange_strong(queued, 2)) return 0;
    }
    if (HasQuit()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty() && call->phase.load() != 1) return 0;
    }
  }
  return call->result;
}

bool TaskLoop::IsCurrent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owner_ == std::this_thread::get_id();
}

void TaskLoop::StartTimer(int id, uint32_t period_ms, std::function<void()> tick) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    timers_[id] = Timer{period_ms, Clock::now() + std::chrono::milliseconds(period_ms),
                        std::move(tick)};
    ++timer_generation_;
  }
  cv_.notify_all();
}

void TaskLoop::StopTimer(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.erase(id);
  ++timer_generation_;
}

bool TaskLoop::RunOne(std::unique_lock<std::mutex>* lock) {
  if (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock->unlock();
    task();
    lock->lock();
    return true;
  }
  auto now = Clock::now();
  for (auto& [id, timer] : timers_) {
    if (timer.due <= now) {
      timer.due = now + std::chrono::milliseconds(timer.period_ms);
      auto tick = timer.tick;  // the tick may stop or restart its own timer
      lock->unlock();
      tick();
      lock->lock();
      return true;
    }
  }
  return false;
}

void TaskLoop::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  owner_ = std::this_thread::get_id();
  while (!quit_) {
    if (RunOne(&lock)) continue;
    if (timers_.empty()) {
      cv_.wait(lock, [this] { return quit_ || !tasks_.empty() || !timers_.empty(); });
      continue;
    }
    auto next = Clock::time_point::max();
    for (auto& entry : timers_) next = std::min(next, entry.second.due);
    uint64_t generation = timer_generation_;
    cv_.wait_until(lock, next, [&] {
      return quit_ || !tasks_.empty() || generation != timer_generation_;
    });
  }
  tasks_.clear();
}

void TaskLoop::RunPending() {
  std::unique_lock<std::mutex> lock(mu_);
  // Bounded, so that a task that posts itself again cannot keep us here.
  size_t budget = tasks_.size() + timers_.size();
  while (budget-- > 0 && !quit_ && RunOne(&lock)) {
  }
}

void TaskLoop::Quit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool TaskLoop::HasQuit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return quit_;
}

}  // namespace platform
