/*
 * Checks and joins launcher paths as text, without the file system except for the executable path,
 * the current directory and chdir. Relative paths may carry backslashes, so the checks and joins
 * treat both separators alike.
 */
#include "platform/paths.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace platform {

std::string ToSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A letter followed by a colon, e.g. "C:" or "c:x"; the rest is not looked at.
static bool HasDriveLetter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool IsAbsolutePath(std::string_view path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || HasDriveLetter(path);
}

bool IsContainedRelativePath(std::string_view path) {
  if (path.empty() || IsAbsolutePath(path)) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Either separator ends a name (see ToSlashes); read in place, since every catalogue path of a
  // patch run comes through here.
  size_t start = 0;
  // Runs one past the end so that the last element is checked too; for a\..\b the element between
  // the backslashes has length 2 and is "..", so the path is refused.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

std::string JoinPath(std::string_view folder, std::string_view path) {
  std::string out;
  out.reserve(folder.size() + 1 + path.size());
  out.append(folder);
  // No separator follows an empty folder, so JoinPath("", "x") is "x".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  const size_t joined = out.size();
  out.append(path);
  // Only the appended part is converted; backslashes in folder stay.
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(joined), out.end(), '\\', '/');
  return out;
}

bool JoinUnder(std::string_view folder, std::string_view path, std::string* out) {
  if (!IsContainedRelativePath(path)) return false;
  *out = JoinPath(folder, path);
  return true;
}

std::string MakeAbsolute(std::string_view path) {
  std::string full = ToSlashes(path);
  // A relative path is joined to the current directory, so the split below can start after a
  // leading "/".
  if (full.empty() || full[0] != '/') full = JoinPath(CurrentDirectory(), full);
  std::vector<std::string> parts;
  size_t start = 1;
  // Drops empty and "." elements: "/a//./b/" keeps a and b and is rebuilt as "/a/b"; nothing left
  // gives "/".
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string ParentFolder(std::string_view path) {
  size_t at = path.rfind('/');
  if (at == std::string_view::npos) return std::string();
  if (at == 0) return "/";
  return std::string(path.substr(0, at));
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the string is built from the length it returns.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return std::string();
  return buffer;
}

bool SetCurrentDirectory(const std::string& folder) { return chdir(folder.c_str()) == 0; }

}  // namespace platform
