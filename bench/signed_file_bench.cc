// Verifying a signed file against the openssl tool on the same bytes: the check alone
// (VerifyDescriptor, what GetFileVersion does) and the sealed copy plus check (VerifiedFile::Open,
// what happens before a module is loaded or an installer started), against
// `openssl pkeyutl -verify -rawin` with Ed25519 over the signed message.
// Usage: signed_file_bench DATA_FOLDER [MiB, default 64]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/signed_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds since start as a double.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The time includes starting the shell; a failing command is reported, but its time is still
// returned and counted.
double TimeShell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Since(start);
}

// MB are decimal (1e6 bytes); a ratio above 1 means the code under test was slower than openssl.
void Report(const char* what, double ours, double reference, size_t bytes) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-40s ours %7.3f s (%6.0f MB/s)   openssl %7.3f s (%6.0f MB/s)   ratio %.2f\n", what, ours,
              mb / ours, reference, mb / reference, ours / reference);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "build-bench/data";
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 64;
  std::filesystem::create_directories(folder);
  std::string private_key, public_key, error;
  if (!platform::GenerateCodeSigningKeys(&private_key, &public_key, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // mib << 20 is always a multiple of 8, so the loop fills every byte. The fixed seed 7 makes the
  // content the same in every run.
  std::string content(mib << 20, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    uint64_t v = rng();
    std::copy(reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 8, content.begin() + static_cast<long>(i));
  }
  std::string signed_bytes = content;
  if (!platform::SignBytes(&signed_bytes, 0x0001000000000000ull, private_key, &error)) return 1;
  const std::string file = folder + "/signed.bin", message = folder + "/signed.msg";
  const std::string signature = folder + "/signed.sig", key = folder + "/signed_pub.der";
  // The signed message is the content plus the 8 bytes that follow it; the signature comes right
  // after the message.
  size_t message_size = content.size() + 8;
  Write(file, signed_bytes);
  Write(message, signed_bytes.substr(0, message_size));
  Write(signature, signed_bytes.substr(message_size, platform::kSignatureSize));
  Write(key, public_key);
  // Paths are single-quoted for the shell, and openssl's output is discarded.
  const std::string openssl = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey '" + key + "' -in '" +
                              message + "' -sigfile '" + signature + "' > /dev/null";

  // Each figure is the best of five rounds; 1e9 makes sure the first round's time is taken.
  double check = 1e9, sealed = 1e9, reference = 1e9;
  for (int round = 0; round < 5; ++round) {
    // Opening the file is kept out of the timed part; only VerifyDescriptor is measured.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t version = 0;
    auto start = Clock::now();
    int rc = platform::VerifyDescriptor(fd, public_key, &version);
    check = std::min(check, Since(start));
    close(fd);
    if (rc != platform::kSignatureOk) return 1;

    start = Clock::now();
    platform::VerifiedFile verified;
    if (platform::VerifiedFile::Open(file, public_key, &verified) != platform::kSignatureOk) return 1;
    sealed = std::min(sealed, Since(start));

    reference = std::min(reference, TimeShell(openssl));
  }
  Report("verify (check only)", check, reference, signed_bytes.size());
  Report("verify (sealed copy + check)", sealed, reference, signed_bytes.size());
  // Removes only the four files; the folder itself stays.
  for (const std::string& p : {file, message, signature, key}) std::filesystem::remove(p);
  return 0;
}
