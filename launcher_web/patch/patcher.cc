// The patch engine: creation, the phase scope, status and progress, the descriptor and the
// version check, the catalogue and downloads, and what the readers of the engine see.
#include "launcher_web/patch/patcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <glob.h>

#include <algorithm>

#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_util.h"
#include "platform/debug_log.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace patch {
namespace {

// One phase at a time across all engines of the process.
std::atomic<int> g_busy{0};

}  // namespace

// Reads the file's information once and applies the same rules as the overload below.
int64_t InstalledSize(const std::string& path) { return InstalledSize(platform::GetFileInfo(path)); }

int64_t InstalledSize(const platform::FileInfo& info) {
  // A size of 1<<32 (4294967296 bytes) or more reports -1, exactly as a missing file or a folder
  // does; an empty file reports 0.
  if (!info.exists || info.is_directory || info.size >= (int64_t{1} << 32)) return -1;
  return info.size;
}

// --- Creation and phases -------------------------------------------------------------------------

bool Patcher::Init(const std::string& base_url, const std::string& working_folder,
                   PatcherRetryCallback retry, void* user) {
  // The base URL length is counted in UTF-16 units plus a terminator against kMaxUrl; an empty
  // base URL passes and puts the engine in no-patch mode.
  if (working_folder.empty()) return false;
  if (platform::Utf16Length(base_url) + 1 > platform::kMaxUrl) return false;
  base_url_ = base_url;
  no_patch_ = base_url.empty();
  working_ = platform::MakeAbsolute(working_folder);
  if (platform::Utf16Length(working_) + 1 > platform::kMaxPath) return false;
  if (!downloader_->Init()) return false;
  // Only here, after every check and the downloader's setup succeeded, may PhaseScope admit a
  // phase; before it each phase fails with PATCH_STATE_NOT_READY.
  abort_ready_ = true;
  retry_ = retry;
  user_ = user;
  // paths_ stays null when Init returned early, and the destructor then removes nothing.
  paths_ = std::make_unique<PatchPaths>(working_, base_url_);
  return true;
}

bool Patcher::SetTransportLimits(const transfer::FileDownloader::Limits& limits) {
  auto downloader = std::make_unique<transfer::FileDownloader>(limits);
  if (!downloader->Init()) return false;
  downloader_ = std::move(downloader);
  return true;
}

Patcher::~Patcher() {
  // The catalogue is closed before its file is removed; then the package folder goes before the
  // patch folder that holds it.
  catalogue_.Close();
  std::string path;
  if (paths_ && paths_->Catalogue(&path)) platform::RemoveFile(path);
  document_.reset();
  if (paths_ && paths_->PackageFolder(&path)) transfer::RemoveFolder(path);
  if (paths_ && paths_->PatchFolder(&path)) transfer::RemoveFolder(path);
}

int Patcher::Fail(int state, const std::string& text, int a, int b) {
  // PhaseScope clears the previous status through this with PATCH_STATE_NONE, and the -1 it
  // returns is then ignored.
  platform::MutexLock lock(&mu_);
  state_ = state;
  state_text_ = text;
  detail_a_ = a;
  detail_b_ = b;
  return -1;
}

void Patcher::ResetProgress() {
  platform::MutexLock lock(&mu_);
  stage_ = 0;
  progress_text_.clear();
  current_done_ = current_total_ = 0;
  downloaded_bytes_ = planned_bytes_ = 0;
  files_done_ = files_total_ = 0;
}

bool Patcher::Step(int done, int total) {
  {
    platform::MutexLock lock(&mu_);
    files_done_ = done;
    files_total_ = total;
  }
  return !abort_.Wait(0);
}

void Patcher::SetProgress(int stage, const std::string& text) {
  platform::MutexLock lock(&mu_);
  if (stage_ >= kStageRun) return;  // the patch run reports through its queues
  stage_ = stage;
  progress_text_ = text;
  current_done_ = current_total_ = 0;
}

