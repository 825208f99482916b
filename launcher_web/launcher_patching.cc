// The launcher's side of the patch engine: engine creation, the patch worker and its mode
// chains, the progress timer, settings in "local.db", and the engine-facing page commands.
#include <json/json.h>

#include "launcher_web/config_strings.h"
#include "launcher_web/launcher.h"
#include "launcher_web/patch/db.h"
#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_downloader.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "public_key.h"

namespace launcher {
namespace {

using platform::ScriptArg;
using platform::ScriptValue;

// Identifier of the progress poll timer: StartWorker starts it, and OnPatchDone or a failed start
// stops it.
constexpr int kPatchProgressTimer = 20001;
// At 100 ms the page receives about ten progress updates a second while a worker runs.
constexpr uint32_t kPatchProgressPeriodMs = 100;

}  // namespace

// Writes every key with its integer as one unindented JSON line plus a newline. jsoncpp orders
// members by key, so {use_bg_download 1, bg_max_speed 500} gives
// {"bg_max_speed":500,"use_bg_download":1}.
std::string SettingsJson(const LauncherSettings& settings) {
  Json::Value object(Json::objectValue);
  for (const auto& [key, value] : settings) object[key] = value;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, object) + "\n";
}

// Gives false, with the map untouched, only when the text is not JSON or its top level is not an
// object. Otherwise the map is replaced by the integer members alone: {"a":1,"b":"x"} leaves just
// a = 1, and {} leaves it empty.
bool ParseSettingsJson(const std::string& text, LauncherSettings* settings) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    return false;
  }
  settings->clear();
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& v = root[name];
    if (v.isInt()) (*settings)[name] = v.asInt();  // strings and other kinds are ignored
  }
  return true;
}

// --- Engine and worker ---------------------------------------------------------------------------

int CLauncher::RetryQuery(void* user) {
  // user is the CLauncher that CreateEngine handed to Patcher_Create together with this callback.
  auto* self = static_cast<CLauncher*>(user);
  // Message 1027 is sent: the worker waits for the page's answer on the window thread. Stopping
  // the engine sets its abort event first; the worker then stops waiting, because the window
  // thread that would answer may itself be waiting for the worker.
  patch::Patcher* engine = self->engine_;
  intptr_t answer = self->host_.Thread().Send(
      [self] { return static_cast<intptr_t>(self->OnPatchRetryQuery()); },
      [engine] { return patch::Patcher_IsAborted(engine); });
  // Only an answer of exactly 1 means retry; any other answer, including an abandoned wait, gives
  // 0.
  return answer == 1 ? 1 : 0;
}

// The abort is set before the join, so a running chain returns early instead of the join waiting
// for a whole patch.
void CLauncher::StopWorker() {
  if (engine_ != nullptr && worker_.Started()) {
    patch::Patcher_Abort(engine_);
    worker_.Join();
  }
}

// The worker is stopped before the engine is destroyed because the worker uses engine_. Dropping
// the version document lets the next CmdDoStart or CmdCheckPatch obtain a fresh one.
void CLauncher::StopEngine() {
  StopWorker();
  if (engine_ != nullptr) {
    patch::Patcher_Destroy(engine_);
    engine_ = nullptr;
  }
  version_document_.reset();
}

bool CLauncher::CreateEngine() {
  if (engine_ != nullptr) StopEngine();
  // The embedded publisher key is copied in only while key_ is empty, so a key already held stays.
  if (key_.empty()) key_.assign(reinterpret_cast<const char*>(kPublisherPublicKey), sizeof(kPublisherPublicKey));
  ResolveGamePaths();  // the engine works in the game folder the page names
  std::string folder = platform::MakeAbsolute(game_folder_);
  engine_ = patch::Patcher_Create(&patch_base_url_, &folder, &CLauncher::RetryQuery, this);
  if (engine_ == nullptr) {
    // Code 277 tells the page that the engine could not be made; engine_ stays null, so the next
    // command tries again.
    SendGameEnd(277, 0);
    return false;
  }
  bool empty;
  {
    platform::MutexLock lock(&settings_mu_);
    empty = settings_.empty();
  }
  // An empty cache, including one cleared by a failed read, is read again from the database here.
  if (empty) ReadSettings();
  return true;
}

