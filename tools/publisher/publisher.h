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
  Progress progress;
};

// 0 on success; otherwise 1 with *error set.
int Publish(const PublishOptions& options, std::string* error);
int Announce(const AnnounceOptions& options, std::string* error);
// A new RSA key pair (DER PKCS#1 files); the private file is written with mode 0600.
int GenerateKeys(const std::string& private_path, const std::string& public_path, int bits,
                 std::string* error);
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
