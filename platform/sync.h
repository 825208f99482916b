// Kernel-object stand-ins: events, locks and condition variables, the wrapping millisecond tick,
// sleep and threads with exit codes. All of them are safe to use from any thread. Code of this
// project locks with Mutex/MutexLock and waits with CondVar (never a bare std::mutex), so that
// clang's -Wthread-safety checks every lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

namespace platform {

// Wait forever.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A critical section. Annotated so that clang's -Wthread-safety can check GUARDED_BY fields.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A condition variable for a Mutex. Every wait is made with the mutex held; it is released while
// the caller sleeps and held again when the wait returns. Waits may wake without a signal, so
// callers wait in a loop on their condition:
//   MutexLock lock(&mu_);
//   while (!ready_) cv_.Wait(&mu_);
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu);
  // False when the deadline passed.
  bool WaitUntil(Mutex* mu, Clock::time_point deadline) REQUIRES(mu);
  // Wakes one waiter / every waiter; the caller may or may not hold the mutex.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// An event in the Windows sense. A manual-reset event stays signalled until Reset(); an
// automatic-reset event releases exactly one waiter and clears itself.
class Event {
 public:
  Event(bool manual_reset, bool initially_set);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Returns true when the event was signalled within timeout_ms (0 tests without waiting,
  // kInfinite waits without limit).
  bool Wait(uint32_t timeout_ms = kInfinite);
  // Zero-time test; consumes the signal of an automatic-reset event like a zero wait does.
  bool IsSet() { return Wait(0); }

 private:
  const bool manual_reset_;
  Mutex mu_;
  CondVar cv_;
  // guarded by mu_
  bool signalled_ GUARDED_BY(mu_);
};

// Milliseconds since the system started, as a 32-bit counter that wraps after about 49.7 days.
uint32_t GetTickCount32();
// Elapsed milliseconds between two tick readings, correct across one wrap.
inline uint32_t TickDelta(uint32_t earlier, uint32_t later) { return later - earlier; }

void SleepMs(uint32_t ms);

// A joinable thread whose body returns an exit code, read after it ended.
class Thread {
 public:
  Thread() = default;
  ~Thread();  // joins a thread that is still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body on a new thread. False when a thread is already held or cannot be created.
  bool Start(std::function<int()> body);
  // Waits for the thread to end; true when it ended within timeout_ms. After a successful join the
  // thread is forgotten and Started() is false.
  bool Join(uint32_t timeout_ms = kInfinite);
  bool Started() const { return thread_.joinable(); }
  // True while the body has not returned.
  bool IsRunning() const { return Started() && !done_->IsSet(); }
  // The body's return value; valid once it has ended.
  int ExitCode() const { return exit_code_.load(); }

 private:
  std::thread thread_;
  std::shared_ptr<Event> done_ = std::make_shared<Event>(true, false);
  std::atomic<int> exit_code_{0};
};

}  // namespace platform
