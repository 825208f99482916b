#include "tools/publisher/publisher.h"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/patch/ini_document.h"
#include "launcher_web/patch/patch_paths.h"
#include "launcher_web/transfer/file_compress.h"
#include "launcher_web/transfer/file_extract_patch.h"
#include "launcher_web/transfer/file_hash.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/signed_file.h"
#include "platform/text.h"
#include "tools/delta/vcdiff_encoder.h"
#include "tools/publisher/task_pool.h"

namespace publish {
namespace fs = std::filesystem;
namespace {

constexpr char kDbFile[] = "db/server.db.cab";
constexpr char kDlRoot[] = "patch";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

std::string Md5OfFile(const std::string& path) {
  transfer::FileHash hash;
  hash.SetFile(path);
  std::string digest;
  return hash.ComputeFile(&digest, 33, nullptr) == transfer::kJobOk ? digest : std::string();
}

// A read-only view of a whole file (empty files give an empty view).
class FileView {
 public:
  bool Open(const std::string& path) {
    file_ = platform::File::Open(path, platform::File::Mode::kRead);
    if (!file_.IsOpen()) return false;
    int64_t size = file_.Size();
    if (size < 0) return false;
    if (size > 0) {
      view_ = platform::MappedView::Map(file_, static_cast<size_t>(size));
      if (!view_.valid()) return false;
    }
    return true;
  }
  std::string_view bytes() const {
    return view_.valid() ? std::string_view(reinterpret_cast<const char*>(view_.data()), view_.size())
                         : std::string_view();
  }

 private:
  platform::File file_;
  platform::MappedView view_;
};

// The regular files of a version folder: unique path -> path as found ("/" separated).
std::map<std::string, std::string> ListVersion(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string relative = fs::relative(entry.path(), folder).generic_string();
    files[patch::UniquePath(relative)] = relative;
  }
  return files;
}

void Report(const Progress& progress, const std::string& line, bool final_line = false) {
  if (progress) progress(line, final_line);
}

struct UpdateSection {
  int32_t base = 0, release_version = 0, release_id = 0;
  std::string dl_root, db_file;
};

std::vector<UpdateSection> ReadUpdateSections(const std::string& descriptor) {
  std::vector<UpdateSection> sections;
  std::string text = ReadAll(descriptor);
  if (text.empty()) return sections;
  patch::IniRef doc(patch::IniDocument::Create(descriptor, text.data(), text.size()));
  if (!doc) return sections;
  for (const auto* s = doc->FindSection("Update"); s != nullptr; s = doc->NextSection(s)) {
    patch::ReleaseValues r = patch::ReadReleaseValues(*doc, *s);
    sections.push_back({r.base_version, r.release_version, r.release_id, r.dl_root, r.db_file});
  }
  return sections;
}

// Writes the whole descriptor: "Download", the "Update" sections, then the signed list.
bool WriteDescriptor(const std::string& tree, int32_t version, int retry, int wait_ms,
                     const std::vector<UpdateSection>& updates, patch::HashCheckList* list,
                     const std::string& private_key, std::string* error) {
  std::string path = tree + "/version.ini";
  std::string text = "[Download]\r\nVersion=" + std::to_string(version) + "\r\nDL root=" + kDlRoot +
                     "\r\nDB file=" + kDbFile + "\r\nRetry=" + std::to_string(retry) +
                     "\r\nWait=" + std::to_string(wait_ms) + "\r\n";
  for (const UpdateSection& u : updates) {
    text += "\r\n[Update]\r\nBaseVersion=" + std::to_string(u.base) +
            "\r\nReleaseVersion=" + std::to_string(u.release_version) +
            "\r\nReleaseID=" + std::to_string(u.release_id) + "\r\nDL root=" + u.dl_root +
            "\r\nDB file=" + u.db_file + "\r\n";
  }
  std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << text)) return Fail(error, "cannot write " + temporary);
  }
  std::string key = ReadAll(private_key);
  if (key.empty()) return Fail(error, "cannot read the private key " + private_key);
  if (list->Sign(reinterpret_cast<const uint8_t*>(key.data()), key.size(), temporary) != 1) {
    return Fail(error, "signing the protected-file list failed (is " + private_key +
                           " a DER RSA private key?)");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return Fail(error, "cannot replace " + path);
  return true;
}

