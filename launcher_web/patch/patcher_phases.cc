// The integrity phases and announced releases of the patch engine.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "launcher_web/patch/patcher.h"
#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_util.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace patch {
namespace {

// A source version of -1 marks a full package of the new version; any other value names a delta
// package from that version to the new one.
std::string ReleasePackageName(const ReleaseEntry& e) {
  return e.source_version == -1 ? ReleaseFullPackageName(e.id, e.new_version)
                                : ReleaseDeltaPackageName(e.id, e.source_version, e.new_version);
}

// A relative path that the case search returns unchanged when it exists: "/"-separated names,
// none of them empty, "." or "..", and no backslash (which the search takes for a separator).
bool IsPlainRelative(const std::string& path) {
  // Traced: "a/b" passes. "a//b", "/a" and "a/" fail on an empty name, the last because its final
  // piece runs from the end of the string to itself. An empty path and any path with a backslash
  // fail at once.
  if (path.empty() || path.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view name(path.data() + start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

}  // namespace

// The stage, text and file are set together under mu_, but the hash runs outside the lock, so
// progress readers are not held up while it runs. It is handed abort_. Afterwards the bytes hashed
// and the file size are stored, and ComputeFile's result is returned.
int Patcher::HashFile(const std::string& path, const std::string& progress_text, std::string* digest) {
  {
    platform::MutexLock lock(&mu_);
    stage_ = STAGE_HASHING;
    progress_text_ = progress_text;
    hasher_.SetFile(path);
  }
  int rc = hasher_.ComputeFile(digest, 33, &abort_);
  platform::MutexLock lock(&mu_);
  stage_ = STAGE_HASHED;
  current_done_ = hasher_.GetHashedBytes();
  current_total_ = hasher_.GetFileSize();
  return rc;
}

// --- Full integrity check ------------------------------------------------------------------------

int Patcher::CheckFiles() {
  // When the scope is not entered, its result is returned before anything is opened or written.
  PhaseScope phase(this, true, 0);
  if (!phase.entered()) return phase.result();
  // The catalogue answers which version each installed hash belongs to, so it must be open before
  // the scan.
  int rc = OpenCatalogue();
  if (rc != 0) return rc;

  std::string check_path, local_path;
  if (!paths_->CheckDatabase(&check_path) || !paths_->InstallDatabase(&local_path)) {
    return Fail(PATCH_STATE_INTERNAL);
  }
  // A journal left beside an older check.db must go with it, or it would be played back onto
  // the new one.
  if (RemoveDatabase(check_path) != DB_OK) return Fail(PATCH_STATE_CANNOT_DELETE, check_path);
  // check.db is built in one transaction that carry_over commits. A failure to open it, begin or
  // create the schema is reported with the database's own code and text.
  ClientDB check;
  if ((rc = check.Open(check_path, kDBOpenCreate)) != DB_OK || (rc = check.Begin()) != DB_OK ||
      (rc = check.CreateSchema()) != DB_OK) {
    return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, check.LastError());
  }
  const int32_t server = descriptor_.version;
  std::vector<FileEntry> files;
  // An empty file list is a broken catalogue: it would rebuild a record without a single file.
  rc = catalogue_.GetFileList(server, &files);
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  // derived starts at the server version and only goes down. Worked: server 50, a file's hash
  // matches version 30, and that file next changes at 42, so derived becomes at most 41. A file
  // matching no version, or missing though the catalogue lists a size for it, makes derived at
  // most 49.
  int32_t derived = server;
  // group ends as the highest ContentGroup among files whose hash was found; it is written only
  // when non-zero.
  int32_t group = 0;
  const int total = static_cast<int>(files.size());
  for (int i = 0; i < total; ++i) {
    const FileEntry& file = files[static_cast<size_t>(i)];
    // Step false means the abort was seen; the pass returns 1 and check.db is left uncommitted.
    if (!Step(i, total)) return 1;
    std::string path;
    if (PlaceInstalled(file.path, &path) != 0) return -1;
    // A negative size is taken as no file on disk.
    int64_t actual = InstalledSize(path);
    int record_rc;
    if (actual >= 0) {
      std::string digest;
      rc = HashFile(path, file.path, &digest);
      if (rc == transfer::kJobCancelled) return 1;
      if (rc != transfer::kJobOk) return Fail(PATCH_STATE_HASH_FAILED, path, rc);
      int32_t found = 0;
      rc = catalogue_.FindVersionByHash(file.id, digest, server, static_cast<int32_t>(actual), &found);
      if (rc == DB_OK) {
        int32_t next = 0;
        // derived is lowered only when the file has a later version that the server version has
        // reached; a found version equal to the server's changes nothing.
        if (found < server && catalogue_.NextVersion(file.id, found, &next) == DB_OK && next <= server) {
          derived = std::min(derived, next - 1);
        }
        group = std::max(group, ContentGroup(file.property));
        record_rc = check.SetFile(file.unique_path, found, static_cast<int32_t>(actual), digest, file.property);
      } else if (rc == DB_NO_ROW) {
        derived = std::min(derived, server - 1);
        record_rc = check.SetFile(file.unique_path, 0, -1, "", file.property);
      } else {
        return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
      }
    } else {
      // A missing file is not hashed, but progress still moves past it.
      SetProgress(STAGE_HASHED, file.path);
      // A catalogue size of -1 means the file should not exist at this version, so its absence is
      // recorded as correct, with the catalogue's version.
      if (file.size == -1) {
        record_rc = check.SetFile(file.unique_path, file.version, -1, "", file.property);
      } else {
        derived = std::min(derived, server - 1);
        record_rc = check.SetFile(file.unique_path, 0, -1, "", file.property);
      }
    }
    if (record_rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", record_rc, check.LastError());
  }
  // The derived version is written after every file record, once the scan has seen them all.
  if ((rc = check.SetVersion(derived)) != DB_OK || (group != 0 && (rc = check.SetFileGroup(group)) != DB_OK)) {
    return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, check.LastError());
  }
  // The settings and the recorded group of the old record carry over. They are copied while the
  // old record's write lock is held, so that a settings write of the window thread cannot land in
  // the old file after the copy, and the rename happens under the same lock (ReplaceDatabase: a
  // hot journal of the old file is played back first and never meets the new one).
  auto carry_over = [&](ClientDB* old) -> int {
    std::vector<std::string> keys;
    // Without an old record, or when its keys cannot be listed, nothing is copied and the commit
    // below still happens.
    if (old != nullptr && old->ListInfoKeys(&keys) == DB_OK) {
      for (const std::string& key : keys) {
        // The version and check keys keep the values this scan wrote, not the old record's.
        if (IsReservedSetting(key)) continue;
        int32_t value = 0;
        // A key that cannot be read ends the copy; the keys copied so far and the new record are
        // still committed.
        if (old->GetInfo(key, &value) != DB_OK) break;
        int set = check.SetInfo(key, value);
        if (set != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", set, check.LastError());
      }
    }
    // Commit and Close run inside the callback, so check.db is complete and closed before
    // ReplaceDatabase renames it.
    int committed = check.Commit();
    if (committed != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", committed, check.LastError());
    check.Close();
    return 0;
  };
  rc = ReplaceDatabase(check_path, local_path, carry_over);
  // -1 comes from carry_over, whose Fail has already set the state. Any other failure of the
  // replacement is reported as a failed move onto local_path.
  if (rc == -1) return -1;
  if (rc != DB_OK) return Fail(PATCH_STATE_CANNOT_MOVE, local_path, rc);
  FinishFiles(total);
  return 0;
}

// --- Verification passes -------------------------------------------------------------------------

int Patcher::Repair(const std::string& unique_path, int32_t version, ClientDB* local) {
  // Repair rebuilds one file from a full package of the given version. The catalogue supplies its
  // id, path, expected size, hash and property. ApplyItem then receives them with the local
  // record.
  int rc = OpenCatalogue();
  if (rc != 0) return rc;
  FileEntry file;
  file.unique_path = unique_path;
  file.version = version;
  if ((rc = catalogue_.GetFileId(unique_path, &file.id)) != DB_OK ||
      (rc = catalogue_.GetFilePath(file.id, &file.path)) != DB_OK ||
      (rc = catalogue_.GetSizeAndHash(file.id, version, &file.size, &file.hash)) != DB_OK ||
      (rc = catalogue_.GetFileProperty(file.id, &file.property)) != DB_OK) {
    return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
  }
  std::string installed;
  if (PlaceInstalled(file.path, &installed) != 0) return -1;
  // A source of -1 asks for the full package rather than a delta, matching item.source_version
  // below.
  rc = DownloadPackage(file.id, file.path, version, -1);
  if (rc != 0) return rc;
  PatchItem item;
  item.file = &file;
  item.source_version = -1;
  item.target_version = version;
  item.target_size = file.size;
  item.target_hash = file.hash;
  return ApplyItem(item, local, false);
}

int Patcher::VerifyInstalled() {
  PhaseScope phase(this, true, 0);
  if (!phase.entered()) return phase.result();
  ClientDB local;
  // Opened read-write because a repair updates the file records in this same database.
  if (OpenLocal(&local, kDBOpenReadWrite) != 0) return -1;
  // The catalogue's spelling of every path, read in one scan instead of two questions a file,
  // once the catalogue is open (a repair opens it on the way); when it is open already, on a
  // second thread while the records are listed (each connection stays with one thread).
  std::unordered_map<std::string, std::string> spelled;
  // spelled_read is true once the spelling map has been read or tried. Without the catalogue at
  // the start it stays false until a repair opens the catalogue.
  const bool catalogue_at_start = catalogue_.IsOpen();
  bool spelled_read = catalogue_at_start;
  platform::Thread speller;
  // When the speller thread does not start, the map is read on this thread after the records are
  // listed.
  const bool spelling = catalogue_at_start && speller.Start([&] { return catalogue_.ListFilePaths(&spelled); });
  std::vector<LocalFileRecord> records;
  int rc = local.ListFiles(&records);
  int spelled_rc = DB_OK;
  if (spelling) {
    speller.Join();
    spelled_rc = speller.ExitCode();
  } else if (catalogue_at_start) {
    spelled_rc = catalogue_.ListFilePaths(&spelled);
  }
  // A failed read leaves the map empty, so paths fall back to the records' own spelling.
  if (spelled_rc != DB_OK) spelled.clear();
  // This check comes only after the speller is joined, because that thread writes spelled, which
  // lives on this stack.
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
  const size_t count = records.size();
  // Every record's path is looked at up front, half on each core: the pass changes nothing on the
  // disk until it repairs a file, and from the first repair on each record is looked at as it
  // comes. Without the catalogue only a file found as recorded is taken (a missing one is searched
  // under other spellings then); a path that cannot be built fails the pass in its turn.
  std::vector<std::string> relatives(count), installed(count);
  // The three vectors are sized before the thread starts, so each half writes only its own
  // elements and nothing is reallocated under the other thread.
  std::vector<platform::FileInfo> seen(count);
  auto look = [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) {
      const LocalFileRecord& r = records[j];
      // A size of -1 records a file that should be absent; it is not looked at.
      if (r.size == -1) continue;
      std::string relative = r.unique_path;
      if (catalogue_at_start) {
        auto it = spelled.find(r.unique_path);
        if (it != spelled.end()) relative = it->second;
      } else if (!IsPlainRelative(relative)) {
        continue;
      }
      // installed[j] stays empty when no local path can be built; the main loop then looks that
      // record up itself.
      if (paths_->LocalFile(relative, &installed[j])) relatives[j] = std::move(relative);
    }
    platform::GetFileInfos(installed, begin, end, &seen);
    return 0;
  };
  platform::Thread looker;
  // The second half runs on a thread; when the thread cannot start, that half runs here after the
  // first.
  const bool looking = looker.Start([&] { return look(count / 2, count); });
  look(0, count / 2);
  if (looking) {
    looker.Join();
  } else {
    look(count / 2, count);
  }
  bool repaired = false;
  int damaged = 0;
  const int total = static_cast<int>(count);
  for (int j = 0; j < total; ++j) {
    const LocalFileRecord& r = records[static_cast<size_t>(j)];
    if (!Step(j, total)) return 1;
    if (r.size == -1) continue;
    const size_t at = static_cast<size_t>(j);
    std::string relative = r.unique_path;
    platform::FileInfo info;
    // A result looked at up front is used only before the first repair and only when a path was
    // built. Without the catalogue it is also used only for a file that was found. Everything else
    // is looked up now.
    if (!repaired && !installed[at].empty() && (catalogue_at_start || seen[at].exists)) {
      relative = std::move(relatives[at]);
      info = seen[at];
    } else {
      // The record holds the lower-cased identity; on a file system that tells case apart the
      // file lives at the catalogue's spelling of the path. The catalogue is fetched only when a
      // file needs repair, so without it the spelling on the disk is looked up.
      std::string path;
      bool looked = false;
      const bool have_catalogue = catalogue_.IsOpen();
      // A repair has opened the catalogue, so the spelling map is read once, on this thread.
      if (have_catalogue && !spelled_read) {
        if (catalogue_.ListFilePaths(&spelled) != DB_OK) spelled.clear();
        spelled_read = true;
      }
      if (have_catalogue) {
        auto it = spelled.find(r.unique_path);
        if (it != spelled.end()) relative = it->second;
      } else if (IsPlainRelative(relative) && paths_->LocalFile(relative, &path)) {
        // A path that is there as recorded is the first spelling the search would find.
        info = platform::GetFileInfo(path);
        looked = info.exists;
      }
      if (!looked) {
        // With no catalogue, the disk itself is searched for a spelling of the lower-cased path.
        if (!have_catalogue) transfer::FindCaseVariant(working_, r.unique_path, &relative);
        if (!paths_->LocalFile(relative, &path)) return Fail(PATCH_STATE_INTERNAL, r.unique_path);
        info = platform::GetFileInfo(path);
      }
    }
    SetProgress(STAGE_CHECKING_SIZE, relative);
    int64_t actual = InstalledSize(info);
    // A property whose low byte is 1 accepts any non-empty file; otherwise the size must match
    // exactly. Worked: a record of 1200 bytes with 1199 on disk is damaged, and a missing file
    // fails both tests.
    bool ok = (r.property & 0xFF) == 1 ? actual > 0 : actual == r.size;
    if (ok) continue;
    // Up to kMaxDamaged files are repaired; the next damaged one fails the pass before its repair.
    if (++damaged > kMaxDamaged) return Fail(PATCH_STATE_TOO_MANY_DAMAGED, r.unique_path);
    // From here on each record is looked at as it comes, since repairs change the disk.
    repaired = true;
    rc = Repair(r.unique_path, r.version, &local);
    if (rc != 0) return rc;
  }
  FinishFiles(total);
  return 0;
}

int Patcher::VerifyProtected() {
  PhaseScope phase(this, true, 0);
  if (!phase.entered()) return phase.result();
  const auto& entries = protected_list_.entries();
  // An empty list returns 0 before the local record is opened.
  if (entries.empty()) return 0;
  if (!protected_list_.packed()) return Fail(PATCH_STATE_INTERNAL);
  ClientDB local;
  if (OpenLocal(&local, kDBOpenReadWrite) != 0) return -1;
  int damaged = 0;
  const int total = static_cast<int>(entries.size());
  for (int j = 0; j < total; ++j) {
    const HashCheckList::Entry& entry = entries[static_cast<size_t>(j)];
    if (!Step(j, total)) return 1;
    std::string path;
    if (!paths_->LocalFile(entry.path, &path)) return Fail(PATCH_STATE_INTERNAL, entry.path);
    // A listed value of "0" means the file must not be there: it is deleted, not hashed.
    if (entry.value == "0") {
      SetProgress(STAGE_HASHED, entry.path);
      if (!transfer::DeletePath(path)) return Fail(PATCH_STATE_CANNOT_DELETE, path);
      continue;
    }
    std::string digest;
    // A missing file counts as an open failure, which is treated as a mismatch below and repaired
    // instead of failing the pass.
    int rc = InstalledSize(path) < 0 ? transfer::kJobOpenFailed : HashFile(path, entry.path, &digest);
    if (rc == transfer::kJobCancelled) return 1;
    if (rc == transfer::kJobOk && digest == entry.value) continue;
    // Any other hashing error fails the pass.
    if (rc != transfer::kJobOk && rc != transfer::kJobOpenFailed) return Fail(PATCH_STATE_HASH_FAILED, path, rc);
    if (++damaged > kMaxDamaged) return Fail(PATCH_STATE_TOO_MANY_DAMAGED, entry.path);
    // The catalogue is opened only once a file proves damaged.
    if ((rc = OpenCatalogue()) != 0) return rc;
    std::string unique = UniquePath(entry.path);
    int32_t id = 0, version = 0;
    // The version to restore is the one whose content hash equals the listed value, searched up to
    // the server's version with size 0.
    if ((rc = catalogue_.GetFileId(unique, &id)) != DB_OK ||
        (rc = catalogue_.FindVersionByHash(id, entry.value, descriptor_.version, 0, &version)) != DB_OK) {
      return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, catalogue_.LastError());
    }
    rc = Repair(unique, version, &local);
    if (rc != 0) return rc;
  }
  FinishFiles(total);
  return 0;
}

// --- Announced releases --------------------------------------------------------------------------

bool Patcher::IsReleaseDue(const IniDocument::Section& section, int32_t installed) {
  // Due when the section names a release version that the installation has not reached and the
  // server's descriptor has. Worked: installed 40, release 45 and server 46 is due; installed 45
  // is not.
  ReleaseValues r = ReadReleaseValues(*document_, section);
  return r.release_version != 0 && installed < r.release_version && descriptor_.version >= r.release_version;
}

int Patcher::ReadReleaseList(ServerDB* release, std::vector<ReleaseEntry>* entries, bool report) {
  // With report false, failures set no state and only give -1.
  auto fail = [&](int state, const std::string& text, int a, int b) {
    return report ? Fail(state, text, a, b) : -1;
  };
  entries->clear();
  int32_t from = 0, to = 0;
  int rc;
  if ((rc = release->GetDistributionValue("src_version", &from)) != DB_OK ||
      (rc = release->GetDistributionValue("dst_version", &to)) != DB_OK) {
    return fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, release->LastError());
  }
  std::vector<FileEntry> before, after;
  // The two lists are paired by position, so both must list the same files in the same order; a
  // differing id fails with update.db named.
  if ((rc = release->GetFileList(from, &before)) != DB_OK || (rc = release->GetFileList(to, &after)) != DB_OK) {
    return fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, release->LastError());
  }
  for (size_t i = 0; i < after.size(); ++i) {
    const FileEntry& t = after[i];
    // A target size of -1 means the file is absent after the release and needs no package.
    if (t.size == -1) continue;
    int32_t m = -1;
    // A file beyond the end of the old list has no source version and gets a full package.
    if (i < before.size()) {
      if (before[i].id != t.id) return fail(PATCH_STATE_VERIFY_FAILED, "update.db", 0, 0);
      m = before[i].version;
    }
    if (m == t.version) continue;
    int32_t package = 0;
    // A delta from the old version comes first, and without one the target's full package is used.
    // Worked: old 3, new 5 looks up (3, 5), then (-1, 5), leaving source -1 in the entry.
    rc = m == -1 ? DB_NO_ROW : release->GetPackageSize(t.id, m, t.version, &package);
    if (rc == DB_NO_ROW) {
      m = -1;
      rc = release->GetPackageSize(t.id, -1, t.version, &package);
    }
    if (rc != DB_OK) return fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, release->LastError());
    entries->push_back({t.id, m, t.version, package, t.size, t.hash});
  }
  return 0;
}

