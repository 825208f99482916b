// The page command "ping": one probe at a time on a worker thread (window message 1033 becomes a
// posted closure), answered with "l2w_pingResult"(average, failures, last error). Window thread
// unless said otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "launcher_web/subsystem.h"
#include "platform/sync.h"

namespace launcher {

class PingJob : public Subsystem {
 public:
  explicit PingJob(ShellServices& shell) : shell_(shell) {}
  ~PingJob() override { Stop(); }

  void RegisterCommands(CommandTable& commands) override;
  // Asks a running probe to end after its current request.
  void Abort() override { stop_.store(true); }
  // Ends a running probe (after at most one more second) and waits for it.
  void Stop() override;

  bool busy() const { return busy_; }

 private:
  void CmdPing(const std::string& args);
  // Message 1033: ran = the probe ran (wParam 1). run names the worker that posted it, or is
  // kFromCommand when the command itself reports that no probe started.
  static constexpr uint64_t kFromCommand = 0;
  void OnDone(uint64_t run, bool ran, int32_t total, int32_t failures, uint32_t last_error);

  ShellServices& shell_;
  std::atomic<bool> stop_{false};
  bool busy_ = false;
  uint64_t run_ = 0;
  uint32_t last_error_ = 0;
  platform::Thread worker_;
};

}  // namespace launcher
