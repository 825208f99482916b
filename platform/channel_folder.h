// The per-user folder that holds the launcher's game channel sockets.
#pragma once

#include <string>

namespace platform {

// Creates (or checks) the folder: $XDG_RUNTIME_DIR/ornalaunch, or /tmp/ornalaunch-<uid> without a
// runtime folder. It must end up a real directory owned by this user with mode 0700, so that no
// other user can reach the sockets; anything else fails. *folder receives the path.
bool EnsureChannelFolder(std::string* folder);

// The folder's path without creating or checking it (the game side looks for the launcher there).
std::string ChannelFolderPath();

}  // namespace platform
