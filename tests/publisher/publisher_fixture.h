// A stand-in SDK configured for one test: its configuration file, the shared token secret and
// tokens issued for the configured user.
#pragma once

#include <stdlib.h>

#include <ctime>
#include <map>
#include <string>

#include "standins/qmcogame/auth_token.h"
#include "support/temp_dir.h"

namespace testing_support {

// Keeps the SDK's settings in a map and rewrites the whole config file on each change, with
// QMCOGAME_CONFIG always pointing at it.
class StandInSdk {
 public:
  static constexpr uint32_t kSerial = 4242;
  static constexpr const char* kUser = "demo";
  static constexpr const char* kSecret = "test-secret-0123456789";

  StandInSdk() {
    secret_path_ = dir_.Write("secret.txt", std::string(kSecret) + "\n");
    values_["user_name"] = kUser;
    // The serial sits in the upper 32 bits and 0x77 in the lower: 4242 << 32 | 0x77 =
    // 18219251269751.
    values_["user_code"] = std::to_string(static_cast<uint64_t>(kSerial) << 32 | 0x77);
    values_["passport"] = "PASSPORT-TEXT";
    values_["token_secret_file"] = secret_path_;
    values_["url_param"] = "qm=1";
    Apply();
  }
  ~StandInSdk() { unsetenv("QMCOGAME_CONFIG"); }

  void Set(const std::string& key, const std::string& value) {
    values_[key] = value;
    Apply();
  }
  void Erase(const std::string& key) {
    values_.erase(key);
    Apply();
  }
  // Expiry is relative to the current time; a negative lifetime, such as Token(-5), gives an
  // already expired token.
  std::string Token(int64_t lifetime = 600) const {
    return qmco::IssueToken(kSecret, kUser, kSerial, static_cast<int64_t>(time(nullptr)) + lifetime);
  }
  const std::string& SecretPath() const { return secret_path_; }
  const TempDir& Dir() const { return dir_; }

 private:
  // std::map writes the keys in sorted order; setenv overwrites, so the newest file always wins.
  void Apply() {
    std::string text;
    for (const auto& [k, v] : values_) text += k + "=" + v + "\n";
    setenv("QMCOGAME_CONFIG", dir_.Write("qmcogame.conf", text).c_str(), 1);
  }

  TempDir dir_;
  std::string secret_path_;
  std::map<std::string, std::string> values_;
};

}  // namespace testing_support
