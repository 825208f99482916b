// The patch run: planning each file, the download thread, applying and installing.
#include <sys/stat.h>

#include <algorithm>

#include "launcher_web/patch/patcher.h"
#include "launcher_web/transfer/file_util.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace patch {
namespace {

constexpr int kRetryBudget = 10;
// A job that ended well but gave no digest; reported as a hash failure, never retried.
constexpr int kNoDigest = -100;

}  // namespace

// --- Planning ------------------------------------------------------------------------------------

int Patcher::PlanFile(const FileEntry& file, int32_t source, PatchList* queue) {
  auto push = [&](int32_t from, int32_t to, int32_t package, int32_t size, const std::string& hash) {
    PatchItem item;
    item.file = &file;
    item.source_version = from;
    item.target_version = to;
    item.package_size = package;
    item.target_size = size;
    item.target_hash = hash;
    queue->Push(item);
    if (package > 0) {
      platform::MutexLock lock(&mu_);
      planned_bytes_ += package;
    }
  };
  if (file.size == -1) {
    if (file.unique_path.empty() || file.unique_path[0] != '$') push(source, file.version, -1, -1, "");
    return 0;
  }
  int32_t full = 0;
  int rc = catalogue_.GetPackageSize(file.id, -1, file.version, &full);
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  if (source == -1) {
    push(-1, file.version, full, file.size, file.hash);
    return 0;
  }
  int32_t direct = 0;
  rc = catalogue_.GetPackageSize(file.id, source, file.version, &direct);
  if (rc == DB_OK) {
    if (direct > 0 && direct < full) {
      push(source, file.version, direct, file.size, file.hash);
    } else {
      push(-1, file.version, full, file.size, file.hash);
    }
    return 0;
  }
  if (rc != DB_NO_ROW) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  std::vector<SizeEntry> deltas;
  rc = catalogue_.ListDeltas(file.id, source, file.version, &deltas);
  if (rc == DB_NO_ROW) {
    push(-1, file.version, full, file.size, file.hash);
    return 0;
  }
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  std::vector<DeltaEdge> edges;
  for (const SizeEntry& d : deltas) {
    edges.push_back({d.org_version - source, d.new_version - source, d.size});
  }
  std::vector<DeltaEdge> chain = CheapestDeltaChain(file.version - source, edges, full);
  if (chain.empty()) {
    push(-1, file.version, full, file.size, file.hash);
    return 0;
  }
  // Every step but the last produces an intermediate version known to the catalogue.
  std::vector<PatchItem> items;
  for (size_t k = 0; k < chain.size(); ++k) {
    int32_t to = source + chain[k].to;
    int32_t size = file.size;
    std::string hash = file.hash;
    if (k + 1 < chain.size()) {
      rc = catalogue_.GetSizeAndHash(file.id, to, &size, &hash);
      if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
    }
    push(source + chain[k].from, to, chain[k].size, size, hash);
  }
  return 0;
}

int Patcher::RecordLocally(const FileEntry& file, ClientDB* local) {
  int rc = local->SetFile(file.unique_path, file.version, file.size, file.hash, file.property);
  return rc == DB_OK ? 0 : Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local->LastError());
}

int Patcher::PlaceInstalled(const std::string& relative, std::string* installed, platform::FileInfo* info) {
  if (!paths_->LocalFile(relative, installed)) return Fail(PATCH_STATE_INTERNAL, relative);
  platform::FileInfo unused;
  return PlaceAt(relative, *installed, info == nullptr ? &unused : info);
}

