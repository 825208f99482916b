// Publishing a generated game of about 1 GiB in 2,000 files across 3 versions, with one worker
// (the reference) and with one worker per core, each in a child process: wall time, processor
// time, peak resident memory, and whether both trees are the same byte for byte.
// Usage: publish_bench DATA_FOLDER [files, default 2000] [KiB per file, default 512] [workers,
// default: the number of cores]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/publisher/publisher.h"
#include "tools/publisher/task_pool.h"
#include "tools/samplegame/sample_game.h"

namespace {

namespace fs = std::filesystem;

struct Measured {
  double seconds = 0, cpu_seconds = 0, system_seconds = 0;
  long peak_kib = 0, page_faults = 0;
  int status = -1;
};

Measured PublishInChild(publish::PublishOptions options) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    int rc = publish::Publish(options, &error);
    if (rc != 0) std::fprintf(stderr, "%s\n", error.c_str());
    _exit(rc);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.system_seconds = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  m.peak_kib = usage.ru_maxrss;
  m.page_faults = usage.ru_minflt + usage.ru_majflt;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of both trees, compared byte for byte.
bool SameTrees(const std::string& a, const std::string& b, uintmax_t* bytes) {
  size_t count_a = 0, count_b = 0;
  *bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++count_a;
    *bytes += e.file_size();
    fs::path other = fs::path(b) / fs::relative(e.path(), a);
    if (!fs::is_regular_file(other) || ReadAll(e.path().string()) != ReadAll(other.string())) {
      std::printf("  differs: %s\n", fs::relative(e.path(), a).c_str());
      return false;
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(b)) count_b += e.is_regular_file() ? 1 : 0;
  return count_a == count_b;
}

double Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = std::string(argc > 1 ? argv[1] : "build-bench/data") + "/publish";
  int files = argc > 2 ? std::stoi(argv[2]) : 2000;
  size_t kib = argc > 3 ? std::stoul(argv[3]) : 512;
  int workers = argc > 4 ? std::stoi(argv[4]) : publish::TaskPool::DefaultWorkers();
  fs::remove_all(folder);
  fs::create_directories(folder);
  sample::SampleGameOptions game;
  game.versions = 3;
  game.map_files = files;
  game.map_size = kib * 1024;
  auto versions = sample::MakeSampleGame(folder + "/game", game);
  uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(versions[0])) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  std::string error;
  if (publish::GenerateKeys(folder + "/key.der", folder + "/pub.der", 3072, &error) != 0) return 1;
  publish::PublishOptions options;
  options.versions = versions;
  options.private_key = folder + "/key.der";
  options.protected_files = {"Binaries/ORNA.exe"};
  options.registered_at = "2026-01-01 00:00:00";  // the same catalogue bytes in both runs

  double load_before = Load();
  options.tree = folder + "/tree-1";
  options.workers = 1;
  Measured one = PublishInChild(options);
  options.tree = folder + "/tree-" + std::to_string(workers);
  options.workers = workers;
  Measured many = PublishInChild(options);
  double load_after = Load();
  if (one.status != 0 || many.status != 0) {
    std::fprintf(stderr, "a publishing run failed (%d, %d)\n", one.status, many.status);
    return 1;
  }
  uintmax_t tree = 0;
  bool same = SameTrees(folder + "/tree-1", options.tree, &tree);
  std::printf("publish %d files, %.0f MiB per version, 3 versions (tree %.0f MiB; load %.1f -> %.1f)\n",
              files + 9, static_cast<double>(bytes) / (1 << 20), static_cast<double>(tree) / (1 << 20),
              load_before, load_after);
  // Processor time (system part and page faults in brackets) shows what running side by side
  // costs on top of the work itself; only the wall time needs an otherwise idle machine.
  std::printf("  %d workers: %.1f s (cpu %.1f s: sys %.1f s, %ld faults), peak %ld MiB | 1 worker: %.1f s "
              "(cpu %.1f s: sys %.1f s, %ld faults), peak %ld MiB | speed-up %.2f x, cpu %.2f x | trees %s\n",
              workers, many.seconds, many.cpu_seconds, many.system_seconds, many.page_faults,
              many.peak_kib / 1024, one.seconds, one.cpu_seconds, one.system_seconds, one.page_faults,
              one.peak_kib / 1024, one.seconds / many.seconds, many.cpu_seconds / one.cpu_seconds,
              same ? "identical" : "DIFFERENT");
  fs::remove_all(folder + "/tree-1");
  fs::remove_all(options.tree);
  return same ? 0 : 1;
}
