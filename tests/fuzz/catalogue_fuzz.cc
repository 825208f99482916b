// libFuzzer target: downloaded catalogues. The input is either the bytes of a database file
// (starting with SQLite's header) or text rows "id|version|size|path|hash|org|new|package" that
// are written into a catalogue with hostile paths and sizes. Either way the catalogue is opened
// read-only as the engine opens it and read with the engine's queries, path building and
// cheapest-chain search.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/delta_chain.h"
#include "launcher_web/patch/patch_paths.h"

namespace {

// Any field that stoll rejects (empty, non-numeric, beyond long long) becomes 0; a value outside
// int32_t is narrowed by the cast, so hostile sizes reach the catalogue wrapped rather than
// refused.
int32_t Number(const std::string& s) {
  try {
    return static_cast<int32_t>(std::stoll(s));
  } catch (...) {
    return 0;
  }
}

// Builds a catalogue from text rows in one transaction; a failure to open or to create the schema
// returns quietly, leaving the read-only open below to fail or to read whatever exists.
void WriteRows(const std::string& path, const std::string& text) {
  patch::ServerDB db;
  if (db.Open(path, patch::kDBOpenCreate) != patch::DB_OK) return;
  // The writer's durability does not matter here; the fuzzer's speed does.
  db.Execute(nullptr, u"pragma synchronous=off", nullptr);
  db.Execute(nullptr, u"pragma journal_mode=memory", nullptr);
  // The tables must exist before the inserts.
  if (db.CreateServerSchema() != patch::DB_OK) return;
  db.Begin();
  std::istringstream in(text);
  std::string line;
  int rows = 0;
  // rows++ is tested only after a line has been read, so at most 64 rows are written: counts 0 to
  // 63 pass, and the 65th line stops the loop.
  while (std::getline(in, line) && rows++ < 64) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) f.push_back(field);
    // Short lines are padded with empty fields, which Number turns into 0; fields beyond the
    // eighth are dropped.
    f.resize(8);
    patch::DBVariableDeque info;
    info.AppendInt(Number(f[0]));
    info.AppendText(patch::UniquePath(f[3]));
    info.AppendText(f[3]);
    info.AppendInt(0);
    // "insert or replace" lets a duplicate id overwrite the earlier row instead of failing the
    // statement.
    db.Execute(&info, u"insert or replace into file_info (id, unique_path, path, property) values (?, ?, ?, ?)", nullptr);
    patch::DBVariableDeque version;
    version.AppendInt(Number(f[0]));
    version.AppendInt(Number(f[1]));
    version.AppendInt(Number(f[2]));
    version.AppendText(f[4]);
    db.Execute(&version, u"insert or replace into file_version (id, version, size, hash) values (?, ?, ?, ?)", nullptr);
    // Fields 5 to 7 ("org", "new", "package") go to SetPackageSize for that id.
    db.SetPackageSize(Number(f[0]), Number(f[5]), Number(f[6]), Number(f[7]));
  }
  db.Commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps parallel fuzzing processes off each other's file; the name is built once
  // per process.
  static const std::string kPath = "/tmp/fuzz-catalogue-" + std::to_string(getpid()) + ".db";
  // Removing the previous input's file makes each run start from nothing, since WriteRows opens
  // with create.
  std::remove(kPath.c_str());
  std::string input(reinterpret_cast<const char*>(data), size);
  // Prefix test: input starting with the SQLite header is written out as raw database bytes.
  if (input.rfind("SQLite format 3", 0) == 0) {
    FILE* f = std::fopen(kPath.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    WriteRows(kPath, input);
  }
  patch::ServerDB catalogue;
  if (catalogue.Open(kPath, patch::kDBOpenReadOnly) != patch::DB_OK) return 0;
  patch::PatchPaths paths("/tmp/fuzz-game", "http://127.0.0.1:1/orna");
  // INT32_MAX pushes the target comparisons to the top of the range.
  for (int32_t target : {1, 2, 1000, 2147483647}) {
    std::vector<patch::FileEntry> files;
    if (catalogue.GetFileList(target, &files) != patch::DB_OK) continue;
    for (const patch::FileEntry& file : files) {
      std::string local;
      paths.LocalFile(file.path, &local);
      // The return codes of these lookups are ignored, because only crashes and sanitizer reports
      // matter; full stays 0 unless GetPackageSize sets it.
      int32_t size = 0, full = 0, found = 0, next = 0;
      std::string hash;
      catalogue.GetSizeAndHash(file.id, file.version, &size, &hash);
      catalogue.FindVersionByHash(file.id, file.hash, target, file.size, &found);
      catalogue.NextVersion(file.id, 0, &next);
      catalogue.GetPackageSize(file.id, -1, file.version, &full);
      std::vector<patch::SizeEntry> deltas;
      if (catalogue.ListDeltas(file.id, 0, file.version, &deltas) == patch::DB_OK) {
        std::vector<patch::DeltaEdge> edges;
        for (const auto& d : deltas) edges.push_back({d.org_version, d.new_version, d.size});
        // The chain's result is discarded; only the search itself is exercised.
        patch::CheapestDeltaChain(file.version, edges, full);
      }
    }
  }
  return 0;
}
