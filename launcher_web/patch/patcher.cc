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

constexpr int kRetryBudget = 10;
constexpr int kStageRun = 100;  // the patch run stores 100 + stage

}  // namespace

int64_t InstalledSize(const std::string& path) {
  platform::FileInfo info = platform::GetFileInfo(path);
  if (!info.exists || info.is_directory || info.size >= (int64_t{1} << 32)) return -1;
  return info.size;
}

// --- Status mapping ------------------------------------------------------------------------------

void MapStatus(int state, int a, int b, int* category, int* code) {
  *category = 0;
  switch (state) {
    case PATCH_STATE_DOWNLOAD_FAILED:
      *code = 600000 + 100 * a - (b < 0 ? b : 0);
      if (b < 0) {
        switch (b) {
          case -1: *category = 1; break;
          case -2: *category = 12; break;
          case -3: *category = 11; break;
          case -4: *category = 5; break;
          case -5: *category = 7; break;
          case -6: *category = 3; break;
          case -7: *category = 13; break;
          default: *category = -1; break;
        }
      } else if (a == 404) {
        *category = 14;
      } else if (a == 503) {
        *category = 15;
      }
      return;
    case PATCH_STATE_DECOMPRESS_FAILED:
      *code = 700000 + a;
      if (a == 1 || (a >= 3 && a <= 8)) *category = a;
      return;
    case PATCH_STATE_DELTA_FAILED:
      *code = 800000 + a;
      if (a == 1 || (a >= 3 && a <= 7) || a == 9) *category = a;
      return;
    case PATCH_STATE_HASH_FAILED:
      *code = 900000 + a;
      if (a == 1 || (a >= 3 && a <= 7)) *category = a;
      if (a == 8) *category = 10;
      return;
    case PATCH_STATE_CATALOGUE_ERROR:
    case PATCH_STATE_LOCAL_DB_ERROR:
      *code = state * 100000 + a;
      if (b == 8 || b == 778) *category = 7;
      if (b == 266 || b == 522) *category = 6;
      return;
    default:
      *code = state * 100000 + a;
      return;
  }
}

// --- Cheapest chain ------------------------------------------------------------------------------

std::vector<DeltaEdge> CheapestDeltaChain(int n, const std::vector<DeltaEdge>& edges, int32_t full_size) {
  if (n <= 0) return {};
  const size_t width = static_cast<size_t>(n) + 1;
  std::vector<int32_t> weight(width * width, 0);  // weight[m * width + i] for the edge m -> i
  for (const DeltaEdge& e : edges) {
    if (e.from >= 0 && e.to <= n && e.from < e.to && e.size > 0) {
      weight[static_cast<size_t>(e.from) * width + static_cast<size_t>(e.to)] = e.size;
    }
  }
  std::vector<bool> has(width, false);
  std::vector<int32_t> cost(width, 0);
  std::vector<int> steps(width, 0), next(width, -1);
  has[static_cast<size_t>(n)] = true;
  for (int i = n; i >= 1; --i) {
    if (!has[static_cast<size_t>(i)]) continue;
    for (int m = i - 1; m >= 0; --m) {
      int32_t w = weight[static_cast<size_t>(m) * width + static_cast<size_t>(i)];
      if (w <= 0) continue;
      auto candidate = static_cast<int32_t>(static_cast<uint32_t>(w) +
                                            static_cast<uint32_t>(cost[static_cast<size_t>(i)]));
      int candidate_steps = steps[static_cast<size_t>(i)] + 1;
      size_t mm = static_cast<size_t>(m);
      if (!has[mm] || candidate < cost[mm] || (candidate == cost[mm] && candidate_steps < steps[mm])) {
        has[mm] = true;
        cost[mm] = candidate;
        steps[mm] = candidate_steps;
        next[mm] = i;
      }
    }
  }
  std::vector<DeltaEdge> chain;
  if (!has[0] || next[0] < 0 || cost[0] >= full_size) return chain;
  for (int m = 0; m != n; m = next[static_cast<size_t>(m)]) {
    int i = next[static_cast<size_t>(m)];
    chain.push_back({m, i, weight[static_cast<size_t>(m) * width + static_cast<size_t>(i)]});
  }
  return chain;
}

