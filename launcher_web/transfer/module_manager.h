// ModuleManager: helper modules fetched on demand at the version that the launcher information
// document asks for. One record per module: its file is checked (signed version), downloaded and
// unpacked when needed, put in place under its plain name when the old file can be replaced
// (under its versioned name otherwise), and then kept open for reading while the launcher runs.
//
// A module's version is the version of its signature trailer (platform/signed_file.h): a file
// that is unsigned, altered or signed by another key has no version and is never accepted as
// present. Loading the library itself (after a second check of the bytes) is the caller's job.
//
// Window thread only (one caller at a time; there is no lock). Downloads and unpacking run
// synchronously on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_web/patch/ini_document.h"
#include "launcher_web/transfer/file_downloader.h"
#include "platform/file.h"
#include "platform/signed_file.h"

namespace transfer {

// Module kinds and their extensions: 0 library (".so"), 1 executable (".exe").
enum ModuleKind : int32_t { kModuleLibrary = 0, kModuleExecutable = 1 };
const char* ModuleExtension(int32_t kind);  // null for an unknown kind

// Codes of ModuleManager::Init.
enum ModuleInitCode : int {
  kModuleInitOk = 0,
  kModuleInitNoDocument = 1,
  kModuleInitParseFailed = 2,     // the MODULE_INFO document arrived but is no INI text
  kModuleInitDownloadFailed = 3,  // the MODULE_INFO document could not be downloaded
};

// Codes of ModuleManager::Load.
enum ModuleLoadCode : int {
  kModuleLoaded = 0,             // registered (or already was)
  kModuleNoDocument = 1,
  kModuleDownloadFailed = 4,     // the downloader could not be set up, or the download failed
  kModuleUnpackFailed = 5,       // unpacking failed, or the unpacked file is not the signed
                                 // module of the required version
  kModuleCreateFailed = 6,       // no download file, or unpacking could not create/write
  kModuleOpenFailed = 7,         // the file to register cannot be opened
  kModuleUnavailable = 8,        // bad name or folder, or no usable file and nothing to fetch
};

// True for a module name that can only name a file inside its folder: not empty, no "/" or
// "\", no ":" (drive letters), no NUL, not "." or "..".
bool IsPlainModuleName(std::string_view name);

// One registered module. The file stays open (read-only) for the entry's life, so the bytes
// behind it are the ones a caller verifies and loads.
struct ModuleEntry {
  int32_t kind = 0;
  std::string name;
  std::string path;
  platform::File file;
};

class ModuleManager {
 public:
  // public_key: the code-signing key that module versions are read with (the build's by
  // default); limits: the downloader's time limits.
  explicit ModuleManager(std::string public_key = std::string(platform::BuildCodeSigningKey()),
                         FileDownloader::Limits limits = {});
  virtual ~ModuleManager();
  ModuleManager(const ModuleManager&) = delete;
  ModuleManager& operator=(const ModuleManager&) = delete;

  // Takes the launcher information document (a reference of its own). A "MODULE_INFO" section
  // with "info_url" redirects to a separate module document, downloaded now. A ModuleInitCode.
  int Init(patch::IniDocument* document);
  // Makes sure the module is present at the document's version and registers it. folder: empty
  // means the current directory. A ModuleLoadCode.
  int Load(int32_t kind, const std::string& name, const std::string& folder);
  // The entry of that kind and name (names compared case-insensitively, A-Z), or null. Valid
  // until Unload or Clear.
  const ModuleEntry* Find(int32_t kind, const std::string& name) const;
  // Closes the entry's file and forgets it.
  void Unload(const ModuleEntry* entry);
  // Releases the document, closes every entry's file and empties the list.
  void Clear();

  // Replaces the code-signing key (tests, and a launcher handed another key).
  void SetPublicKey(std::string key) { public_key_ = std::move(key); }

  const patch::IniDocument* document() const { return document_.get(); }
  size_t entry_count() const { return entries_.size(); }

 private:
  // The paths of one module in one folder.
  struct Paths {
    std::string plain;
    std::string versioned;  // empty when the version text cannot be part of a file name
  };
  int Register(int32_t kind, const std::string& name, const std::string& path);
  // Puts a verified versioned file in place of the plain one when it can, then registers.
  int Promote(int32_t kind, const std::string& name, const std::string& folder, const Paths& paths);
  void CleanUp(const std::string& folder, const std::string& name, const char* extension);
  int Fetch(const std::string& url, const Paths& paths, uint64_t required);

  std::string public_key_;
  const FileDownloader::Limits limits_;
  patch::IniRef document_;
  std::vector<std::unique_ptr<ModuleEntry>> entries_;
};

// The process's single manager, created on first use and destroyed at exit. Window thread only.
ModuleManager& ProcessModuleManager();

}  // namespace transfer
