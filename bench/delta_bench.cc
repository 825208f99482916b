// Applying a delta to a large file, LZMA unpacking and MD5 of the result included, against
// xdelta3 -d followed by md5sum on the same (unwrapped) delta. Reports both times and the peak
// resident memory of each side. Usage: delta_bench DATA_FOLDER [MiB, default 256]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "launcher_web/transfer/file_compress.h"
#include "launcher_web/transfer/file_extract_patch.h"
#include "launcher_web/transfer/file_job.h"
#include "launcher_web/transfer/lzma_container.h"
#include "tools/delta/vcdiff_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// seconds is wall time measured in the parent, peak_kib is ru_maxrss, and status is the exit code
// or -1 when the child did not exit normally.
struct Measured {
  double seconds;
  long peak_kib;
  int status;
  double cpu_seconds = 0;  // user + system of the child and what it waited for
};

// Runs body in a child process and measures it from outside.
template <typename Body>
Measured InChild(Body body) {
  // The clock starts before fork, so the cost of forking is counted too.
  auto start = Clock::now();
  pid_t pid = fork();
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // parent; only the low 8 bits of body's result reach the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measured m{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss,
             WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  // The microsecond parts are added before dividing, so a carry is kept: 3 s + 1 s with 700,000 +
  // 500,000 µs gives 5.2 s.
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "build-bench/data";
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
  std::filesystem::create_directories(folder);
  std::string old_path = folder + "/delta_old.bin", new_path = folder + "/delta_new.bin";
  std::string raw = folder + "/delta.vcdiff", cab = folder + "/delta.cab";
  // The file pair and delta are rebuilt when the container is missing or the old file does not
  // have the requested size (mib << 20 bytes).
  if (!std::filesystem::exists(cab) || std::filesystem::file_size(old_path) != mib << 20) {
    std::printf("making a %zu MiB file pair and its delta...\n", mib);
    std::mt19937_64 rng(5);
    std::string old_file(mib << 20, '\0');
    for (size_t i = 0; i < old_file.size(); i += 8) {
      // Every third 64 KiB block is random and the others hold a value computed from the offset,
      // so the file mixes data that does and does not compress; its size is a whole number of MiB,
      // so 8-byte steps never run past the end.
      uint64_t v = (i / 65536) % 3 == 0 ? rng() : i * 0x9E3779B97F4A7C15ull >> 40;
      std::memcpy(&old_file[i], &v, 8);
    }
    std::string new_file = old_file;
    // About one block in 20 is replaced with random bytes; 256 MiB has 4,096 blocks, so about 205
    // change.
    for (size_t block = 0; block < new_file.size() / 65536; ++block) {  // 5 % of the blocks
      if (rng() % 20 != 0) continue;
      for (size_t j = 0; j < 65536; j += 8) {
        uint64_t v = rng();
        std::memcpy(&new_file[block * 65536 + j], &v, 8);
      }
    }
    std::ofstream(old_path, std::ios::binary) << old_file;
    std::ofstream(new_path, std::ios::binary) << new_file;
    std::string delta;
    // The plain delta stays on disk for xdelta3, and its compressed container is what our side
    // reads.
    publish::EncodeVcdiff(old_file, new_file, {}, &delta);
    std::ofstream(raw, std::ios::binary) << delta;
    transfer::FileCompress::CompressFile(raw, cab, 5);
  }

  // The 1e9 seconds placeholders make the first real round win, so after the loop each holds the
  // fastest of three rounds.
  Measured ours{1e9, 0, 0}, theirs{1e9, 0, 0}, unpack{1e9, 0, 0}, our_unpack{1e9, 0, 0};
  // Load averages before and after are printed so that a busy machine shows up beside the figures.
  double load[1] = {0};
  getloadavg(load, 1);
  double load_before = load[0];
  for (int round = 0; round < 3; ++round) {
    // The target digest is fetched and thrown away so that the MD5 counts in our time.
    Measured a = InChild([&] {
      transfer::FileExtractPatch extract;
      extract.Setup(cab, old_path, folder + "/delta_out.bin", 0);
      int rc = extract.Run(nullptr);
      std::string digest;
      extract.GetTargetHash(&digest);
      return rc;
    });
    Measured b = InChild([&] {
      // -f lets later rounds overwrite delta_ref.bin; the md5sum output is discarded.
      std::string command = "xdelta3 -f -d -s '" + old_path + "' '" + raw + "' '" + folder +
                            "/delta_ref.bin' && md5sum '" + folder + "/delta_ref.bin' > /dev/null";
      // execl replaces the child and returns only when exec fails, in which case the child exits
      // with 127.
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    // The LZMA stage alone, which the application's other stages run beside.
    Measured c = InChild([&] {
      std::string command = "xz --format=lzma -dc '" + cab + "' > /dev/null";
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    // The xz round's status is not checked; only its speed is kept.
    if (c.seconds < unpack.seconds) unpack = c;
    // Our own LZMA decoder alone, on the same container.
    Measured d = InChild([&] {
      transfer::LzmaContainerReader reader;
      if (reader.Open(cab) != transfer::kJobOk) return 1;
      // The static 64 KiB buffer lives outside the stack; decoded bytes are overwritten and never
      // used.
      static uint8_t out[1 << 16];
      bool finished = false;
      while (!finished) {
        size_t produced = 0;
        if (reader.Read(out, sizeof(out), &produced, &finished) != transfer::kJobOk) return 1;
      }
      return 0;
    });
    // Only successful decoder rounds count, while failures of a or b end the program below.
    if (d.status == 0 && d.seconds < our_unpack.seconds) our_unpack = d;
    if (a.status != 0 || b.status != 0) {
      std::fprintf(stderr, "a run failed (%d, %d)\n", a.status, b.status);
      return 1;
    }
    if (a.seconds < ours.seconds) ours = a;
    if (b.seconds < theirs.seconds) theirs = b;
  }
  // Only our output is compared with the new file; the file xdelta3 writes is not checked.
  bool same = ReadAll(folder + "/delta_out.bin") == ReadAll(new_path);
  getloadavg(load, 1);
  // peak_kib / 1024 is whole MiB, rounded down by integer division.
  std::printf("apply %zu MiB (LZMA + delta + MD5): ours %.3f s (cpu %.2f s), peak %ld MiB | xdelta3 -d "
              "+ md5sum %.3f s (cpu %.2f s), peak %ld MiB | time ratio %.2f | result %s\n",
              mib, ours.seconds, ours.cpu_seconds, ours.peak_kib / 1024, theirs.seconds,
              theirs.cpu_seconds, theirs.peak_kib / 1024, ours.seconds / theirs.seconds,
              same ? "identical" : "DIFFERENT");
  std::printf("  LZMA stage alone: ours %.3f s (cpu %.2f s) | xz --format=lzma -dc %.3f s (cpu %.2f s)"
              " | ratio %.2f; load %.1f -> %.1f\n",
              our_unpack.seconds, our_unpack.cpu_seconds, unpack.seconds, unpack.cpu_seconds,
              our_unpack.seconds / unpack.seconds, load_before, load[0]);
  // The exit status reports only whether our output matched.
  return same ? 0 : 1;
}