int Patcher::PlaceAt(const std::string& relative, const std::string& installed, platform::FileInfo* info) {
  *info = platform::GetFileInfo(installed);
  if (info->exists) return 0;
  std::string variant;
  if (!transfer::FindCaseVariant(working_, relative, &variant)) return 0;
  std::string old_path = working_ + "/" + variant;
  platform::FileInfo old_info = platform::GetFileInfo(old_path);
  if (!old_info.exists || old_info.is_directory) return 0;
  if (!transfer::CreateParentFolders(installed)) return Fail(PATCH_STATE_CANNOT_CREATE, installed);
  if (platform::RenameFile(old_path, installed) != 0) return Fail(PATCH_STATE_CANNOT_MOVE, installed);
  *info = old_info;  // the same file under its new name
  ++moves_;
  // Folders of the old spelling that are now empty (a non-empty one stays).
  for (std::string folder = platform::ParentFolder(old_path); folder.size() > working_.size();
       folder = platform::ParentFolder(folder)) {
    if (platform::RemoveDirectory(folder) != 0) break;
  }
  return 0;
}

int Patcher::LocateByHash(const FileEntry& file, const std::string& hash, int32_t size, ClientDB* local) {
  int32_t found = 0;
  int rc = catalogue_.FindVersionByHash(file.id, hash, descriptor_.version, size, &found);
  if (rc == DB_NO_ROW) return PlanFile(file, -1, &download_queue_);
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  if (found == file.version) return RecordLocally(file, local);
  if (NeverDelta(file.property)) return PlanFile(file, -1, &download_queue_);
  return PlanFile(file, found, &download_queue_);
}

int Patcher::DecideFile(const FileEntry& file, const std::string& installed, const platform::FileInfo* seen,
                        const LocalFileIndex& recorded, ClientDB* local, int* damaged) {
  const LocalFileRecord* record = nullptr;
  int rc = recorded.Find(file.unique_path, &record);
  if (rc == DB_NO_ROW) return PlanFile(file, file.size == -1 ? 0 : -1, &download_queue_);
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local->LastError());
  const int32_t lv = record->version, ls = record->size, lp = record->property;
  const std::string& lh = record->hash;
  if (ls == -1) {
    if (file.size == -1) return lv == file.version ? 0 : PlanFile(file, lv, &download_queue_);
    return PlanFile(file, -1, &download_queue_);
  }
  if (file.size == -1) return PlanFile(file, lv, &download_queue_);
  platform::FileInfo info;
  if (seen != nullptr && seen->exists) {
    info = *seen;  // no decision has moved a file since (see Update)
  } else if (PlaceAt(file.path, installed, &info) != 0) {
    return -1;
  }
  int64_t actual = InstalledSize(info);
  if (actual != ls && !NeverDelta(lp)) {
    if (++*damaged > kMaxDamaged) return Fail(PATCH_STATE_TOO_MANY_DAMAGED, file.path);
    return PlanFile(file, -1, &download_queue_);
  }
  if (file.version == lv && file.size == ls && file.hash == lh) {
    return file.property != lp ? RecordLocally(file, local) : 0;
  }
  if (file.version > lv && NeverDelta(lp)) return PlanFile(file, -1, &download_queue_);
  if (file.version > lv) {
    int32_t size = 0;
    std::string hash;
    rc = catalogue_.GetSizeAndHash(file.id, lv, &size, &hash);
    if (rc != DB_OK && rc != DB_NO_ROW) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
    if (rc == DB_OK && size == ls && hash == lh) {
      if (file.size == ls && file.hash == lh) return RecordLocally(file, local);
      return PlanFile(file, lv, &download_queue_);
    }
  }
  return LocateByHash(file, lh, ls, local);
}

// --- Applying ------------------------------------------------------------------------------------

bool Patcher::RetryAllowed(bool full) {
  retry_budget_ += full ? 3 : 1;
  if (retry_budget_ <= kRetryBudget) return true;
  if (retry_ == nullptr || retry_(user_) == 0) return false;
  retry_budget_ = 0;
  return true;
}

