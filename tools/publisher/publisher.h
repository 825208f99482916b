// The publisher's tool: turns game versions (one folder each) into a patch server tree that the
// launcher reads — catalogue, full and delta packages, a signed "version.ini" — and announces
// coming releases for the background download.
//
// Tree layout:
//   version.ini                 the descriptor
//   db/server.db.cab            the compressed catalogue ("DB file")
//   patch/<id>-<v>.cab          full packages, patch/<id>-<from>-<to>.cab deltas ("DL root")
//   update-<R>/update.db.cab    an announced release's catalogue and its 00-... packages
//   .publish/server.db          the working catalogue, kept for incremental publishing
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace publish {

using Progress = std::function<void(const std::string& line, bool final_line)>;

struct PublishOptions {
  std::string tree;
  // Every version folder in order, the ones published before included (they must not change).
  std::vector<std::string> versions;
  std::string private_key;  // DER RSAPrivateKey that signs the protected-file list
  // Files whose content is protected (their MD5 in the newest version; "0" when absent there).
  std::vector<std::string> protected_files;
  // Files that must not exist on players' machines ("0").
  std::vector<std::string> forbidden_files;
  std::string rules_file;  // lines "PATTERN PROPERTY": content group / flag per path
  bool deltas_from_all = false;  // also deltas from every older version to the newest
  int retry = 3;
  int wait_ms = 1000;
  int level = 5;
  // Threads that hash, compress and encode deltas; below 1: one per processor core. The tree is
  // the same byte for byte whatever the count. Each worker keeps one LZMA encoder for the whole
  // run (at level 5 its tables take about 35 MiB plus 9 bytes a byte of the biggest file
  // packed so far, at most 185 MiB; see ContainerEncoder) and holds one file's delta at a time
  // (about 2 x the file).
  int workers = 0;
  // The publishing time recorded for each new version ("YYYY-MM-DD HH:MM:SS", UTC); empty: now.
  // A fixed time makes the whole tree reproducible, catalogue included.
  std::string registered_at;
  Progress progress;
};

struct AnnounceOptions {
  std::string tree;
  std::string release;  // the coming version's folder
  std::string private_key;
  std::vector<std::string> protected_files;
  std::vector<std::string> forbidden_files;
  std::string rules_file;
  int32_t release_version = 0;  // 0: the next version number
  int32_t release_id = 0;       // highest file id an ordinary patch run may fetch ahead
  int level = 5;
  int workers = 0;  // as PublishOptions::workers
  Progress progress;
};

// 0 on success; otherwise 1 with *error set.
int Publish(const PublishOptions& options, std::string* error);
int Announce(const AnnounceOptions& options, std::string* error);
// A new RSA key pair (DER PKCS#1 files); the private file is written with mode 0600.
int GenerateKeys(const std::string& private_path, const std::string& public_path, int bits,
                 std::string* error);
// A new Ed25519 key pair for signing helper modules and installers (DER PKCS#8 private key,
// mode 0600; DER SubjectPublicKeyInfo public key, what the build setting ORNA_CODE_KEY names).
int GenerateCodeKeys(const std::string& private_path, const std::string& public_path,
                     std::string* error);

// Appends the signature trailer (Ed25519 over the bytes and the version) to file, in place or into
// out_path. A file that already ends in a signature trailer is refused.
int SignFile(const std::string& file, const std::string& version_text, const std::string& private_key,
             const std::string& out_path, std::string* error);
// Checks a signed file against a public key file (the build's key when empty); *version gets the
// signed version. 0 when valid; otherwise 1 with *error naming the reason.
int VerifyFile(const std::string& file, const std::string& public_key, uint64_t* version,
               std::string* error);

// A helper module on the server: signed, packed in the LZMA container as
// TREE/modules/NAME.VERSION.so.cab, and its section "NAME.so" (version, file_url) written into the
// launcher information document.
struct ModuleOptions {
  std::string tree;
  std::string name;          // a plain file name without extension
  std::string version;       // dotted
  std::string file;          // the unsigned library
  std::string private_key;   // DER Ed25519 key
  std::string url_base;      // URL under which TREE is served, without a trailing "/"
  std::string document;      // the launcher information document (created or updated)
  int level = 5;
};
int PublishModule(const ModuleOptions& options, std::string* error);

// The "Launcher" section of a launcher information document (other sections stay): the
// launcher version to run, its installer's URL, and the update dialog's look when given.
struct LauncherInfoOptions {
  std::string document;
  std::string version;
  std::string installer_url;
  std::string module_info_url;  // when set, also [MODULE_INFO] info_url
  // Optional dialog keys ("update_width", ...), written in this order when not empty.
  std::vector<std::pair<std::string, std::string>> dialog;
};
int WriteLauncherInfo(const LauncherInfoOptions& options, std::string* error);

// Re-signs the "CheckHash" list of a descriptor with another key.
int SignDescriptor(const std::string& descriptor, const std::string& private_key, std::string* error);
// Checks a tree: every catalogue row has its package with the recorded size, every package
// unpacks (or applies) to the recorded size and MD5, and the list's signature holds. Problems are
// appended to *problems; 0 when there is none.
int VerifyTree(const std::string& tree, const std::string& public_key,
               std::vector<std::string>* problems, Progress progress = nullptr);

// Property rules: the first matching pattern (shell glob over the relative path) wins.
struct PropertyRule {
  std::string pattern;
  int32_t property;
};
bool LoadPropertyRules(const std::string& path, std::vector<PropertyRule>* rules, std::string* error);
int32_t PropertyFor(const std::vector<PropertyRule>& rules, const std::string& relative_path);

}  // namespace publish
