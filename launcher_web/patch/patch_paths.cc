#include "launcher_web/patch/patch_paths.h"

#include "platform/paths.h"
#include "platform/text.h"

namespace patch {
namespace {

// The +1 counts a terminating zero: a path of kMaxPath - 1 UTF-16 units still fits, while one of
// kMaxPath units does not.
bool FitsPath(const std::string& path) { return platform::Utf16Length(path) + 1 <= platform::kMaxPath; }

// On failure out is left unchanged.
bool SetPath(std::string path, std::string* out) {
  if (out == nullptr || !FitsPath(path)) return false;
  *out = std::move(path);
  return true;
}

}  // namespace

bool IsAbsoluteLocation(const std::string& location) {
  auto starts_with = [&](std::string_view scheme) {
    return location.size() >= scheme.size() &&
           platform::EqualsIgnoreAsciiCase(std::string_view(location).substr(0, scheme.size()),
                                           scheme);
  };
  return starts_with("http://") || starts_with("https://");
}

bool ReadDescriptorValues(const IniDocument& document, DescriptorValues* values) {
  DescriptorValues v;
  v.version = document.GetInt("Download", "Version", 0);
  v.dl_root = document.GetText("Download", "DL root");
  v.db_file = document.GetText("Download", "DB file");
  v.retry = document.GetInt("Download", "Retry", 0);
  v.wait_ms = document.GetInt("Download", "Wait", 0);
  v.dl_root_absolute = IsAbsoluteLocation(v.dl_root);
  v.db_file_absolute = IsAbsoluteLocation(v.db_file);
  *values = v;
  // values is filled even when the result is false. True needs a nonzero Version and a non-empty
  // DL root and DB file, while missing Retry and Wait read as 0.
  return v.version != 0 && !v.dl_root.empty() && !v.db_file.empty();
}

// Missing keys in the section read as 0 or empty text.
ReleaseValues ReadReleaseValues(const IniDocument& document, const IniDocument::Section& section) {
  auto text = [&](const char* key) {
    const IniDocument::Key* k = document.FindKey(&section, key);
    return k != nullptr ? k->value : std::string();
  };
  auto number = [&](const char* key) {
    const IniDocument::Key* k = document.FindKey(&section, key);
    return k != nullptr ? platform::ParseDecimalPrefix(k->value) : 0;
  };
  ReleaseValues r;
  r.base_version = number("BaseVersion");
  r.release_version = number("ReleaseVersion");
  r.release_id = number("ReleaseID");
  r.dl_root = text("DL root");
  r.db_file = text("DB file");
  return r;
}

bool PatchPaths::Local(const std::string& relative, std::string* out) const {
  return SetPath(platform::JoinPath(working_, relative), out);
}

bool PatchPaths::Url(const std::string& url, std::string* out) const {
  if (out == nullptr || platform::Utf16Length(url) + 1 > platform::kMaxUrl) return false;
  *out = url;
  return true;
}

bool PatchPaths::LocalFile(const std::string& relative, std::string* out) const {
  std::string joined;
  // Unlike Local, this fails whenever JoinUnder returns false.
  if (!platform::JoinUnder(working_, relative, &joined)) return false;
  return SetPath(std::move(joined), out);
}

bool PatchPaths::DescriptorUrl(std::string* out) const { return Url(base_url_ + "/version.ini", out); }
bool PatchPaths::LocalDescriptor(std::string* out) const { return Local("version.ini", out); }
bool PatchPaths::InstallDatabase(std::string* out) const { return Local("local.db", out); }
bool PatchPaths::CheckDatabase(std::string* out) const { return Local("check.db", out); }
bool PatchPaths::PatchFolder(std::string* out) const { return Local("$Patch", out); }
bool PatchPaths::Catalogue(std::string* out) const { return Local("$Patch/server.db", out); }

bool PatchPaths::CompressedCatalogue(std::string* out) const {
  std::string catalogue;
  return Catalogue(&catalogue) && CompressedName(catalogue, out);
}

bool PatchPaths::CatalogueUrl(const DescriptorValues& values, std::string* out) const {
  return Url(values.db_file_absolute ? values.db_file : base_url_ + "/" + values.db_file, out);
}

bool PatchPaths::PackageFolder(std::string* out) const { return Local("$Patch/patch", out); }

bool PatchPaths::PackagePath(const std::string& package_name, std::string* out) const {
  return Local("$Patch/patch/" + package_name, out);
}

bool PatchPaths::PackageUrl(const DescriptorValues& values, const std::string& package_name,
                            std::string* out) const {
  if (values.dl_root_absolute) return Url(values.dl_root + "/" + package_name, out);
  return Url(base_url_ + "/" + values.dl_root + "/" + package_name, out);
}

bool PatchPaths::PackageUrlAfter404(const DescriptorValues& values, int32_t new_version,
                                    const std::string& package_name, std::string* out) const {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + a temporary string.
  std::string tail = "/";
  tail += std::to_string(new_version);
  tail += "/";
  tail += package_name;
  if (values.dl_root_absolute) return Url(values.dl_root + tail, out);
  return Url(base_url_ + "/" + values.dl_root + tail, out);
}

bool PatchPaths::ReleaseFolder(int32_t base_version, std::string* out) const {
  // Base version 118 gives the folder "$Update_118" under the working folder.
  return Local("$Update_" + std::to_string(base_version), out);
}

bool PatchPaths::ReleaseCatalogue(int32_t base_version, std::string* out) const {
  return Local("$Update_" + std::to_string(base_version) + "/update.db", out);
}

bool PatchPaths::CompressedReleaseCatalogue(int32_t base_version, std::string* out) const {
  std::string catalogue;
  return ReleaseCatalogue(base_version, &catalogue) && CompressedName(catalogue, out);
}

bool PatchPaths::ReleasePackagePath(int32_t base_version, const std::string& package_name,
                                    std::string* out) const {
  return Local("$Update_" + std::to_string(base_version) + "/" + package_name, out);
}

bool PatchPaths::ReleaseCatalogueUrl(const ReleaseValues& release, bool main_root_absolute,
                                     std::string* out) const {
  // Absoluteness comes from the caller's flag, not from the release's own DB file, so both release
  // locations follow how the main descriptor's root is written.
  return Url(main_root_absolute ? release.db_file : base_url_ + "/" + release.db_file, out);
}

bool PatchPaths::ReleasePackageUrl(const ReleaseValues& release, bool main_root_absolute,
                                   const std::string& package_name, std::string* out) const {
  if (main_root_absolute) return Url(release.dl_root + "/" + package_name, out);
  return Url(base_url_ + "/" + release.dl_root + "/" + package_name, out);
}

// Id 7 and version 120 give "7-120.cab". DeltaPackageName(7, 118, 120) gives "7-118-120.cab", and
// the release forms add the prefix "00-".
std::string FullPackageName(int32_t id, int32_t version) {
  return std::to_string(id) + "-" + std::to_string(version) + ".cab";
}

std::string DeltaPackageName(int32_t id, int32_t from, int32_t to) {
  return std::to_string(id) + "-" + std::to_string(from) + "-" + std::to_string(to) + ".cab";
}

std::string ReleaseFullPackageName(int32_t id, int32_t version) {
  return "00-" + FullPackageName(id, version);
}

std::string ReleaseDeltaPackageName(int32_t id, int32_t from, int32_t to) {
  return "00-" + DeltaPackageName(id, from, to);
}

// ".cab" is appended to the whole name, so ".../server.db" becomes ".../server.db.cab", and the
// length is checked again.
bool CompressedName(const std::string& path, std::string* out) { return SetPath(path + ".cab", out); }

// The ".tmp" name sits next to the package and must also fit within kMaxPath.
bool TemporaryOutput(const std::string& package_path, std::string* out) {
  return SetPath(package_path + ".tmp", out);
}

}  // namespace patch