int Patcher::InstallFile(const std::string& temporary, const PatchItem& item, ClientDB* local) {
  std::string installed;
  if (!paths_->LocalFile(item.file->path, &installed)) return Fail(PATCH_STATE_INTERNAL, item.file->path);
  // The new content reaches the disk before it replaces the old file in one step, so that no
  // moment leaves the installation without the file or with half of it.
  {
    platform::File file = platform::File::Open(temporary, platform::File::Mode::kRead);
    if (!file.IsOpen() || !file.Flush()) return Fail(PATCH_STATE_CANNOT_MOVE, installed);
  }
  if (!transfer::CreateParentFolders(installed)) return Fail(PATCH_STATE_CANNOT_CREATE, installed);
  platform::FileInfo info = platform::GetFileInfo(installed);
  if (info.exists && info.is_directory && !transfer::DeletePath(installed)) {
    return Fail(PATCH_STATE_CANNOT_DELETE, installed);
  }
  // The new content takes over the permission bits of the file it replaces: a game executable
  // that its installer made runnable stays runnable after a patch.
  struct stat old_mode {};
  if (info.exists && !info.is_directory && ::stat(installed.c_str(), &old_mode) == 0) {
    ::chmod(temporary.c_str(), old_mode.st_mode & 07777);
  }
  if (platform::RenameFile(temporary, installed) != 0) return Fail(PATCH_STATE_CANNOT_MOVE, installed);
  int rc = local->SetFile(item.file->unique_path, item.target_version, item.target_size, item.target_hash,
                          item.file->property);
  return rc == DB_OK ? 0 : Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local->LastError());
}

int Patcher::ProduceFile(const std::string& package, const std::string& installed, const std::string& temporary,
                         bool full, int32_t target_size, const std::string& target_hash, std::string* digest,
                         bool* retryable) {
  *retryable = true;
  platform::RemoveFile(temporary);
  int rc;
  if (full) {
    decompressor_.SetFiles(package, temporary);
    rc = decompressor_.Run(&abort_);
    if (rc == transfer::kJobOk && !decompressor_.GetHash(digest)) rc = kNoDigest;
  } else {
    applier_.Setup(package, installed, temporary, static_cast<uint32_t>(target_size));
    rc = applier_.Run(&abort_);
    if (rc == transfer::kJobOk && !applier_.GetTargetHash(digest)) rc = kNoDigest;
  }
  if (rc != transfer::kJobOk) {
    platform::RemoveFile(temporary);
    if (rc == transfer::kJobCancelled || abort_.Wait(0)) return 1;
    platform::RemoveFile(package);
    if (rc == kNoDigest) {
      *retryable = false;
      return Fail(PATCH_STATE_HASH_FAILED, temporary, transfer::kJobDataBroken);
    }
    return Fail(full ? PATCH_STATE_DECOMPRESS_FAILED : PATCH_STATE_DELTA_FAILED, full ? package : installed, rc);
  }
  platform::RemoveFile(package);
  if (InstalledSize(temporary) != target_size || *digest != target_hash) {
    platform::RemoveFile(temporary);
    return Fail(PATCH_STATE_VERIFY_FAILED, temporary);
  }
  return 0;
}

int Patcher::ApplyItem(const PatchItem& item, ClientDB* local, bool use_budget) {
  const FileEntry& file = *item.file;
  std::string installed, temporary;
  std::string package = PackagePath(file.id, item.source_version, item.target_version);
  if (!paths_->LocalFile(file.path, &installed) ||
      !TemporaryOutput(PackagePath(file.id, -1, item.target_version), &temporary)) {
    return Fail(PATCH_STATE_INTERNAL, file.path);
  }
  {
    platform::MutexLock lock(&mu_);
    if (stage_ < kStageRun) {
      stage_ = item.is_full() ? STAGE_DECOMPRESSING : STAGE_APPLYING_DELTA;
      progress_text_ = file.path;
    }
  }
  std::string digest;
  bool retryable = true;
  int rc = ProduceFile(package, installed, temporary, item.is_full(), item.target_size, item.target_hash,
                       &digest, &retryable);
  {
    platform::MutexLock lock(&mu_);
    if (stage_ < kStageRun) stage_ = item.is_full() ? STAGE_DECOMPRESSED : STAGE_DELTA_APPLIED;
  }
  if (rc == 1) return 1;
  if (rc != 0) {
    // A broken or unusable package is fetched again as the full file, within the retry budget.
    if (!retryable || !use_budget || !RetryAllowed(item.is_full())) return -1;
    if (hooks_.before_cancel) hooks_.before_cancel();
    {
      platform::MutexLock lock(&mu_);
      download_queue_.CancelFile(file.id);
      apply_queue_.CancelFile(file.id);
    }
    return PlanFile(file, -1, &download_queue_);
  }
  return InstallFile(temporary, item, local);
}

