// The patch engine object behind the plain-function interface of patcher_api.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/patch/ini_document.h"
#include "launcher_web/patch/patch_paths.h"
#include "launcher_web/patch/patcher_api.h"
#include "launcher_web/transfer/file_compress.h"
#include "launcher_web/transfer/file_downloader.h"
#include "launcher_web/transfer/file_extract_patch.h"
#include "launcher_web/transfer/file_hash.h"
#include "platform/sync.h"

namespace patch {

// A file's content group: the top byte of its property as a signed number.
inline int32_t ContentGroup(int32_t property) {
  return static_cast<int8_t>(static_cast<uint32_t>(property) >> 24);
}
// Flag 1 in the low byte: never patched by delta, local size not compared.
inline bool NeverDelta(int32_t property) { return (property & 0xFF) == 1; }
// The size of an installed file; -1 when it is missing, a folder, or 4 GiB or more.
int64_t InstalledSize(const std::string& path);
// More damaged files than this stop a run or a pass (state 14).
inline constexpr int kMaxDamaged = 5;

// One delta of the cheapest-chain search: node indexes (version - source) and its size.
struct DeltaEdge {
  int from;
  int to;
  int32_t size;
};

// The cheapest chain of deltas from node 0 to node n: on equal cost fewer steps win, and on a
// full tie the entry through the higher version made first stays. Edges of 0 or less are
// ignored; costs are 32-bit sums. Empty when there is no chain or it is not cheaper than full.
std::vector<DeltaEdge> CheapestDeltaChain(int n, const std::vector<DeltaEdge>& edges, int32_t full_size);

// One file that an announced release changes.
struct ReleaseEntry {
  int32_t id = 0;
  int32_t source_version = -1;  // -1: a full-file package
  int32_t new_version = 0;
  int32_t package_size = 0;
  int32_t target_size = 0;
  std::string target_hash;
};

// The unit that travels through the download and apply queues.
struct PatchItem {
  const FileEntry* file = nullptr;
  int32_t source_version = -1;  // -1: full file; for a deletion the installed version
  int32_t target_version = 0;
  int32_t package_size = 0;     // -1: a deletion, nothing to download
  int32_t target_size = 0;
  std::string target_hash;
  int32_t cancelled = 0;

  bool is_deletion() const { return package_size == -1; }
  bool is_full() const { return source_version == -1; }
};

class Patcher {
 public:
  class PatchList {
   public:
    virtual ~PatchList() = default;
    void Push(const PatchItem& item);
    // A copy of the front item; false when empty.
    bool Front(PatchItem* item);
    void Pop();
    void CancelFile(int32_t id);
    size_t Count();
    size_t Added();
    void Clear();

   private:
    platform::Mutex mu_;
    std::deque<PatchItem> items_ GUARDED_BY(mu_);
    size_t added_ GUARDED_BY(mu_) = 0;
  };

  Patcher() = default;
  virtual ~Patcher();
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  bool Init(const std::string& base_url, const std::string& working_folder,
            PatcherRetryCallback retry, void* user);

  int CheckVersion(const uint8_t* key, size_t key_length, IniDocument* held, int32_t* installed);
  int Update(const int32_t* highest);
  int CheckFiles();
  int VerifyInstalled();
  int VerifyProtected();
  int BackgroundDownload(uint32_t speed_limit);
  void Abort() { abort_.Set(); }
  void ResetAbort() { abort_.Reset(); }
  bool IsAborted() { return abort_.Wait(0); }
  void GetProgress(PatcherProgress* progress);
  void GetStatus(PatcherStatus* status);
  int GetLocalVersion(int32_t* version);
  int GetServerVersion(int32_t* version);
  int GetSetting(const std::string& key, int32_t* value, const int32_t* default_value);
  int SetSetting(const std::string& key, int32_t value);
  int GetDescriptor(IniDocument** document);
  int GetDownloadValue(const std::string& key, int32_t* value, int32_t default_value);

  // Steps shared with the integrity and background phases.
  int OpenCatalogue();
  int PlanFile(const FileEntry& file, int32_t source, PatchList* queue);
  int DownloadPackage(int32_t id, const std::string& progress_text, int32_t target, int32_t source);
  int DownloadWithRetry(const std::string& url, const std::string& target,
                        const std::string& progress_text, const std::string& fallback_url);
  int ApplyItem(const PatchItem& item, ClientDB* local, bool use_budget);
  int InstallFile(const std::string& temporary, const PatchItem& item, ClientDB* local);

