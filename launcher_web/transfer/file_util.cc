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
