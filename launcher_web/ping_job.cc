/*
 * Runs the page's ping probe on a single worker thread. CmdPing parses "host|count" and starts the
 * worker, which runs RunPing with the shared stop_ flag and posts OnDone back to the window
 * thread. run_ numbers each probe, so OnDone can drop results from older runs, and busy_ turns
 * away overlapping commands.
 */
#include "launcher_web/ping_job.h"

#include "launcher_web/serverlist/ping_probe.h"
#include "platform/text.h"

namespace launcher {

void PingJob::RegisterCommands(CommandTable& commands) {
  commands.Add("ping", [this](const std::string& args) { CmdPing(args); });
}

void PingJob::Stop() {
  stop_.store(true);
  if (worker_.Started()) worker_.Join();
}

void PingJob::CmdPing(const std::string& args) {
  if (busy_) return;  // one probe at a time; the running one answers
  std::string rest = args;
  size_t bar = rest.find('|');
  std::string host = bar == std::string::npos ? std::string() : rest.substr(0, bar);
  // An argument with no '|' leaves host empty and count 0, so the page gets an immediate failure
  // answer.
  int32_t count = bar == std::string::npos ? 0 : platform::ParseDecimalPrefix(rest.substr(bar + 1));
  last_error_ = 0;
  if (host.empty() || count == 0) {
    // kFromCommand gets past OnDone's run check whatever run_ holds.
    shell_.host().Thread().Post([this] { OnDone(kFromCommand, false, 0, 0, 0); });
    return;
  }
  busy_ = true;
  const uint64_t run = ++run_;
  if (worker_.Started()) worker_.Join();  // the previous probe posted its result and ended
  stop_.store(false);
  bool started = worker_.Start([this, run, host, count] {
    serverlist::PingOutcome outcome = serverlist::RunPing(host, count, &stop_);
    shell_.host().Thread().Post([this, run, outcome] {
      OnDone(run, outcome.ran, outcome.total, outcome.failures, outcome.last_error);
    });
    return 0;
  });
  if (!started) shell_.host().Thread().Post([this] { OnDone(kFromCommand, false, 0, 0, 0); });
}

void PingJob::OnDone(uint64_t run, bool ran, int32_t total, int32_t failures, uint32_t last_error) {
  // kFromCommand is 0 and run_ is at least 1 after the first probe starts, so a worker's run never
  // matches it.
  if (run != kFromCommand && run != run_) return;
  busy_ = false;
  if (run != kFromCommand && worker_.Started()) worker_.Join();
  last_error_ = last_error;
  if (!ran) {
    // A probe that did not run reports -1 for both counts.
    total = -1;
    failures = -1;
  }
  shell_.page().PingResult(total, failures, last_error_);
}

}  // namespace launcher
