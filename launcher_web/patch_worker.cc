/*
 * Runs the patch engine for the page's commands, creating the engine when first needed. A version
 * check runs directly on the window thread, and each patch run gets its own worker thread.
 * StartWorker raises run_, starts a 100 ms progress timer and takes a window reference. The worker
 * runs RunChain and posts OnWorkerDone, which joins the thread, stops the timer, reports to the
 * page and gives the reference back. StopWorker must come before any new engine or worker, because
 * the worker reads engine_ without a lock. Stop tears down the worker, then the engine, then the
 * version document.
 */
#include "launcher_web/patch_worker.h"

#include "launcher_web/config_strings.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "public_key.h"

namespace launcher {
namespace {

// The timer id is shared by StartWorker, OnWorkerDone and the failed-start path, so each of them
// stops the same timer.
constexpr int kPatchProgressTimer = 20001;
constexpr uint32_t kPatchProgressPeriodMs = 100;

}  // namespace

// The closures capture this, so the table's entries are only valid while this worker lives.
void PatchWorker::RegisterCommands(CommandTable& commands) {
  commands.Add("check_p", [this](const std::string& args) { CmdCheckPatch(args); });
  commands.Add("start_p", [this](const std::string& args) { CmdStartPatch(args); });
  commands.Add("abort_p", [this](const std::string& args) { CmdAbortPatch(args); });
  commands.Add("version_info", [this](const std::string& args) { CmdVersionInfo(args); });
}

int PatchWorker::RetryQuery(void* user) {
  auto* self = static_cast<PatchWorker*>(user);
  // Message 1027 is sent: the worker waits for the page's answer on the window thread. Stopping
  // the engine sets its abort event first; the worker then stops waiting, because the window
  // thread that would answer may itself be waiting for the worker.
  patch::Patcher* engine = self->engine_;
  intptr_t answer = self->shell_.host().Thread().Send(
      [self] { return static_cast<intptr_t>(self->shell_.page().TooManyRetry()); },
      [engine] { return patch::Patcher_IsAborted(engine); });
  // Any answer other than exactly 1 becomes 0, so the engine only ever receives 0 or 1.
  return answer == 1 ? 1 : 0;
}

// This only signals the engine. The worker keeps running until its current phase notices, and it
// still posts OnWorkerDone afterwards.
void PatchWorker::Abort() {
  if (engine_ != nullptr) patch::Patcher_Abort(engine_);
}

void PatchWorker::StopWorker() {
  // A worker only starts with an engine present. Aborting before Join makes the join end early
  // instead of waiting out a whole run. The worker's posted OnWorkerDone may still be queued, but
  // its stale run number keeps it from joining or stopping the timer again.
  if (engine_ != nullptr && worker_.Started()) {
    patch::Patcher_Abort(engine_);
    worker_.Join();
  }
}

void PatchWorker::Stop() {
  // The worker must be joined before the engine it uses is destroyed.
  StopWorker();
  if (engine_ != nullptr) {
    patch::Patcher_Destroy(engine_);
    engine_ = nullptr;
  }
  // With the document gone, the next check passes none and keeps the engine's descriptor
  // afterwards.
  version_document_.reset();
}

bool PatchWorker::CreateEngine() {
  if (engine_ != nullptr) Stop();
  // The built-in key is loaded only when SetPublicKey gave none, so a key handed in by a test
  // survives engine recreation.
  if (key_.empty()) key_.assign(reinterpret_cast<const char*>(kPublisherPublicKey), sizeof(kPublisherPublicKey));
  // The engine works in the game folder the page names.
  std::string folder = shell_.ResolvedGameFolder();
  engine_ = patch::Patcher_Create(&shell_.patch_base_url(), &folder, &PatchWorker::RetryQuery, this);
  // On failure the page is told the game ended with code 277, and callers see false.
  if (engine_ == nullptr) {
    shell_.page().SendGameEnd(277, 0);
    return false;
  }
  // The settings are read only while the store is empty, so later engines leave it as the first
  // engine's folder filled it.
  if (settings_.empty()) settings_.Read(platform::JoinPath(folder, "local.db"));
  return true;
}

// Chains by recursion. For kRepair the order is CheckFiles, settings write-back, Update,
// VerifyInstalled, VerifyProtected. The first negative code stops the chain and is returned;
// otherwise the last step's result is returned.
int PatchWorker::RunChain(PatchMode mode, const std::string& settings_database) {
  switch (mode) {
    case PatchMode::kVerify: {
      int rc = patch::Patcher_VerifyInstalled(engine_);
      return rc < 0 ? rc : patch::Patcher_VerifyProtected(engine_);
    }
    case PatchMode::kUpdate: {
      int rc = patch::Patcher_Update(engine_, nullptr);
      return rc < 0 ? rc : RunChain(PatchMode::kVerify, settings_database);
    }
    case PatchMode::kRepair: {
      int rc = patch::Patcher_CheckFiles(engine_);
      if (rc < 0) return rc;
      // The rebuilt record carries the engine's keys; the page's settings go back into it.
      settings_.WriteBack(settings_database);
      return RunChain(PatchMode::kUpdate, settings_database);
    }
    case PatchMode::kBackground: {
      // A stored bg_max_speed wins; the configured number is only the fallback.
      int32_t speed = settings_.Find("bg_max_speed").value_or(LoadConfigNumber(kStrBgMaxSpeed));
      return patch::Patcher_BackgroundDownload(engine_, static_cast<uint32_t>(speed));
    }
  }
  // Reached for a number that names no mode, for example start_p with 7. The worker then ends with
  // -1 without calling the engine.
  return -1;
}

bool PatchWorker::StartWorker(PatchMode mode, bool post_failure) {
  StopWorker();
  if (engine_ == nullptr && !CreateEngine()) return false;
  // The run number lets OnWorkerDone tell its own message from one posted by a worker that
  // StopWorker already joined.
  const uint64_t run = ++run_;
  // This is resolved here on the window thread, so the worker gets the path without calling
  // shell_.
  const std::string settings_database = platform::JoinPath(shell_.ResolvedGameFolder(), "local.db");
  shell_.page().ClearProgressCache();
  shell_.host().Thread().StartTimer(kPatchProgressTimer, kPatchProgressPeriodMs, [this] { ProgressTimerTick(); });
  // Clears an abort left by an earlier Abort or StopWorker; without this the new run would stop at
  // once.
  patch::Patcher_ResetAbort(engine_);
  // The worker holds the window until its message gives the reference back.
  shell_.AcquireWindowReference();
  bool started = worker_.Start([this, run, mode, settings_database] {
    int result = RunChain(mode, settings_database);
    shell_.host().Thread().Post([this, run, mode, result] { OnWorkerDone(run, mode, result); });
    return result;
  });
  // post_failure decides who gives the window reference back. If set, a posted OnWorkerDone with
  // -1 reports the failure and releases it; if not, it is released here.
  if (!started) {
    shell_.host().Thread().StopTimer(kPatchProgressTimer);
    if (post_failure) {
      shell_.host().Thread().Post([this, run, mode] { OnWorkerDone(run, mode, -1); });
    } else {
      shell_.ReleaseWindowReference();
    }
  }
  return started;
}

void PatchWorker::ProgressTimerTick() {
  // This returns early when there is no engine, for example when a tick arrives after Stop.
  if (engine_ == nullptr) return;
  patch::PatcherProgress p;
  patch::Patcher_GetProgress(engine_, &p);
  shell_.page().ProgressTick(p);
}

void PatchWorker::OnWorkerDone(uint64_t run, PatchMode mode, int result) {
  // A worker that was stopped and replaced was joined by StopWorker; only the current one owns
  // the thread and the progress timer.
  if (run == run_) {
    // A last tick lets the page see the final progress before the result.
    ProgressTimerTick();
    worker_.Join();
    shell_.host().Thread().StopTimer(kPatchProgressTimer);
  }
  // engine_ is null if Stop ran before this message arrived; the page then gets a default status.
  if (engine_ != nullptr) {
    patch::PatcherStatus s;
    patch::Patcher_GetStatus(engine_, &s);
    shell_.page().PatchResult(result, s);
    if (mode == PatchMode::kBackground) {
      patch::PatcherProgress p;
      patch::Patcher_GetProgress(engine_, &p);
      shell_.page().BackgroundResult(result, p.downloaded_bytes, p.planned_bytes);
    }
  } else {
    shell_.page().PatchResult(result, patch::PatcherStatus());
  }
  // Each OnWorkerDone releases one reference, matching the AcquireWindowReference in StartWorker.
  shell_.ReleaseWindowReference();
}

// Runs on the window thread after stopping any worker. The first check passes no descriptor unless
// SetVersionDocument gave one. The engine's descriptor is then kept, and later checks reuse it
// until Stop drops it.
void PatchWorker::CmdCheckPatch(const std::string&) {
  StopWorker();
  if (engine_ == nullptr && !CreateEngine()) return;
  patch::Patcher_ResetAbort(engine_);
  int result = patch::Patcher_CheckVersion(engine_, reinterpret_cast<const uint8_t*>(key_.data()), key_.size(),
                                           version_document_.get(), nullptr);
  patch::PatcherStatus s;
  patch::Patcher_GetStatus(engine_, &s);
  shell_.page().CheckPatchResult(result, s);
  if (!version_document_) {
    patch::IniDocument* document = nullptr;
    if (patch::Patcher_GetDescriptor(engine_, &document) == 0 && document != nullptr) {
      version_document_ = patch::IniRef(document);
    }
  }
}

void PatchWorker::CmdStartPatch(const std::string& args) {
  int number = platform::ParseDecimalPrefix(args);
  StopWorker();
  // The publisher hears the number even when it names no mode. Passing true makes a failed thread
  // start still answer the page.
  shell_.publisher().OnPatchStart(number);
  StartWorker(static_cast<PatchMode>(number), true);
}

void PatchWorker::CmdAbortPatch(const std::string&) { Abort(); }

void PatchWorker::CmdVersionInfo(const std::string&) {
  int result = -1;
  int32_t installed = 0, published = 0;
  // result stays -1 when there is no engine. If the local query fails, installed is reported as 0
  // and the server is not asked.
  if (engine_ != nullptr) {
    result = patch::Patcher_GetLocalVersion(engine_, &installed);
    if (result == 0) {
      result = patch::Patcher_GetServerVersion(engine_, &published);
    } else {
      installed = 0;
    }
  }
  shell_.page().VersionInfoResult(result, installed, published);
}

}  // namespace launcher