void Patcher::FinishFiles(int total) {
  platform::MutexLock lock(&mu_);
  files_done_ = files_total_ = total;
}

Patcher::PhaseScope::PhaseScope(Patcher* engine, bool needs_descriptor, int nothing_to_do) {
  // Checks run in a fixed order: not initialised gives -1 with NOT_READY; an abort already set
  // gives 1 and leaves the status alone; a phase running anywhere in the process gives -1 with
  // BUSY.
  if (!engine->abort_ready_) {
    result_ = engine->Fail(PATCH_STATE_NOT_READY);
    return;
  }
  if (engine->abort_.Wait(0)) {
    result_ = 1;
    return;
  }
  // fetch_add returns the old count, so an old count of 1 yields 2 > 1 and the increment is undone
  // at once.
  if (g_busy.fetch_add(1) + 1 > 1) {
    g_busy.fetch_sub(1);
    result_ = engine->Fail(PATCH_STATE_BUSY);
    return;
  }
  // From here the destructor gives the slot back, even when no-patch mode or a missing descriptor
  // leaves entered_ false.
  holds_slot_ = true;
  engine->Fail(PATCH_STATE_NONE);
  engine->ResetProgress();
  engine->downloader_->ResetSpeed();
  if (engine->no_patch_) {
    result_ = nothing_to_do;
    return;
  }
  if (needs_descriptor && !engine->descriptor_loaded_) {
    result_ = engine->Fail(PATCH_STATE_NO_DESCRIPTOR);
    return;
  }
  entered_ = true;
}

Patcher::PhaseScope::~PhaseScope() {
  if (holds_slot_) g_busy.fetch_sub(1);
}

int Patcher::OpenLocal(ClientDB* db, int flags) {
  std::string path;
  if (!paths_->InstallDatabase(&path)) return Fail(PATCH_STATE_INTERNAL);
  // A failed open records the database code and its last error as the two details.
  int rc = db->Open(path, flags);
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, db->LastError());
  return 0;
}


// --- Descriptor ----------------------------------------------------------------------------------

int Patcher::LoadDescriptor(const uint8_t* key, size_t key_length, IniDocument* held) {
  // Whatever an earlier check loaded is forgotten first: a check that fails must leave no phase
  // able to run on the old document, or on a list whose signature did not hold.
  descriptor_loaded_ = false;
  protected_list_.Clear();
  int rc = ReadDescriptor(key, key_length, held);
  if (rc != 0) {
    document_.reset();
    // Cleared again: ReadDescriptor may have loaded the list before its signature check failed.
    protected_list_.Clear();
    return rc;
  }
  descriptor_loaded_ = true;
  // A catalogue fetched for another published version would plan from stale rows.
  if (catalogue_.IsOpen() && catalogue_version_ != descriptor_.version) catalogue_.Close();
  // A missing runtime returns CHECK_RUNTIME_MISSING with the descriptor still counted as loaded.
  return ProbeRuntime() ? 0 : CHECK_RUNTIME_MISSING;
}

