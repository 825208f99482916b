/*
 * Reads string values from registry files written in the .reg text syntax. RegistryFile::Parse
 * decodes the bytes to UTF-8 and joins backslash-continued lines. It then walks section headers
 * and value lines into a map from normalized key path to a map from upper-cased value name to
 * RegistryValue, and ParseValue turns each value's data into a typed value. Find normalizes its
 * arguments the same way Parse does, so lookups ignore case and separator. ReadRegistryString
 * picks a file per root with RegistryFileFor, loads and parses it anew on each call, and prefixes
 * the root name because stored keys carry their root.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"

namespace platform {
namespace {

// The canonical root names, which are both the prefixes of stored key paths and the only spellings
// ParseRegistryRoot accepts; an enum value outside the four cases gives the empty string.
const char* RootName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::kCurrentUser: return "HKEY_CURRENT_USER";
    case RegistryRoot::kUsers: return "HKEY_USERS";
    case RegistryRoot::kClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

// Key paths compare case-insensitively and with either separator.
std::string KeyOf(std::string_view path) {
  // For example "hkey_current_user/Software/" becomes "HKEY_CURRENT_USER\SOFTWARE": trailing
  // separators are dropped so both spellings reach the same map entry.
  std::string key = AsciiUpper(path);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// Reads a quoted .reg string starting at line[*pos] == '"'; handles \\ and \" escapes.
bool ReadQuoted(std::string_view line, size_t* pos, std::string* out) {
  // On success *pos points just past the closing quote; on failure *pos is untouched and *out may
  // hold a partial string.
  if (*pos >= line.size() || line[*pos] != '"') return false;
  out->clear();
  for (size_t i = *pos + 1; i < line.size(); ++i) {
    char c = line[i];
    // Any backslash takes the next character literally, so \n yields n, not a newline.
    if (c == '\\' && i + 1 < line.size()) {
      out->push_back(line[++i]);
    } else if (c == '"') {
      *pos = i + 1;
      return true;
    } else {
      out->push_back(c);
    }
  }
  return false;
}

// Packs pairs of hex digits into bytes; any other character is a separator that also flushes a
// lone digit: "4a,0b" gives 0x4A 0x0B, "a,1" gives 0x0A 0x01 and "abc" gives 0xAB 0x0C.
std::string HexBytes(std::string_view text) {
  std::string bytes;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      if (nibbles > 0) bytes.push_back(static_cast<char>(value));
      nibbles = 0, value = 0;
      continue;
    }
    value = value * 16 + digit;
    if (++nibbles == 2) {
      bytes.push_back(static_cast<char>(value));
      nibbles = 0, value = 0;
    }
  }
  if (nibbles > 0) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Bytes 41 00 42 00 decode to "AB"; decoding stops at the first zero unit, so a terminating NUL
// and anything after it are dropped, and an odd last byte is ignored.
std::string Utf16LeBytesToUtf8(const std::string& bytes) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t unit = static_cast<unsigned char>(bytes[i]) |
                    (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit == 0) break;
    wide.push_back(unit);
  }
  return Utf16ToUtf8(wide);
}

// Returns false for an unknown type prefix or data with no colon, and Parse then keeps any earlier
// value of that name.
bool ParseValue(std::string_view data, RegistryValue* value) {
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    value->type = RegistryType::kString;
    return ReadQuoted(data, &pos, &value->text);
  }
  std::string lower(data.substr(0, data.find(':')));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t colon = data.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = data.substr(colon + 1);
  if (lower == "dword") {
    value->type = RegistryType::kDword;
    // The digits are kept as text, not decoded: "dword:0000001f" stores the eight characters
    // "0000001f".
    value->bytes = std::string(rest);
  } else if (lower == "hex") {
    value->type = RegistryType::kBinary;
    value->bytes = HexBytes(rest);
  } else if (lower.rfind("hex(", 0) == 0) {
    // Takes what lies between "hex(" and the last character: "hex(2)" gives "2", "hex(b)" gives
    // "b".
    std::string kind = lower.substr(4, lower.size() - 5);
    value->bytes = HexBytes(rest);
    if (kind == "1") {
      value->type = RegistryType::kString;
      value->text = Utf16LeBytesToUtf8(value->bytes);
    } else if (kind == "2") {
      value->type = RegistryType::kExpandString;
      value->text = Utf16LeBytesToUtf8(value->bytes);
    } else if (kind == "7") {
      // These types keep only the raw bytes and leave text empty, so ReadRegistryString refuses
      // them by type.
      value->type = RegistryType::kMultiString;
    } else if (kind == "4" || kind == "5") {
      value->type = RegistryType::kDword;
    } else if (kind == "b") {
      value->type = RegistryType::kQword;
    } else if (kind == "3") {
      value->type = RegistryType::kBinary;
    } else {
      value->type = RegistryType::kOther;
    }
  } else {
    return false;
  }
  return true;
}

// A UTF-16LE byte order mark (FF FE) makes the rest decode in byte pairs, a UTF-8 mark is
// stripped, and other content passes through unchanged.
std::string DecodeContent(std::string_view content) {
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
      static_cast<unsigned char>(content[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < content.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(content[i]) |
                                           (static_cast<unsigned char>(content[i + 1]) << 8)));
    }
    return Utf16ToUtf8(wide);
  }
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::string(content.substr(3));
  }
  return std::string(content);
}

std::string RegistryFolderOverride() {
  const char* dir = std::getenv("ORNALAUNCH_REGISTRY_DIR");
  return dir != nullptr ? std::string(dir) : std::string();
}

// The current user gets user.reg and every other root shares system.reg. XDG_CONFIG_HOME counts
// only when absolute; with no HOME either, the empty path makes ReadRegistryString return false.
std::string RegistryFileFor(RegistryRoot root) {
  std::string folder = RegistryFolderOverride();
  bool user = root == RegistryRoot::kCurrentUser;
  if (!folder.empty()) return JoinPath(folder, user ? "user.reg" : "system.reg");
  if (!user) return "/etc/ornalaunch/system.reg";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return JoinPath(config, "ornalaunch/user.reg");
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string();
  return JoinPath(home, ".config/ornalaunch/user.reg");
}

}  // namespace

// Any case of the four full names matches, so "hkey_users" gives kUsers, while "HKCU" gives
// nullopt.
std::optional<RegistryRoot> ParseRegistryRoot(std::string_view name) {
  for (RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser,
                            RegistryRoot::kUsers, RegistryRoot::kClassesRoot}) {
    if (EqualsIgnoreAsciiCase(name, RootName(root))) return root;
  }
  return std::nullopt;
}

RegistryFile RegistryFile::Parse(std::string_view content) {
  RegistryFile file;
  std::string text = DecodeContent(content);
  // Join continuation lines (a trailing backslash continues long hex data).
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line, pending;
  while (std::getline(in, line)) {
    // Drops the CR of CRLF endings and leading blanks, so indented continuation lines join without
    // gaps.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    line = first == std::string::npos ? std::string() : line.substr(first);
    // Only hex data continues over lines; no other entry can end in a backslash.
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      // "hex:01,\" followed by "02" becomes "hex:01,02".
      pending += line;
      continue;
    }
    lines.push_back(pending + line);
    pending.clear();
  }
  if (!pending.empty()) lines.push_back(pending);

  // Null while no section is open or after a skipped header, so value lines there are ignored.
  std::map<std::string, RegistryValue>* current = nullptr;
  for (const std::string& entry : lines) {
    if (entry.empty() || entry[0] == ';') continue;
    if (entry[0] == '[') {
      size_t close = entry.rfind(']');
      current = nullptr;
      // Headers with no closing bracket, empty "[]" and deletion headers "[-...]" are skipped; a
      // repeated header merges into the same key's map.
      if (close == std::string::npos || close < 2 || entry[1] == '-') continue;
      current = &file.keys_[KeyOf(entry.substr(1, close - 1))];
      continue;
    }
    if (current == nullptr) continue;
    std::string name;
    size_t pos = 0;
    // "@" leaves name empty, which stands for the key's default value.
    if (entry[0] == '@') {
      pos = 1;
    } else if (!ReadQuoted(entry, &pos, &name)) {
      continue;
    }
    while (pos < entry.size() && (entry[pos] == ' ' || entry[pos] == '\t')) ++pos;
    if (pos >= entry.size() || entry[pos] != '=') continue;
    ++pos;
    while (pos < entry.size() && (entry[pos] == ' ' || entry[pos] == '\t')) ++pos;
    std::string_view data(entry);
    data.remove_prefix(pos);
    std::string upper_name = AsciiUpper(name);
    // Removes a value defined earlier in the file; a later definition of a name replaces an
    // earlier one.
    if (data == "-") {
      current->erase(upper_name);
      continue;
    }
    RegistryValue value;
    if (ParseValue(data, &value)) (*current)[upper_name] = std::move(value);
  }
  return file;
}

RegistryFile RegistryFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return RegistryFile();
  std::ostringstream content;
  content << in.rdbuf();
  return Parse(content.str());
}

const RegistryValue* RegistryFile::Find(std::string_view key, std::string_view value_name) const {
  auto k = keys_.find(KeyOf(key));
  if (k == keys_.end()) return nullptr;
  auto v = k->second.find(AsciiUpper(value_name));
  return v == k->second.end() ? nullptr : &v->second;
}

bool ReadRegistryString(RegistryRoot root, std::string_view key_path, std::string_view value_name,
                        std::string* out) {
  std::string path = RegistryFileFor(root);
  if (path.empty()) return false;
  RegistryFile file = RegistryFile::Load(path);
  // Stored keys include their root, so kCurrentUser with "Software/App" looks up
  // "HKEY_CURRENT_USER\SOFTWARE\APP".
  std::string full_key = std::string(RootName(root)) + "\\" + std::string(key_path);
  const RegistryValue* value = file.Find(full_key, value_name);
  if (value == nullptr) return false;
  if (value->type != RegistryType::kString && value->type != RegistryType::kExpandString) {
    return false;
  }
  *out = value->text;
  return true;
}

}  // namespace platform