// The protected-file list for the files of a version folder.
bool BuildCheckList(const std::string& newest_folder, const std::vector<std::string>& protected_files,
                    const std::vector<std::string>& forbidden_files, patch::HashCheckList* list,
                    std::string* error) {
  for (const std::string& path : protected_files) {
    if (!platform::IsContainedRelativePath(path)) return Fail(error, "not a relative path: " + path);
    std::string file = platform::JoinPath(newest_folder, path);
    std::string value = fs::is_regular_file(file) ? Md5OfFile(file) : "0";
    if (value.empty()) return Fail(error, "cannot hash " + file);
    list->Add(path, value);
  }
  for (const std::string& path : forbidden_files) {
    if (!platform::IsContainedRelativePath(path)) return Fail(error, "not a relative path: " + path);
    list->Add(path, "0");
  }
  return true;
}

// Writes a delta package with the given encoder; returns its size or -1 (also when the old file is
// empty). Runs on a publishing worker: it touches no shared state.
int64_t MakeDeltaPackage(const std::string& old_file, const std::string& new_file,
                         const std::string& package, int level, transfer::ContainerEncoder* encoder) {
  FileView old_view, new_view;
  if (!old_view.Open(old_file) || !new_view.Open(new_file) || old_view.bytes().empty()) return -1;
  std::string delta;
  EncodeVcdiff(old_view.bytes(), new_view.bytes(), {}, &delta);
  if (!encoder->CompressBytes(reinterpret_cast<const uint8_t*>(delta.data()), delta.size(), package, level)) {
    return -1;
  }
  return static_cast<int64_t>(fs::file_size(package));
}

// Runs on a publishing worker too.
int64_t MakeFullPackage(const std::string& file, const std::string& package, int level,
                        transfer::ContainerEncoder* encoder) {
  if (!encoder->CompressFile(file, package, level)) return -1;
  return static_cast<int64_t>(fs::file_size(package));
}

// Files of 2 GiB or more do not fit the catalogue's sizes.
constexpr int64_t kMaxFileSize = int64_t{1} << 31;
constexpr size_t kHashWindow = 64;

// One delta of a file being published: made by a worker into a working name.
struct DeltaWork {
  int32_t from = 0;
  std::string old_file;
  std::string package;  // working name; renamed once the file's id is known
  int64_t size = -1;    // set by the worker
};

// One file being published or announced. The workers write md5, full_size and the deltas'
// sizes; the publishing thread reads them only after collecting the task that wrote them.
struct PackWork {
  std::string unique, relative, file;
  int64_t size = 0;
  std::string md5;
  bool changed = false;
  std::string full_package;  // working name; renamed once the file's id is known
  int64_t full_size = -1;
  std::vector<DeltaWork> deltas;
};

// A file of a version being published.
struct FileWork : PackWork {
  bool known = false;  // the catalogue has rows of it
  int32_t last_version = 0, last_size = -1;
  std::string last_hash;
};

// The publishing workers, with one LZMA encoder each, kept from package to package (see
// ContainerEncoder): peak memory is about the workers times one encoder of the level.
class PackingPool {
 public:
  explicit PackingPool(int workers)
      : encoders_(static_cast<size_t>(workers < 1 ? TaskPool::DefaultWorkers() : workers)),
        pool_(static_cast<int>(encoders_.size())) {}
  TaskPool* pool() { return &pool_; }
  // The encoder of the worker that calls (a task's).
  transfer::ContainerEncoder* encoder() { return &encoders_[static_cast<size_t>(TaskPool::CurrentWorker())]; }

 private:
  std::vector<transfer::ContainerEncoder> encoders_;
  TaskPool pool_;  // declared after the encoders: its workers have ended before they go
};

// Hashes the files below the size limit on the workers (hash results are a few bytes each, so
// hashing may run far ahead of the caller).
template <typename Work>
void HashFiles(TaskPool* pool, std::vector<Work>* work) {
  OrderedRun hashing(pool, kHashWindow);
  for (Work& w : *work) {
    if (w.size < kMaxFileSize) hashing.Add([&w] { w.md5 = Md5OfFile(w.file); });
  }
  while (hashing.Next()) {
  }
}

// Queues the packing of a file: its full package, then its deltas. A package is written to a
// working name and moved into the tree when collected, and a worker holds one file's packing at a
// time, so a run may queue a whole version at once (OrderedRun::kWholeRun) at no cost in memory
// and no more disk than the packages take anyway: the workers then start the biggest files first
// and a version ends with small tasks on every worker, not with one worker packing a big file
// alone.
void AddPacking(OrderedRun* run, PackingPool* packers, int level, PackWork* w) {
  // Costs for the order of the queue: packing takes time in proportion to the bytes packed; a
  // delta packs only the changed bytes once the files are compared (guessed at a quarter).
  const uint64_t cost = static_cast<uint64_t>(w->size);
  run->Add([=] { w->full_size = MakeFullPackage(w->file, w->full_package, level, packers->encoder()); }, cost);
  for (DeltaWork& d : w->deltas) {
    run->Add([=, &d] { d.size = MakeDeltaPackage(d.old_file, w->file, d.package, level, packers->encoder()); },
             cost / 4);
  }
}

