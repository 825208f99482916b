/*
 * Checks the publisher end to end, from sample game folders to a tree of catalogue, descriptor,
 * signed hash list and packages. The suite builds one four-version game and publishes it once:
 * first two versions, then all four into the same tree, which the catalogue, verification and
 * announce tests then read back. Tests that damage or extend that tree work on a copy, so the
 * shared one stays as published. Separate tests check that the number of workers never changes a
 * single byte of the output, and how property rules are matched.
 */
#include "tools/publisher/publisher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "launcher_web/patch/db.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/patch/patch_paths.h"
#include "launcher_web/transfer/file_compress.h"
#include "launcher_web/transfer/file_extract_patch.h"
#include "launcher_web/transfer/file_hash.h"
#include "support/temp_dir.h"
#include "tools/samplegame/sample_game.h"

namespace publish {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

// The 33 gives room for the 32 hex characters of the digest plus the terminating NUL.
std::string Md5(const std::string& path) {
  transfer::FileHash hash;
  hash.SetFile(path);
  std::string digest;
  hash.ComputeFile(&digest, 33, nullptr);
  return digest;
}

// What a version folder holds: unique path -> (path, size, md5).
struct Expected {
  std::string path;
  // int32_t so it compares directly with the catalogue's FileEntry::size, where -1 marks a
  // deletion.
  int32_t size;
  std::string md5;
};
// Keys each regular file by patch::UniquePath of its forward-slash relative path, the same key the
// catalogue stores as unique_path, so catalogue rows are looked up straight in this map;
// directories and other entries are skipped.
std::map<std::string, Expected> Contents(const std::string& folder) {
  std::map<std::string, Expected> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), folder).generic_string();
    out[patch::UniquePath(rel)] = {rel, static_cast<int32_t>(e.file_size()), Md5(e.path().string())};
  }
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  // Runs once for all PublisherTest cases; the heap statics survive between tests and are freed in
  // TearDownTestSuite. A failing ASSERT here returns early and leaves later steps undone.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    sample::SampleGameOptions game;
    game.versions = 4;
    game.map_size = 64 * 1024;
    game.map_files = 4;
    versions_ = new std::vector<std::string>(sample::MakeSampleGame(dir_->path().string() + "/game", game));
    std::string error;
    ASSERT_EQ(GenerateKeys(*dir_ / "private.der", *dir_ / "public.der", 2048, &error), 0) << error;
    dir_->Write("rules.txt", sample::SampleRules());
    // First two versions, then the rest incrementally.
    PublishOptions options = Options();
    // Only the first two folders are kept here; the second Publish then passes all four, so
    // versions 1 and 2 must still match what was published.
    options.versions.resize(2);
    ASSERT_EQ(Publish(options, &error), 0) << error;
    ASSERT_EQ(Publish(Options(), &error), 0) << error;
  }
  static void TearDownTestSuite() {
    delete versions_;
    delete dir_;
  }
  // Builds fresh options each call, so a test can edit its copy without touching the suite's
  // settings.
  static PublishOptions Options() {
    PublishOptions o;
    o.tree = *dir_ / "tree";
    o.versions = *versions_;
    o.private_key = *dir_ / "private.der";
    o.protected_files = {"Binaries/ORNA.exe", "data/old.txt"};
    o.forbidden_files = {"Binaries/cheat.dll"};
    o.rules_file = *dir_ / "rules.txt";
    o.retry = 2;
    o.wait_ms = 10;
    return o;
  }
  // The suffix is appended to "tree" as it stands, so callers pass it with a leading slash; the
  // default gives the tree root.
  static std::string Tree(const std::string& rel = "") { return *dir_ / ("tree" + rel); }

  static TempDir* dir_;
  static std::vector<std::string>* versions_;
};
// Both stay null until SetUpTestSuite runs.
TempDir* PublisherTest::dir_ = nullptr;
std::vector<std::string>* PublisherTest::versions_ = nullptr;