// --- PatchList -----------------------------------------------------------------------------------

void Patcher::PatchList::Push(const PatchItem& item) {
  platform::MutexLock lock(&mu_);
  items_.push_back(item);
  ++added_;
}

bool Patcher::PatchList::Front(PatchItem* item) {
  platform::MutexLock lock(&mu_);
  if (items_.empty()) {
    *item = PatchItem();
    return false;
  }
  *item = items_.front();
  return true;
}

void Patcher::PatchList::Pop() {
  platform::MutexLock lock(&mu_);
  if (!items_.empty()) items_.pop_front();
}

void Patcher::PatchList::CancelFile(int32_t id) {
  platform::MutexLock lock(&mu_);
  for (PatchItem& item : items_) {
    if (item.file != nullptr && item.file->id == id) item.cancelled = 1;
  }
}

size_t Patcher::PatchList::Count() {
  platform::MutexLock lock(&mu_);
  return items_.size();
}

size_t Patcher::PatchList::Added() {
  platform::MutexLock lock(&mu_);
  return added_;
}

void Patcher::PatchList::Clear() {
  platform::MutexLock lock(&mu_);
  items_.clear();
  added_ = 0;
}

// --- Creation and phases -------------------------------------------------------------------------

bool Patcher::Init(const std::string& base_url, const std::string& working_folder,
                   PatcherRetryCallback retry, void* user) {
  if (working_folder.empty()) return false;
  if (platform::Utf16Length(base_url) + 1 > platform::kMaxUrl) return false;
  base_url_ = base_url;
  no_patch_ = base_url.empty();
  working_ = platform::MakeAbsolute(working_folder);
  if (platform::Utf16Length(working_) + 1 > platform::kMaxPath) return false;
  if (!downloader_.Init()) return false;
  abort_ready_ = true;
  retry_ = retry;
  user_ = user;
  paths_ = std::make_unique<PatchPaths>(working_, base_url_);
  return true;
}

Patcher::~Patcher() {
  catalogue_.Close();
  std::string path;
  if (paths_ && paths_->Catalogue(&path)) platform::RemoveFile(path);
  document_.reset();
  if (paths_ && paths_->PackageFolder(&path)) transfer::RemoveFolder(path);
  if (paths_ && paths_->PatchFolder(&path)) transfer::RemoveFolder(path);
}

int Patcher::Fail(int state, const std::string& text, int a, int b) {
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

bool Patcher::BeginPhase(bool needs_descriptor, int nothing_to_do, int* result) {
  if (!abort_ready_) {
    *result = Fail(PATCH_STATE_NOT_READY);
    return false;
  }
  if (abort_.Wait(0)) {
    *result = 1;
    return false;
  }
  if (g_busy.fetch_add(1) + 1 > 1) {
    g_busy.fetch_sub(1);
    *result = Fail(PATCH_STATE_BUSY);
    return false;
  }
  Fail(PATCH_STATE_NONE);
  ResetProgress();
  downloader_.ResetSpeed();
  if (no_patch_) {
    EndPhase();
    *result = nothing_to_do;
    return false;
  }
  if (needs_descriptor && !descriptor_loaded_) {
    EndPhase();
    *result = Fail(PATCH_STATE_NO_DESCRIPTOR);
    return false;
  }
  return true;
}

void Patcher::EndPhase() { g_busy.fetch_sub(1); }

int Patcher::OpenLocal(ClientDB* db, int flags) {
  std::string path;
  if (!paths_->InstallDatabase(&path)) return Fail(PATCH_STATE_INTERNAL);
  int rc = db->Open(path, flags);
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, db->LastError());
  return 0;
}