// Collects a file's packages in the order AddPacking queued them and moves into the tree the full
// package (to full_path) and every delta smaller than it (to delta_path(from)); record(from, size)
// writes the catalogue row of each one kept (from -1: the full package). False with *message set
// on a failure.
bool CollectPackages(OrderedRun* run, PackWork* w, const std::string& full_path,
                     const std::function<std::string(int32_t from)>& delta_path,
                     const std::function<void(int32_t from, int64_t size)>& record, std::string* message) {
  run->Next();
  if (w->full_size < 0) return Fail(message, "cannot compress " + w->file);
  if (std::rename(w->full_package.c_str(), full_path.c_str()) != 0) return Fail(message, "cannot write " + full_path);
  record(-1, w->full_size);
  for (DeltaWork& d : w->deltas) {
    run->Next();
    // A delta is kept only when it is smaller than the full package.
    if (d.size < 0 || d.size >= w->full_size) {
      fs::remove(d.package);
      continue;
    }
    std::string path = delta_path(d.from);
    if (std::rename(d.package.c_str(), path.c_str()) != 0) return Fail(message, "cannot write " + path);
    record(d.from, d.size);
  }
  return true;
}

// Stops a packing run that failed, removes its working files and reports message: 1.
int AbandonPacking(OrderedRun* run, const std::string& work_folder, std::string* error,
                   const std::string& message) {
  run->Stop();
  fs::remove_all(work_folder);
  Fail(error, message);
  return 1;
}

bool CompressCatalogue(const std::string& database, const std::string& package, int level,
                       std::string* error) {
  fs::create_directories(fs::path(package).parent_path());
  std::string temporary = package + ".new";
  if (!transfer::FileCompress::CompressFile(database, temporary, level) ||
      std::rename(temporary.c_str(), package.c_str()) != 0) {
    return Fail(error, "cannot write " + package);
  }
  return true;
}

}  // namespace

bool LoadPropertyRules(const std::string& path, std::vector<PropertyRule>* rules, std::string* error) {
  rules->clear();
  if (path.empty()) return true;
  std::ifstream in(path);
  if (!in) return Fail(error, "cannot read the rule file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    std::string pattern, value;
    if (!(fields >> pattern >> value)) {
      return Fail(error, path + ":" + std::to_string(number) + ": expected PATTERN PROPERTY");
    }
    rules->push_back({pattern, static_cast<int32_t>(platform::ParseAutoBase(value))});
  }
  return true;
}

int32_t PropertyFor(const std::vector<PropertyRule>& rules, const std::string& relative_path) {
  for (const PropertyRule& rule : rules) {
    if (fnmatch(rule.pattern.c_str(), relative_path.c_str(), 0) == 0) return rule.property;
  }
  return 0;
}

