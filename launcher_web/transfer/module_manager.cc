#include "launcher_web/transfer/module_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_compress.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace transfer {
namespace {

constexpr char kInfoSection[] = "MODULE_INFO";
constexpr char kInfoUrlKey[] = "info_url";
constexpr char kVersionKey[] = "version";
constexpr char kFileUrlKey[] = "file_url";

bool FitsPathLimit(const std::string& path) { return platform::Utf16Length(path) < platform::kMaxPath; }

// Copies source to a new file at target; fails when target exists (nothing is overwritten).
bool CopyRefusingOverwrite(const std::string& source, const std::string& target) {
  platform::File in = platform::File::Open(source, platform::File::Mode::kRead);
  if (!in.IsOpen()) return false;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  char buffer[1 << 16];
  bool ok = true;
  while (true) {
    int64_t n = in.Read(buffer, sizeof(buffer));
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (int64_t done = 0; done < n && ok;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  // The copy must be whole on disk before the versioned original is deleted.
  if (ok && fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) platform::RemoveFile(target);
  return ok;
}

// A module name as a glob that matches only itself.
std::string GlobEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

const char* ModuleExtension(int32_t kind) {
  switch (kind) {
    case kModuleLibrary: return ".so";
    case kModuleExecutable: return ".exe";
  }
  return nullptr;
}

bool IsPlainModuleName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

ModuleManager::ModuleManager(std::string public_key, FileDownloader::Limits limits)
    : public_key_(std::move(public_key)), limits_(std::move(limits)) {}

ModuleManager::~ModuleManager() { Clear(); }

int ModuleManager::Init(patch::IniDocument* document) {
  if (document == nullptr) return kModuleInitNoDocument;
  document_.reset();
  std::string info_url = document->GetText(kInfoSection, kInfoUrlKey);
  if (info_url.empty()) {
    document->AddRef();
    document_ = patch::IniRef(document);
    return kModuleInitOk;
  }
  FileDownloader downloader(limits_);
  MemoryFile sink;
  if (!downloader.Init() || !downloader.SetTarget(&sink, info_url) || !downloader.Download(nullptr) ||
      sink.GetState() != kStateComplete) {
    return kModuleInitDownloadFailed;
  }
  patch::IniRef module_document(
      patch::IniDocument::Create("", sink.GetData(), static_cast<size_t>(sink.GetWrittenSize())));
  if (!module_document) return kModuleInitParseFailed;
  document_ = std::move(module_document);
  return kModuleInitOk;
}

int ModuleManager::Load(int32_t kind, const std::string& name, const std::string& folder) {
  if (!document_) return kModuleNoDocument;
  if (Find(kind, name) != nullptr) return kModuleLoaded;
  const char* extension = ModuleExtension(kind);
  // The name comes from the page: it may only ever name a file inside the folder.
  if (extension == nullptr || !IsPlainModuleName(name)) return kModuleUnavailable;
  std::string base = folder.empty() ? platform::CurrentDirectory() : platform::MakeAbsolute(folder);
  if (base.empty()) return kModuleUnavailable;

  const std::string section = name + extension;
  const std::string version_text = document_->GetText(section, kVersionKey);
  const std::string url = document_->GetText(section, kFileUrlKey);
  const uint64_t required = platform::ParseVersion(version_text);

  Paths paths;
  paths.plain = platform::JoinPath(base, section);
  if (!FitsPathLimit(paths.plain)) return kModuleUnavailable;
  // The version text comes from the server: with a separator it names no file of ours.
  if (version_text.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos) {
    paths.versioned = platform::JoinPath(base, name + "." + version_text + extension);
    if (!FitsPathLimit(paths.versioned + ".tmp")) paths.versioned.clear();
  }

  uint64_t current = platform::GetFileVersion(paths.plain, public_key_);
  if (current != 0 && (required == 0 || current == required)) return Register(kind, name, paths.plain);

  if (!paths.versioned.empty()) {
    uint64_t candidate = platform::GetFileVersion(paths.versioned, public_key_);
    if (candidate != 0 && (required == 0 || candidate == required)) {
      return Promote(kind, name, base, paths);
    }
  }
  if (required == 0 || url.empty() || paths.versioned.empty()) return kModuleUnavailable;
  int rc = Fetch(url, paths, required);
  if (rc != kModuleLoaded) return rc;
  return Promote(kind, name, base, paths);
}

int ModuleManager::Fetch(const std::string& url, const Paths& paths, uint64_t required) {
  const std::string download = paths.versioned + ".tmp";
  FileDownloader downloader(limits_);
  if (!downloader.Init()) return kModuleDownloadFailed;
  // A partial file of an earlier attempt is resumed from its length.
  std::unique_ptr<DownloadFile> sink = CreateDownloadFile(download);
  if (!sink || sink->GetState() != kStateReady) return kModuleCreateFailed;
  if (!downloader.SetTarget(sink.get(), url) || !downloader.Download(nullptr) ||
      sink->GetState() != kStateComplete) {
    return kModuleDownloadFailed;  // the partial file stays for a later resume
  }
  downloader.Detach();
  sink.reset();  // closes the download file before it is read and deleted

  FileCompress unpacker;
  int unpacked = unpacker.SetFiles(download, paths.versioned) ? unpacker.Run(nullptr) : kJobWrongState;
  platform::RemoveFile(download);
  if (unpacked != kJobOk) {
    // Half an unpacked file is of no use to anyone; a good one of this version was not there.
    platform::RemoveFile(paths.versioned);
    return unpacked == kJobCreateFailed || unpacked == kJobWriteFailed ? kModuleCreateFailed
                                                                      : kModuleUnpackFailed;
  }
  // Downloaded code replaces nothing unless the publisher signed it at the version asked for.
  if (platform::GetFileVersion(paths.versioned, public_key_) != required) {
    platform::RemoveFile(paths.versioned);
    return kModuleUnpackFailed;
  }
  return kModuleLoaded;
}

int ModuleManager::Promote(int32_t kind, const std::string& name, const std::string& folder,
                           const Paths& paths) {
  platform::RemoveFile(paths.plain);
  if (!CopyRefusingOverwrite(paths.versioned, paths.plain)) {
    // The old plain file could not be replaced: the new version is used under its own name.
    return Register(kind, name, paths.versioned);
  }
  platform::RemoveFile(paths.versioned);
  CleanUp(folder, name, ModuleExtension(kind));
  return Register(kind, name, paths.plain);
}

void ModuleManager::CleanUp(const std::string& folder, const std::string& name, const char* extension) {
  std::vector<platform::DirectoryEntry> files;
  if (!platform::ListDirectory(folder, &files)) return;
  const std::string pattern = GlobEscape(name) + ".*" + GlobEscape(extension);
  for (const std::string& p : {pattern + ".tmp", pattern}) {
    for (const platform::DirectoryEntry& f : files) {
      if (f.is_directory || fnmatch(p.c_str(), f.name.c_str(), FNM_PERIOD) != 0) continue;
      platform::RemoveFile(platform::JoinPath(folder, f.name));
    }
  }
}

int ModuleManager::Register(int32_t kind, const std::string& name, const std::string& path) {
  auto entry = std::make_unique<ModuleEntry>();
  entry->file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!entry->file.IsOpen()) return kModuleOpenFailed;
  entry->kind = kind;
  entry->name = name;
  entry->path = path;
  entries_.push_back(std::move(entry));
  return kModuleLoaded;
}

const ModuleEntry* ModuleManager::Find(int32_t kind, const std::string& name) const {
  for (const auto& entry : entries_) {
    if (entry->kind == kind && platform::EqualsIgnoreAsciiCase(entry->name, name)) return entry.get();
  }
  return nullptr;
}

void ModuleManager::Unload(const ModuleEntry* entry) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->get() == entry) {
      entries_.erase(it);  // the entry's File closes the descriptor
      return;
    }
  }
}

void ModuleManager::Clear() {
  document_.reset();
  entries_.clear();
}

ModuleManager& ProcessModuleManager() {
  static ModuleManager manager;
  return manager;
}

}  // namespace transfer
