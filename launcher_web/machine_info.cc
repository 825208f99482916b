/*
 * Each kind moves through states 0, 1 and 2. Request starts a worker that fills system_ or
 * display_ and posts OnCollected to the window thread, which joins that worker, records the
 * outcome and answers the page through Answer. A per-kind run number makes a post from an outdated
 * run count for nothing.
 */
#include "launcher_web/machine_info.h"

#include "platform/system_sources.h"

namespace launcher {

void MachineInfo::RegisterCommands(CommandTable& commands) {
  commands.Add("system_info", [this](const std::string&) { Request(kSystem); });
  commands.Add("display_info", [this](const std::string&) { Request(kDisplay); });
}

void MachineInfo::Stop() {
  for (Job& job : jobs_) {
    if (job.worker.Started()) job.worker.Join();
  }
}

void MachineInfo::Request(Kind kind) {
  Job& job = jobs_[kind];
  if (job.state == 1) return;  // the running collector answers
  if (job.state == 2) {
    Answer(kind, true);
    return;
  }
  job.state = 1;
  const uint64_t run = ++job.run;
  if (job.worker.Started()) job.worker.Join();  // an earlier, failed collection
  // The worker gets its own copy of the root, so a later SetSourcesRoot cannot change what a
  // running collector reads.
  const std::string root = root_;
  bool started = job.worker.Start([this, kind, run, root] {
    platform::SystemSources sources(root);
    bool ok;
    if (kind == kSystem) {
      system_ = diagnostics::CollectSystemInfo(sources);
      // Success is judged only by a non-empty processor name (for display, a non-empty
      // description); the record is kept and sent either way.
      ok = !system_.processorName.empty();
    } else {
      display_ = diagnostics::CollectDisplayInfo(sources);
      ok = !display_.description.empty();
    }
    shell_.host().Thread().Post([this, kind, run, ok] { OnCollected(kind, run, ok); });
    return 0;
  });
  // A worker that could not start still posts a failed result, so the state drops back to 0 and
  // the page gets an answer with ok false.
  if (!started) shell_.host().Thread().Post([this, kind, run] { OnCollected(kind, run, false); });
}

void MachineInfo::OnCollected(Kind kind, uint64_t run, bool ok) {
  Job& job = jobs_[kind];
  // Only the post of the latest run counts; an older worker's post neither changes the state nor
  // answers.
  if (run != job.run) return;
  if (job.worker.Started()) job.worker.Join();
  job.state = ok ? 2 : 0;  // a failure lets the next request collect again
  Answer(kind, ok);
}

void MachineInfo::Answer(Kind kind, bool ok) {
  if (kind == kSystem) {
    shell_.page().SystemInfoResult(diagnostics::SystemInfoJson(system_, ok));
  } else {
    shell_.page().DisplayInfoResult(diagnostics::DisplayInfoJson(display_, ok));
  }
}

}  // namespace launcher
