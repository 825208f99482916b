// Planning a patch run over a catalogue of 100,000 files: every file is installed and recorded,
// the published version moves on without changing any of them, so the run decides about every
// file (record, size on disk, catalogue row) and downloads nothing but the catalogue. Then the
// installed-files pass (Patcher_VerifyInstalled) over the same files, with the catalogue open and
// without it. Each figure is printed next to its reference from the same round: one stat of every
// file plus one SQLite scan of the installation's records. Rounds alternate; medians count.
// Usage: planning_bench DATA_FOLDER [files, default 100000] [rounds, default 5]
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/patch/patcher_api.h"
#include "launcher_web/transfer/file_compress.h"
#include "support/nginx.h"
#include "tools/publisher/publisher.h"

namespace fs = std::filesystem;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timed {
  int rc;
  double wall;
  double cpu;
};

struct Series {
  std::vector<double> wall, cpu;
  void Add(const Timed& t) { wall.push_back(t.wall), cpu.push_back(t.cpu); }
  void Add(double w, double c) { wall.push_back(w), cpu.push_back(c); }
};

// One scan of every record as a program without the engine would read it.
int ScanRecords(const std::string& path, int expected) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 1;
  }
  sqlite3_stmt* stmt = nullptr;
  int rows = 0;
  long long sum = 0;
  if (sqlite3_prepare_v2(db, "select unique_path, version, size, hash, property from file_version", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += sqlite3_column_bytes(stmt, 0) + sqlite3_column_int(stmt, 1) + sqlite3_column_int(stmt, 2) +
             sqlite3_column_bytes(stmt, 3) + sqlite3_column_int(stmt, 4);
      std::string key(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      ++rows;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows == expected && sum > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = fs::absolute(std::string(argc > 1 ? argv[1] : "build-bench/data") + "/planning").string();
  int files = argc > 2 ? std::stoi(argv[2]) : 100000;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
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
  testing_support::Nginx nginx(root + "/www", root + "/nginx");
  if (!nginx.Start()) return 1;
  std::ifstream in(root + "/pub.der", std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* key_bytes = reinterpret_cast<const uint8_t*>(key.data());
  std::string url = nginx.Url("/orna");
  auto restore = [&] {
    fs::copy_file(root + "/local.db.orig", game + "/local.db", fs::copy_options::overwrite_existing);
  };
  // Wall time counts; the processor time of this process is kept beside it, since other work on
  // the machine stretches the wall time of both sides.
  auto timed = [](auto&& work) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = CpuSeconds();
    int rc = work();
    return Timed{rc, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 CpuSeconds() - cpu_start};
  };
  Series reference, stats, scan, fetched, planned, verify_catalogue, verify_disk;
  for (int round = 0; round < rounds; ++round) {
    // The reference: one stat of every installed file, one scan of every record.
    restore();
    Timed stat_t = timed([&] {
      struct stat st {};
      int found = 0;
      for (int i = 0; i < files; ++i) {
        char path[64];
        std::snprintf(path, sizeof(path), "/data/d%03d/file%06d.bin", i % 500, i);
        if (::stat((game + path).c_str(), &st) == 0) ++found;
      }
      return found == files ? 0 : 1;
    });
    Timed scan_t = timed([&] { return ScanRecords(game + "/local.db", files); });
    if (stat_t.rc != 0 || scan_t.rc != 0) {
      std::fprintf(stderr, "reference failed\n");
      return 1;
    }
    stats.Add(stat_t);
    scan.Add(scan_t);
    reference.Add(stat_t.wall + scan_t.wall, stat_t.cpu + scan_t.cpu);

    // The run, catalogue fetch included; then again on the same engine with the catalogue kept.
    patch::Patcher* engine = patch::Patcher_Create(&url, &game, nullptr, nullptr);
    int check = patch::Patcher_CheckVersion(engine, key_bytes, key.size(), nullptr, nullptr);
    Timed run = timed([&] { return patch::Patcher_Update(engine, nullptr); });
    restore();
    int check2 = patch::Patcher_CheckVersion(engine, key_bytes, key.size(), nullptr, nullptr);
    Timed plan = timed([&] { return patch::Patcher_Update(engine, nullptr); });
    patch::PatcherProgress p;
    patch::Patcher_GetProgress(engine, &p);
    Timed verify = timed([&] { return patch::Patcher_VerifyInstalled(engine); });
    patch::Patcher_Destroy(engine);
    // The installed-files pass of a fresh engine: no catalogue, spellings from the disk.
    engine = patch::Patcher_Create(&url, &game, nullptr, nullptr);
    int check3 = patch::Patcher_CheckVersion(engine, key_bytes, key.size(), nullptr, nullptr);
    Timed disk = timed([&] { return patch::Patcher_VerifyInstalled(engine); });
    patch::Patcher_Destroy(engine);
    if (check != patch::CHECK_PATCH_NEEDED || check2 != patch::CHECK_PATCH_NEEDED || check3 != patch::CHECK_UP_TO_DATE || run.rc != 0 || plan.rc != 0 || verify.rc != 0 || disk.rc != 0 ||
        p.downloaded_bytes != 0) {
      std::fprintf(stderr, "round %d failed: checks %d %d %d, runs %d %d, passes %d %d, %lld bytes downloaded\n", round,
                   check, check2, check3, run.rc, plan.rc, verify.rc, disk.rc,
                   static_cast<long long>(p.downloaded_bytes));
      return 1;
    }
    fetched.Add(run);
    planned.Add(plan);
    verify_catalogue.Add(verify);
    verify_disk.Add(disk);
  }
  restore();
  const double ref = Median(reference.wall), ref_cpu = Median(reference.cpu);
  std::printf("%d files, median of %d rounds (wall time; processor time in brackets)\n", files, rounds);
  std::printf("  reference: %d stats %.3f s (%.3f) + one scan of the records %.3f s (%.3f) = %.3f s (%.3f)\n", files,
              Median(stats.wall), Median(stats.cpu), Median(scan.wall), Median(scan.cpu), ref, ref_cpu);
  auto line = [&](const char* what, const Series& times) {
    double t = Median(times.wall), c = Median(times.cpu);
    std::printf("  %-42s %7.3f s (%.3f) %6.1f us a file  %5.2f x reference (%.2f)  [target <= 2 x, <= 1.5 s]\n",
                what, t, c, t * 1e6 / files, t / ref, c / ref_cpu);
  };
  line("patch run, catalogue fetch included", fetched);
  line("patch run, catalogue already fetched", planned);
  line("installed-files pass, catalogue open", verify_catalogue);
  line("installed-files pass, spellings from disk", verify_disk);
  return 0;
}