int Patcher::OpenReleaseList(const std::string& catalogue, ServerDB* release,
                             std::vector<ReleaseEntry>* entries) {
  int rc = release->Open(catalogue, kDBOpenReadOnly);
  if (rc != DB_OK) return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, release->LastError());
  // Progress is reset and shows the preparing stage while the list is read.
  ResetProgress();
  SetProgress(STAGE_PREPARING, "");
  return ReadReleaseList(release, entries);
}

bool Patcher::IsReleaseIncomplete(const IniDocument::Section& section, int32_t installed, bool background) {
  // A section without BaseVersion has no release to fetch.
  if (document_->FindKey(&section, "BaseVersion") == nullptr) return false;
  ReleaseValues r = ReadReleaseValues(*document_, section);
  // Once the installation or the server has reached the release version, its packages are no
  // longer needed.
  if (r.release_version != 0 && (installed >= r.release_version || descriptor_.version >= r.release_version)) {
    return false;
  }
  // A foreground check only fetches a section with a positive release id; the background check
  // takes any.
  if (!background && r.release_id <= 0) return false;
  std::string catalogue;
  if (!paths_->ReleaseCatalogue(r.base_version, &catalogue)) return false;
  int64_t size = transfer::GetSmallFileSize(catalogue);
  // A missing or empty catalogue means the release has not been fetched yet.
  if (size <= 0) return true;
  ServerDB release;
  std::vector<ReleaseEntry> entries;
  // Only a question: whatever goes wrong here sets no state of the running phase.
  if (release.Open(catalogue, kDBOpenReadOnly) != DB_OK || ReadReleaseList(&release, &entries, false) != 0) {
    return false;
  }
  for (const ReleaseEntry& e : entries) {
    // The foreground stops at the first entry past release_id. A package shorter than its listed
    // size makes the release incomplete.
    if (!background && e.id > r.release_id) break;
    if (e.package_size < 0) continue;
    std::string name = ReleasePackageName(e);
    std::string package;
    if (!paths_->ReleasePackagePath(r.base_version, name, &package)) return false;
    if (transfer::GetSmallFileSize(package) < e.package_size) return true;
  }
  return false;
}

