/*
 * Keeps one lock file per instance name in the channel folder. Acquire holds an exclusive flock on
 * its open descriptor until the object is destroyed, and WaitForInstanceEnd polls the same file
 * with a non-blocking flock until it succeeds. The name is hashed into the file name, so any text
 * gives a fixed-length name.
 */
#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/channel_folder.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace platform {
namespace {

// Takes the first 16 bytes of the SHA-256 and writes each as two lowercase hex digits, high nibble
// first, so 0x3f gives "3f".
std::string HexDigest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string InstanceLockPath(const std::string& instance_name) {
  std::string folder;
  if (!EnsureChannelFolder(&folder)) return std::string();
  return JoinPath(folder, "instance-" + HexDigest(instance_name) + ".lock");
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

bool InstanceLock::Acquire(const std::string& instance_name) {
  // A second Acquire on a held object fails instead of opening another descriptor.
  if (fd_ >= 0) return false;
  std::string path = InstanceLockPath(instance_name);
  if (path.empty()) return false;
  // Close-on-exec: a process started by the launcher (the installer) must not hold the lock it
  // is going to wait on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Non-blocking, so a name held by a live process fails at once.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool WaitForInstanceEnd(const std::string& instance_name, uint32_t timeout_ms) {
  std::string path = InstanceLockPath(instance_name);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;  // nobody ever held it, or its holder cleaned up
  uint32_t start = GetTickCount32();
  bool free = false;
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      free = true;
      break;
    }
    // Any error other than "held elsewhere" or an interrupt ends the wait as not free.
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (timeout_ms != kInfinite && TickDelta(start, GetTickCount32()) >= timeout_ms) break;
    SleepMs(20);
  }
  // The file is removed while this descriptor still holds the lock, and only then closed.
  if (free) unlink(path.c_str());
  close(fd);
  return free;
}

}  // namespace platform