// A mode runs its own step and then the lower modes: 2 checks files, writes the settings, then
// runs 1, which updates and then runs 0's two verifications. Mode 3 stands alone. The first
// negative result ends the chain and is returned: mode 2 with Update giving -5 returns -5 without
// verifying. An unknown mode gives -1.
int CLauncher::RunWorkerChain(int mode) {
  switch (mode) {
    case 0: {
      int rc = patch::Patcher_VerifyInstalled(engine_);
      return rc < 0 ? rc : patch::Patcher_VerifyProtected(engine_);
    }
    case 1: {
      int rc = patch::Patcher_Update(engine_, nullptr);
      return rc < 0 ? rc : RunWorkerChain(0);
    }
    case 2: {
      int rc = patch::Patcher_CheckFiles(engine_);
      if (rc < 0) return rc;
      WriteSettings();
      return RunWorkerChain(1);
    }
    case 3: {
      // The configured default is overridden by a "bg_max_speed" setting. It is read under the
      // lock because this runs on the worker while the window thread may replace settings_.
      int32_t speed = LoadConfigNumber(kStrBgMaxSpeed);
      {
        platform::MutexLock lock(&settings_mu_);
        auto it = settings_.find("bg_max_speed");
        if (it != settings_.end()) speed = it->second;
      }
      return patch::Patcher_BackgroundDownload(engine_, static_cast<uint32_t>(speed));
    }
    default:
      return -1;
  }
}

bool CLauncher::StartWorker(int mode, bool post_failure) {
  // Stops any earlier worker first, so at most one chain runs.
  StopWorker();
  // If the engine cannot be made, CreateEngine has already sent 277; no reference is taken and no
  // timer is started.
  if (engine_ == nullptr && !CreateEngine()) return false;
  worker_mode_ = mode;
  ClearProgressCache();
  host_.Thread().StartTimer(kPatchProgressTimer, kPatchProgressPeriodMs, [this] { ProgressTimerTick(); });
  // Clears an abort left by StopWorker or CmdAbortPatch, which would otherwise end the new chain
  // at once.
  patch::Patcher_ResetAbort(engine_);
  // The worker holds the window until message 1026 gives its reference back.
  AcquireWindowReference();
  bool started = worker_.Start([this, mode] {
    int result = RunWorkerChain(mode);
    // The result reaches the window thread as a posted OnPatchDone, which gives back the reference
    // taken just above.
    host_.Thread().Post([this, result] { OnPatchDone(result); });
    return result;
  });
  // Each acquired reference is given back exactly once. When the start fails with post_failure,
  // the posted OnPatchDone(-1) releases it and reports -1; without it, the reference is released
  // here.
  if (!started) {
    host_.Thread().StopTimer(kPatchProgressTimer);
    if (post_failure) {
      host_.Thread().Post([this] { OnPatchDone(-1); });
    } else {
      ReleaseWindowReference();
    }
  }
  return started;
}

// Polls the engine's progress for the page; it does nothing while no engine exists.
void CLauncher::ProgressTimerTick() {
  if (engine_ == nullptr) return;
  patch::PatcherProgress p;
  patch::Patcher_GetProgress(engine_, &p);
  ProgressTick(p);
}

void CLauncher::OnPatchDone(int result) {
  AssertWindowThread();
  // A last tick, so the page sees the final progress before the result.
  ProgressTimerTick();
  // The worker posted this call as its last act, so the join waits only for the thread to end.
  worker_.Join();
  host_.Thread().StopTimer(kPatchProgressTimer);
  ScriptValue ignored;
  if (engine_ != nullptr) {
    patch::PatcherStatus s;
    patch::Patcher_GetStatus(engine_, &s);
    CallScript("l2w_patchResult",
               {ScriptArg::Int(result), ScriptArg::Int(s.state), ScriptArg::String(s.text),
                ScriptArg::Int(s.category), ScriptArg::Int(s.code)},
               &ignored);
    // Background downloads also report the downloaded and planned byte counts.
    if (worker_mode_ == 3) {
      patch::PatcherProgress p;
      patch::Patcher_GetProgress(engine_, &p);
      CallScript("l2w_bgDownloadResult",
                 {ScriptArg::Int(result), ScriptArg::Int64(p.downloaded_bytes), ScriptArg::Int64(p.planned_bytes)},
                 &ignored);
    }
  } else {
    // Without an engine, the result is sent with zeroed status fields so the page still gets an
    // answer.
    CallScript("l2w_patchResult",
               {ScriptArg::Int(result), ScriptArg::Int(0), ScriptArg::String(""), ScriptArg::Int(0), ScriptArg::Int(0)},
               &ignored);
  }
  // May destroy the window when no other worker holds it.
  ReleaseWindowReference();
}