int Patcher::FetchRelease(const IniDocument::Section& section, bool background) {
  const IniDocument& doc = *document_;
  // All three keys are needed to build the catalogue and package locations.
  if (doc.FindKey(&section, "BaseVersion") == nullptr || doc.FindKey(&section, "DB file") == nullptr ||
      doc.FindKey(&section, "DL root") == nullptr) {
    return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  }
  ReleaseValues r = ReadReleaseValues(doc, section);
  // A foreground fetch with release id 0 has nothing to do.
  if (!background && r.release_id == 0) return 0;
  std::string catalogue, compressed, url;
  if (!paths_->ReleaseCatalogue(r.base_version, &catalogue) ||
      !paths_->CompressedReleaseCatalogue(r.base_version, &compressed) ||
      !paths_->ReleaseCatalogueUrl(r, descriptor_.dl_root_absolute, &url)) {
    return Fail(PATCH_STATE_INTERNAL);
  }
  // The catalogue is fetched only when it is missing or empty; an existing one is reused.
  if (transfer::GetSmallFileSize(catalogue) <= 0) {
    int rc = FetchCatalogue(url, compressed, catalogue, "update.db");
    if (rc != 0) return rc;
  }
  ServerDB release;
  std::vector<ReleaseEntry> entries;
  int rc = OpenReleaseList(catalogue, &release, &entries);
  if (rc != 0) return rc;

  auto package_of = [&](const ReleaseEntry& e, std::string* name, std::string* path) {
    *name = ReleasePackageName(e);
    return paths_->ReleasePackagePath(r.base_version, *name, path);
  };
  size_t first_missing = entries.size();
  int missing = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const ReleaseEntry& e = entries[k];
    if (!background && e.id > r.release_id) break;
    std::string name, path;
    if (!package_of(e, &name, &path)) return Fail(PATCH_STATE_INTERNAL);
    // The lock is held for each entry, so progress readers see planned and downloaded bytes move
    // together.
    platform::MutexLock lock(&mu_);
    if (e.package_size > 0) planned_bytes_ += e.package_size;
    // Only an exact size counts as present: a package of 900 bytes listed as 1000, or one larger
    // than listed, is fetched again. planned_bytes_ counts positive sizes only.
    if (transfer::GetSmallFileSize(path) == e.package_size) {
      downloaded_bytes_ += e.package_size;
    } else {
      ++missing;
      first_missing = std::min(first_missing, k);
    }
  }
  int fetched = 0;
  // Fetching starts at the first missing package. Complete ones after it are skipped at the size
  // check, and Step counts only the packages tried, against missing as the total.
  for (size_t k = first_missing; k < entries.size(); ++k) {
    if (!Step(fetched, missing)) return 1;
    const ReleaseEntry& e = entries[k];
    // Here the foreground stops with 0 at the first entry past release_id, without calling
    // FinishFiles.
    if (!background && e.id > r.release_id) return 0;
    std::string name, path, package_url;
    if (!package_of(e, &name, &path) || !paths_->ReleasePackageUrl(r, descriptor_.dl_root_absolute, name, &package_url)) {
      return Fail(PATCH_STATE_INTERNAL);
    }
    if (transfer::GetSmallFileSize(path) == e.package_size) continue;
    rc = DownloadWithRetry(package_url, path, name, "");
    // Only an abort ends the loop.
    if (rc == 1) return 1;
    // One package that cannot be fetched does not stop the others; the next fetch tries again.
    ++fetched;
  }
  FinishFiles(missing);
  return 0;
}

