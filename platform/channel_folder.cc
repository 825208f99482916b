/*
 * Chooses the per-user socket folder and, in EnsureChannelFolder, creates it and checks its type,
 * owner and mode.
 */
#include "platform/channel_folder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace platform {

std::string ChannelFolderPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty XDG_RUNTIME_DIR is ignored.
  return runtime != nullptr && runtime[0] == '/' ? JoinPath(runtime, "ornalaunch")
                                                 : "/tmp/ornalaunch-" + std::to_string(getuid());
}

bool EnsureChannelFolder(std::string* folder) {
  std::string path = ChannelFolderPath();
  // An existing folder is accepted here and checked below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat: a symbolic link planted by someone else must not be followed.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  // Any other mode is reset to exactly 0700 rather than refused.
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) return false;
  *folder = path;
  return true;
}

}  // namespace platform
