// The publishing side of signed code: signing files, helper modules on the server and the
// launcher information document.
#include <filesystem>

#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/transfer/file_compress.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/signed_file.h"
#include "tools/publisher/publisher.h"

namespace publish {
namespace fs = std::filesystem;
namespace {

// Stores the message when error is given and returns 1, so callers can return it directly.
int Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return 1;
}


// Written beside the target and renamed over it, so that a reader never sees half a file; the
// mode of an existing target (an executable bit) is kept.
bool WriteReplacing(const std::string& path, const std::string& bytes) {
  // If opening, writing, flushing or closing fails, the temporary file is removed and the target
  // is left untouched.
  std::string temporary = path + ".signing";
  {
    platform::File file = platform::File::Open(temporary, platform::File::Mode::kCreateAlways);
    if (!file.IsOpen() || !file.WriteAll(bytes.data(), bytes.size()) || !file.Flush() || !file.Close()) {
      platform::RemoveFile(temporary);
      return false;
    }
  }
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Errors reading the target's status or copying its mode are ignored; only the write and the
  // rename decide the result.
  if (!ec && fs::exists(status)) fs::permissions(temporary, status.permissions(), ec);
  return platform::RenameFile(temporary, path) == 0;
}

// A file shorter than a trailer counts as unsigned; otherwise its last 8 bytes are compared with
// the magic. Used to refuse signing a file twice.
bool EndsWithTrailer(const std::string& bytes) {
  return bytes.size() >= platform::kSignatureTrailerSize &&
         bytes.compare(bytes.size() - 8, 8, platform::kSignatureMagic, 8) == 0;
}

int SignBytesWithKeyFile(std::string* bytes, uint64_t version, const std::string& private_key,
                         std::string* error) {
  std::string key;
  // An empty key file counts as unreadable.
  if (!platform::ReadWholeFile(private_key, &key) || key.empty()) return Fail(error, "cannot read " + private_key);
  // SignBytes fills error itself, so its failure is returned without Fail.
  if (!platform::SignBytes(bytes, version, key, error)) return 1;
  return 0;
}

}  // namespace

int SignFile(const std::string& file, const std::string& version_text, const std::string& private_key,
             const std::string& out_path, std::string* error) {
  // ParseVersion gives 0 both for text that is not A.B.C.D and for version 0, so both are refused.
  uint64_t version = platform::ParseVersion(version_text);
  if (version == 0) return Fail(error, "the version '" + version_text + "' is not A.B.C.D (0 is no version)");
  std::string bytes;
  if (!platform::ReadWholeFile(file, &bytes)) return Fail(error, "cannot read " + file);
  if (EndsWithTrailer(bytes)) return Fail(error, file + " is already signed; sign the unsigned file");
  if (int rc = SignBytesWithKeyFile(&bytes, version, private_key, error)) return rc;
  // With no output path the input file is signed in place.
  const std::string& target = out_path.empty() ? file : out_path;
  if (!WriteReplacing(target, bytes)) return Fail(error, "cannot write " + target);
  return 0;
}

int VerifyFile(const std::string& file, const std::string& public_key, uint64_t* version,
               std::string* error) {
  std::string key;
  // Without a key file, the key built into the program is used.
  if (public_key.empty()) {
    key = std::string(platform::BuildCodeSigningKey());
  } else if (!platform::ReadWholeFile(public_key, &key) || key.empty()) {
    return Fail(error, "cannot read " + public_key);
  }
  platform::File opened = platform::File::Open(file, platform::File::Mode::kRead);
  if (!opened.IsOpen()) return Fail(error, "cannot open " + file);
  int rc = platform::VerifyDescriptor(opened.fd(), key, version);
  if (rc != platform::kSignatureOk) return Fail(error, file + ": " + platform::SignatureCodeText(rc));
  return 0;
}

int PublishModule(const ModuleOptions& o, std::string* error) {
  // The name becomes a file name on players' machines: it must be a plain one.
  if (o.name.empty() || o.name.find_first_of("/\\:") != std::string::npos || o.name == "." ||
      o.name == ".." || o.name.find('\0') != std::string::npos) {
    return Fail(error, "the module name must be a plain file name");
  }
  uint64_t version = platform::ParseVersion(o.version);
  if (version == 0) return Fail(error, "the version '" + o.version + "' is not A.B.C.D");
  // The version text becomes part of a file name below, so path separators are refused even when
  // it parses.
  if (o.version.find_first_of("/\\") != std::string::npos) return Fail(error, "bad version text");
  std::string bytes;
  // Unlike SignFile, an empty module file is refused.
  if (!platform::ReadWholeFile(o.file, &bytes) || bytes.empty()) return Fail(error, "cannot read " + o.file);
  if (EndsWithTrailer(bytes)) return Fail(error, o.file + " is already signed; give the unsigned file");
  if (int rc = SignBytesWithKeyFile(&bytes, version, o.private_key, error)) return rc;

  std::string folder = platform::JoinPath(o.tree, "modules");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail(error, "cannot create " + folder);
  // The section and versioned names as the launcher builds them: N.V E.
  const std::string file_name = o.name + "." + o.version + ".so";
  const std::string signed_path = platform::JoinPath(folder, file_name + ".signed");
  const std::string package = platform::JoinPath(folder, file_name + ".cab");
  if (!WriteReplacing(signed_path, bytes)) return Fail(error, "cannot write " + signed_path);
  bool packed = transfer::FileCompress::CompressFile(signed_path, package, o.level);
  // The signed intermediate is deleted whether or not packing succeeded, so only the package stays
  // in the tree.
  platform::RemoveFile(signed_path);
  if (!packed) return Fail(error, "cannot pack " + package);
  std::string url = o.url_base + "/modules/" + file_name + ".cab";
  if (!patch::WriteIniSection(o.document, o.name + ".so", {{"version", o.version}, {"file_url", url}})) {
    return Fail(error, "cannot write " + o.document);
  }
  return 0;
}

int WriteLauncherInfo(const LauncherInfoOptions& o, std::string* error) {
  if (platform::ParseVersion(o.version) == 0) return Fail(error, "the version '" + o.version + "' is not A.B.C.D");
  if (o.installer_url.empty()) return Fail(error, "an installer URL is required");
  std::vector<std::pair<std::string, std::string>> keys = {{"version", o.version},
                                                           {"installer_url", o.installer_url}};
  // Dialog keys with an empty value are left out of the section.
  for (const auto& entry : o.dialog) {
    if (!entry.second.empty()) keys.push_back(entry);
  }
  if (!patch::WriteIniSection(o.document, "Launcher", keys)) return Fail(error, "cannot write " + o.document);
  // The MODULE_INFO section is written only when a module information URL is given.
  if (!o.module_info_url.empty() &&
      !patch::WriteIniSection(o.document, "MODULE_INFO", {{"info_url", o.module_info_url}})) {
    return Fail(error, "cannot write " + o.document);
  }
  return 0;
}

}  // namespace publish