int Publish(const PublishOptions& options, std::string* error) {
  if (options.versions.empty()) return Fail(error, "no version folder given"), 1;
  if (options.private_key.empty()) return Fail(error, "a private key is needed (--key)"), 1;
  std::vector<PropertyRule> rules;
  if (!LoadPropertyRules(options.rules_file, &rules, error)) return 1;
  for (const std::string& folder : options.versions) {
    if (!fs::is_directory(folder)) return Fail(error, "not a folder: " + folder), 1;
  }
  const std::string tree = fs::absolute(options.tree).string();
  fs::create_directories(tree + "/.publish");
  fs::create_directories(tree + "/" + kDlRoot);

  patch::ServerDB db;
  const std::string database = tree + "/.publish/server.db";
  if (db.Open(database, patch::kDBOpenCreate) != patch::DB_OK || db.CreateServerSchema() != patch::DB_OK) {
    return Fail(error, "cannot open the working catalogue " + database), 1;
  }
  int32_t published = 0;
  if (db.GetMaxVersion(&published) == patch::DB_NO_ROW) published = 0;
  if (static_cast<size_t>(published) > options.versions.size()) {
    return Fail(error, "the tree already holds " + std::to_string(published) +
                           " versions; give all their folders, in order"), 1;
  }
  std::vector<std::string> folders;
  for (const std::string& folder : options.versions) folders.push_back(fs::canonical(folder).string());
  for (int32_t v = 1; v <= published; ++v) {
    std::string stored;
    db.GetVersionPath(v, &stored);
    if (stored != folders[static_cast<size_t>(v - 1)]) {
      return Fail(error, "version " + std::to_string(v) + " was published from " + stored + ", not " +
                             folders[static_cast<size_t>(v - 1)]), 1;
    }
  }

  std::map<int32_t, std::map<std::string, std::string>> listings;  // version -> its files
  auto listing = [&](int32_t v) -> const std::map<std::string, std::string>& {
    auto it = listings.find(v);
    if (it == listings.end()) it = listings.emplace(v, ListVersion(folders[static_cast<size_t>(v - 1)])).first;
    return it->second;
  };

  PackingPool packers(options.workers);
  TaskPool& pool = *packers.pool();
  const std::string package_folder = tree + "/" + kDlRoot + "/";
  const std::string work_folder = tree + "/.publish/work";
  for (size_t index = static_cast<size_t>(published); index < folders.size(); ++index) {
    int32_t version = 0;
    // One transaction a version: a publisher who stops or fails half-way finds the catalogue as
    // it was, and publishing again redoes the whole version (statement by statement, every row
    // would also wait for its own sync to disk).
    if (db.Begin() != patch::DB_OK) return Fail(error, "cannot write " + database + ": " + db.ErrorText()), 1;
    if (db.AddVersionPath(folders[index], &version) != patch::DB_OK) {
      return Fail(error, "cannot add version " + folders[index] + ": " + db.ErrorText()), 1;
    }
    if (!options.registered_at.empty()) {
      patch::DBVariableDeque p;
      p.AppendText(options.registered_at);
      p.AppendInt(version);
      if (db.Execute(&p, u"update version_info set reg_date= ? where version= ?", nullptr) != patch::DB_OK) {
        return Fail(error, "cannot record the publishing time: " + db.ErrorText()), 1;
      }
    }
    const auto& files = listing(version);
    fs::remove_all(work_folder);
    fs::create_directories(work_folder);

    // Every file is hashed on the workers first; what needs packing follows from the hashes and
    // the rows of the older versions, which this version's writes leave alone.
    std::vector<FileWork> work;
    work.reserve(files.size());
    for (const auto& [unique, relative] : files) {
      FileWork w;
      w.unique = unique;
      w.relative = relative;
      w.file = platform::JoinPath(folders[index], relative);
      w.size = static_cast<int64_t>(fs::file_size(w.file));
      work.push_back(std::move(w));
    }
    HashFiles(&pool, &work);
    OrderedRun packing(&pool, OrderedRun::kWholeRun);
    for (size_t i = 0; i < work.size(); ++i) {
      FileWork& w = work[i];
      if (w.size >= kMaxFileSize || w.md5.empty()) continue;  // reported in order below
      int32_t id = 0;
      if (db.GetFileId(w.unique, &id) == patch::DB_OK) {
        w.known = db.GetLatest(id, &w.last_version, &w.last_size, &w.last_hash) == patch::DB_OK;
      }
      if (w.known && w.last_size == w.size && w.last_hash == w.md5) continue;  // unchanged
      w.changed = true;
      // Deltas from the previous content, and by option from every older one.
      std::vector<int32_t> sources;
      if (w.known && w.last_size >= 0) sources.push_back(w.last_version);
      if (options.deltas_from_all && id != 0) {
        for (int32_t v = 1; v < version; ++v) {
          int32_t s = 0;
          std::string h;
          if (v != w.last_version && db.GetSizeAndHash(id, v, &s, &h) == patch::DB_OK && s >= 0) {
            sources.push_back(v);
          }
        }
      }
      const std::string stem = work_folder + "/" + std::to_string(i);
      w.full_package = stem + ".cab";
      for (int32_t from : sources) {
        auto old = listing(from).find(w.unique);
        if (old == listing(from).end()) continue;
        w.deltas.push_back({from, platform::JoinPath(folders[static_cast<size_t>(from - 1)], old->second),
                            stem + "-" + std::to_string(from) + ".cab", -1});
      }
      AddPacking(&packing, &packers, options.level, &w);
    }

    // The results are recorded in file order, as they would be by a single worker.
    auto fail = [&](const std::string& message) {
      return AbandonPacking(&packing, work_folder, error, message);
    };
    size_t done = 0;
    for (FileWork& w : work) {
      ++done;
      Report(options.progress, "version " + std::to_string(version) + ": " + std::to_string(done) +
                                   "/" + std::to_string(files.size()) + " " + w.relative);
      if (w.size >= kMaxFileSize) return fail(w.file + " is 2 GiB or larger");
      if (w.md5.empty()) return fail("cannot hash " + w.file);
      int32_t id = 0;
      if (db.RegisterFile(w.relative, PropertyFor(rules, w.relative), &id) != patch::DB_OK) {
        return fail("cannot register " + w.relative + ": " + db.ErrorText());
      }
      if (!w.changed) {
        db.AddFileVersion(id, version, -2, "");  // unchanged: keeps the older row current
        continue;
      }
      if (db.AddFileVersion(id, version, static_cast<int32_t>(w.size), w.md5) != patch::DB_OK) {
        return fail("cannot record " + w.relative + ": " + db.ErrorText());
      }
      std::string message;
      if (!CollectPackages(
              &packing, &w, package_folder + patch::FullPackageName(id, version),
              [&](int32_t from) { return package_folder + patch::DeltaPackageName(id, from, version); },
              [&](int32_t from, int64_t size) { db.SetPackageSize(id, from, version, static_cast<int32_t>(size)); },
              &message)) {
        return fail(message);
      }
    }
    fs::remove_all(work_folder);
    if (db.CloseVersion(version) != patch::DB_OK || db.Commit() != patch::DB_OK) {
      return Fail(error, "cannot close version " + std::to_string(version) + ": " + db.ErrorText()), 1;
    }
    Report(options.progress, "version " + std::to_string(version) + ": " + std::to_string(files.size()) +
                                 " files", true);
  }
  int32_t newest = 0;
  db.GetMaxVersion(&newest);
  db.Close();
  if (!CompressCatalogue(database, tree + "/" + kDbFile, options.level, error)) return 1;

  patch::HashCheckList list;
  if (!BuildCheckList(folders.back(), options.protected_files, options.forbidden_files, &list, error)) {
    return 1;
  }
  if (!WriteDescriptor(tree, newest, options.retry, options.wait_ms,
                       ReadUpdateSections(tree + "/version.ini"), &list, options.private_key, error)) {
    return 1;
  }
  return 0;
}