int Patcher::ReadDescriptor(const uint8_t* key, size_t key_length, IniDocument* held) {
  std::string copy;
  if (!paths_->LocalDescriptor(&copy)) return Fail(PATCH_STATE_INTERNAL);
  writable_ = true;
  stored_copy_failed_ = false;
  if (held != nullptr) {
    // The caller's document gets one more reference before document_ keeps it.
    held->AddRef();
    document_ = IniRef(held);
    // Can we write into the working folder at all?
    platform::File probe;
    if (transfer::CreateParentFolders(copy)) {
      probe = platform::File::Open(copy, platform::File::Mode::kCreateAlways);
    }
    if (!probe.IsOpen()) {
      platform::DebugOutput("Patcher cannot write file\n");
      writable_ = false;
    } else {
      probe.Close();
      // The probe is deleted again, so the test leaves no empty file at the copy's path.
      platform::RemoveFile(copy);
    }
  } else {
    document_.reset();
    std::string url;
    if (!paths_->DescriptorUrl(&url)) return Fail(PATCH_STATE_INTERNAL);
    // The descriptor is read back from the sink's data after the download, not from a file.
    std::unique_ptr<transfer::DownloadFile> sink = transfer::CreateDownloadFile("");
    if (!sink) return Fail(PATCH_STATE_INTERNAL);
    {
      platform::MutexLock lock(&mu_);
      // Bound under mu_ so that GetProgress on another thread can read the sink's written size; it
      // is unbound before the sink is destroyed.
      bound_sink_ = sink.get();
    }
    bool ok = downloader_->SetTarget(sink.get(), url) && downloader_->Download(&abort_);
    int32_t status = sink->status_code(), sink_state = sink->GetState();
    {
      platform::MutexLock lock(&mu_);
      bound_sink_ = nullptr;
    }
    downloader_->Detach();
    if (!ok || sink_state != transfer::kStateComplete) {
      // An abort returns 1 and records no failure.
      if (abort_.Wait(0)) return 1;
      return Fail(PATCH_STATE_DOWNLOAD_FAILED, url, status, sink_state);
    }
    const uint8_t* bytes = sink->GetData();
    size_t length = static_cast<size_t>(sink->GetWrittenSize());
    document_ = IniRef(IniDocument::Create(copy, bytes, length));
    // Keep the local copy; a folder we cannot write into is reported at the end of the check.
    bool stored = false;
    if (transfer::CreateParentFolders(copy)) {
      platform::File file = platform::File::Open(copy, platform::File::Mode::kCreateAlways);
      // An existing copy that cannot be opened for writing gets mode 0644 and one more try.
      if (!file.IsOpen()) {
        ::chmod(copy.c_str(), 0644);
        file = platform::File::Open(copy, platform::File::Mode::kCreateAlways);
      }
      // An empty body writes nothing and counts as stored when the open and the close succeed.
      stored = file.IsOpen() && (length == 0 || file.WriteAll(bytes, length)) && file.Close();
    }
    if (!stored) {
      // stored_copy_failed_ makes CheckVersion report DOWNLOAD_FAILED on "version.ini" rather than
      // CANNOT_CREATE on the working folder.
      writable_ = false;
      stored_copy_failed_ = true;
    }
  }
  // Load and Verify must each return exactly 1; any other result, or no document at all, is
  // BAD_DESCRIPTOR.
  if (!document_ || protected_list_.Load(*document_) != 1 ||
      protected_list_.Verify(key, key_length) != 1) {
    return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  }
  if (!ReadDescriptorValues(*document_, &descriptor_)) return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  return 0;
}

// Side-by-side runtime assemblies do not exist on Linux; a deployment that mirrors them names a
// folder in ORNALAUNCH_SXS_FOLDER, under which every "Prefix" must match at least one entry.
bool Patcher::ProbeRuntime() {
  const char* folder = std::getenv("ORNALAUNCH_SXS_FOLDER");
  // An unset or empty variable means there is nothing to probe.
  if (folder == nullptr || *folder == '\0') return true;
  const IniDocument::Section* sxs = document_->FindSection("SxS");
  for (const auto* k = document_->FindKey(sxs, "Prefix"); k != nullptr; k = document_->NextKey(sxs, k)) {
    // A prefix holding '/' fails the probe outright instead of being matched.
    if (k->value.find('/') != std::string::npos) return false;
    // Each prefix becomes a glob of the entries beginning with it, for instance prefix "abc" under
    // folder F gives the pattern F/abc*.
    std::string pattern = platform::JoinPath(folder, k->value) + "*";
    glob_t found{};
    int rc = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
    size_t count = rc == 0 ? found.gl_pathc : 0;
    globfree(&found);
    if (count == 0) return false;
  }
  return true;
}

