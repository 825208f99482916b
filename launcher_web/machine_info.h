// The page commands "system_info" and "display_info": each kind is collected once per run on a
// worker thread (window messages 1031 and 1032 become posted closures) and kept; later requests
// are answered from the kept record. Window thread unless said otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "launcher_web/diagnostics/system_info.h"
#include "launcher_web/subsystem.h"
#include "platform/sync.h"

namespace launcher {

class MachineInfo : public Subsystem {
 public:
  explicit MachineInfo(ShellServices& shell) : shell_(shell) {}
  ~MachineInfo() override { Stop(); }

  void RegisterCommands(CommandTable& commands) override;
  // Waits for running collectors (they end on their own; the sources are local files).
  void Stop() override;

  // The folder the machine readers treat as "/" ("" is the machine itself); for tests.
  void SetSourcesRoot(std::string root) { root_ = std::move(root); }
  // Collection state of a kind: 0 not collected, 1 collecting, 2 collected.
  int system_state() const { return jobs_[kSystem].state; }
  int display_state() const { return jobs_[kDisplay].state; }

 private:
  enum Kind { kSystem = 0, kDisplay = 1 };
  struct Job {
    int state = 0;
    uint64_t run = 0;
    platform::Thread worker;
  };

  void Request(Kind kind);
  // Message 1031 / 1032: the worker of run `run` finished (ok: the record was read).
  void OnCollected(Kind kind, uint64_t run, bool ok);
  void Answer(Kind kind, bool ok);

  ShellServices& shell_;
  std::string root_;
  Job jobs_[2];
  // Written by the worker of each kind before it posts, read here only after the post arrived.
  diagnostics::SystemInfo system_;
  diagnostics::DisplayInfo display_;
};

}  // namespace launcher