int Announce(const AnnounceOptions& options, std::string* error) {
  const std::string tree = fs::absolute(options.tree).string();
  const std::string database = tree + "/.publish/server.db";
  if (!fs::exists(database)) return Fail(error, "publish the tree before announcing a release"), 1;
  if (!fs::is_directory(options.release)) return Fail(error, "not a folder: " + options.release), 1;
  if (options.private_key.empty()) return Fail(error, "a private key is needed (--key)"), 1;
  std::vector<PropertyRule> rules;
  if (!LoadPropertyRules(options.rules_file, &rules, error)) return 1;

  patch::ServerDB server;
  if (server.Open(database, patch::kDBOpenReadWrite) != patch::DB_OK) {
    return Fail(error, "cannot open " + database), 1;
  }
  int32_t base = 0;
  if (server.GetMaxVersion(&base) != patch::DB_OK) return Fail(error, "no published version"), 1;
  int32_t release = options.release_version != 0 ? options.release_version : base + 1;
  if (release <= base) return Fail(error, "the release version must be above " + std::to_string(base)), 1;

  const std::string dl_root = "update-" + std::to_string(release);
  const std::string folder = tree + "/" + dl_root;
  fs::remove_all(folder);
  fs::create_directories(folder);
  patch::ServerDB update;
  const std::string update_db = folder + "/update.db";
  if (update.Open(update_db, patch::kDBOpenCreate) != patch::DB_OK ||
      update.CreateUpdateSchema() != patch::DB_OK) {
    return Fail(error, "cannot create " + update_db), 1;
  }
  update.Begin();
  update.SetDistributionValue("src_version", base);
  update.SetDistributionValue("dst_version", release);

  // The base version's rows, with the catalogue's ids, so that both lists line up by id.
  std::vector<patch::FileEntry> base_files;
  server.GetFileList(base, &base_files);
  std::string base_folder;
  server.GetVersionPath(base, &base_folder);
  std::map<std::string, patch::FileEntry> by_unique;
  auto insert_info = [&](int32_t id, const std::string& unique, const std::string& path, int32_t property) {
    patch::DBVariableDeque p;
    p.AppendInt(id);
    p.AppendText(unique);
    p.AppendText(path);
    p.AppendInt(property);
    return update.Execute(&p, u"insert into file_info (id, unique_path, path, property) values (?, ?, ?, ?)",
                          nullptr) == patch::DB_OK;
  };
  auto insert_version = [&](int32_t id, int32_t version, int32_t size, const std::string& hash) {
    patch::DBVariableDeque p;
    p.AppendInt(id);
    p.AppendInt(version);
    p.AppendInt(size);
    p.AppendText(hash);
    return update.Execute(&p, u"insert into file_version (id, version, size, hash) values (?, ?, ?, ?)",
                          nullptr) == patch::DB_OK;
  };
  for (const patch::FileEntry& f : base_files) {
    if (!insert_info(f.id, f.unique_path, f.path, f.property) ||
        !insert_version(f.id, f.version, f.size, f.hash)) {
      return Fail(error, "cannot fill " + update_db), 1;
    }
    by_unique[f.unique_path] = f;
  }

  const auto release_files = ListVersion(options.release);
  std::map<std::string, std::string> base_listing;
  if (fs::is_directory(base_folder)) base_listing = ListVersion(base_folder);
  // As in Publish: every file is hashed on the workers, the changed ones are packed on them, and
  // the rows are written in file order as the results are collected.
  struct ReleaseFile : PackWork {
    const patch::FileEntry* known = nullptr;  // the base version's row
  };
  std::vector<ReleaseFile> work;
  work.reserve(release_files.size());
  for (const auto& [unique, relative] : release_files) {
    ReleaseFile f;
    f.unique = unique;
    f.relative = relative;
    f.file = platform::JoinPath(options.release, relative);
    f.size = static_cast<int64_t>(fs::file_size(f.file));
    auto known = by_unique.find(unique);
    if (known != by_unique.end()) f.known = &known->second;
    work.push_back(std::move(f));
  }
  const std::string work_folder = tree + "/.publish/announce";
  fs::remove_all(work_folder);
  fs::create_directories(work_folder);
  PackingPool packers(options.workers);
  HashFiles(packers.pool(), &work);
  OrderedRun packing(packers.pool(), OrderedRun::kWholeRun);
  for (size_t i = 0; i < work.size(); ++i) {
    ReleaseFile& f = work[i];
    if (f.size >= kMaxFileSize || f.md5.empty()) continue;  // reported in order below
    if (f.known != nullptr && f.known->size == f.size && f.known->hash == f.md5) continue;  // unchanged
    f.changed = true;
    const std::string stem = work_folder + "/" + std::to_string(i);
    f.full_package = stem + ".cab";
    if (f.known != nullptr && f.known->size > 0) {
      auto old = base_listing.find(f.unique);
      if (old != base_listing.end()) {
        f.deltas.push_back({f.known->version, platform::JoinPath(base_folder, old->second), stem + "-d.cab", -1});
      }
    }
    AddPacking(&packing, &packers, options.level, &f);
  }
  auto fail = [&](const std::string& message) {
    return AbandonPacking(&packing, work_folder, error, message);
  };
  size_t done = 0;
  for (ReleaseFile& f : work) {
    ++done;
    Report(options.progress, "release " + std::to_string(release) + ": " + std::to_string(done) + "/" +
                                 std::to_string(release_files.size()) + " " + f.relative);
    if (f.size >= kMaxFileSize) return fail(f.file + " is 2 GiB or larger");
    if (f.md5.empty()) return fail("cannot hash " + f.file);
    int32_t id = 0;
    if (f.known == nullptr) {
      // A new file: its id is taken in the catalogue now, so that publishing the release later
      // gives it the same one.
      int32_t property = PropertyFor(rules, f.relative);
      if (server.RegisterFile(f.relative, property, &id) != patch::DB_OK ||
          !insert_info(id, f.unique, f.relative, property)) {
        return fail("cannot register " + f.relative);
      }
    } else {
      id = f.known->id;
    }
    if (!f.changed) continue;
    if (!insert_version(id, release, static_cast<int32_t>(f.size), f.md5)) return fail("cannot record " + f.relative);
    std::string message;
    if (!CollectPackages(
            &packing, &f, folder + "/" + patch::ReleaseFullPackageName(id, release),
            [&](int32_t from) { return folder + "/" + patch::ReleaseDeltaPackageName(id, from, release); },
            [&](int32_t from, int64_t size) { update.SetPackageSize(id, from, release, static_cast<int32_t>(size)); },
            &message)) {
      return fail(message);
    }
  }
  fs::remove_all(work_folder);
  for (const auto& [unique, entry] : by_unique) {
    if (entry.size >= 0 && release_files.count(unique) == 0) insert_version(entry.id, release, -1, "");
  }
  if (update.Commit() != patch::DB_OK) return Fail(error, "cannot write " + update_db), 1;
  update.Close();
  server.Close();
  if (!CompressCatalogue(update_db, folder + "/update.db.cab", options.level, error)) return 1;
  fs::remove(update_db);
  Report(options.progress, "release " + std::to_string(release) + " announced", true);

  // Rewrite the descriptor with the new section after the existing ones.
  std::string descriptor = tree + "/version.ini";
  std::string text = ReadAll(descriptor);
  patch::IniRef doc(patch::IniDocument::Create(descriptor, text.data(), text.size()));
  patch::DescriptorValues values;
  if (!doc || !patch::ReadDescriptorValues(*doc, &values)) return Fail(error, "cannot read " + descriptor), 1;
  std::vector<UpdateSection> updates = ReadUpdateSections(descriptor);
  updates.erase(std::remove_if(updates.begin(), updates.end(),
                               [&](const UpdateSection& u) { return u.dl_root == dl_root; }),
                updates.end());
  updates.push_back({base, release, options.release_id, dl_root, dl_root + "/update.db.cab"});
  patch::HashCheckList list;
  std::string newest_folder;
  {
    patch::ServerDB again;
    again.Open(database, patch::kDBOpenReadOnly);
    again.GetVersionPath(base, &newest_folder);
  }
  if (!BuildCheckList(newest_folder, options.protected_files, options.forbidden_files, &list, error)) return 1;
  return WriteDescriptor(tree, values.version, values.retry, values.wait_ms, updates, &list,
                         options.private_key, error)
             ? 0
             : 1;
}