// Unpacks the compressed catalogue into a scratch folder and reads it back. For each version,
// every non-deleted row must match the folder's size, MD5, path and property, and the count of
// such rows must equal the number of files in the folder.
TEST_F(PublisherTest, CatalogueListsEveryVersionExactly) {
  TempDir work;
  transfer::FileCompress unpack;
  ASSERT_TRUE(unpack.SetFiles(Tree("/db/server.db.cab"), work / "server.db"));
  ASSERT_EQ(unpack.Run(nullptr), transfer::kJobOk);
  patch::ServerDB db;
  ASSERT_EQ(db.Open(work / "server.db", patch::kDBOpenReadOnly), patch::DB_OK);
  int32_t newest = 0;
  ASSERT_EQ(db.GetMaxVersion(&newest), patch::DB_OK);
  ASSERT_EQ(newest, 4);
  // Keyed by unique path, so later lookups use the lower-case form, for example binaries/orna.exe
  // for Binaries/ORNA.exe.
  std::map<std::string, int32_t> ever;  // files seen in any version
  for (int32_t v = 1; v <= newest; ++v) {
    // Catalogue versions count from 1 and the folder list from 0, so version v is folder v - 1.
    auto want = Contents((*versions_)[static_cast<size_t>(v - 1)]);
    std::vector<patch::FileEntry> files;
    ASSERT_EQ(db.GetFileList(v, &files), patch::DB_OK) << v;
    size_t present = 0;
    for (const auto& f : files) {
      ever[f.unique_path] = f.id;
      auto it = want.find(f.unique_path);
      // A size of -1 is a deletion row: the file must be absent from that version's folder and is
      // not counted as present.
      if (f.size == -1) {
        EXPECT_EQ(it, want.end()) << v << " " << f.path;  // a deletion is absent from the folder
        continue;
      }
      ++present;
      ASSERT_NE(it, want.end()) << v << " " << f.path;
      EXPECT_EQ(f.size, it->second.size) << v << " " << f.path;
      EXPECT_EQ(f.hash, it->second.md5) << v << " " << f.path;
      EXPECT_EQ(f.path, it->second.path) << v;
      // The property rules apply.
      int32_t expected_property = f.path.rfind("data/video/", 0) == 0 ? 1
                                  : f.path.rfind("data/hd/", 0) == 0 ? 0x01000000 : 0;
      EXPECT_EQ(f.property, expected_property) << f.path;
    }
    EXPECT_EQ(present, want.size()) << v;
  }
  // old.txt: present in 1, deleted in 2, restored in 3 with its first content.
  int32_t old_id = ever["data/old.txt"];
  int32_t version = 0;
  // Looking up the hash of version 1's content must land on version 3, where that content came
  // back.
  EXPECT_EQ(db.FindVersionByHash(old_id, Md5((*versions_)[0] + "/data/old.txt"), 0, 0, &version), patch::DB_OK);
  EXPECT_EQ(version, 3);
  int32_t size = 0;
  std::string hash;
  EXPECT_EQ(db.GetSizeAndHash(old_id, 2, &size, &hash), patch::DB_OK);
  EXPECT_EQ(size, -1);
  // readme.txt never changed: one row only, no markers left anywhere.
  int32_t next = 0;
  // DB_NO_ROW after version 1 shows the unchanged file has no later row.
  EXPECT_EQ(db.NextVersion(ever["readme.txt"], 1, &next), patch::DB_NO_ROW);
  std::unique_ptr<patch::DBVariableDeque> t;
  // Raw SQL counts rows with size -2 across the whole file_version table; none may survive
  // publishing.
  db.Execute(nullptr, u"select count(*) from file_version where size= -2", &t);
  int32_t markers = -1;
  patch::DBGetInt(patch::DBCell(t.get(), 0, 0), &markers);
  EXPECT_EQ(markers, 0);
  // The exe changed in every version: a delta between consecutive versions exists (smaller).
  int32_t exe = ever["binaries/orna.exe"];
  std::vector<patch::SizeEntry> deltas;
  // From 1 to 4 there must be exactly three deltas, 1→2, 2→3 and 3→4, checked by org_version + 1
  // == new_version below.
  ASSERT_EQ(db.ListDeltas(exe, 1, 4, &deltas), patch::DB_OK);
  EXPECT_EQ(deltas.size(), 3u);
  for (const auto& d : deltas) {
    int32_t full = 0;
    // An origin of -1 asks for the full package size, the baseline each delta must undercut.
    db.GetPackageSize(exe, -1, d.new_version, &full);
    EXPECT_LT(d.size, full);
    EXPECT_EQ(d.org_version + 1, d.new_version);
  }
  // The never-delta video still gets full packages only when deltas do not pay.
  EXPECT_TRUE(fs::exists(Tree("/patch/" + patch::FullPackageName(exe, 4))));
}