// --- Descriptor ----------------------------------------------------------------------------------

int Patcher::LoadDescriptor(const uint8_t* key, size_t key_length, IniDocument* held) {
  std::string copy;
  if (!paths_->LocalDescriptor(&copy)) return Fail(PATCH_STATE_INTERNAL);
  writable_ = true;
  stored_copy_failed_ = false;
  if (held != nullptr) {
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
      platform::RemoveFile(copy);
    }
  } else {
    document_.reset();
    std::string url;
    if (!paths_->DescriptorUrl(&url)) return Fail(PATCH_STATE_INTERNAL);
    std::unique_ptr<transfer::DownloadFile> sink = transfer::CreateDownloadFile("");
    if (!sink) return Fail(PATCH_STATE_INTERNAL);
    {
      platform::MutexLock lock(&mu_);
      bound_sink_ = sink.get();
    }
    bool ok = downloader_.SetTarget(sink.get(), url) && downloader_.Download(&abort_);
    int32_t status = sink->status_code(), sink_state = sink->GetState();
    {
      platform::MutexLock lock(&mu_);
      bound_sink_ = nullptr;
    }
    downloader_.Detach();
    if (!ok || sink_state != transfer::kStateComplete) {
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
      if (!file.IsOpen()) {
        ::chmod(copy.c_str(), 0644);
        file = platform::File::Open(copy, platform::File::Mode::kCreateAlways);
      }
      stored = file.IsOpen() && (length == 0 || file.WriteAll(bytes, length)) && file.Close();
    }
    if (!stored) {
      writable_ = false;
      stored_copy_failed_ = true;
    }
  }
  if (!document_ || protected_list_.Load(*document_) != 1 ||
      protected_list_.Verify(key, key_length) != 1) {
    return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  }
  if (!ReadDescriptorValues(*document_, &descriptor_)) return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  descriptor_loaded_ = true;
  // A catalogue fetched for another published version would plan from stale rows.
  if (catalogue_.IsOpen() && catalogue_version_ != descriptor_.version) catalogue_.Close();
  return ProbeRuntime() ? 0 : CHECK_RUNTIME_MISSING;
}

// Side-by-side runtime assemblies do not exist on Linux; a deployment that mirrors them names a
// folder in ORNALAUNCH_SXS_FOLDER, under which every "Prefix" must match at least one entry.
bool Patcher::ProbeRuntime() {
  const char* folder = std::getenv("ORNALAUNCH_SXS_FOLDER");
  if (folder == nullptr || *folder == '\0') return true;
  const IniDocument::Section* sxs = document_->FindSection("SxS");
  for (const auto* k = document_->FindKey(sxs, "Prefix"); k != nullptr; k = document_->NextKey(sxs, k)) {
    if (k->value.find('/') != std::string::npos) return false;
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
  int result;
  if (!BeginPhase(false, CHECK_UP_TO_DATE, &result)) return result;
  struct End {
    Patcher* p;
    ~End() { p->EndPhase(); }
  } end{this};
  int rc = LoadDescriptor(key, key_length, held);
  if (rc != 0) return rc;

  auto not_writable = [&] {
    if (stored_copy_failed_) {
      Fail(PATCH_STATE_DOWNLOAD_FAILED, "version.ini", 0, -5);
    } else {
      Fail(PATCH_STATE_CANNOT_CREATE, working_);
    }
    return static_cast<int>(CHECK_NOT_WRITABLE);
  };
  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadOnly) != 0) return writable_ ? CHECK_NO_INSTALLATION : not_writable();
  int32_t version = 0;
  rc = local.GetVersion(&version);
  if (rc != DB_OK) {
    Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
    return writable_ ? CHECK_NO_INSTALLATION : not_writable();
  }
  int32_t group = 0;
  rc = local.GetFileGroup(&group);
  if (rc == DB_NO_ROW) {
    group = 0;
  } else if (rc != DB_OK) {
    Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
    return writable_ ? CHECK_NO_INSTALLATION : not_writable();
  }
  if (installed != nullptr) *installed = version;
  local_file_group_ = group;
  for (const auto* s = document_->FindSection("Update"); s != nullptr; s = document_->NextSection(s)) {
    if (IsReleaseDue(*s, version) || IsReleaseIncomplete(*s, version, false)) {
      return writable_ ? CHECK_PATCH_NEEDED : not_writable();
    }
  }
  if (local_file_group_ >= required_file_group_ && version == descriptor_.version) return CHECK_UP_TO_DATE;
  return writable_ ? CHECK_PATCH_NEEDED : not_writable();
}