namespace {

// The private key is readable by its owner only, from the moment it exists.
int WriteKeyPair(const std::string& private_path, const std::string& private_der,
                 const std::string& public_path, const std::string& public_der, std::string* error) {
  {
    platform::File file = platform::File::Open(private_path, platform::File::Mode::kCreateAlways);
    if (!file.IsOpen() || fchmod(file.fd(), 0600) != 0 ||
        !file.WriteAll(private_der.data(), private_der.size()) || !file.Close()) {
      return Fail(error, "cannot write " + private_path), 1;
    }
  }
  std::ofstream out(public_path, std::ios::binary | std::ios::trunc);
  if (!(out << public_der)) return Fail(error, "cannot write " + public_path), 1;
  return 0;
}

}  // namespace

int GenerateKeys(const std::string& private_path, const std::string& public_path, int bits,
                 std::string* error) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));  // public exponent 65537
  if (key == nullptr) return Fail(error, "key generation failed"), 1;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> holder(key, &EVP_PKEY_free);
  unsigned char* der = nullptr;
  int private_length = i2d_PrivateKey(key, &der);
  if (private_length <= 0) return Fail(error, "cannot encode the private key"), 1;
  std::string private_der(reinterpret_cast<char*>(der), static_cast<size_t>(private_length));
  OPENSSL_free(der);
  der = nullptr;
  int public_length = i2d_PublicKey(key, &der);
  if (public_length <= 0) return Fail(error, "cannot encode the public key"), 1;
  std::string public_der(reinterpret_cast<char*>(der), static_cast<size_t>(public_length));
  OPENSSL_free(der);
  return WriteKeyPair(private_path, private_der, public_path, public_der, error);
}