TEST_F(PublisherTest, EveryPackageUnpacksAndTheListVerifies) {
  std::vector<std::string> problems;
  // Every problem found is also reported as a separate failure, so a broken tree names each bad
  // file.
  EXPECT_EQ(VerifyTree(Tree(), *dir_ / "public.der", &problems), 0);
  for (const auto& p : problems) ADD_FAILURE() << p;

  std::string text = ReadFile(Tree("/version.ini"));
  patch::IniRef doc(patch::IniDocument::Create("", text.data(), text.size()));
  patch::DescriptorValues values;
  ASSERT_TRUE(patch::ReadDescriptorValues(*doc, &values));
  EXPECT_EQ(values.version, 4);
  EXPECT_EQ(values.retry, 2);
  EXPECT_EQ(values.wait_ms, 10);
  patch::HashCheckList list;
  // The descriptor's hash list must hold three entries: the first is the newest exe's MD5, the
  // third the literal "0", and the whole list must verify against the suite's public key.
  ASSERT_EQ(list.Load(*doc), 1);
  ASSERT_EQ(list.entries().size(), 3u);
  EXPECT_EQ(list.entries()[0].value, Md5(versions_->back() + "/Binaries/ORNA.exe"));
  EXPECT_EQ(list.entries()[2].value, "0");
  std::string key = ReadFile(*dir_ / "public.der");
  EXPECT_EQ(list.Verify(reinterpret_cast<const uint8_t*>(key.data()), key.size()), 1);

  // A damaged package is found.
  TempDir copy;
  // Copied so the damage below never reaches the shared tree used by other tests.
  fs::copy(Tree(), copy.path() / "tree", fs::copy_options::recursive);
  std::string victim;
  for (const auto& e : fs::directory_iterator(copy.path() / "tree/patch")) {
    std::string name = e.path().filename().string();
    // Keeps the last entry in directory order whose name holds exactly two hyphens.
    if (std::count(name.begin(), name.end(), '-') == 2) victim = e.path().string();
  }
  ASSERT_FALSE(victim.empty());
  std::string bytes = ReadFile(victim);
  // Flipping one bit in the middle must make VerifyTree return 1 with exactly one problem.
  bytes[bytes.size() / 2] ^= 0x40;
  std::ofstream(victim, std::ios::binary | std::ios::trunc) << bytes;
  problems.clear();
  EXPECT_EQ(VerifyTree((copy.path() / "tree").string(), *dir_ / "public.der", &problems), 1);
  EXPECT_EQ(problems.size(), 1u);
}

TEST_F(PublisherTest, IncrementalPublishingMustKeepTheOldFolders) {
  PublishOptions options = Options();
  // Swapping the first two folders makes the already published versions point at other content;
  // Publish must refuse with 1 and an error naming where the version was published from.
  std::swap(options.versions[0], options.versions[1]);
  std::string error;
  EXPECT_EQ(Publish(options, &error), 1);
  EXPECT_NE(error.find("was published from"), std::string::npos) << error;
  options = Options();
  // An empty private key path must also make Publish return 1.
  options.private_key = "";
  EXPECT_EQ(Publish(options, &error), 1);
}