int Patcher::CheckVersion(const uint8_t* key, size_t key_length, IniDocument* held, int32_t* installed) {
  // In no-patch mode the check reports CHECK_UP_TO_DATE without loading anything.
  PhaseScope phase(this, false, CHECK_UP_TO_DATE);
  if (!phase.entered()) return phase.result();
  int rc = LoadDescriptor(key, key_length, held);
  if (rc != 0) return rc;

  // When the folder is not writable this overwrites any database failure already recorded,
  // choosing between the failed stored copy and the folder itself.
  auto not_writable = [&] {
    if (stored_copy_failed_) {
      Fail(PATCH_STATE_DOWNLOAD_FAILED, "version.ini", 0, -5);
    } else {
      Fail(PATCH_STATE_CANNOT_CREATE, working_);
    }
    return static_cast<int>(CHECK_NOT_WRITABLE);
  };
  ClientDB local;
  // A local database that cannot be opened or read means no installation, unless the folder is not
  // writable, which takes precedence.
  if (OpenLocal(&local, kDBOpenReadOnly) != 0) return writable_ ? CHECK_NO_INSTALLATION : not_writable();
  int32_t version = 0;
  rc = local.GetVersion(&version);
  if (rc != DB_OK) {
    Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
    return writable_ ? CHECK_NO_INSTALLATION : not_writable();
  }
  int32_t group = 0;
  rc = local.GetFileGroup(&group);
  // A missing file-group row counts as group 0.
  if (rc == DB_NO_ROW) {
    group = 0;
  } else if (rc != DB_OK) {
    Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
    return writable_ ? CHECK_NO_INSTALLATION : not_writable();
  }
  if (installed != nullptr) *installed = version;
  local_file_group_ = group;
  // Announced releases come before the version comparison: any section from the first "Update"
  // onward through NextSection that is due or incomplete requires a patch.
  for (const auto* s = document_->FindSection("Update"); s != nullptr; s = document_->NextSection(s)) {
    if (IsReleaseDue(*s, version) || IsReleaseIncomplete(*s, version, false)) {
      return writable_ ? CHECK_PATCH_NEEDED : not_writable();
    }
  }
  // Only equality counts as current: an installed version 12 against a published 11 is not up to
  // date.
  if (local_file_group_ >= required_file_group_ && version == descriptor_.version) return CHECK_UP_TO_DATE;
  return writable_ ? CHECK_PATCH_NEEDED : not_writable();
}


// --- Catalogue and downloads ---------------------------------------------------------------------

int Patcher::OpenCatalogue() {
  // An open catalogue is reused; LoadDescriptor closes it when the published version changed,
  // which leads here to a fresh fetch.
  if (catalogue_.IsOpen()) return 0;
  std::string catalogue, compressed, url;
  if (!paths_->Catalogue(&catalogue) || !paths_->CompressedCatalogue(&compressed) ||
      !paths_->CatalogueUrl(descriptor_, &url)) {
    return Fail(PATCH_STATE_INTERNAL);
  }
  int rc = FetchCatalogue(url, compressed, catalogue, "version information");
  if (rc != 0) return rc;
  rc = catalogue_.Open(catalogue, kDBOpenReadOnly);
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  catalogue_version_ = descriptor_.version;
  return 0;
}

int Patcher::FetchCatalogue(const std::string& url, const std::string& compressed,
                            const std::string& catalogue, const std::string& progress_text) {
  // Leftovers of an earlier fetch are removed first; a path that cannot be removed ends the fetch
  // with CANNOT_DELETE naming it.
  for (const std::string& path : {catalogue, compressed}) {
    if (!transfer::DeletePath(path)) return Fail(PATCH_STATE_CANNOT_DELETE, path);
  }
  int rc = DownloadWithRetry(url, compressed, progress_text, "");
  if (rc != 0) return rc;
  SetProgress(STAGE_DECOMPRESSING, progress_text);
  // No digest of the catalogue is compared, so none is computed.
  decompressor_.SetFiles(compressed, catalogue, /*hash=*/false);
  rc = decompressor_.Run(&abort_);
  // A cancelled unpack returns 1 without touching either file.
  if (rc == transfer::kJobCancelled) return 1;
  if (rc != transfer::kJobOk) {
    platform::RemoveFile(catalogue);
    return Fail(PATCH_STATE_DECOMPRESS_FAILED, compressed, rc);
  }
  // The compressed download is removed only after a successful unpack; a failure keeps it.
  platform::RemoveFile(compressed);
  return 0;
}

