#include "platform/sync.h"

#include <time.h>

#include <chrono>
#include <system_error>

namespace platform {

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), signalled_(initially_set) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
  }
  if (manual_reset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
}

bool Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [this] { return signalled_; };
  if (timeout_ms == kInfinite) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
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