TEST_F(PublisherTest, ReSigningAndKeys) {
  TempDir work;
  std::string error;
  ASSERT_EQ(GenerateKeys(work / "p2.der", work / "k2.der", 3072, &error), 0);
  // The new private key file must be readable and writable by its owner only, with no other
  // permission bits.
  EXPECT_EQ(fs::status(work / "p2.der").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string descriptor = work.Write("version.ini", ReadFile(Tree("/version.ini")));
  // Re-signs a copy of the descriptor with the new key; the new public key must verify it and the
  // Download section must survive.
  ASSERT_EQ(SignDescriptor(descriptor, work / "p2.der", &error), 0) << error;
  std::string text = ReadFile(descriptor);
  patch::IniRef doc(patch::IniDocument::Create("", text.data(), text.size()));
  patch::HashCheckList list;
  ASSERT_EQ(list.Load(*doc), 1);
  std::string key = ReadFile(work / "k2.der");
  EXPECT_EQ(list.Verify(reinterpret_cast<const uint8_t*>(key.data()), key.size()), 1);
  EXPECT_NE(text.find("[Download]"), std::string::npos);  // the rest stays
}

TEST_F(PublisherTest, AnnouncedReleaseReadsBack) {
  // Announce a fifth version made from the fourth with one change, one new and one removed file.
  TempDir work;
  // Version 5 comes from the newest folder with map00.pak extended, one 3000-byte file added and
  // readme.txt removed.
  fs::copy(versions_->back(), work.path() / "v5", fs::copy_options::recursive);
  std::string release = (work.path() / "v5").string();
  work.Write("v5/data/maps/map00.pak", ReadFile(release + "/data/maps/map00.pak") + "patched");
  work.Write("v5/data/brand_new.bin", std::string(3000, 'n'));
  fs::remove(work.path() / "v5/readme.txt");
  TempDir copy;
  fs::copy(Tree(), copy.path() / "tree", fs::copy_options::recursive);
  AnnounceOptions options;
  options.tree = (copy.path() / "tree").string();
  options.release = release;
  options.private_key = *dir_ / "private.der";
  options.release_id = 3;
  std::string error;
  ASSERT_EQ(Announce(options, &error), 0) << error;

  std::string text = ReadFile(options.tree + "/version.ini");
  patch::IniRef doc(patch::IniDocument::Create("", text.data(), text.size()));
  const auto* section = doc->FindSection("Update");
  ASSERT_NE(section, nullptr);
  patch::ReleaseValues r = patch::ReadReleaseValues(*doc, *section);
  EXPECT_EQ(r.base_version, 4);
  EXPECT_EQ(r.release_version, 5);
  EXPECT_EQ(r.release_id, 3);
  // The Download section still offers version 4; the announced release lives in the Update
  // section.
  EXPECT_EQ(doc->GetInt("Download", "Version", 0), 4);
  patch::HashCheckList list;
  ASSERT_EQ(list.Load(*doc), 1);
  std::string key = ReadFile(*dir_ / "public.der");
  EXPECT_EQ(list.Verify(reinterpret_cast<const uint8_t*>(key.data()), key.size()), 1);

  // The release catalogue: both lists line up by id, and every changed file has its package.
  transfer::FileCompress unpack;
  // The release catalogue's path comes from the descriptor's db_file value, relative to the tree.
  unpack.SetFiles(options.tree + "/" + r.db_file, work / "update.db");
  ASSERT_EQ(unpack.Run(nullptr), transfer::kJobOk);
  patch::ServerDB update;
  ASSERT_EQ(update.Open(work / "update.db", patch::kDBOpenReadOnly), patch::DB_OK);
  int32_t from = 0, to = 0;
  ASSERT_EQ(update.GetDistributionValue("src_version", &from), patch::DB_OK);
  ASSERT_EQ(update.GetDistributionValue("dst_version", &to), patch::DB_OK);
  EXPECT_EQ(from, 4);
  EXPECT_EQ(to, 5);
  std::vector<patch::FileEntry> before, after;
  ASSERT_EQ(update.GetFileList(from, &before), patch::DB_OK);
  ASSERT_EQ(update.GetFileList(to, &after), patch::DB_OK);
  // Rows are expected in the same id order in both versions, with the added file appended as the
  // only extra row.
  ASSERT_EQ(after.size(), before.size() + 1);  // the new file comes last
  int changed = 0, removed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (i < before.size()) {
      EXPECT_EQ(after[i].id, before[i].id);
    }
    // Only rows stamped with version 5 changed in the release; the rest are carried over from 4.
    if (after[i].version != 5) continue;
    if (after[i].size == -1) {
      ++removed;
      continue;
    }
    ++changed;
    int32_t size = 0;
    ASSERT_EQ(update.GetPackageSize(after[i].id, -1, 5, &size), patch::DB_OK) << after[i].path;
    std::string package = options.tree + "/" + r.dl_root + "/" + patch::ReleaseFullPackageName(after[i].id, 5);
    // Each full release package on disk must be exactly the size the catalogue records for it.
    EXPECT_EQ(static_cast<int32_t>(fs::file_size(package)), size);
  }
  // Two changed rows are the extended map and the new file; the one removal is readme.txt.
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(removed, 1);
}

