// ServerDB::GetFileList on a catalogue of 100,000 files and 50 versions (each file changes in
// about 10 % of the versions), side by side with the same statement run by the sqlite3 shell on
// the same file. Prints both medians of 7 rounds and their ratio (the target is 1.10 at most).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "launcher_web/patch/db.h"

namespace {

// Every registered file gets a row at version 1, so the list at the last version holds exactly
// kFiles entries, which main checks on each round.
constexpr int kFiles = 100000;
// Versions 1 to kVersions are registered, and the same count is the version asked of GetFileList
// and the bound written into the shell statement.
constexpr int kVersions = 50;

// Turns any steady_clock duration into fractional seconds; 1,500,000 µs gives 1.5.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Everything is written inside one transaction and only the Commit result decides success; any
// failure returns false, and main then deletes the partly written file.
bool BuildCatalogue(const std::string& path) {
  patch::ServerDB db;
  if (db.Open(path, patch::kDBOpenCreate) != 0 || db.CreateServerSchema() != 0) return false;
  db.Begin();
  // A fixed seed makes the catalogue identical wherever it is built.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> percent(0, 99);
  char hash[33];
  for (int v = 1; v <= kVersions; ++v) {
    int32_t version = 0;
    db.AddVersionPath(std::string("v").append(std::to_string(v)), &version);
  }
  for (int id = 1; id <= kFiles; ++id) {
    char name[64];
    // id % 97 spreads the files over 97 folders; id 200 becomes data/folder6/file200.pak.
    std::snprintf(name, sizeof(name), "data/folder%d/file%d.pak", id % 97, id);
    int32_t got = 0;
    // The rows below use the id handed back in got, not the loop counter.
    if (db.RegisterFile(name, 0, &got) != 0) return false;
    for (int v = 1; v <= kVersions; ++v) {
      // Version 1 is never skipped; each later version gets a row only when percent draws 0 to 9,
      // about 10 of 100, so roughly 100,000 × (1 + 49 × 0.1) = 590,000 rows in all.
      if (v > 1 && percent(rng) >= 10) continue;
      // Four %08x fields make 32 hex digits, which with the terminator fill hash[33]; for id 1 and
      // version 1 the last field is 1 × 31 + 1 = 32, printed as 00000020.
      std::snprintf(hash, sizeof(hash), "%08x%08x%08x%08x", id, v, id ^ v, id * 31 + v);
      patch::DBVariableDeque params;
      params.AppendInt(got);
      params.AppendInt(v);
      params.AppendInt(1000 + id + v);
      params.AppendText(hash);
      if (db.Execute(&params, u"insert into file_version (id, version, size, hash) values (?, ?, ?, ?)",
                     nullptr) != 0) {
        return false;
      }
    }
  }
  return db.Commit() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "build-bench/data";
  std::filesystem::create_directories(folder);
  std::string path = folder + "/bench_server.db";
  // An existing catalogue is reused as it stands, so the build runs once per data folder.
  if (!std::filesystem::exists(path)) {
    std::printf("building %s (%d files, %d versions)...\n", path.c_str(), kFiles, kVersions);
    auto t0 = std::chrono::steady_clock::now();
    if (!BuildCatalogue(path)) {
      std::fprintf(stderr, "building the catalogue failed\n");
      std::filesystem::remove(path);
      return 1;
    }
    std::printf("built in %.1f s\n", Seconds(std::chrono::steady_clock::now() - t0));
  }

  const char* statement =
      "select file_version.id, file_version.version, file_version.size, file_version.hash, "
      "file_info.unique_path, file_info.path, file_info.property from (select id, max(version) as "
      "version from (select id, version from file_version where version<= 50) group by 1) join "
      "file_version using (id, version) join file_info using (id) order by file_version.id asc";
  // Each round starts a new sqlite3 process, which opens the file and then discards the output, so
  // process start and opening count on the shell side.
  std::string command = "sqlite3 -readonly '" + path + "' \"" + statement + "\" > /dev/null";

  // Rounds alternate between the two and the median of each counts, so that a busy moment of the
  // machine does not decide the ratio; the best rounds are printed beside.
  constexpr int kRounds = 7;
  // One read-only connection serves every round, so its opening is not timed.
  patch::ServerDB db;
  if (db.Open(path, patch::kDBOpenReadOnly) != 0) return 1;
  std::vector<patch::FileEntry> files;
  std::vector<double> ours, shell;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (db.GetFileList(kVersions, &files) != 0 || files.size() != static_cast<size_t>(kFiles)) {
      std::fprintf(stderr, "GetFileList failed\n");
      return 1;
    }
    ours.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    auto t1 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the sqlite3 shell failed\n");
      return 1;
    }
    shell.push_back(Seconds(std::chrono::steady_clock::now() - t1));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(shell.begin(), shell.end());
  // With 7 sorted rounds, index 7 / 2 = 3 is the middle (fourth) value.
  const double ours_median = ours[kRounds / 2], shell_median = shell[kRounds / 2];
  // A ratio above 1 means GetFileList took longer than the shell.
  std::printf("GetFileList(%d files, %d versions), median of %d: %.3f s   sqlite3 shell: %.3f s   ratio %.2f "
              "(target <= 1.10; best rounds %.3f s / %.3f s, ratio %.2f)\n",
              kFiles, kVersions, kRounds, ours_median, shell_median, ours_median / shell_median, ours[0], shell[0],
              ours[0] / shell[0]);
  return 0;
}
