#include "launcher_web/transfer/file_util.h"

#include <cerrno>
#include <vector>

#include "platform/file.h"

namespace transfer {

bool LowerCasePath(const std::string* source, std::string* destination) {
  if (source == nullptr || destination == nullptr) return false;
  std::string out = *source;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  *destination = std::move(out);
  return true;
}

int64_t GetSmallFileSize(const std::string& path) {
  platform::FileInfo info = platform::GetFileInfo(path);
  if (!info.exists || info.size >= (int64_t{1} << 31)) return -1;
  return info.size;
}

bool DeletePath(const std::string& path) {
  int rc = platform::RemoveFile(path);
  if (rc == 0 || rc == ENOENT || rc == ENOTDIR) return true;
  if (rc == EISDIR) return DeleteFolderTree(path);
  return false;
}

bool RemoveFolder(const std::string& path) {
  int rc = platform::RemoveDirectory(path);
  return rc == 0 || rc == ENOENT;
}

namespace {

// Depth-first over the folders whose names fold to the path's components: a folder of the new
// spelling may already exist next to the old one, holding only some of the files.
bool FindVariantFrom(const std::string& at, const std::vector<std::string>& parts, size_t k, std::string* out) {
  if (k == parts.size()) return true;
  std::vector<std::string> names;
  if (platform::GetFileInfo(at + "/" + parts[k]).exists) names.push_back(parts[k]);
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(at, &entries)) {
    std::string folded;
    LowerCasePath(&parts[k], &folded);
    for (const auto& entry : entries) {
      std::string candidate;
      LowerCasePath(&entry.name, &candidate);
      if (candidate == folded && entry.name != parts[k]) names.push_back(entry.name);
    }
  }
  for (const std::string& name : names) {
    std::string rest;
    if (FindVariantFrom(at + "/" + name, parts, k + 1, &rest)) {
      *out = rest.empty() ? name : name + "/" + rest;
      return true;
    }
  }
  return false;
}

}  // namespace

bool FindCaseVariant(const std::string& folder, const std::string& relative, std::string* found) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.push_back(part);
  }
  if (parts.empty()) return false;
  return FindVariantFrom(folder, parts, 0, found);
}

bool DeleteFolderTree(const std::string& folder) {
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(folder, &entries)) {
    for (const auto& entry : entries) {
      // The name comes from the disk: a backslash in it is an ordinary character, never a
      // separator (an entry named ..\..\x read with separators names a file outside the folder).
      std::string path = folder + "/" + entry.name;
      if (entry.is_directory) {
        if (!DeleteFolderTree(path)) return false;
        continue;
      }
      int rc = platform::RemoveFile(path);
      if (rc == 0 || rc == ENOENT) continue;
      if (rc == EISDIR && DeleteFolderTree(path)) continue;
      return false;
    }
  }
  return RemoveFolder(folder);
}

}  // namespace transfer