int GenerateCodeKeys(const std::string& private_path, const std::string& public_path,
                     std::string* error) {
  std::string private_der, public_der;
  if (!platform::GenerateCodeSigningKeys(&private_der, &public_der, error)) return 1;
  return WriteKeyPair(private_path, private_der, public_path, public_der, error);
}

int SignDescriptor(const std::string& descriptor, const std::string& private_key, std::string* error) {
  std::string text = ReadAll(descriptor);
  patch::IniRef doc(patch::IniDocument::Create(descriptor, text.data(), text.size()));
  if (!doc) return Fail(error, "cannot read " + descriptor), 1;
  patch::HashCheckList list;
  const auto* section = doc->FindSection("CheckHash");
  int32_t count = doc->GetInt("CheckHash", "count", 0);
  for (int32_t i = 0; i < count; ++i) {
    const auto* file = doc->FindKey(section, "file" + std::to_string(i));
    const auto* value = doc->FindKey(section, "value" + std::to_string(i));
    if (file == nullptr || value == nullptr) return Fail(error, "entry " + std::to_string(i) + " is incomplete"), 1;
    list.Add(file->value, value->value);
  }
  std::string key = ReadAll(private_key);
  if (key.empty()) return Fail(error, "cannot read " + private_key), 1;
  if (list.Sign(reinterpret_cast<const uint8_t*>(key.data()), key.size(), descriptor) != 1) {
    return Fail(error, "signing failed"), 1;
  }
  return 0;
}