int Patcher::ApplyRelease(ClientDB* local, const IniDocument::Section& section) {
  if (document_->FindKey(&section, "BaseVersion") == nullptr) return Fail(PATCH_STATE_BAD_DESCRIPTOR);
  ReleaseValues r = ReadReleaseValues(*document_, section);
  std::string catalogue, folder;
  if (!paths_->ReleaseCatalogue(r.base_version, &catalogue) || !paths_->ReleaseFolder(r.base_version, &folder)) {
    return Fail(PATCH_STATE_INTERNAL);
  }
  // The catalogue must already be on disk from an earlier fetch.
  if (transfer::GetSmallFileSize(catalogue) <= 0) return Fail(PATCH_STATE_INTERNAL);
  ServerDB release;
  std::vector<ReleaseEntry> entries;
  int rc = OpenReleaseList(catalogue, &release, &entries);
  if (rc != 0) return rc;
  const int total = static_cast<int>(entries.size());
  for (int k = 0; k < total; ++k) {
    const ReleaseEntry& e = entries[static_cast<size_t>(k)];
    if (!Step(k, total)) return 1;
    if (e.package_size < 0) continue;
    std::string name = ReleasePackageName(e);
    std::string package;
    if (!paths_->ReleasePackagePath(r.base_version, name, &package)) return Fail(PATCH_STATE_INTERNAL);
    // A package of the wrong size is deleted and skipped, so a later fetch brings it again.
    if (transfer::GetSmallFileSize(package) != e.package_size) {
      platform::RemoveFile(package);
      continue;
    }
    FileEntry file;
    file.id = e.id;
    if ((rc = release.GetFilePath(e.id, &file.path)) != DB_OK) {
      return Fail(PATCH_STATE_CATALOGUE_ERROR, "", rc, release.LastError());
    }
    std::string installed, temporary;
    if (!paths_->LocalFile(file.path, &installed) || !TemporaryOutput(package, &temporary)) {
      return Fail(PATCH_STATE_INTERNAL, file.path);
    }
    file.unique_path = UniquePath(file.path);
    // Without a usable delta source, the record gets the base version and property 0.
    int32_t record_version = r.base_version, record_property = 0;
    int32_t source_size = 0;
    std::string source_hash;
    // For a delta, the local record must hold exactly the content the delta starts from, though a
    // record with size -1 is accepted as it is. The record's version and property carry over.
    if (e.source_version != -1 &&
        release.GetSizeAndHash(e.id, e.source_version, &source_size, &source_hash) == DB_OK) {
      int32_t lv = 0, ls = 0, lp = 0;
      std::string lh;
      if (local->GetFile(file.unique_path, &lv, &ls, &lh, &lp) != DB_OK ||
          (ls != -1 && (ls != source_size || lh != source_hash))) {
        platform::RemoveFile(package);  // not the content the delta starts from
        continue;
      }
      record_version = lv;
      record_property = lp;
    }
    // A package that cannot be used is dropped; the next fetch brings it again.
    std::string digest;
    bool retryable = true;
    rc = ProduceFile(package, installed, temporary, e.source_version == -1, e.target_size, e.target_hash, &digest,
                     &retryable);
    if (rc == 1) return 1;
    // Any other failure skips this file; the remaining packages are still applied.
    if (rc != 0) continue;
    // When the catalogue is open, the version whose hash equals the produced file replaces the
    // recorded one.
    if (catalogue_.IsOpen()) {
      int32_t id = 0, version = 0;
      if (catalogue_.GetFileId(file.unique_path, &id) == DB_OK &&
          catalogue_.FindVersionByHash(id, digest, 0, 0, &version) == DB_OK) {
        record_version = version;
      }
    }
    file.property = record_property;
    PatchItem item;
    item.file = &file;
    item.target_version = record_version;
    item.target_size = e.target_size;
    item.target_hash = digest;
    // An install failure ends the release and leaves its catalogue and folder in place.
    if ((rc = InstallFile(temporary, item, local)) != 0) return rc;
  }
  // The catalogue is closed before it is deleted, and the release folder is removed after it.
  release.Close();
  platform::RemoveFile(catalogue);
  transfer::RemoveFolder(folder);
  FinishFiles(total);
  return 0;
}