// --- Settings ------------------------------------------------------------------------------------

std::string CLauncher::SettingsDatabase() {
  // The database lies in the absolute game folder, so paths are resolved first.
  ResolveGamePaths();
  return platform::JoinPath(platform::MakeAbsolute(game_folder_), "local.db");
}

void CLauncher::ReadSettings() {
  LauncherSettings read;
  patch::ClientDB db;
  std::vector<std::string> keys;
  // A database that cannot be opened counts as a failure, which leaves the cache empty.
  bool ok = db.Open(SettingsDatabase(), patch::kDBOpenReadOnly) == patch::DB_OK;
  if (ok) {
    int rc = db.ListInfoKeys(&keys);
    // DB_NO_ROW means no keys were stored and is treated as success.
    ok = rc == patch::DB_OK || rc == patch::DB_NO_ROW;
  }
  for (const std::string& key : keys) {
    if (!ok || patch::IsReservedSetting(key)) continue;
    int32_t value = 0;
    // A single unreadable value discards everything read so far.
    if (db.GetInfo(key, &value) != patch::DB_OK) {
      ok = false;
      break;
    }
    read[key] = value;
  }
  if (ok) {
    // emplace keeps stored values and only fills in missing ones: a stored bg_max_speed of 300
    // stays 300, while an absent use_bg_download takes the configured number.
    read.emplace("use_bg_download", LoadConfigNumber(kStrUseBgDownload));
    read.emplace("bg_max_speed", LoadConfigNumber(kStrBgMaxSpeed));
  } else {
    read.clear();
  }
  // The database is read without the lock; the lock is held only to swap in the result.
  platform::MutexLock lock(&settings_mu_);
  settings_ = std::move(read);
}

// Writes the cache back under the lock (SetInfo failures are ignored), then reads it again so the
// cache matches what the database holds, plus defaults. Mode 2 calls this on the worker thread.
void CLauncher::WriteSettings() {
  {
    platform::MutexLock lock(&settings_mu_);
    patch::ClientDB db;
    if (db.Open(SettingsDatabase(), patch::kDBOpenReadWrite) == patch::DB_OK) {
      for (const auto& [key, value] : settings_) {
        if (!patch::IsReservedSetting(key)) db.SetInfo(key, value);
      }
    }
  }
  ReadSettings();
}

// --- Commands ------------------------------------------------------------------------------------

patch::IniRef CLauncher::LoadDescriptor(const std::string& url) {
  // The descriptor is downloaded into memory.
  transfer::MemoryFile sink;
  int rc = transfer::DownloadToSink(url, &sink);
  if (rc != 0) {
    // A failed download passes its nonzero code as the detail of 274.
    SendGameEnd(274, static_cast<uint32_t>(rc));
    return patch::IniRef();
  }
  patch::IniRef document(
      patch::IniDocument::Create("", sink.GetData(), static_cast<size_t>(sink.GetWrittenSize())));
  // A document that does not parse reports 274 with detail 0; an empty reference is returned in
  // both failure cases.
  if (!document) SendGameEnd(274, 0);
  return document;
}

void CLauncher::CmdLoaded(const std::string&) {
  StopEngine();
  // Clearing the flag makes ResolveGamePaths ask the page again.
  game_paths_resolved_ = false;
  ResolveGamePaths();
  std::string url;
  // The info URL is asked for without an error display; an empty URL skips the download.
  if (GetScriptString("l2w_getLauncherInfoUrl", &url, false) && !url.empty()) {
    // The launcher information document decides about a self-update, which this build does
    // not carry yet; the document is read so that a broken one is still reported.
    patch::IniRef document = LoadDescriptor(url);
  }
}

