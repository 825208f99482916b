// The launcher's side of the patch engine: the engine for the game folder, the patch worker and
// its mode chains, the progress timer, and the page commands "check_p", "start_p", "abort_p" and
// "version_info". Window thread unless a comment says otherwise; the worker thread calls only
// the engine and the settings store, with what the window thread resolved before it started.
#pragma once

#include <cstdint>
#include <string>

#include "launcher_web/patch/ini_document.h"
#include "launcher_web/patch/patcher_api.h"
#include "launcher_web/settings_store.h"
#include "launcher_web/subsystem.h"
#include "platform/sync.h"

namespace launcher {

// The page's "start_p" modes. A number that names no mode runs nothing and ends with -1.
enum class PatchMode : int {
  kVerify = 0,      // recorded sizes, then protected files
  kUpdate = 1,      // the patch run, then kVerify
  kRepair = 2,      // rebuild the record from the disk keeping the settings, then kUpdate
  kBackground = 3,  // fetch announced releases at the configured speed
};

class PatchWorker : public Subsystem {
 public:
  // The services and the settings store outlive the worker.
  PatchWorker(ShellServices& shell, SettingsStore& settings) : shell_(shell), settings_(settings) {}
  ~PatchWorker() override { Stop(); }
  PatchWorker(const PatchWorker&) = delete;
  PatchWorker& operator=(const PatchWorker&) = delete;

  void RegisterCommands(CommandTable& commands) override;
  // Sets the engine's abort event (a running phase ends soon).
  void Abort() override;
  // Aborts and waits for a running worker, destroys the engine, releases the document.
  void Stop() override;

  // The public key that verifies the signed list of protected files; tests hand in their own.
  void SetPublicKey(std::string key) { key_ = std::move(key); }
  // The version descriptor the page's base URL gave ("do_start"); the next check uses it.
  void SetVersionDocument(patch::IniRef document) { version_document_ = std::move(document); }
  patch::Patcher* engine() const { return engine_; }

 private:
  void CmdCheckPatch(const std::string& args);
  void CmdStartPatch(const std::string& args);
  void CmdAbortPatch(const std::string& args);
  void CmdVersionInfo(const std::string& args);

  bool CreateEngine();
  void StopWorker();
  bool StartWorker(PatchMode mode, bool post_failure);
  // Worker thread. settings_database: "local.db" of the game folder, resolved at the start.
  int RunChain(PatchMode mode, const std::string& settings_database);
  // The message of a worker that ended, named by its run number.
  void OnWorkerDone(uint64_t run, PatchMode mode, int result);
  void ProgressTimerTick();
  // Worker thread: the engine asks whether to keep retrying (message 1027, sent).
  static int RetryQuery(void* user);

  ShellServices& shell_;
  SettingsStore& settings_;

  // Window-thread state; the worker reads engine_ only while it runs, and it is never replaced
  // while a worker runs.
  std::string key_;
  patch::Patcher* engine_ = nullptr;
  platform::Thread worker_;
  uint64_t run_ = 0;  // the number of the current (or last) worker
  patch::IniRef version_document_;
};

}  // namespace launcher
