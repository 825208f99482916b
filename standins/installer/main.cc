// ornainstall: the stand-in installer of a launcher self-update, for demos and tests.
//
//   ornainstall --pack NEW_LAUNCHER --out SETUP
//       writes an installer that carries NEW_LAUNCHER: this program's own bytes, the launcher's
//       bytes, their size (8 bytes, little-endian) and "ORNAPAYL". The publisher then signs the
//       result (`ornapublish sign-file`); the launcher runs nothing unsigned.
//   SETUP 0 INSTANCE_NAME LAUNCHER_PATH [ARGUMENTS...]
//       what the launcher starts: waits until the launcher holding INSTANCE_NAME has ended,
//       replaces LAUNCHER_PATH atomically with the carried launcher and starts it again with
//       its arguments.
//
// Exit codes: 0 packed (the run mode does not return: it becomes the new launcher), 2 usage,
// 3 the old launcher did not end, 4 no carried launcher, 5 the launcher cannot be replaced,
// 6 the new launcher cannot be started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/instance_lock.h"
#include "platform/signed_file.h"

namespace {

constexpr char kPayloadMagic[] = "ORNAPAYL";
constexpr size_t kFooterSize = 16;
constexpr uint32_t kWaitForLauncherMs = 60000;


// The carried launcher inside an installer image (signed or not).
bool FindPayload(std::string image, std::string* payload) {
  if (image.size() >= platform::kSignatureTrailerSize &&
      image.compare(image.size() - 8, 8, platform::kSignatureMagic, 8) == 0) {
    image.resize(image.size() - platform::kSignatureTrailerSize);
  }
  if (image.size() < kFooterSize || image.compare(image.size() - 8, 8, kPayloadMagic, 8) != 0) return false;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(image[image.size() - 16 + i]);
  if (size > image.size() - kFooterSize) return false;
  *payload = image.substr(image.size() - kFooterSize - size, size);
  return true;
}

int Pack(const std::string& launcher, const std::string& out) {
  std::string self, payload;
  if (!platform::ReadWholeFile("/proc/self/exe", &self) || !platform::ReadWholeFile(launcher, &payload)) {
    std::fprintf(stderr, "ornainstall: cannot read %s\n", launcher.c_str());
    return 2;
  }
  std::string carried;
  if (FindPayload(self, &carried)) {
    std::fprintf(stderr, "ornainstall: pack with the plain installer, not with a packed one\n");
    return 2;
  }
  std::string image = self + payload;
  uint64_t size = payload.size();
  for (int i = 0; i < 8; ++i) image.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  image.append(kPayloadMagic, 8);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  if (!(file << image) || !file.flush()) {
    std::fprintf(stderr, "ornainstall: cannot write %s\n", out.c_str());
    return 2;
  }
  file.close();
  chmod(out.c_str(), 0755);
  return 0;
}

// Writes beside the target, flushes, keeps the old mode and renames over it: the launcher's
// path names either the whole old or the whole new executable at every moment.
bool Replace(const std::string& target, const std::string& bytes) {
  std::string temporary = target + ".installing";
  struct stat st {};
  mode_t mode = stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

int Install(int argc, char** argv) {
  const std::string instance = argv[2];
  const std::string launcher = argv[3];
  std::string self, payload;
  if (!platform::ReadWholeFile("/proc/self/exe", &self) || !FindPayload(self, &payload) || payload.empty()) {
    std::fprintf(stderr, "ornainstall: this installer carries no launcher\n");
    return 4;
  }
  std::fprintf(stderr, "ornainstall: waiting for the launcher to end\n");
  if (!platform::WaitForInstanceEnd(instance, kWaitForLauncherMs)) {
    std::fprintf(stderr, "ornainstall: the launcher did not end\n");
    return 3;
  }
  if (!Replace(launcher, payload)) {
    std::fprintf(stderr, "ornainstall: cannot replace %s\n", launcher.c_str());
    return 5;
  }
  std::fprintf(stderr, "ornainstall: %s replaced, starting it again\n", launcher.c_str());
  std::vector<char*> args(argv + 3, argv + argc);
  args.push_back(nullptr);
  execv(launcher.c_str(), args.data());
  std::fprintf(stderr, "ornainstall: cannot start %s\n", launcher.c_str());
  return 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--pack") == 0 && std::strcmp(argv[3], "--out") == 0) {
    return Pack(argv[2], argv[4]);
  }
  if (argc >= 4 && std::strcmp(argv[1], "0") == 0) return Install(argc, argv);
  std::fprintf(stderr,
               "usage: ornainstall --pack NEW_LAUNCHER --out SETUP\n"
               "       SETUP 0 INSTANCE_NAME LAUNCHER_PATH [ARGUMENTS...]\n");
  return 2;
}