// --- Catalogue and downloads ---------------------------------------------------------------------

int Patcher::OpenCatalogue() {
  if (catalogue_.IsOpen()) return 0;
  std::string catalogue, compressed, url;
  if (!paths_->Catalogue(&catalogue) || !paths_->CompressedCatalogue(&compressed) ||
      !paths_->CatalogueUrl(descriptor_, &url)) {
    return Fail(PATCH_STATE_INTERNAL);
  }
  for (const std::string& path : {catalogue, compressed}) {
    if (!transfer::DeletePath(path)) return Fail(PATCH_STATE_CANNOT_DELETE, path);
  }
  int rc = DownloadWithRetry(url, compressed, "version information", "");
  if (rc != 0) return rc;
  SetProgress(STAGE_DECOMPRESSING, "version information");
  decompressor_.SetFiles(compressed, catalogue);
  rc = decompressor_.Run(&abort_);
  if (rc == transfer::kJobCancelled) return 1;
  if (rc != transfer::kJobOk) return Fail(PATCH_STATE_DECOMPRESS_FAILED, compressed, rc);
  platform::RemoveFile(compressed);
  rc = catalogue_.Open(catalogue, kDBOpenReadOnly);
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  catalogue_version_ = descriptor_.version;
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
    if (!downloader_.SetTarget(sink.get(), url)) {
      state_ = PATCH_STATE_INTERNAL;
      return -1;
    }
    bound_sink_ = sink.get();
  }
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
    downloader_.Detach();
    return result;
  };
  int failures = 0;
  uint32_t next_attempt = platform::GetTickCount32();
  while (true) {
    while (static_cast<int32_t>(platform::GetTickCount32() - next_attempt) < 0) {
      if (abort_.Wait(1)) return leave(1);
    }
    if (downloader_.Download(&abort_)) return leave(0);
    if (abort_.Wait(0)) return leave(1);
    int32_t status = sink->status_code(), state = sink->GetState();
    if (!fallback_url.empty() && status == 404) {
      leave(0);
      sink.reset();  // a 404 wrote nothing, so no partial file stays behind
      return DownloadWithRetry(fallback_url, target, progress_text, "");
    }
    Fail(PATCH_STATE_DOWNLOAD_FAILED, target, status, state);
    ++failures;
    if (descriptor_.retry >= 0 && failures > descriptor_.retry) return leave(-1);
    platform::DebugOutput("Retry download : %d\n", failures);
    downloader_.Rearm();
    next_attempt = platform::GetTickCount32() + static_cast<uint32_t>(std::max(0, descriptor_.wait_ms));
  }
}

