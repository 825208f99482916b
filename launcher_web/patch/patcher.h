// The patch engine object behind the plain-function interface of patcher_api.h. Nothing but the
// plain functions and the engine's own files use this header.
//
// Threads: one phase (CheckVersion, Update, CheckFiles, VerifyInstalled, VerifyProtected,
// BackgroundDownload) runs at a time across all engines of the process, on the caller's thread;
// a second one fails with PATCH_STATE_BUSY. Abort, ResetAbort, IsAborted, GetProgress and
// GetStatus may be called from any thread while a phase runs.
//
// Lock order: the status lock mu_ comes before the lock of either work queue; a queue never
// calls back into the engine.
//
// The engine's files: patcher.cc (creation, phase scope, descriptor, catalogue and downloads,
// reading), patcher_run.cc (the patch run), patcher_phases.cc (integrity passes and announced
// releases), patcher_api.cc (the plain functions), patcher_codes.cc (codes and names).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/delta_chain.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/patch/ini_document.h"
#include "launcher_web/patch/patch_paths.h"
#include "launcher_web/patch/patch_queue.h"
#include "launcher_web/patch/patcher_api.h"
#include "launcher_web/transfer/file_compress.h"
#include "launcher_web/transfer/file_downloader.h"
#include "launcher_web/transfer/file_extract_patch.h"
#include "launcher_web/transfer/file_hash.h"
#include "platform/file.h"
#include "platform/sync.h"

namespace patch {

// The size of an installed file; -1 when it is missing, a folder, or 4 GiB or more.
int64_t InstalledSize(const std::string& path);
// The same from a file's information already read.
int64_t InstalledSize(const platform::FileInfo& info);
// More damaged files than this stop a run or a pass (state 14).
inline constexpr int kMaxDamaged = 5;

// One file that an announced release changes.
struct ReleaseEntry {
  int32_t id = 0;
  int32_t source_version = -1;  // -1: a full-file package
  int32_t new_version = 0;
  int32_t package_size = 0;
  int32_t target_size = 0;
  std::string target_hash;
};

class Patcher {
 public:
  Patcher() = default;
  virtual ~Patcher();
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  bool Init(const std::string& base_url, const std::string& working_folder,
            PatcherRetryCallback retry, void* user);
  // Replaces the transport limits of every download (a publisher's own certificate authority;
  // tests also shorten the stall limit). Only on the creating thread, before the first phase.
  // False when the new downloader cannot be set up (the old one stays).
  bool SetTransportLimits(const transfer::FileDownloader::Limits& limits);
  // Test seams around the moment a fetched item moves on to the apply queue (download thread)
  // and the moment a broken package cancels the rest of its file (apply side). Each is called
  // without a lock held, so a test can hold one thread there while the other goes on. Only on
  // the creating thread, before the first phase.
  struct RaceHooks {
    std::function<void(const PatchItem&)> before_move;
    std::function<void()> before_cancel;
  };
  void SetRaceHooks(RaceHooks hooks) { hooks_ = std::move(hooks); }

  // The phases; results as patcher_api.h describes them.
  int CheckVersion(const uint8_t* key, size_t key_length, IniDocument* held, int32_t* installed);
  int Update(const int32_t* highest);
  int CheckFiles();
  int VerifyInstalled();
  int VerifyProtected();
  int BackgroundDownload(uint32_t speed_limit);

  // Any thread.
  void Abort() { abort_.Set(); }
  void ResetAbort() { abort_.Reset(); }
  bool IsAborted() { return abort_.Wait(0); }
  void GetProgress(PatcherProgress* progress) EXCLUDES(mu_);
  void GetStatus(PatcherStatus* status) EXCLUDES(mu_);

  int GetLocalVersion(int32_t* version);
  int GetServerVersion(int32_t* version);
  int GetSetting(const std::string& key, int32_t* value, const int32_t* default_value);
  int SetSetting(const std::string& key, int32_t value);
  int GetDescriptor(IniDocument** document);
  int GetDownloadValue(const std::string& key, int32_t* value, int32_t default_value);

 private:
  // The one prologue and epilogue of every phase: the abort and busy checks, the reset of state
  // and progress, and the release of the process-wide phase slot when the scope ends.
  //   PhaseScope phase(this, needs_descriptor, nothing_to_do);
  //   if (!phase.entered()) return phase.result();
  class PhaseScope {
   public:
    // nothing_to_do: the result of a phase in no-patch mode (no base URL).
    PhaseScope(Patcher* engine, bool needs_descriptor, int nothing_to_do);
    ~PhaseScope();
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;
    bool entered() const { return entered_; }
    int result() const { return result_; }

   private:
    bool holds_slot_ = false;
    bool entered_ = false;
    int result_ = 0;
  };

  // The patch run keeps kStageRun + its last stage in stage_, so that the phases' own progress
  // steps leave it alone and GetProgress reads the queues instead.
  static constexpr int kStageRun = 100;

  // --- Status and progress (patcher.cc) ---
  // Records a failure; always returns -1.
  int Fail(int state, const std::string& text = "", int a = 0, int b = 0) EXCLUDES(mu_);
  void SetProgress(int stage, const std::string& text) EXCLUDES(mu_);
  // Publishes the file counters of a phase; false when the phase must stop (aborted).
  bool Step(int done, int total) EXCLUDES(mu_);
  // Publishes the counters of a finished pass: every file of it done.
  void FinishFiles(int total) EXCLUDES(mu_);
  void ResetProgress() EXCLUDES(mu_);
  // The parts of GetProgress: a download in flight, a phase's own step, the patch run's queues.
  void ReadSinkProgress(PatcherProgress* p) REQUIRES(mu_);
  void ReadPhaseProgress(PatcherProgress* p) REQUIRES(mu_);
  void ReadRunProgress(PatcherProgress* p) REQUIRES(mu_);

