// The transfer layer against the tools people would otherwise use, measured side by side in one
// run: unpacking a container (with MD5) against xz | md5sum, MD5 of a file against openssl md5,
// a download from nginx on loopback against the curl tool, and the accuracy of the speed limit.
// Usage: transfer_bench DATA_FOLDER [MiB for unpack, default 256] [MiB for hash/download, 1024]
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "launcher_web/transfer/file_compress.h"
#include "launcher_web/transfer/file_downloader.h"
#include "launcher_web/transfer/file_hash.h"
#include "support/nginx.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Game-like data: runs of structured records mixed with incompressible blocks.
void MakeFile(const std::string& path, size_t mib) {
  // A file of exactly the requested size is reused, so runs after the first skip generating it.
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == mib << 20) return;
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(1);
  std::vector<char> block(1 << 20);
  for (size_t m = 0; m < mib; ++m) {
    for (size_t i = 0; i < block.size(); i += 8) {
      // Every fourth MiB is random. The others repeat one value over each 64 bytes: for m = 1,
      // bytes 0 to 63 hold 1 and bytes 64 to 127 hold 2654435761 + 1.
      uint64_t v = (m % 4 == 0) ? rng() : (i / 64) * 2654435761u + m;
      std::memcpy(&block[i], &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The time includes the shell; a failing command is reported, but its time still counts.
double TimeShell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Since(start);
}

// A ratio above 1 means the code under test was slower than the reference tool.
void Report(const char* what, double ours, double reference) {
  std::printf("%-34s ours %7.3f s   reference %7.3f s   ratio %.2f\n", what, ours, reference,
              ours / reference);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "build-bench/data";
  size_t unpack_mib = argc > 2 ? std::stoul(argv[2]) : 256;
  size_t big_mib = argc > 3 ? std::stoul(argv[3]) : 1024;
  std::filesystem::create_directories(folder + "/www");
  std::string raw = folder + "/unpack.bin", container = folder + "/unpack.cab";
  std::string big = folder + "/www/big.bin";
  MakeFile(raw, unpack_mib);
  MakeFile(big, big_mib);
  // The container is built once and reused in later runs as long as it exists.
  if (!std::filesystem::exists(container) &&
      !transfer::FileCompress::CompressFile(raw, container, 5)) {
    std::fprintf(stderr, "compressing failed\n");
    return 1;
  }

  // Unpack with MD5, best of three each, alternating.
  double ours = 1e9, reference = 1e9;
  // Each round times the code under test and then the tool, and the best of three is kept for
  // each, so neither side always gets the warm cache.
  for (int round = 0; round < 3; ++round) {
    transfer::FileCompress compress;
    compress.SetFiles(container, folder + "/unpacked.bin");
    auto start = Clock::now();
    if (compress.Run(nullptr) != 0) return 1;
    std::string digest;
    // Reading the digest inside the timed part makes finishing the MD5 count toward the time.
    compress.GetHash(&digest);
    ours = std::min(ours, Since(start));
    // The container is read as an lzma stream by xz and hashed by md5sum, the same work as Run
    // plus GetHash.
    reference = std::min(reference, TimeShell("xz -dc --format=lzma < '" + container +
                                              "' | md5sum > /dev/null"));
  }
  Report("unpack + MD5 vs xz | md5sum", ours, reference);

  ours = reference = 1e9;
  for (int round = 0; round < 3; ++round) {
    transfer::FileHash hash;
    hash.SetFile(big);
    std::string digest;
    auto start = Clock::now();
    hash.ComputeFile(&digest, 33, nullptr);
    ours = std::min(ours, Since(start));
    reference = std::min(reference, TimeShell("openssl md5 '" + big + "' > /dev/null"));
  }
  Report("MD5 vs openssl md5", ours, reference);

  // nginx serves the www folder, where big.bin was created.
  testing_support::Nginx nginx(folder + "/www", folder + "/nginx");
  if (!nginx.Start()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  ours = reference = 1e9;
  for (int round = 0; round < 3; ++round) {
    // down.bin is removed before each download, so both the code under test and curl write a fresh
    // file.
    std::filesystem::remove(folder + "/down.bin");
    auto start = Clock::now();
    if (transfer::DownloadToLocalFile(nginx.Url("/big.bin"), folder + "/down.bin") != 0) return 1;
    ours = std::min(ours, Since(start));
    std::filesystem::remove(folder + "/down.bin");
    reference = std::min(reference, TimeShell("curl -s -o '" + folder + "/down.bin' '" +
                                              nginx.Url("/big.bin") + "'"));
  }
  Report("download vs curl", ours, reference);

  // The limit: 500 KB/s for about 10 s.
  {
    std::filesystem::remove(folder + "/limited.bin");
    transfer::LocalFile sink(folder + "/limited.bin");
    transfer::FileDownloader downloader;
    downloader.Init();
    // The limit is in KB/s, as the rate computed below shows.
    downloader.SetSpeedLimit(500);
    downloader.SetTarget(&sink, nginx.Url("/big.bin"));
    platform::Event stop(true, false);
    std::thread timer([&] {
      platform::SleepMs(10000);
      stop.Set();
    });
    auto start = Clock::now();
    downloader.Download(&stop);
    double seconds = Since(start);
    // The timer always sleeps the full 10 s, so if the download finishes early, join waits for the
    // rest.
    timer.join();
    // Bytes per second divided by 1000 gives KB/s. Dividing the difference by 5 gives the
    // percentage of 500: 525 KB/s prints 5.0 % off.
    double rate = static_cast<double>(sink.GetWrittenSize()) / seconds / 1000.0;
    std::printf("speed limit 500 KB/s over %.1f s: measured %.1f KB/s (%.1f %% off)\n", seconds,
                rate, (rate - 500.0) / 5.0);
  }
  return 0;
}