// Every file of a folder tree, by relative path.
std::map<std::string, std::string> AllBytes(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = ReadFile(e.path().string());
  }
  return out;
}

// The workers only change how fast a tree is made: one worker and several write the same bytes,
// catalogues, descriptor and the working catalogue included, also when publishing stops at a
// file in the middle of a version (which then leaves no trace of that version in the catalogue),
// and for an announced release.
TEST(PublishWorkersTest, TheTreeIsTheSameWhateverTheNumberOfWorkers) {
  TempDir dir;
  sample::SampleGameOptions game;
  game.versions = 4;
  game.map_size = 48 * 1024;
  game.map_files = 8;
  auto versions = sample::MakeSampleGame(dir / "game", game);
  std::string error;
  ASSERT_EQ(GenerateKeys(dir / "private.der", dir / "public.der", 2048, &error), 0) << error;
  dir.Write("rules.txt", sample::SampleRules());
  // A file of 2 GiB (sparse) in the third version stops publishing there.
  fs::copy(versions[2], dir / "v3big", fs::copy_options::recursive);
  {
    std::ofstream(dir / "v3big/data/maps/map05.pak", std::ios::binary | std::ios::app);
    // 1 << 31 is exactly 2 GiB, the smallest size the error below names; the file is resized
    // without writing its bytes, so it stays sparse. Opening in append mode creates it without
    // truncating an existing file.
    fs::resize_file(dir / "v3big/data/maps/map05.pak", uintmax_t{1} << 31);
  }
  // A release made from the newest version: one file changed, one new, one removed.
  fs::copy(versions.back(), dir / "v5", fs::copy_options::recursive);
  dir.Write("v5/data/maps/map03.pak", ReadFile(dir / "v5/data/maps/map03.pak") + "patched");
  dir.Write("v5/data/brand_new.bin", std::string(3000, 'n'));
  fs::remove(dir / "v5/readme.txt");
  // all_deltas sets deltas_from_all; fails swaps version 3 for the oversized copy.
  struct Case {
    const char* name;
    bool all_deltas;
    bool fails;
  };
  const Case kCases[] = {{"deltas from every older version", true, false},
                         {"a too large file in version 3", false, true}};
  for (const Case& c : kCases) {
    std::map<std::string, std::string> first;
    for (int workers : {1, 3}) {
      std::string tree = dir / ("tree-" + std::to_string(workers));
      // Each case and worker count starts from an empty tree.
      fs::remove_all(tree);
      PublishOptions o;
      o.tree = tree;
      o.private_key = dir / "private.der";
      o.protected_files = {"Binaries/ORNA.exe"};
      o.rules_file = dir / "rules.txt";
      o.deltas_from_all = c.all_deltas;
      o.workers = workers;
      o.registered_at = "2026-01-02 03:04:05";  // else each run records its own time
      // Two versions first, then the rest, as a publisher extends a tree.
      o.versions = {versions[0], versions[1]};
      ASSERT_EQ(Publish(o, &error), 0) << c.name << " " << workers << ": " << error;
      o.versions = versions;
      // Versions 1 and 2 are already published unchanged, so the failure happens inside version 3.
      if (c.fails) o.versions[2] = dir / "v3big";
      error.clear();
      int rc = Publish(o, &error);
      if (c.fails) {
        EXPECT_EQ(rc, 1) << c.name << " " << workers;
        EXPECT_NE(error.find("map05.pak is 2 GiB or larger"), std::string::npos) << c.name << " " << error;
        // After the failure no work folder may remain, and the working catalogue must still end at
        // version 2, with no version 3 row stamped later than 2.
        EXPECT_FALSE(fs::exists(tree + "/.publish/work")) << c.name << " " << workers;
        patch::ServerDB db;
        ASSERT_EQ(db.Open(tree + "/.publish/server.db", patch::kDBOpenReadOnly), patch::DB_OK);
        int32_t newest = 0;
        EXPECT_EQ(db.GetMaxVersion(&newest), patch::DB_OK);
        EXPECT_EQ(newest, 2) << c.name << " " << workers;
        std::vector<patch::FileEntry> rows;
        db.GetFileList(3, &rows);
        for (const auto& f : rows) EXPECT_LE(f.version, 2) << c.name << " " << f.path;
      } else {
        ASSERT_EQ(rc, 0) << c.name << " " << workers << ": " << error;
        AnnounceOptions a;
        a.tree = tree;
        a.release = dir / "v5";
        a.private_key = dir / "private.der";
        a.protected_files = o.protected_files;
        a.rules_file = o.rules_file;
        a.workers = workers;
        // Announces the prepared version 5 with the same worker count, so the comparison below
        // covers release output too; the announce work folder must be gone afterwards.
        ASSERT_EQ(Announce(a, &error), 0) << c.name << " " << workers << ": " << error;
        EXPECT_TRUE(fs::exists(tree + "/update-5/update.db.cab")) << c.name << " " << workers;
        EXPECT_FALSE(fs::exists(tree + "/.publish/announce")) << c.name << " " << workers;
      }
      auto bytes = AllBytes(tree);
      // Over 20 files guards against two nearly empty trees comparing equal.
      EXPECT_GT(bytes.size(), 20u) << c.name;
      if (workers == 1) {
        first = std::move(bytes);
        continue;
      }
      // Equal sizes plus every path of the one-worker tree found with equal bytes means both trees
      // hold the same files.
      EXPECT_EQ(bytes.size(), first.size()) << c.name << " " << workers;
      for (const auto& [path, content] : first) {
        auto it = bytes.find(path);
        ASSERT_NE(it, bytes.end()) << c.name << " " << workers << " lacks " << path;
        EXPECT_TRUE(it->second == content) << c.name << " " << workers << " differs in " << path;
      }
    }
    // Only the successful case is verified; the failed case leaves a tree stopped after version 2.
    if (!c.fails) {
      std::vector<std::string> problems;
      EXPECT_EQ(VerifyTree(dir / "tree-3", dir / "public.der", &problems), 0) << c.name;
      for (const auto& p : problems) ADD_FAILURE() << c.name << ": " << p;
    }
  }
}

TEST(PropertyRulesTest, FirstMatchWins) {
  TempDir dir;
  // Each rule is a pattern and a value; the comment line and the blank line must be skipped.
  std::string path = dir.Write("rules.txt", "# comment\n\ndata/video/* 0x00000001\ndata/* 0x02000000\n");
  std::vector<PropertyRule> rules;
  std::string error;
  ASSERT_TRUE(LoadPropertyRules(path, &rules, &error));
  // intro.bik matches both rules but takes the first one's value; a path matching neither rule
  // gets 0.
  EXPECT_EQ(PropertyFor(rules, "data/video/intro.bik"), 1);
  EXPECT_EQ(PropertyFor(rules, "data/maps/a.pak"), 0x02000000);
  EXPECT_EQ(PropertyFor(rules, "readme.txt"), 0);
  dir.Write("bad.txt", "only-a-pattern\n");
  // A line with a pattern and no value is refused, and the error names the file and line, here
  // bad.txt:1.
  EXPECT_FALSE(LoadPropertyRules(dir / "bad.txt", &rules, &error));
  EXPECT_NE(error.find("bad.txt:1"), std::string::npos);
}

}  // namespace
}  // namespace publish