int Patcher::DownloadWithRetry(const std::string& url, const std::string& target,
                               const std::string& progress_text, const std::string& fallback_url) {
  std::unique_ptr<transfer::DownloadFile> sink = transfer::CreateDownloadFile(target);
  if (!sink) return Fail(PATCH_STATE_CANNOT_CREATE, target);
  if (sink->GetState() != transfer::kStateReady) {
    return Fail(PATCH_STATE_DOWNLOAD_FAILED, target, 0, sink->GetState());
  }
  if (!progress_text.empty()) SetProgress(STAGE_DOWNLOADING, progress_text);
  {
    platform::MutexLock lock(&mu_);
    if (!downloader_->SetTarget(sink.get(), url)) {
      // State is set directly because Fail would take mu_ a second time.
      state_ = PATCH_STATE_INTERNAL;
      return -1;
    }
    bound_sink_ = sink.get();
  }
  // Every exit goes through leave: it adds the written bytes to downloaded_bytes_, unbinds the
  // sink under the lock and detaches; a labelled download also ends at STAGE_DOWNLOADED unless a
  // patch run owns stage_.
  auto leave = [&](int result) {
    {
      platform::MutexLock lock(&mu_);
      if (!progress_text.empty() && stage_ < kStageRun) {
        stage_ = STAGE_DOWNLOADED;
        current_done_ = sink->GetWrittenSize();
        current_total_ = sink->GetTotalSize();
      }
      downloaded_bytes_ += sink->GetWrittenSize();
      bound_sink_ = nullptr;
    }
    downloader_->Detach();
    return result;
  };
  int failures = 0;
  uint32_t next_attempt = platform::GetTickCount32();
  while (true) {
    // The signed difference survives tick wraparound: next_attempt 0x00000010 against a tick of
    // 0xFFFFFFF0 gives -32, so the loop keeps waiting, polling the abort every millisecond.
    while (static_cast<int32_t>(platform::GetTickCount32() - next_attempt) < 0) {
      if (abort_.Wait(1)) return leave(1);
    }
    if (downloader_->Download(&abort_)) return leave(0);
    if (abort_.Wait(0)) return leave(1);
    int32_t status = sink->status_code(), state = sink->GetState();
    // leave(0) settles this attempt's counters; the fallback call gets no fallback of its own, so
    // at most one switch happens, with a fresh retry count.
    if (!fallback_url.empty() && status == 404) {
      leave(0);
      sink.reset();  // a 404 wrote nothing, so no partial file stays behind
      return DownloadWithRetry(fallback_url, target, progress_text, "");
    }
    // Each failure is recorded before the retry decision, so the last attempt's status remains
    // when retries run out.
    Fail(PATCH_STATE_DOWNLOAD_FAILED, target, status, state);
    ++failures;
    // With retry 2, failures 1 and 2 are retried and the third returns -1: three attempts; a
    // negative retry loops until success or an abort.
    if (descriptor_.retry >= 0 && failures > descriptor_.retry) return leave(-1);
    platform::DebugOutput("Retry download : %d\n", failures);
    downloader_->Rearm();
    // A negative wait counts as 0.
    next_attempt = platform::GetTickCount32() + static_cast<uint32_t>(std::max(0, descriptor_.wait_ms));
  }
}