int Patcher::DownloadThread() {
  int result = 1;
  while (!abort_.Wait(0)) {
    PatchItem item;
    if (!download_queue_.Front(&item)) {
      platform::SleepMs(1);
      continue;
    }
    if (!item.is_deletion() && item.cancelled == 0) {
      int rc = DownloadPackage(item.file->id, item.file->path, item.target_version, item.source_version);
      if (rc != 0) {
        result = rc;
        break;
      }
    }
    if (hooks_.before_move) hooks_.before_move(item);
    // Cancelled while it was downloading: the copy moved on keeps the flag. It is read under the
    // status lock, which cancelling holds, so no cancel can fall between reading and moving.
    platform::MutexLock lock(&mu_);
    PatchItem again;
    if (download_queue_.Front(&again)) item.cancelled = again.cancelled;
    apply_queue_.Push(item);
    download_queue_.Pop();
  }
  abort_.Set();
  return result;
}

int Patcher::Update(const int32_t* highest) {
  PhaseScope phase(this, true, 0);
  if (!phase.entered()) return phase.result();
  int32_t target = descriptor_.version;
  if (highest != nullptr && *highest < target) target = *highest;

  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadWrite) != 0) return -1;
  int32_t installed = 0;
  int rc = local.GetVersion(&installed);
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
  // An abort, or a catalogue that a due release needs and that cannot be opened, ends the run.
  rc = HandleReleases(&local, installed);
  if (rc != 0) return rc;
  if (target == installed && local_file_group_ >= required_file_group_) return 0;

  // The installation's rows are read in one scan (the decisions ask about every file), on a
  // second thread while the catalogue is fetched and lists its files; each connection stays with
  // one thread.
  LocalFileIndex recorded;
  platform::Thread loader;
  const bool loading = loader.Start([&] { return local.LoadFiles(&recorded); });
  rc = OpenCatalogue();
  if (rc != 0) return rc;  // the loader is joined on the way out
  files_.clear();
  // A catalogue without a single file for the target is broken, never an empty plan: taking it
  // as one would record the target version as installed.
  rc = catalogue_.GetFileList(target, &files_);
  int loaded = DB_OK;
  if (loading) {
    loader.Join();
    loaded = loader.ExitCode();
  } else {
    loaded = local.LoadFiles(&recorded);
  }
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  if (loaded != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", loaded, local.LastError());
  // Every path of the catalogue must stay inside the working folder, before anything is written.
  // Most of a decision is then one look at the disk: every file is looked at up front, half on
  // each core. Nothing moves a file before the decisions, and a decision takes what was seen
  // only when it found the file and no decision has moved one since (a missing file may still
  // be moved in from another spelling, and a moved file's old spelling may be another entry's
  // path).
  const size_t count = files_.size();
  std::vector<std::string> installed_paths(count);
  std::vector<platform::FileInfo> seen(count);
  auto look = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (!paths_->LocalFile(files_[i].path, &installed_paths[i])) return i;
    }
    platform::GetFileInfos(installed_paths, begin, end, &seen);
    return end;
  };
  const size_t half = count / 2;
  size_t bad_second = count;
  platform::Thread looker;
  const bool looking = looker.Start([&] {
    bad_second = look(half, count);
    return 0;
  });
  const size_t bad_first = look(0, half);
  if (looking) {
    looker.Join();
  } else {
    bad_second = look(half, count);
  }
  const size_t bad = bad_first < half ? bad_first : bad_second;
  if (bad < count) return Fail(PATCH_STATE_INTERNAL, files_[bad].path);
  const int32_t threshold = std::max(required_file_group_, local_file_group_);

  ResetProgress();
  {
    platform::MutexLock lock(&mu_);
    stage_ = kStageRun;
  }
  download_queue_.Clear();
  apply_queue_.Clear();
  platform::Thread downloads;
  if (!downloads.Start([this] { return DownloadThread(); })) return Fail(PATCH_STATE_INTERNAL);

  auto finish = [&](int run_result) {
    if (!abort_.Wait(0)) {
      abort_.Set();
      downloads.Join();
      abort_.Reset();
    } else {
      downloads.Join();
    }
    int code = downloads.ExitCode();
    if (code != 0 && code != 1) run_result = code;
    download_queue_.Clear();
    apply_queue_.Clear();
    {
      // The last step stays readable as finished for the progress tick that follows the run.
      platform::MutexLock lock(&mu_);
      if (stage_ >= kStageRun) {
        int last = stage_ - kStageRun;
        stage_ = last >= STAGE_DOWNLOADING && last <= STAGE_APPLYING_DELTA ? last + 6 : last;
        current_done_ = current_total_ = 0;
      }
    }
    local.Close();
    return run_result;
  };

  const int moves_before = moves_;
  int damaged = 0;
  for (size_t i = 0; i < count; ++i) {
    const FileEntry& file = files_[i];
    if (abort_.Wait(0)) return finish(1);
    if (ContentGroup(file.property) > threshold) continue;
    const platform::FileInfo* known = moves_ == moves_before ? &seen[i] : nullptr;
    rc = DecideFile(file, installed_paths[i], known, recorded, &local, &damaged);
    if (rc != 0) return finish(rc);
  }

  size_t applied = 0;
  while (true) {
    size_t total = download_queue_.Added();
    {
      platform::MutexLock lock(&mu_);
      files_done_ = static_cast<int>(applied);
      files_total_ = static_cast<int>(total);
    }
    if (applied >= total) break;
    if (abort_.Wait(0)) return finish(1);
    PatchItem item;
    if (!apply_queue_.Front(&item)) {
      platform::SleepMs(1);
      continue;
    }
    if (item.cancelled != 0) {
      if (!item.is_deletion()) platform::RemoveFile(PackagePath(item.file->id, item.source_version, item.target_version));
    } else if (item.is_deletion()) {
      std::string installed_path;
      if (PlaceInstalled(item.file->path, &installed_path) != 0) return finish(-1);
      if (!transfer::DeletePath(installed_path)) return finish(Fail(PATCH_STATE_CANNOT_DELETE, installed_path));
      rc = local.SetFile(item.file->unique_path, item.target_version, -1, "", item.file->property);
      if (rc != DB_OK) return finish(Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError()));
    } else {
      rc = ApplyItem(item, &local, true);
      if (rc != 0) return finish(rc);
    }
    apply_queue_.Pop();
    ++applied;
    {
      // What the progress reader would show for this step, for the final tick after the run.
      platform::MutexLock lock(&mu_);
      stage_ = kStageRun + (item.cancelled != 0 || item.is_deletion() ? STAGE_DELETING
                            : item.is_full()                         ? STAGE_DECOMPRESSING
                                                                     : STAGE_APPLYING_DELTA);
    }
  }
  rc = local.SetVersion(target);
  if (rc != DB_OK) return finish(Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError()));
  return finish(0);
}

}  // namespace patch