int Patcher::DownloadPackage(int32_t id, const std::string& progress_text, int32_t target, int32_t source) {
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

int Patcher::LocateByHash(const FileEntry& file, const std::string& hash, int32_t size, ClientDB* local) {
  int32_t found = 0;
  int rc = catalogue_.FindVersionByHash(file.id, hash, descriptor_.version, size, &found);
  if (rc == DB_NO_ROW) return PlanFile(file, -1, &download_queue_);
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  if (found == file.version) return RecordLocally(file, local);
  if (NeverDelta(file.property)) return PlanFile(file, -1, &download_queue_);
  return PlanFile(file, found, &download_queue_);
}

int Patcher::DecideFile(const FileEntry& file, ClientDB* local, int* damaged) {
  int32_t lv = 0, ls = 0, lp = 0;
  std::string lh;
  int rc = local->GetFile(file.unique_path, &lv, &ls, &lh, &lp);
  if (rc == DB_NO_ROW) return PlanFile(file, file.size == -1 ? 0 : -1, &download_queue_);
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local->LastError());
  if (ls == -1) {
    if (file.size == -1) return lv == file.version ? 0 : PlanFile(file, lv, &download_queue_);
    return PlanFile(file, -1, &download_queue_);
  }
  if (file.size == -1) return PlanFile(file, lv, &download_queue_);
  std::string installed;
  if (!paths_->LocalFile(file.path, &installed)) return Fail(PATCH_STATE_INTERNAL, file.path);
  int64_t actual = InstalledSize(installed);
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
  if (platform::RenameFile(temporary, installed) != 0) return Fail(PATCH_STATE_CANNOT_MOVE, installed);
  int rc = local->SetFile(item.file->unique_path, item.target_version, item.target_size, item.target_hash,
                          item.file->property);
  return rc == DB_OK ? 0 : Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local->LastError());
}

int Patcher::ApplyItem(const PatchItem& item, ClientDB* local, bool use_budget) {
  const FileEntry& file = *item.file;
  std::string installed, temporary;
  std::string package = PackagePath(file.id, item.source_version, item.target_version);
  if (!paths_->LocalFile(file.path, &installed) ||
      !TemporaryOutput(PackagePath(file.id, -1, item.target_version), &temporary)) {
    return Fail(PATCH_STATE_INTERNAL, file.path);
  }
  platform::RemoveFile(temporary);
  auto retry_as_full = [&]() -> int {
    if (!use_budget || !RetryAllowed(item.is_full())) return -1;
    {
      platform::MutexLock lock(&mu_);
      download_queue_.CancelFile(file.id);
      apply_queue_.CancelFile(file.id);
    }
    return PlanFile(file, -1, &download_queue_);
  };

  int rc;
  std::string digest;
  {
    platform::MutexLock lock(&mu_);
    if (stage_ < kStageRun) {
      stage_ = item.is_full() ? STAGE_DECOMPRESSING : STAGE_APPLYING_DELTA;
      progress_text_ = file.path;
    }
  }
  if (item.is_full()) {
    decompressor_.SetFiles(package, temporary);
    rc = decompressor_.Run(&abort_);
    if (rc == transfer::kJobOk && !decompressor_.GetHash(&digest)) rc = -100;
  } else {
    applier_.Setup(package, installed, temporary, static_cast<uint32_t>(item.target_size));
    rc = applier_.Run(&abort_);
    if (rc == transfer::kJobOk && !applier_.GetTargetHash(&digest)) rc = -100;
  }
  {
    platform::MutexLock lock(&mu_);
    if (stage_ < kStageRun) stage_ = item.is_full() ? STAGE_DECOMPRESSED : STAGE_DELTA_APPLIED;
  }
  if (rc != transfer::kJobOk) {
    platform::RemoveFile(temporary);
    if (rc == transfer::kJobCancelled || abort_.Wait(0)) return 1;
    platform::RemoveFile(package);
    if (rc == -100) return Fail(PATCH_STATE_HASH_FAILED, temporary, 8);
    if (item.is_full()) {
      Fail(PATCH_STATE_DECOMPRESS_FAILED, package, rc);
    } else {
      Fail(PATCH_STATE_DELTA_FAILED, installed, rc);
    }
    return retry_as_full();
  }
  platform::RemoveFile(package);
  if (InstalledSize(temporary) != item.target_size || digest != item.target_hash) {
    Fail(PATCH_STATE_VERIFY_FAILED, temporary);
    platform::RemoveFile(temporary);
    return retry_as_full();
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
      // Cancelled while it was downloading: the copy moved on keeps the flag.
      PatchItem again;
      if (download_queue_.Front(&again)) item.cancelled = again.cancelled;
    }
    platform::MutexLock lock(&mu_);
    apply_queue_.Push(item);
    download_queue_.Pop();
  }
  abort_.Set();
  return result;
}

