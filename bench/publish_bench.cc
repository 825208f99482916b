// Times publishing a generated game of about 1 GiB in 2,000 files across 3 versions.
// Usage: publish_bench DATA_FOLDER [files, default 2000] [KiB per file, default 512]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/publisher/publisher.h"
#include "tools/samplegame/sample_game.h"

int main(int argc, char** argv) {
  std::string folder = std::string(argc > 1 ? argv[1] : "build-bench/data") + "/publish";
  int files = argc > 2 ? std::stoi(argv[2]) : 2000;
  size_t kib = argc > 3 ? std::stoul(argv[3]) : 512;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  sample::SampleGameOptions game;
  game.versions = 3;
  game.map_files = files;
  game.map_size = kib * 1024;
  auto versions = sample::MakeSampleGame(folder + "/game", game);
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(versions[0])) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  std::string error;
  if (publish::GenerateKeys(folder + "/key.der", folder + "/pub.der", 3072, &error) != 0) return 1;
  publish::PublishOptions options;
  options.tree = folder + "/tree";
  options.versions = versions;
  options.private_key = folder + "/key.der";
  options.protected_files = {"Binaries/ORNA.exe"};
  auto start = std::chrono::steady_clock::now();
  if (publish::Publish(options, &error) != 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uintmax_t tree = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(options.tree)) {
    if (e.is_regular_file()) tree += e.file_size();
  }
  std::printf("published %d files, %.0f MiB per version, 3 versions in %.1f s (tree %.0f MiB)\n",
              files + 9, static_cast<double>(bytes) / (1 << 20), seconds,
              static_cast<double>(tree) / (1 << 20));
  return 0;
}
