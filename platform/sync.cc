#include "platform/sync.h"

#include <time.h>

#include <chrono>
#include <system_error>

namespace platform {

// The mutex stays held across the wait as far as the caller can tell: std::condition_variable
// releases and retakes it inside, and the unique_lock gives it back unowned.
void CondVar::Wait(Mutex* mu) {
  std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
  cv_.wait(lock);
  lock.release();
}

bool CondVar::WaitUntil(Mutex* mu, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
  bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  lock.release();
  return signalled;
}

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), signalled_(initially_set) {}

void Event::Set() {
  {
    MutexLock lock(&mu_);
    signalled_ = true;
  }
  if (manual_reset_) {
    cv_.SignalAll();
  } else {
    cv_.Signal();
  }
}

void Event::Reset() {
  MutexLock lock(&mu_);
  signalled_ = false;
}

bool Event::Wait(uint32_t timeout_ms) {
  MutexLock lock(&mu_);
  if (timeout_ms == 0) {
    // A poll (the engine asks once a file): a timed wait on a deadline already passed would
    // still cost a system call.
    if (!signalled_) return false;
  } else if (timeout_ms == kInfinite) {
    while (!signalled_) cv_.Wait(&mu_);
  } else {
    const auto deadline = CondVar::Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!signalled_) {
      if (!cv_.WaitUntil(&mu_, deadline) && !signalled_) return false;
    }
  }
  if (!manual_reset_) signalled_ = false;
  return true;
}

uint32_t GetTickCount32() {
  timespec ts{};
  // Boot time counts suspended time too, like the Windows tick count.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Thread::~Thread() {
  if (thread_.joinable()) thread_.join();
}

bool Thread::Start(std::function<int()> body) {
  if (thread_.joinable()) return false;
  done_ = std::make_shared<Event>(true, false);
  auto done = done_;
  try {
    thread_ = std::thread([this, body = std::move(body), done] {
      exit_code_.store(body());
      done->Set();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool Thread::Join(uint32_t timeout_ms) {
  if (!thread_.joinable()) return true;
  if (!done_->Wait(timeout_ms)) return false;
  thread_.join();
  return true;
}

}  // namespace platform