  // --- Descriptor, catalogue and downloads (patcher.cc) ---
  // Fetches (or takes the held) descriptor and verifies it; on any failure the engine holds no
  // descriptor, document or protected list afterwards.
  int LoadDescriptor(const uint8_t* key, size_t key_length, IniDocument* held);
  int ReadDescriptor(const uint8_t* key, size_t key_length, IniDocument* held);
  bool ProbeRuntime();
  int OpenLocal(ClientDB* db, int flags);
  int OpenCatalogue();
  // Downloads a compressed catalogue and unpacks it: the compressed copy is removed afterwards,
  // a half-unpacked catalogue on failure. 0, 1 aborted, -1 with the state set.
  int FetchCatalogue(const std::string& url, const std::string& compressed, const std::string& catalogue,
                     const std::string& progress_text);
  int DownloadPackage(int32_t id, const std::string& progress_text, int32_t target, int32_t source);
  int DownloadWithRetry(const std::string& url, const std::string& target,
                        const std::string& progress_text, const std::string& fallback_url);
  std::string PackagePath(int32_t id, int32_t source, int32_t target);

  // --- The patch run (patcher_run.cc) ---
  int PlanFile(const FileEntry& file, int32_t source, PatchList* queue);
  // recorded: the installation's rows, read once before the decisions (the decisions write
  // only the row of the file decided).
  // installed: the file's path in the working folder (LocalFile of file.path); seen (may be
  // null): what a look at that path found earlier in the run, taken only when it found the file.
  int DecideFile(const FileEntry& file, const std::string& installed, const platform::FileInfo* seen,
                 const LocalFileIndex& recorded, ClientDB* local, int* damaged);
  int LocateByHash(const FileEntry& file, const std::string& hash, int32_t size, ClientDB* local);
  int RecordLocally(const FileEntry& file, ClientDB* local);
  // The installed path of a catalogue file in *installed. The identity of a file is its path with
  // A-Z folded, while Linux file names tell case apart: a file that the catalogue now spells with
  // other letter cases is moved to the new spelling first, and folders it leaves empty go.
  // 0, or -1 with the state set. info (may be null) receives what the installed path holds
  // afterwards, so that a caller needs no second look at the disk.
  int PlaceInstalled(const std::string& relative, std::string* installed, platform::FileInfo* info = nullptr);
  // The same for an installed path already built; *info is always filled.
  int PlaceAt(const std::string& relative, const std::string& installed, platform::FileInfo* info);
  bool RetryAllowed(bool full);
  // Unpacks a full package (full) or applies a delta to installed, into temporary, and checks
  // the result against the size and MD5 it must have. The package is removed once used, and
  // kept on an abort for the next run. 0 with *digest; 1 aborted; -1 with the state set and no
  // temporary left: DECOMPRESS_FAILED or DELTA_FAILED with the job's code, VERIFY_FAILED, and
  // HASH_FAILED with kJobDataBroken when the job gave no digest (*retryable false only then).
  int ProduceFile(const std::string& package, const std::string& installed, const std::string& temporary,
                  bool full, int32_t target_size, const std::string& target_hash, std::string* digest,
                  bool* retryable);
  int ApplyItem(const PatchItem& item, ClientDB* local, bool use_budget);
  int InstallFile(const std::string& temporary, const PatchItem& item, ClientDB* local);
  int DownloadThread();

  // --- Integrity passes and announced releases (patcher_phases.cc) ---
  // Downloads and installs the full file of one catalogue version (the verification passes).
  int Repair(const std::string& unique_path, int32_t version, ClientDB* local);
  // Hashes a file with progress; kJobOk with *digest, or the hasher's code.
  int HashFile(const std::string& path, const std::string& progress_text, std::string* digest);
  bool IsReleaseDue(const IniDocument::Section& section, int32_t installed);
  bool IsReleaseIncomplete(const IniDocument::Section& section, int32_t installed, bool background);
  int FetchRelease(const IniDocument::Section& section, bool background);
  int ApplyRelease(ClientDB* local, const IniDocument::Section& section);
  // report false: a failure sets no state (for the questions a check asks).
  int ReadReleaseList(ServerDB* release, std::vector<ReleaseEntry>* entries, bool report = true);
  // Opens a release catalogue read-only, resets the progress and reads its list.
  int OpenReleaseList(const std::string& catalogue, ServerDB* release, std::vector<ReleaseEntry>* entries);
  // Fetches announced releases that ordinary runs may fetch and applies due ones (patch run
  // step 3); only an abort ends the run.
  int HandleReleases(ClientDB* local, int32_t installed);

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
  int moves_ = 0;  // files PlaceAt moved to a new spelling, ever
  int32_t local_file_group_ = 0;
  const int32_t required_file_group_ = 0;

  ServerDB catalogue_;
  int32_t catalogue_version_ = 0;  // the published version the open catalogue came with
  // The jobs; the progress readers ask them for their counters (they synchronise themselves).
  // Replaced only by SetTransportLimits, before the first phase.
  std::unique_ptr<transfer::FileDownloader> downloader_ = std::make_unique<transfer::FileDownloader>();
  RaceHooks hooks_;
  transfer::FileCompress decompressor_;
  transfer::FileExtractPatch applier_;
  transfer::FileHash hasher_;
  // The queues of a patch run; each takes its own lock, after mu_.
  PatchList download_queue_;
  PatchList apply_queue_;
  std::vector<FileEntry> files_;

  // The status lock. A queue's lock may be taken while it is held, never the other way round.
  platform::Mutex mu_ ACQUIRED_BEFORE(download_queue_.mu_, apply_queue_.mu_);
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