void CLauncher::CmdDoStart(const std::string& args) {
  user_text_ = args;
  StopEngine();
  game_paths_resolved_ = false;
  ResolveGamePaths();
  std::string base;
  // The base URL is stored even when empty, but version.ini is loaded only from a non-empty one.
  if (GetScriptString("l2w_getBaseUrl", &base, true)) {
    patch_base_url_ = base;
    if (!base.empty()) version_document_ = LoadDescriptor(base + "/version.ini");
  }
  // The publisher is initialised once; if that fails, the launcher closes.
  if (!publisher_.IsInitialized() && !publisher_.Initialize(command_line_)) CloseLauncher();
}

// Runs on the window thread without a worker, so the page waits until the version check ends.
void CLauncher::CmdCheckPatch(const std::string&) {
  StopWorker();
  if (engine_ == nullptr && !CreateEngine()) return;
  patch::Patcher_ResetAbort(engine_);
  // The version document may be empty when its download failed; the engine is then given none.
  int result = patch::Patcher_CheckVersion(engine_, reinterpret_cast<const uint8_t*>(key_.data()), key_.size(),
                                           version_document_.get(), nullptr);
  patch::PatcherStatus s;
  patch::Patcher_GetStatus(engine_, &s);
  ScriptValue ignored;
  CallScript("l2w_checkPatchResult",
             {ScriptArg::Int(result), ScriptArg::Int(s.state), ScriptArg::String(s.text), ScriptArg::Int(s.category),
              ScriptArg::Int(s.code)},
             &ignored);
  // When no document was loaded, the engine's own descriptor is kept, so later calls reuse it.
  if (!version_document_) {
    patch::IniDocument* document = nullptr;
    if (patch::Patcher_GetDescriptor(engine_, &document) == 0 && document != nullptr) {
      version_document_ = patch::IniRef(document);
    }
  }
}

void CLauncher::CmdStartPatch(const std::string& args) {
  // The mode is the leading decimal number of the arguments: "2" runs the full chain, while "7"
  // reaches the default case and reports -1 through l2w_patchResult.
  int mode = platform::ParseDecimalPrefix(args);
  StopWorker();
  publisher_.OnPatchStart(mode);
  // post_failure is true, so a worker that fails to start still answers the page.
  StartWorker(mode, true);
}

void CLauncher::CmdAbortPatch(const std::string&) {
  // Only signals the engine; the chain returns and its posted OnPatchDone reports the result.
  if (engine_ != nullptr) patch::Patcher_Abort(engine_);
}

// Result -1 means no engine. A failed local query resets the installed version to 0 and skips the
// server query, leaving the published version at 0.
void CLauncher::CmdVersionInfo(const std::string&) {
  int result = -1;
  int32_t installed = 0, published = 0;
  if (engine_ != nullptr) {
    result = patch::Patcher_GetLocalVersion(engine_, &installed);
    if (result == 0) {
      result = patch::Patcher_GetServerVersion(engine_, &published);
    } else {
      installed = 0;
    }
  }
  ScriptValue ignored;
  CallScript("l2w_versionInfoResult", {ScriptArg::Int(result), ScriptArg::Int(installed), ScriptArg::Int(published)},
             &ignored);
}

void CLauncher::CmdSetSettingInfo(const std::string& args) {
  LauncherSettings members;
  // Text that is not a JSON object is dropped without any reply to the page.
  if (!ParseSettingsJson(args, &members)) return;
  {
    platform::MutexLock lock(&settings_mu_);
    patch::ClientDB db;
    // Only the parsed members are written, minus reserved keys. The lock also keeps this write
    // apart from WriteSettings on the worker.
    if (db.Open(SettingsDatabase(), patch::kDBOpenReadWrite) == patch::DB_OK) {
      for (const auto& [key, value] : members) {
        if (!patch::IsReservedSetting(key)) db.SetInfo(key, value);
      }
    }
  }
  ReadSettings();
}

void CLauncher::CmdGetSettingInfo(const std::string&) {
  // The cache is read again first, so after a failed read the page receives {} and a newline.
  ReadSettings();
  std::string text;
  {
    platform::MutexLock lock(&settings_mu_);
    text = SettingsJson(settings_);
  }
  ScriptValue ignored;
  CallScript("l2w_settingInfoResult", {ScriptArg::String(text)}, &ignored);
}

}  // namespace launcher