int Patcher::Update(const int32_t* highest) {
  int result;
  if (!BeginPhase(true, 0, &result)) return result;
  struct End {
    Patcher* p;
    ~End() { p->EndPhase(); }
  } end{this};
  int32_t target = descriptor_.version;
  if (highest != nullptr && *highest < target) target = *highest;

  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadWrite) != 0) return -1;
  int32_t installed = 0;
  int rc = local.GetVersion(&installed);
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
  rc = HandleReleases(&local, installed);
  if (rc == 1) return 1;
  if (target == installed && local_file_group_ >= required_file_group_) return 0;

  rc = OpenCatalogue();
  if (rc != 0) return rc;
  files_.clear();
  rc = catalogue_.GetFileList(target, &files_);
  if (rc != DB_OK && rc != DB_NO_ROW) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  // Every path of the catalogue must stay inside the working folder, before anything is written.
  for (const FileEntry& f : files_) {
    std::string path;
    if (!paths_->LocalFile(f.path, &path)) return Fail(PATCH_STATE_INTERNAL, f.path);
  }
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
      platform::MutexLock lock(&mu_);
      if (stage_ >= kStageRun) stage_ = STAGE_NONE;
    }
    local.Close();
    return run_result;
  };

  int damaged = 0;
  for (const FileEntry& file : files_) {
    if (abort_.Wait(0)) return finish(1);
    if (ContentGroup(file.property) > threshold) continue;
    rc = DecideFile(file, &local, &damaged);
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
      if (!paths_->LocalFile(item.file->path, &installed_path)) return finish(Fail(PATCH_STATE_INTERNAL));
      if (!transfer::DeletePath(installed_path)) return finish(Fail(PATCH_STATE_CANNOT_DELETE, installed_path));
      rc = local.SetFile(item.file->unique_path, item.target_version, -1, "", item.file->property);
      if (rc != DB_OK) return finish(Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError()));
    } else {
      rc = ApplyItem(item, &local, true);
      if (rc != 0) return finish(rc);
    }
    apply_queue_.Pop();
    ++applied;
  }
  rc = local.SetVersion(target);
  if (rc != DB_OK) return finish(Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError()));
  return finish(0);
}

// --- Reading -------------------------------------------------------------------------------------

