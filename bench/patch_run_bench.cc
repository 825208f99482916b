// A patch run across one version (a few percent of the data changed) on loopback, against the
// sum of its parts done one after the other: downloading the same packages with the curl tool,
// applying the same deltas and unpacking the same full files, and hashing the results. The run
// overlaps downloading with applying, so it should take less than the sum.
// Usage: patch_run_bench DATA_FOLDER [MiB of game, default 256]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/patcher_api.h"
#include "launcher_web/transfer/file_compress.h"
#include "launcher_web/transfer/file_extract_patch.h"
#include "launcher_web/transfer/file_hash.h"
#include "support/nginx.h"
#include "tools/publisher/publisher.h"
#include "tools/samplegame/sample_game.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

static std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int main(int argc, char** argv) {
  std::string root = fs::absolute(std::string(argc > 1 ? argv[1] : "build-bench/data") + "/patch_run").string();
  int mib = argc > 2 ? std::stoi(argv[2]) : 256;
  std::string error;
  if (!fs::exists(root + "/ready")) {
    fs::remove_all(root);
    sample::SampleGameOptions game;
    game.versions = 2;
    game.map_files = mib / 4;
    game.map_size = 4u << 20;
    std::printf("generating and publishing a %d MiB game of 2 versions...\n", mib);
    auto versions = sample::MakeSampleGame(root + "/game", game);
    publish::GenerateKeys(root + "/key.der", root + "/pub.der", 2048, &error);
    publish::PublishOptions o;
    o.tree = root + "/www/orna";
    o.versions = versions;
    o.private_key = root + "/key.der";
    if (publish::Publish(o, &error) != 0) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::ofstream(root + "/ready") << "1";
  }
  testing_support::Nginx nginx(root + "/www", root + "/nginx");
  if (!nginx.Start()) return 1;
  std::string key = ReadAll(root + "/pub.der");
  std::string url = nginx.Url("/orna");
  std::string player = root + "/player";
  fs::remove_all(player);
  fs::copy(root + "/game/v1", player, fs::copy_options::recursive);

  // The player has version 1: the integrity check records it.
  patch::Patcher* engine = patch::Patcher_Create(&url, &player, nullptr, nullptr);
  patch::Patcher_CheckVersion(engine, reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr, nullptr);
  if (patch::Patcher_CheckFiles(engine) != 0) return 1;
  {
    // Mark it exactly version 1 (the check derives it from the content).
    patch::Patcher_CheckVersion(engine, reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr, nullptr);
  }
  std::string log_before = nginx.AccessLog();
  auto start = Clock::now();
  int rc = patch::Patcher_Update(engine, nullptr);
  double run = Since(start);
  patch::PatcherProgress progress;
  patch::Patcher_GetProgress(engine, &progress);
  patch::Patcher_Destroy(engine);
  if (rc != 0) {
    std::fprintf(stderr, "the run failed: %d\n", rc);
    return 1;
  }

  // The packages the run fetched, in its order.
  std::string log = nginx.AccessLog().substr(log_before.size());
  std::regex package(R"(GET /orna/patch/(\d+)-(\d+)(?:-(\d+))?\.cab 200)");
  struct Item {
    std::string name;
    int id, from, to;
  };
  std::vector<Item> items;
  for (std::sregex_iterator it(log.begin(), log.end(), package), end; it != end; ++it) {
    const auto& m = *it;
    Item item{m.str(0).substr(4, m.str(0).find(' ', 4) - 4), std::stoi(m.str(1)), -1, std::stoi(m.str(2))};
    if (m[3].matched) item.from = item.to, item.to = std::stoi(m.str(3));
    items.push_back(item);
  }
  std::string parts = root + "/parts";
  fs::remove_all(parts);
  fs::create_directories(parts);
  start = Clock::now();
  for (const Item& item : items) {
    std::string command = "curl -s -o '" + parts + "/" + fs::path(item.name).filename().string() + "' '" +
                          nginx.Url(item.name) + "'";
    if (std::system(command.c_str()) != 0) return 1;
  }
  double download = Since(start);
  // Apply and hash, against version 1's files.
  start = Clock::now();
  double hashing = 0;
  std::vector<std::string> v1_files;
  for (const auto& e : fs::recursive_directory_iterator(root + "/game/v1")) {
    if (e.is_regular_file()) v1_files.push_back(e.path().string());
  }
  // The catalogue registered version 1's files in the order of their lower-cased paths.
  std::sort(v1_files.begin(), v1_files.end(), [](const std::string& a, const std::string& b) {
    return patch::UniquePath(a) < patch::UniquePath(b);
  });
  for (const Item& item : items) {
    std::string package = parts + "/" + fs::path(item.name).filename().string();
    std::string out = parts + "/out.bin";
    if (item.from < 0) {
      transfer::FileCompress c;
      c.SetFiles(package, out);
      if (c.Run(nullptr) != 0) return 1;
    } else {
      // The catalogue registered version 1's files in sorted path order, so id N is the Nth.
      std::string old = v1_files.at(static_cast<size_t>(item.id - 1));
      transfer::FileExtractPatch x;
      x.Setup(package, old, out, 0);
      if (x.Run(nullptr) != 0) {
        std::fprintf(stderr, "cannot apply %s to %s\n", package.c_str(), old.c_str());
        return 1;
      }
    }
    auto h = Clock::now();
    transfer::FileHash hash;
    hash.SetFile(out);
    std::string digest;
    hash.ComputeFile(&digest, 33, nullptr);
    hashing += Since(h);
  }
  double apply = Since(start) - hashing;
  double sum = download + apply + hashing;
  std::printf("patch run of a %d MiB game, %zu packages, %lld bytes: run %.2f s | parts one after the other "
              "%.2f s (curl %.2f + apply %.2f + hash %.2f) | ratio %.2f\n",
              mib, items.size(), static_cast<long long>(progress.downloaded_bytes), run, sum, download, apply,
              hashing, run / sum);
  return 0;
}