int VerifyTree(const std::string& tree, const std::string& public_key, std::vector<std::string>* problems,
               Progress progress) {
  auto problem = [&](const std::string& p) { problems->push_back(p); };
  std::string descriptor = tree + "/version.ini";
  std::string text = ReadAll(descriptor);
  patch::IniRef doc(patch::IniDocument::Create(descriptor, text.data(), text.size()));
  patch::DescriptorValues values;
  if (!doc || !patch::ReadDescriptorValues(*doc, &values)) {
    problem("version.ini is missing or lacks Version, DL root or DB file");
    return 1;
  }
  patch::HashCheckList list;
  std::string key = ReadAll(public_key);
  if (list.Load(*doc) != 1) {
    problem("the CheckHash section is missing or malformed");
  } else if (!public_key.empty() &&
             list.Verify(reinterpret_cast<const uint8_t*>(key.data()), key.size()) != 1) {
    problem("the CheckHash signature does not hold for " + public_key);
  }
  if (values.dl_root_absolute || values.db_file_absolute) {
    problem("absolute locations cannot be checked locally");
    return 1;
  }
  std::string work = tree + "/.publish/verify";
  fs::remove_all(work);
  fs::create_directories(work);
  transfer::FileCompress unpack;
  std::string database = work + "/server.db";
  unpack.SetFiles(tree + "/" + values.db_file, database);
  if (unpack.Run(nullptr) != transfer::kJobOk) {
    problem(values.db_file + " does not unpack");
    return 1;
  }
  patch::ServerDB db;
  db.Open(database, patch::kDBOpenReadOnly);
  std::unique_ptr<patch::DBVariableDeque> rows;
  db.Execute(nullptr, u"select id, org_ver, new_ver, size from file_size order by id, new_ver, org_ver", &rows);
  int count = patch::DBCount(rows.get());
  for (int r = 0; r < count; ++r) {
    int32_t id = 0, from = 0, to = 0, recorded = 0;
    patch::DBGetInt(patch::DBCell(rows.get(), 0, r), &id);
    patch::DBGetInt(patch::DBCell(rows.get(), 1, r), &from);
    patch::DBGetInt(patch::DBCell(rows.get(), 2, r), &to);
    patch::DBGetInt(patch::DBCell(rows.get(), 3, r), &recorded);
    std::string name = from < 0 ? patch::FullPackageName(id, to) : patch::DeltaPackageName(id, from, to);
    Report(progress, "checking " + std::to_string(r + 1) + "/" + std::to_string(count) + " " + name);
    std::string package = tree + "/" + values.dl_root + "/" + name;
    std::error_code ec;
    if (!fs::exists(package) || static_cast<int64_t>(fs::file_size(package, ec)) != recorded) {
      problem(name + ": missing or not of the recorded size");
      continue;
    }
    int32_t size = 0;
    std::string hash;
    if (db.GetSizeAndHash(id, to, &size, &hash) != patch::DB_OK) {
      problem(name + ": no catalogue row for version " + std::to_string(to));
      continue;
    }
    std::string out = work + "/out.bin", digest;
    if (from < 0) {
      transfer::FileCompress c;
      c.SetFiles(package, out);
      if (c.Run(nullptr) != transfer::kJobOk || !c.GetHash(&digest)) {
        problem(name + ": does not unpack");
        continue;
      }
    } else {
      // The old content comes from the source version's full package.
      std::string old = work + "/old.bin";
      transfer::FileCompress c;
      c.SetFiles(tree + "/" + values.dl_root + "/" + patch::FullPackageName(id, from), old);
      transfer::FileExtractPatch extract;
      extract.Setup(package, old, out, static_cast<uint32_t>(size));
      if (c.Run(nullptr) != transfer::kJobOk || extract.Run(nullptr) != transfer::kJobOk ||
          !extract.GetTargetHash(&digest)) {
        problem(name + ": does not apply to version " + std::to_string(from));
        continue;
      }
    }
    if (digest != hash || static_cast<int32_t>(fs::file_size(out)) != size) {
      problem(name + ": result differs from the catalogue's size and MD5");
    }
  }
  // Every content row has its full package.
  std::unique_ptr<patch::DBVariableDeque> versions;
  db.Execute(nullptr, u"select id, version from file_version where size>= 0", &versions);
  for (int r = 0; r < patch::DBCount(versions.get()); ++r) {
    int32_t id = 0, version = 0, size = 0;
    patch::DBGetInt(patch::DBCell(versions.get(), 0, r), &id);
    patch::DBGetInt(patch::DBCell(versions.get(), 1, r), &version);
    if (db.GetPackageSize(id, -1, version, &size) != patch::DB_OK) {
      problem("file " + std::to_string(id) + " version " + std::to_string(version) + " has no full package");
    }
  }
  db.Close();
  fs::remove_all(work);
  Report(progress, "checked " + std::to_string(count) + " packages", true);
  return problems->empty() ? 0 : 1;
}

}  // namespace publish
