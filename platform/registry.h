// Read-only registry over files in the .reg text syntax. HKEY_CURRENT_USER is read from
// $XDG_CONFIG_HOME/ornalaunch/user.reg (default ~/.config/ornalaunch/user.reg); the machine-wide
// roots (HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT) from /etc/ornalaunch/system.reg.
// The environment variable ORNALAUNCH_REGISTRY_DIR, when set, names one folder that holds both
// user.reg and system.reg (tests and portable installs use it).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryRoot { kLocalMachine, kCurrentUser, kUsers, kClassesRoot };

// Accepts the full root names ("HKEY_LOCAL_MACHINE", ...), compared case-insensitively.
std::optional<RegistryRoot> ParseRegistryRoot(std::string_view name);

enum class RegistryType { kString, kExpandString, kMultiString, kBinary, kDword, kQword, kOther };

struct RegistryValue {
  RegistryType type = RegistryType::kString;
  std::string text;   // kString and kExpandString (UTF-8)
  std::string bytes;  // raw data of every other type
};

// One parsed .reg file: key paths (with their root, upper-cased A-Z) to values (names upper-cased;
// "" is the key's default value "@").
class RegistryFile {
 public:
  // Parses UTF-8 text, or UTF-16LE with its byte order mark (what regedit exports).
  static RegistryFile Parse(std::string_view content);
  static RegistryFile Load(const std::string& path);  // an unreadable file is empty

  const RegistryValue* Find(std::string_view key, std::string_view value_name) const;

 private:
  std::map<std::string, std::map<std::string, RegistryValue>> keys_;
};

// Reads a text value: true with *out set for string values, false for a missing key or value and
// for values of number or binary types, which are refused.
bool ReadRegistryString(RegistryRoot root, std::string_view key_path, std::string_view value_name,
                        std::string* out);

}  // namespace platform