  // Announced releases ("Update" sections).
  bool IsReleaseDue(const IniDocument::Section& section, int32_t installed);
  bool IsReleaseIncomplete(const IniDocument::Section& section, int32_t installed, bool background);
  int FetchRelease(const IniDocument::Section& section, bool background);
  int ApplyRelease(ClientDB* local, const IniDocument::Section& section);
  int ReadReleaseList(ServerDB* release, std::vector<ReleaseEntry>* entries);
  // Opens a release catalogue read-only, resets the progress and reads its list.
  int OpenReleaseList(const std::string& catalogue, ServerDB* release, std::vector<ReleaseEntry>* entries);

 private:
  // Phase prologue; false with *result set when the phase must not run.
  bool BeginPhase(bool needs_descriptor, int nothing_to_do, int* result);
  void EndPhase();
  int Fail(int state, const std::string& text = "", int a = 0, int b = 0);
  void SetProgress(int stage, const std::string& text);
  // Publishes the file counters of a phase; false when the phase must stop (aborted).
  bool Step(int done, int total);
  void ResetProgress();
  int LoadDescriptor(const uint8_t* key, size_t key_length, IniDocument* held);
  bool ProbeRuntime();
  int DecideFile(const FileEntry& file, ClientDB* local, int* damaged);
  int LocateByHash(const FileEntry& file, const std::string& hash, int32_t size, ClientDB* local);
  int RecordLocally(const FileEntry& file, ClientDB* local);
  int DownloadThread();
  int OpenLocal(ClientDB* db, int flags);
  bool RetryAllowed(bool full);
  // Downloads and installs the full file of one catalogue version (the verification passes).
  int Repair(const std::string& unique_path, int32_t version, ClientDB* local);
  // Hashes a file with progress; kJobOk with *digest, or the hasher's code.
  int HashFile(const std::string& path, const std::string& progress_text, std::string* digest);
  // Fetches announced releases that ordinary runs may fetch and applies due ones (patch run
  // step 3); only an abort ends the run.
  int HandleReleases(ClientDB* local, int32_t installed);
  std::string PackagePath(int32_t id, int32_t source, int32_t target);

  // Set at creation.
  std::string base_url_;
  std::string working_;
  bool no_patch_ = false;
  PatcherRetryCallback retry_ = nullptr;
  void* user_ = nullptr;
  std::unique_ptr<PatchPaths> paths_;

  platform::Event abort_{true, false};
  bool abort_ready_ = false;

  // Descriptor, held by the worker phases (one phase runs at a time).
  DescriptorValues descriptor_;
  bool descriptor_loaded_ = false;
  bool writable_ = true;
  bool stored_copy_failed_ = false;
  IniRef document_;
  HashCheckList protected_list_;
  int retry_budget_ = 0;
  int32_t local_file_group_ = 0;
  const int32_t required_file_group_ = 0;

  ServerDB catalogue_;
  int32_t catalogue_version_ = 0;  // the published version the open catalogue came with
  transfer::FileDownloader downloader_;
  transfer::FileCompress decompressor_;
  transfer::FileExtractPatch applier_;
  transfer::FileHash hasher_;
  PatchList download_queue_;
  PatchList apply_queue_;
  std::vector<FileEntry> files_;

  platform::Mutex mu_;
  // guarded by mu_
  int state_ GUARDED_BY(mu_) = 0;
  std::string state_text_ GUARDED_BY(mu_);
  int detail_a_ GUARDED_BY(mu_) = 0;
  int detail_b_ GUARDED_BY(mu_) = 0;
  int stage_ GUARDED_BY(mu_) = 0;
  std::string progress_text_ GUARDED_BY(mu_);
  int64_t current_done_ GUARDED_BY(mu_) = 0;
  int64_t current_total_ GUARDED_BY(mu_) = 0;
  int64_t downloaded_bytes_ GUARDED_BY(mu_) = 0;
  int64_t planned_bytes_ GUARDED_BY(mu_) = 0;
  int files_done_ GUARDED_BY(mu_) = 0;
  int files_total_ GUARDED_BY(mu_) = 0;
  transfer::DownloadFile* bound_sink_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace patch
