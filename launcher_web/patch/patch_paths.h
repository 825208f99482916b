// Every local file name, folder and URL that the patch engine builds from its working folder,
// its base URL and the version descriptor. A builder returns false when the result would not fit
// (260 UTF-16 units for a path, 1024 for a URL, terminator included) or when a relative path
// from outside (catalogue, signed list, release catalogue) is absolute or leaves the working
// folder; the engine reports both as state 15.
#pragma once

#include <cstdint>
#include <string>

#include "launcher_web/patch/ini_document.h"

namespace patch {

// "http://" or "https://" at the start, compared case-insensitively: an absolute location.
bool IsAbsoluteLocation(const std::string& location);

// The values the engine keeps from "version.ini".
struct DescriptorValues {
  int32_t version = 0;        // "Download" "Version"
  std::string dl_root;        // "Download" "DL root"
  std::string db_file;        // "Download" "DB file"
  int32_t retry = 0;          // attempts = retry + 1; negative retries without limit
  int32_t wait_ms = 0;        // before each retry
  bool dl_root_absolute = false;
  bool db_file_absolute = false;
};

// Reads the "Download" keys. False when "Version" is 0 or "DL root" or "DB file" is empty.
bool ReadDescriptorValues(const IniDocument& document, DescriptorValues* values);

// An announced release ("Update" section).
struct ReleaseValues {
  int32_t base_version = 0;
  int32_t release_version = 0;
  int32_t release_id = 0;
  std::string dl_root;
  std::string db_file;
};
ReleaseValues ReadReleaseValues(const IniDocument& document, const IniDocument::Section& section);

class PatchPaths {
 public:
  // working_folder: absolute, without a trailing separator. base_url: as the launcher gave it.
  PatchPaths(std::string working_folder, std::string base_url)
      : working_(std::move(working_folder)), base_url_(std::move(base_url)) {}

  const std::string& working_folder() const { return working_; }
  const std::string& base_url() const { return base_url_; }

  // The installed file of a catalogue-relative path (contained, "\" read as "/").
  bool LocalFile(const std::string& relative, std::string* out) const;
  bool DescriptorUrl(std::string* out) const;
  bool LocalDescriptor(std::string* out) const;
  bool InstallDatabase(std::string* out) const;  // local.db
  bool CheckDatabase(std::string* out) const;    // check.db
  bool PatchFolder(std::string* out) const;      // $Patch
  bool Catalogue(std::string* out) const;        // $Patch/server.db
  bool CompressedCatalogue(std::string* out) const;
  bool CatalogueUrl(const DescriptorValues& values, std::string* out) const;
  bool PackageFolder(std::string* out) const;  // $Patch/patch
  // The package's local path in the package folder.
  bool PackagePath(const std::string& package_name, std::string* out) const;
  // First attempt, and the versioned form used after an HTTP 404.
  bool PackageUrl(const DescriptorValues& values, const std::string& package_name,
                  std::string* out) const;
  bool PackageUrlAfter404(const DescriptorValues& values, int32_t new_version,
                          const std::string& package_name, std::string* out) const;

  bool ReleaseFolder(int32_t base_version, std::string* out) const;  // $Update_%d
  bool ReleaseCatalogue(int32_t base_version, std::string* out) const;
  bool CompressedReleaseCatalogue(int32_t base_version, std::string* out) const;
  bool ReleasePackagePath(int32_t base_version, const std::string& package_name,
                          std::string* out) const;
  // main_root_absolute: whether the "Download" section's "DL root" is absolute.
  bool ReleaseCatalogueUrl(const ReleaseValues& release, bool main_root_absolute,
                           std::string* out) const;
  bool ReleasePackageUrl(const ReleaseValues& release, bool main_root_absolute,
                         const std::string& package_name, std::string* out) const;

 private:
  bool Local(const std::string& relative, std::string* out) const;
  bool Url(const std::string& url, std::string* out) const;

  std::string working_;
  std::string base_url_;
};

std::string FullPackageName(int32_t id, int32_t version);                     // "%d-%d.cab"
std::string DeltaPackageName(int32_t id, int32_t from, int32_t to);           // "%d-%d-%d.cab"
std::string ReleaseFullPackageName(int32_t id, int32_t version);              // "00-%d-%d.cab"
std::string ReleaseDeltaPackageName(int32_t id, int32_t from, int32_t to);    // "00-%d-%d-%d.cab"
// "%s.%s" with "cab" or "tmp"; false when the result is too long for a path.
bool CompressedName(const std::string& path, std::string* out);
bool TemporaryOutput(const std::string& package_path, std::string* out);

}  // namespace patch