void Patcher::GetProgress(PatcherProgress* p) {
  platform::MutexLock lock(&mu_);
  p->text = progress_text_;
  p->files_done = files_done_;
  p->files_total = files_total_;
  p->downloaded_bytes = downloaded_bytes_ + (bound_sink_ != nullptr ? bound_sink_->GetWrittenSize() : 0);
  p->planned_bytes = planned_bytes_;
  p->current_done = p->current_total = 0;
  p->speed = 0;
  auto from_sink = [&] {
    p->current_done = bound_sink_->GetWrittenSize();
    p->current_total = bound_sink_->GetTotalSize();
    p->speed = downloader_.GetSpeed();
  };
  if (stage_ < kStageRun) {
    p->stage = stage_;
    switch (stage_) {
      case STAGE_DOWNLOADING:
        if (bound_sink_ != nullptr) from_sink();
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
    return;
  }
  // The patch run: what its queues are doing.
  PatchItem item;
  if (download_queue_.Front(&item)) {
    if (item.is_deletion() || item.cancelled != 0) {
      stage_ = kStageRun + STAGE_DOWNLOADED;
      p->stage = STAGE_DOWNLOADED;
      p->text = progress_text_ = item.file->path;
      return;
    }
    if (bound_sink_ != nullptr) {
      stage_ = kStageRun + STAGE_DOWNLOADING;
      p->stage = STAGE_DOWNLOADING;
      p->text = progress_text_ = item.file->path;
      from_sink();
      return;
    }
  } else if (planned_bytes_ == 0 && download_queue_.Added() == 0) {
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
  p->stage = last >= 1 && last <= 3 ? last + 6 : last;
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
  if (!descriptor_loaded_) return Fail(PATCH_STATE_NO_DESCRIPTOR);
  *version = descriptor_.version;
  return 0;
}

int Patcher::GetSetting(const std::string& key, int32_t* value, const int32_t* default_value) {
  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadOnly) != 0) return -1;
  int rc = local.GetInfo(key, value);
  if (rc == DB_NO_ROW && default_value != nullptr) {
    *value = *default_value;
    return 0;
  }
  if (rc != DB_OK) {
    Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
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
  if (no_patch_) return 0;
  if (!document_) return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  document_->AddRef();
  *document = document_.get();
  return 0;
}

int Patcher::GetDownloadValue(const std::string& key, int32_t* value, int32_t default_value) {
  if (!document_) return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  *value = document_->GetInt("Download", key, default_value);
  return 0;
}

// --- The plain functions -------------------------------------------------------------------------

Patcher* Patcher_Create(const std::string* base_url, const std::string* working_folder,
                        PatcherRetryCallback retry, void* user) {
  if (base_url == nullptr || working_folder == nullptr) return nullptr;
  auto engine = std::make_unique<Patcher>();
  if (!engine->Init(*base_url, *working_folder, retry, user)) return nullptr;
  return engine.release();
}

void Patcher_Destroy(Patcher* engine) { delete engine; }

int Patcher_CheckVersion(Patcher* engine, const uint8_t* key, size_t key_length, IniDocument* held,
                         int32_t* installed_version) {
  if (engine == nullptr) return -2;
  return engine->CheckVersion(key, key_length, held, installed_version);
}

int Patcher_Update(Patcher* engine, const int32_t* highest_version) {
  return engine == nullptr ? -2 : engine->Update(highest_version);
}

int Patcher_Abort(Patcher* engine) {
  if (engine == nullptr) return -2;
  engine->Abort();
  return 0;
}

int Patcher_ResetAbort(Patcher* engine) {
  if (engine == nullptr) return -2;
  engine->ResetAbort();
  return 0;
}

bool Patcher_IsAborted(Patcher* engine) { return engine != nullptr && engine->IsAborted(); }

int Patcher_GetProgress(Patcher* engine, PatcherProgress* progress) {
  if (engine == nullptr || progress == nullptr) return -2;
  engine->GetProgress(progress);
  return 0;
}

int Patcher_GetStatus(Patcher* engine, PatcherStatus* status) {
  if (engine == nullptr || status == nullptr) return -2;
  engine->GetStatus(status);
  return 0;
}

int Patcher_GetLocalVersion(Patcher* engine, int32_t* version) {
  if (engine == nullptr || version == nullptr) return -2;
  return engine->GetLocalVersion(version);
}

int Patcher_GetServerVersion(Patcher* engine, int32_t* version) {
  if (engine == nullptr || version == nullptr) return -2;
  return engine->GetServerVersion(version);
}

int Patcher_GetSetting(Patcher* engine, const std::string* key, int32_t* value,
                       const int32_t* default_value) {
  if (engine == nullptr || key == nullptr || value == nullptr) return -2;
  return engine->GetSetting(*key, value, default_value);
}

int Patcher_SetSetting(Patcher* engine, const std::string* key, int32_t value) {
  if (engine == nullptr || key == nullptr) return -2;
  return engine->SetSetting(*key, value);
}

int Patcher_GetDescriptor(Patcher* engine, IniDocument** document) {
  if (engine == nullptr) return -2;
  return engine->GetDescriptor(document);
}

int Patcher_GetDownloadValue(Patcher* engine, const std::string* key, int32_t* value,
                             int32_t default_value) {
  if (engine == nullptr || key == nullptr || value == nullptr) return -2;
  return engine->GetDownloadValue(*key, value, default_value);
}

}  // namespace patch