int Patcher::DownloadPackage(int32_t id, const std::string& progress_text, int32_t target, int32_t source) {
  // Id 7 and target 12 give "7-12.cab" for a full package (source -1), and "7-11-12.cab" with
  // source 11.
  std::string name = source == -1 ? FullPackageName(id, target) : DeltaPackageName(id, source, target);
  std::string local, url, fallback;
  if (!paths_->PackagePath(name, &local) || !paths_->PackageUrl(descriptor_, name, &url) ||
      !paths_->PackageUrlAfter404(descriptor_, target, name, &fallback)) {
    return Fail(PATCH_STATE_INTERNAL);
  }
  return DownloadWithRetry(url, local, progress_text, fallback);
}

std::string Patcher::PackagePath(int32_t id, int32_t source, int32_t target) {
  std::string path;
  paths_->PackagePath(source == -1 ? FullPackageName(id, target) : DeltaPackageName(id, source, target), &path);
  return path;
}

// --- Reading -------------------------------------------------------------------------------------

void Patcher::GetProgress(PatcherProgress* p) {
  platform::MutexLock lock(&mu_);
  p->text = progress_text_;
  p->files_done = files_done_;
  p->files_total = files_total_;
  // The bytes of an in-flight download are added, so the total grows during a transfer, not only
  // when it ends.
  p->downloaded_bytes = downloaded_bytes_ + (bound_sink_ != nullptr ? bound_sink_->GetWrittenSize() : 0);
  p->planned_bytes = planned_bytes_;
  // Per-step counters and speed start at zero; only the stage readers below fill them.
  p->current_done = p->current_total = 0;
  p->speed = 0;
  if (stage_ < kStageRun) {
    ReadPhaseProgress(p);
  } else {
    ReadRunProgress(p);
  }
}

void Patcher::ReadSinkProgress(PatcherProgress* p) {
  p->current_done = bound_sink_->GetWrittenSize();
  p->current_total = bound_sink_->GetTotalSize();
  p->speed = downloader_->GetSpeed();
}

void Patcher::ReadPhaseProgress(PatcherProgress* p) {
  p->stage = stage_;
  switch (stage_) {
    case STAGE_DOWNLOADING:
      if (bound_sink_ != nullptr) ReadSinkProgress(p);
      break;
    case STAGE_DECOMPRESSING:
      p->current_done = decompressor_.GetDoneSize();
      p->current_total = decompressor_.GetTotalSize();
      break;
    case STAGE_APPLYING_DELTA:
      p->current_done = applier_.GetWrittenSize();
      p->current_total = applier_.GetTotalSize();
      break;
    case STAGE_HASHING:
      p->current_done = hasher_.GetHashedBytes();
      p->current_total = hasher_.GetFileSize();
      break;
    default:
      p->current_done = current_done_;
      p->current_total = current_total_;
  }
}