int Patcher::HandleReleases(ClientDB* local, int32_t installed) {
  for (const auto* s = document_->FindSection("Update"); s != nullptr; s = document_->NextSection(s)) {
    // Wait(0) polls the abort event without blocking.
    if (abort_.Wait(0)) return 1;
    ResetProgress();
    int rc = 0;
    // A due release needs the main catalogue open, to find the versions of the produced files. An
    // incomplete one is fetched in the foreground.
    if (IsReleaseDue(*s, installed)) {
      rc = OpenCatalogue();
      if (rc != 0) return rc;
      rc = ApplyRelease(local, *s);
    } else if (IsReleaseIncomplete(*s, installed, false)) {
      rc = FetchRelease(*s, false);
    }
    // Only an abort ends the loop; other results are not checked.
    if (rc == 1) return 1;
  }
  Fail(PATCH_STATE_NONE);  // failures here do not end the run
  return 0;
}

int Patcher::BackgroundDownload(uint32_t speed_limit) {
  PhaseScope phase(this, true, 0);
  if (!phase.entered()) return phase.result();
  ClientDB local;
  // Read-only, since only the installed version is read, and the record is closed before the
  // downloads begin.
  if (OpenLocal(&local, kDBOpenReadOnly) != 0) return -1;
  int32_t installed = 0;
  int rc = local.GetVersion(&installed);
  if (rc != DB_OK) return Fail(PATCH_STATE_LOCAL_DB_ERROR, "", rc, local.LastError());
  local.Close();
  // Version 0 is taken as no installation, so nothing is fetched.
  if (installed == 0) return 0;
  if (!downloader_->SetSpeedLimit(speed_limit)) return Fail(PATCH_STATE_INTERNAL);
  int result = 0;
  for (const auto* s = document_->FindSection("Update"); s != nullptr; s = document_->NextSection(s)) {
    if (abort_.Wait(0)) {
      result = 1;
      break;
    }
    ResetProgress();
    if (IsReleaseIncomplete(*s, installed, true)) {
      // result keeps the last fetch's outcome; a -1 from one section does not stop the following
      // ones.
      result = FetchRelease(*s, true);
      if (result == 1) break;
    }
  }
  // The limit goes back to 0, no limit, on every path out of the loop, aborts included.
  downloader_->SetSpeedLimit(0);
  return result;
}

}  // namespace patch
