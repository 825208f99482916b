// Planning a patch run over a catalogue of 100,000 files: every file is installed and recorded,
// the published version moves on without changing any of them, so the run decides about every
// file (record, size on disk, catalogue row) and downloads nothing but the catalogue.
// Usage: planning_bench DATA_FOLDER [files, default 100000]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/patch/patcher_api.h"
#include "launcher_web/transfer/file_compress.h"
#include "support/nginx.h"
#include "tools/publisher/publisher.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::string root = fs::absolute(std::string(argc > 1 ? argv[1] : "build-bench/data") + "/planning").string();
  int files = argc > 2 ? std::stoi(argv[2]) : 100000;
  std::string game = root + "/game", tree = root + "/www/orna";
  if (!fs::exists(root + "/ready")) {
    fs::remove_all(root);
    fs::create_directories(tree + "/db");
    std::printf("preparing %d files...\n", files);
    patch::ServerDB server;
    server.Open(tree + "/server.db", patch::kDBOpenCreate);
    server.CreateServerSchema();
    patch::ClientDB local;
    fs::create_directories(game);
    local.Open(game + "/local.db", patch::kDBOpenCreate);
    local.CreateSchema();
    server.Begin();
    local.Begin();
    int32_t v = 0;
    server.AddVersionPath("v1", &v);
    server.AddVersionPath("v2", &v);
    const std::string hash(32, 'a');
    for (int i = 0; i < files; ++i) {
      char path[64];
      std::snprintf(path, sizeof(path), "data/d%03d/file%06d.bin", i % 500, i);
      fs::path file = fs::path(game) / path;
      if (i < 500) fs::create_directories(file.parent_path());
      std::ofstream(file) << "x";
      int32_t id = 0;
      server.RegisterFile(path, 0, &id);
      server.AddFileVersion(id, 1, 1, hash);
      server.SetPackageSize(id, -1, 1, 60);
      local.SetFile(patch::UniquePath(path), 1, 1, hash, 0);
    }
    local.SetVersion(1);
    server.Commit();
    local.Commit();
    server.Close();
    local.Close();
    transfer::FileCompress::CompressFile(tree + "/server.db", tree + "/db/server.db.cab", 5);
    std::string error;
    publish::GenerateKeys(root + "/key.der", root + "/pub.der", 2048, &error);
    std::ofstream(tree + "/version.ini") << "[Download]\r\nVersion=2\r\nDL root=patch\r\nDB file=db/server.db.cab\r\n";
    patch::HashCheckList list;
    std::ifstream in(root + "/key.der", std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    list.Sign(reinterpret_cast<const uint8_t*>(key.data()), key.size(), tree + "/version.ini");
    fs::copy_file(game + "/local.db", root + "/local.db.orig");
    std::ofstream(root + "/ready") << "1";
  }
  fs::copy_file(root + "/local.db.orig", game + "/local.db", fs::copy_options::overwrite_existing);
  testing_support::Nginx nginx(root + "/www", root + "/nginx");
  if (!nginx.Start()) return 1;
  std::ifstream in(root + "/pub.der", std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string url = nginx.Url("/orna");
  patch::Patcher* engine = patch::Patcher_Create(&url, &game, nullptr, nullptr);
  int check = patch::Patcher_CheckVersion(engine, reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr, nullptr);
  auto start = std::chrono::steady_clock::now();
  int rc = patch::Patcher_Update(engine, nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  patch::PatcherProgress p;
  patch::Patcher_GetProgress(engine, &p);
  std::printf("planning %d files: check %d, run %d in %.2f s (%.1f us a file, catalogue fetch included, "
              "%lld bytes downloaded)\n",
              files, check, rc, seconds, seconds * 1e6 / files, static_cast<long long>(p.downloaded_bytes));
  patch::Patcher_Destroy(engine);
  return rc == 0 ? 0 : 1;
}