// The patch run: what its queues are doing. The stage read is kept (kStageRun + stage), so that
// the moment between two steps shows the last one as finished.
void Patcher::ReadRunProgress(PatcherProgress* p) {
  PatchItem item;
  // The download queue's front decides first: a deletion or a cancelled item has nothing to fetch
  // and shows as downloaded; a front item with no sink bound yet falls through to the end.
  if (download_queue_.Front(&item)) {
    if (item.is_deletion() || item.cancelled != 0) {
      // This reader writes stage_ and progress_text_ itself, so a later call without a current
      // step can show this one as finished.
      stage_ = kStageRun + STAGE_DOWNLOADED;
      p->stage = STAGE_DOWNLOADED;
      p->text = progress_text_ = item.file->path;
      return;
    }
    if (bound_sink_ != nullptr) {
      stage_ = kStageRun + STAGE_DOWNLOADING;
      p->stage = STAGE_DOWNLOADING;
      p->text = progress_text_ = item.file->path;
      ReadSinkProgress(p);
      return;
    }
  } else if (planned_bytes_ == 0 && download_queue_.Added() == 0) {
    // Nothing planned and nothing ever pushed means the run is still planning.
    stage_ = kStageRun + STAGE_PREPARING;
    p->stage = STAGE_PREPARING;
    p->text.clear();
    return;
  } else if (apply_queue_.Front(&item)) {
    p->text = progress_text_ = item.file->path;
    if (item.is_deletion() || item.cancelled != 0) {
      stage_ = kStageRun + STAGE_DELETING;
      p->stage = STAGE_DELETING;
    } else if (item.is_full()) {
      stage_ = kStageRun + STAGE_DECOMPRESSING;
      p->stage = STAGE_DECOMPRESSING;
      p->current_done = decompressor_.GetDoneSize();
      p->current_total = decompressor_.GetTotalSize();
    } else {
      stage_ = kStageRun + STAGE_APPLYING_DELTA;
      p->stage = STAGE_APPLYING_DELTA;
      p->current_done = applier_.GetWrittenSize();
      p->current_total = applier_.GetTotalSize();
    }
    return;
  } else if (files_done_ == 0) {
    stage_ = kStageRun + STAGE_PREPARING;
    p->stage = STAGE_PREPARING;
    return;
  }
  // Between steps: the last step shows as finished.
  int last = stage_ - kStageRun;
  // A stage from DOWNLOADING through APPLYING_DELTA is shifted by the distance from DOWNLOADING to
  // DOWNLOADED; other stages show as they were.
  p->stage = last >= STAGE_DOWNLOADING && last <= STAGE_APPLYING_DELTA ? last + (STAGE_DOWNLOADED - STAGE_DOWNLOADING)
                                                                       : last;
}

void Patcher::GetStatus(PatcherStatus* s) {
  platform::MutexLock lock(&mu_);
  s->state = state_;
  s->text = state_text_;
  s->detail_a = detail_a_;
  s->detail_b = detail_b_;
  MapStatus(state_, detail_a_, detail_b_, &s->category, &s->code);
}

int Patcher::GetLocalVersion(int32_t* version) {
  if (no_patch_) {
    *version = 0;
    return 0;
  }
  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadOnly) != 0) return -1;
  int rc = local.GetVersion(version);
  return rc == DB_OK ? 0 : Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
}

int Patcher::GetServerVersion(int32_t* version) {
  if (no_patch_) {
    *version = 0;
    return 0;
  }
  // descriptor_loaded_ is false after any check whose load failed, so this then fails too.
  if (!descriptor_loaded_) return Fail(PATCH_STATE_NO_DESCRIPTOR);
  *version = descriptor_.version;
  return 0;
}

int Patcher::GetSetting(const std::string& key, int32_t* value, const int32_t* default_value) {
  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadOnly) != 0) return -1;
  int rc = local.GetInfo(key, value);
  // A missing row falls back to the default only when one is given; without it DB_NO_ROW is an
  // error.
  if (rc == DB_NO_ROW && default_value != nullptr) {
    *value = *default_value;
    return 0;
  }
  if (rc != DB_OK) {
    Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
    // A read failure returns the state number itself, while an open failure returns -1.
    return PATCH_STATE_LOCAL_DB_ERROR;
  }
  return 0;
}

int Patcher::SetSetting(const std::string& key, int32_t value) {
  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadWrite) != 0) return -1;
  int rc = local.SetInfo(key, value);
  if (rc != DB_OK) {
    Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
    return PATCH_STATE_LOCAL_DB_ERROR;
  }
  return 0;
}

int Patcher::GetDescriptor(IniDocument** document) {
  if (document == nullptr) return Fail(PATCH_STATE_INTERNAL);
  *document = nullptr;
  // No-patch mode returns 0 with *document left null.
  if (no_patch_) return 0;
  if (!document_) return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  document_->AddRef();
  *document = document_.get();
  return 0;
}

int Patcher::GetDownloadValue(const std::string& key, int32_t* value, int32_t default_value) {
  // No no-patch shortcut here: without a loaded document this fails with BAD_DESCRIPTOR.
  if (!document_) return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  *value = document_->GetInt("Download", key, default_value);
  return 0;
}

}  // namespace patch
