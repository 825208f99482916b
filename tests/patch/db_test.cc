#include "launcher_web/patch/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_map>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sync.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace patch {
namespace {

using testing_support::TempDir;

// Each hash is 32 characters long. The letter names the file and the digit the version that first
// held that content: A1 is A.txt in v1 and A2 is A.txt in v2. kHashN2 belongs to new.txt in v2 and
// is filled with 'e'.
const std::string kHashA1(32, 'a');
const std::string kHashA2 = std::string(31, 'a') + "2";
const std::string kHashB1(32, 'b');
const std::string kHashB3 = std::string(31, 'b') + "3";
const std::string kHashD1(32, 'd');
const std::string kHashN2(32, 'e');

// A catalogue published the way the publishing tool does it: three versions, with a change, an
// unchanged file (-2 marker), a deletion, an addition and a restored file.
class PublishedCatalogue : public ::testing::Test {
 protected:
  // Each fixture step is asserted, so a failing publication step stops the test before any query
  // runs. The ids and versions the steps produce are the exact numbers the later tables expect.
  void SetUp() override {
    ASSERT_EQ(db_.Open(dir_ / "server.db", kDBOpenCreate), DB_OK);
    ASSERT_EQ(db_.CreateServerSchema(), DB_OK);

    // AddVersionPath reports the number it assigned. The asserts pin the sequence to 1, 2 and 3,
    // which every later query relies on.
    int32_t v = 0;
    ASSERT_EQ(db_.AddVersionPath("v1", &v), DB_OK);
    ASSERT_EQ(v, 1);
    // Ids come back in registration order, so A.txt, C.bin, del.txt and new.txt become 1, 2, 3 and
    // 4, as the expected file-list rows show.
    ASSERT_EQ(db_.RegisterFile("Data/A.txt", 0, &a_), DB_OK);
    // The backslash and the capitals are kept in the stored path. The unique_path of this file
    // comes back as "b\\c.bin", lower-cased.
    ASSERT_EQ(db_.RegisterFile("B\\C.bin", 0x01000001, &b_), DB_OK);
    ASSERT_EQ(db_.RegisterFile("del.txt", 0, &d_), DB_OK);
    // The arguments are (file id, version, size, hash). A real size with a hash records new
    // content for that version.
    ASSERT_EQ(db_.AddFileVersion(a_, 1, 10, kHashA1), DB_OK);
    ASSERT_EQ(db_.AddFileVersion(b_, 1, 20, kHashB1), DB_OK);
    ASSERT_EQ(db_.AddFileVersion(d_, 1, 5, kHashD1), DB_OK);
    // After closing, no row of size -2 remains. A file with no row at all in a closed version gets
    // a deletion row of size -1 with an empty hash; del.txt at v2 shows this.
    ASSERT_EQ(db_.CloseVersion(1), DB_OK);

    ASSERT_EQ(db_.AddVersionPath("v2", &v), DB_OK);
    ASSERT_EQ(v, 2);
    // Registering an existing path returns its existing id, so a_ still holds 1 here.
    ASSERT_EQ(db_.RegisterFile("Data/A.txt", 0, &a_), DB_OK);
    ASSERT_EQ(db_.AddFileVersion(a_, 2, 11, kHashA2), DB_OK);
    // In the v2 file list C.bin still appears as version 1, size 20. The marker does not survive
    // CloseVersion, and the latest row up to v2 is the v1 one.
    ASSERT_EQ(db_.AddFileVersion(b_, 2, -2, ""), DB_OK);  // unchanged
    ASSERT_EQ(db_.RegisterFile("new.txt", 0, &n_), DB_OK);
    ASSERT_EQ(db_.AddFileVersion(n_, 2, 7, kHashN2), DB_OK);
    ASSERT_EQ(db_.CloseVersion(2), DB_OK);  // del.txt is gone in 2

    ASSERT_EQ(db_.AddVersionPath("v3", &v), DB_OK);
    // Registering the same content again is refused; the publisher marks it unchanged.
    ASSERT_EQ(db_.AddFileVersion(a_, 3, 11, kHashA2), DB_ALREADY_PRESENT);
    // A's v3 row is only a marker. Once v3 is closed, A has no row for v3, and both
    // GetSizeAndHash(a_, 3) and NextVersion(a_, 2) find nothing.
    ASSERT_EQ(db_.AddFileVersion(a_, 3, -2, ""), DB_OK);
    ASSERT_EQ(db_.AddFileVersion(b_, 3, 21, kHashB3), DB_OK);
    // This is accepted although v1 held this size and hash, while repeating A's current content
    // was refused. The v3 file list then shows del.txt at version 3 with size 5.
    ASSERT_EQ(db_.AddFileVersion(d_, 3, 5, kHashD1), DB_OK);  // restored
    ASSERT_EQ(db_.AddFileVersion(n_, 3, -2, ""), DB_OK);
    ASSERT_EQ(db_.CloseVersion(3), DB_OK);

    // Each entry is (file id, original version, new version, size). An original of -1 is a full
    // package, as the "full package" query reads 9 for (-1, 2). An original version of 1 is a
    // delta, so (1, 3) for C.bin reads 4.
    for (auto [id, org, nw, size] : std::vector<std::array<int32_t, 4>>{
             {a_, -1, 1, 8}, {a_, -1, 2, 9}, {a_, 1, 2, 3},
             {b_, -1, 1, 15}, {b_, -1, 3, 16}, {b_, 1, 3, 4},
             {d_, -1, 1, 4}, {n_, -1, 2, 6}}) {
      // The structured binding copies each array into four int32_t values, in the order
      // SetPackageSize takes them.
      ASSERT_EQ(db_.SetPackageSize(id, org, nw, size), DB_OK);
    }
  }

  TempDir dir_;
  ServerDB db_;
  // RegisterFile fills these ids in SetUp. The tests compare against them, or against the literal
  // ids 1 to 4.
  int32_t a_ = 0, b_ = 0, d_ = 0, n_ = 0;
};

TEST_F(PublishedCatalogue, FileListOfEveryVersion) {
  struct Row {
    int32_t id, version, size;
    std::string hash, unique_path, path;
    int32_t property;
  };
  struct Case {
    int32_t version;
    std::vector<Row> rows;
  };
  // Each version lists, ordered by id, the newest row at or below that version. Version 99 is past
  // every version and gives the same list as v3. Version 2 shows del.txt as its deletion row and
  // C.bin as its v1 row.
  const Case kCases[] = {
      {1,
       {{1, 1, 10, kHashA1, "data/a.txt", "Data/A.txt", 0},
        {2, 1, 20, kHashB1, "b\\c.bin", "B\\C.bin", 0x01000001},
        {3, 1, 5, kHashD1, "del.txt", "del.txt", 0}}},
      {2,
       {{1, 2, 11, kHashA2, "data/a.txt", "Data/A.txt", 0},
        {2, 1, 20, kHashB1, "b\\c.bin", "B\\C.bin", 0x01000001},
        {3, 2, -1, "", "del.txt", "del.txt", 0},
        {4, 2, 7, kHashN2, "new.txt", "new.txt", 0}}},
      {3,
       {{1, 2, 11, kHashA2, "data/a.txt", "Data/A.txt", 0},
        {2, 3, 21, kHashB3, "b\\c.bin", "B\\C.bin", 0x01000001},
        {3, 3, 5, kHashD1, "del.txt", "del.txt", 0},
        {4, 2, 7, kHashN2, "new.txt", "new.txt", 0}}},
      {99,
       {{1, 2, 11, kHashA2, "data/a.txt", "Data/A.txt", 0},
        {2, 3, 21, kHashB3, "b\\c.bin", "B\\C.bin", 0x01000001},
        {3, 3, 5, kHashD1, "del.txt", "del.txt", 0},
        {4, 2, 7, kHashN2, "new.txt", "new.txt", 0}}},
  };
  for (const Case& c : kCases) {
    std::vector<FileEntry> files;
    // The version is streamed into each failure message so a mismatch names the case.
    ASSERT_EQ(db_.GetFileList(c.version, &files), DB_OK) << c.version;
    ASSERT_EQ(files.size(), c.rows.size()) << c.version;
    for (size_t i = 0; i < files.size(); ++i) {
      const Row& want = c.rows[i];
      const FileEntry& got = files[i];
      EXPECT_EQ(got.id, want.id) << c.version << "/" << i;
      EXPECT_EQ(got.version, want.version) << c.version << "/" << i;
      EXPECT_EQ(got.size, want.size) << c.version << "/" << i;
      EXPECT_EQ(got.hash, want.hash) << c.version << "/" << i;
      EXPECT_EQ(got.unique_path, want.unique_path) << c.version << "/" << i;
      EXPECT_EQ(got.path, want.path) << c.version << "/" << i;
      EXPECT_EQ(got.property, want.property) << c.version << "/" << i;
    }
  }
  // The output starts with one stale entry to prove that a query finding nothing also empties the
  // vector.
  std::vector<FileEntry> none = {FileEntry{}};
  // Version 0 lies below every published version, so no file has a row at or under it.
  EXPECT_EQ(db_.GetFileList(0, &none), DB_NO_ROW);
  EXPECT_TRUE(none.empty());
  // A null output vector is rejected as a bad parameter, not treated as "no row".
  EXPECT_EQ(db_.GetFileList(1, nullptr), DB_BAD_PARAMETER);
}

TEST_F(PublishedCatalogue, MarkersAreGoneAfterClosing) {
  std::unique_ptr<DBVariableDeque> table;
  // Execute takes optional parameters, UTF-16 SQL and an optional table. Here it counts leftover
  // unchanged markers across the whole catalogue.
  ASSERT_EQ(db_.Execute(nullptr, u"select count(*) from file_version where size= -2", &table), DB_OK);
  int32_t markers = -1;
  // DBCell takes (table, column, row). A count query gives one cell at column 0 of row 0.
  ASSERT_TRUE(DBGetInt(DBCell(table.get(), 0, 0), &markers));
  EXPECT_EQ(markers, 0);
}

TEST_F(PublishedCatalogue, VersionQueries) {
  // Each query wraps a ServerDB call that writes one int32_t, together with the expected return
  // code and, for code 0, the expected value.
  struct Query {
    const char* name;
    std::function<int(int32_t*)> call;
    int rc;
    int32_t value;
  };
  // FindVersionByHash takes (id, hash, upper version bound, size, output), where 0 leaves the
  // bound or the size unchecked. A2 with bound 1 finds nothing, but bound 3 finds v2. A1 with size
  // 11 fails because its row has size 10. The restored del.txt content matches both v1 and v3, and
  // 3, the newest, is returned. NextVersion skips C.bin's removed v2 marker and goes from 1 to 3.
  const std::vector<Query> kQueries = {
      {"hash of v2", [&](int32_t* o) { return db_.FindVersionByHash(a_, kHashA2, 0, 0, o); }, 0, 2},
      {"hash of v1", [&](int32_t* o) { return db_.FindVersionByHash(a_, kHashA1, 0, 0, o); }, 0, 1},
      {"hash bounded below its version",
       [&](int32_t* o) { return db_.FindVersionByHash(a_, kHashA2, 1, 0, o); }, DB_NO_ROW, 0},
      {"hash with the right size",
       [&](int32_t* o) { return db_.FindVersionByHash(a_, kHashA2, 3, 11, o); }, 0, 2},
      {"hash with a wrong size",
       [&](int32_t* o) { return db_.FindVersionByHash(a_, kHashA1, 0, 11, o); }, DB_NO_ROW, 0},
      {"hash of another file",
       [&](int32_t* o) { return db_.FindVersionByHash(b_, kHashA1, 0, 0, o); }, DB_NO_ROW, 0},
      {"deletion row hash", [&](int32_t* o) { return db_.FindVersionByHash(d_, "", 0, 0, o); }, 0, 2},
      {"restored file, newest", [&](int32_t* o) { return db_.FindVersionByHash(d_, kHashD1, 0, 5, o); }, 0, 3},
      {"next after 1", [&](int32_t* o) { return db_.NextVersion(a_, 1, o); }, 0, 2},
      {"next after last", [&](int32_t* o) { return db_.NextVersion(a_, 2, o); }, DB_NO_ROW, 0},
      {"next of unchanged", [&](int32_t* o) { return db_.NextVersion(b_, 1, o); }, 0, 3},
      {"next of unknown id", [&](int32_t* o) { return db_.NextVersion(77, 0, o); }, DB_NO_ROW, 0},
      {"full package", [&](int32_t* o) { return db_.GetPackageSize(a_, -1, 2, o); }, 0, 9},
      {"delta package", [&](int32_t* o) { return db_.GetPackageSize(b_, 1, 3, o); }, 0, 4},
      {"no package", [&](int32_t* o) { return db_.GetPackageSize(b_, 1, 2, o); }, DB_NO_ROW, 0},
      {"file id", [&](int32_t* o) { return db_.GetFileId("b\\c.bin", o); }, 0, 2},
      {"property", [&](int32_t* o) { return db_.GetFileProperty(b_, o); }, 0, 0x01000001},
      {"min version", [&](int32_t* o) { return db_.GetMinVersion(o); }, 0, 1},
      {"max version", [&](int32_t* o) { return db_.GetMaxVersion(o); }, 0, 3},
  };
  for (const Query& q : kQueries) {
    // -7 is a sentinel. The value is only compared when the expected code is 0, so failing calls
    // may leave it in any state.
    int32_t value = -7;
    int rc = q.call(&value);
    EXPECT_EQ(rc, q.rc) << q.name;
    if (q.rc == 0) {
      EXPECT_EQ(value, q.value) << q.name;
    }
  }
  // GetFileId clears its output first.
  int32_t id = 55;
  EXPECT_EQ(db_.GetFileId("B\\C.bin", &id), DB_NO_ROW);  // identities are lower-cased
  EXPECT_EQ(id, 0);
}

TEST_F(PublishedCatalogue, RowsAndLists) {
  int32_t size = 0, version = 0;
  std::string hash;
  // Version 2 of del.txt is the deletion row written at close, so the call succeeds and reports
  // size -1 and an empty hash.
  EXPECT_EQ(db_.GetSizeAndHash(d_, 2, &size, &hash), DB_OK);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(hash, "");
  // The v3 marker for A was dropped at close, so no row exists for exactly version 3.
  EXPECT_EQ(db_.GetSizeAndHash(a_, 3, &size, &hash), DB_NO_ROW);
  // A null hash output is rejected, even though the row exists.
  EXPECT_EQ(db_.GetSizeAndHash(a_, 1, &size, nullptr), DB_BAD_PARAMETER);
  // GetLatest returns C.bin's highest version together with that row's size and hash: v3, 21,
  // kHashB3.
  EXPECT_EQ(db_.GetLatest(b_, &version, &size, &hash), DB_OK);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(size, 21);
  EXPECT_EQ(hash, kHashB3);
  EXPECT_EQ(db_.GetLatest(99, &version, &size, &hash), DB_NO_ROW);

  std::vector<SizeEntry> deltas;
  // ListDeltas takes (id, original version, new version, output). For C.bin with (1, 3) only the
  // 1→3 delta of size 4 is returned, not the full packages.
  ASSERT_EQ(db_.ListDeltas(b_, 1, 3, &deltas), DB_OK);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].org_version, 1);
  EXPECT_EQ(deltas[0].new_version, 3);
  EXPECT_EQ(deltas[0].size, 4);
  // For A with (-1, 2) all three of its package rows come back: the two full packages and the 1→2
  // delta.
  ASSERT_EQ(db_.ListDeltas(a_, -1, 2, &deltas), DB_OK);
  EXPECT_EQ(deltas.size(), 3u);
  // With (0, 1) nothing of A qualifies. The vector still holding three entries from the previous
  // call is emptied.
  EXPECT_EQ(db_.ListDeltas(a_, 0, 1, &deltas), DB_NO_ROW);
  EXPECT_TRUE(deltas.empty());
  EXPECT_EQ(db_.ListDeltas(a_, 0, 1, nullptr), DB_BAD_PARAMETER);

  std::string path;
  EXPECT_EQ(db_.GetFilePath(b_, &path), DB_OK);
  EXPECT_EQ(path, "B\\C.bin");
  EXPECT_EQ(db_.GetVersionPath(2, &path), DB_OK);
  EXPECT_EQ(path, "v2");
  // SetVersionPath renames version 2 in place, and the following read returns the new name.
  EXPECT_EQ(db_.SetVersionPath(2, "v2-final"), DB_OK);
  EXPECT_EQ(db_.GetVersionPath(2, &path), DB_OK);
  EXPECT_EQ(path, "v2-final");

  // Re-registering a path keeps its id and updates its stored form and property.
  int32_t again = 0;
  // The differently cased spelling maps to the same identity, so the id is reused. The stored path
  // and the property take the new values.
  EXPECT_EQ(db_.RegisterFile("DATA/a.TXT", 0x7F000000, &again), DB_OK);
  EXPECT_EQ(again, a_);
  EXPECT_EQ(db_.GetFilePath(a_, &path), DB_OK);
  EXPECT_EQ(path, "DATA/a.TXT");
}

// The update catalogue keeps named integer distribution values. A second set for the same name
// replaces the value, so 5 then 6 reads back 6.
TEST(UpdateCatalogueTest, DistributionValues) {
  TempDir dir;
  ServerDB db;
  ASSERT_EQ(db.Open(dir / "update.db", kDBOpenCreate), DB_OK);
  // CreateUpdateSchema is used instead of CreateServerSchema, so no version table exists and
  // GetMaxVersion below fails.
  ASSERT_EQ(db.CreateUpdateSchema(), DB_OK);
  EXPECT_EQ(db.SetDistributionValue("src_version", 4), DB_OK);
  EXPECT_EQ(db.SetDistributionValue("dst_version", 5), DB_OK);
  EXPECT_EQ(db.SetDistributionValue("dst_version", 6), DB_OK);
  int32_t value = 0;
  EXPECT_EQ(db.GetDistributionValue("dst_version", &value), DB_OK);
  EXPECT_EQ(value, 6);
  // An unset name reports DB_NO_ROW. The value still holds 6 from the previous read and is not
  // checked here.
  EXPECT_EQ(db.GetDistributionValue("other", &value), DB_NO_ROW);
  int32_t version = 0;
  // The update catalogue has no version table.
  EXPECT_NE(db.GetMaxVersion(&version), DB_OK);
}

// With an empty version table, both min and max report DB_NO_ROW, not a default version.
TEST(ServerDBTest, EmptyVersionTableIsNoRow) {
  TempDir dir;
  ServerDB db;
  ASSERT_EQ(db.Open(dir / "server.db", kDBOpenCreate), DB_OK);
  ASSERT_EQ(db.CreateServerSchema(), DB_OK);
  int32_t version = 5;
  EXPECT_EQ(db.GetMinVersion(&version), DB_NO_ROW);
  EXPECT_EQ(db.GetMaxVersion(&version), DB_NO_ROW);
  // A deletion row is always added, even after another deletion.
  int32_t id = 0;
  ASSERT_EQ(db.RegisterFile("x", 0, &id), DB_OK);
  // Two consecutive deletion rows are both accepted, unlike the refused repeat of unchanged
  // content in the fixture.
  EXPECT_EQ(db.AddFileVersion(id, 1, -1, ""), DB_OK);
  EXPECT_EQ(db.AddFileVersion(id, 2, -1, ""), DB_OK);
  // A second row for the same (id, version) breaks the unique index; the extended code tells so.
  EXPECT_EQ(db.AddFileVersion(id, 2, 3, "h"), 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(db.LastError(), 2067);               // SQLITE_CONSTRAINT_UNIQUE
  // ErrorText returns the connection's message for the failed insert.
  EXPECT_FALSE(db.ErrorText().empty());
}

// ClientDB keeps the installation record: the installed version, the file group and named integer
// settings in one table, and one row per installed file.
TEST(ClientDBTest, InstallationRowsAndSettings) {
  TempDir dir;
  ClientDB db;
  ASSERT_EQ(db.Open(dir / "check.db", kDBOpenCreate), DB_OK);
  ASSERT_EQ(db.CreateSchema(), DB_OK);

  // A stale key is preset to show that ListInfoKeys empties its output when the record has no
  // settings.
  std::vector<std::string> keys = {"stale"};
  EXPECT_EQ(db.ListInfoKeys(&keys), DB_NO_ROW);
  EXPECT_TRUE(keys.empty());
  int32_t value = 0;
  EXPECT_EQ(db.GetVersion(&value), DB_NO_ROW);
  // SetVersion and SetFileGroup store their values as the "version" and "file_group" keys, so
  // ListInfoKeys later lists them beside bg_max_speed.
  EXPECT_EQ(db.SetVersion(12), DB_OK);
  EXPECT_EQ(db.SetFileGroup(2), DB_OK);
  EXPECT_EQ(db.SetInfo("bg_max_speed", 20), DB_OK);
  // Setting an existing key replaces its value: 20, then 30, reads 30.
  EXPECT_EQ(db.SetInfo("bg_max_speed", 30), DB_OK);
  EXPECT_EQ(db.GetVersion(&value), DB_OK);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(db.GetInfo("bg_max_speed", &value), DB_OK);
  EXPECT_EQ(value, 30);
  EXPECT_EQ(db.ListInfoKeys(&keys), DB_OK);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"bg_max_speed", "file_group", "version"}));

  // A value that is not an integer is a bad result, not a default.
  DBVariableDeque params;
  // The raw insert below stores a text value, which GetInfo must reject as DB_BAD_RESULT.
  params.AppendText("use_bg_download");
  params.AppendText("yes");
  ASSERT_EQ(db.Execute(&params, u"insert into local_info (key, value) values (?, ?)", nullptr), DB_OK);
  EXPECT_EQ(db.GetInfo("use_bg_download", &value), DB_BAD_RESULT);

  std::vector<LocalFileRecord> files;
  EXPECT_EQ(db.ListFiles(&files), DB_NO_ROW);
  // SetFile takes (unique path, version, size, hash, property) and replaces the row of an existing
  // path. data/a.txt ends at version 4, size 11.
  EXPECT_EQ(db.SetFile("data/a.txt", 3, 10, std::string(32, 'a'), 0), DB_OK);
  // A size of -1 with an empty hash is stored like any other row, here with a non-zero property.
  EXPECT_EQ(db.SetFile("b/c", 2, -1, "", 0x01000001), DB_OK);
  EXPECT_EQ(db.SetFile("data/a.txt", 4, 11, std::string(32, 'f'), 0), DB_OK);
  int32_t version = 0, size = 0, property = 0;
  std::string hash;
  EXPECT_EQ(db.GetFile("data/a.txt", &version, &size, &hash, &property), DB_OK);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(size, 11);
  EXPECT_EQ(hash, std::string(32, 'f'));
  EXPECT_EQ(db.GetFile("missing", &version, &size, &hash, &property), DB_NO_ROW);
  // Like the ServerDB readers, a null hash output is refused before the lookup.
  EXPECT_EQ(db.GetFile("b/c", &version, &size, nullptr, &property), DB_BAD_PARAMETER);
  ASSERT_EQ(db.ListFiles(&files), DB_OK);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(db.DeleteFile("b/c"), DB_OK);
  ASSERT_EQ(db.ListFiles(&files), DB_OK);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].unique_path, "data/a.txt");
  EXPECT_EQ(files[0].property, 0);

  // ClearAll inside a transaction removes both file rows and settings. After the commit, both
  // lists report DB_NO_ROW.
  EXPECT_EQ(db.Begin(), DB_OK);
  EXPECT_EQ(db.ClearAll(), DB_OK);
  EXPECT_EQ(db.Commit(), DB_OK);
  EXPECT_EQ(db.ListFiles(&files), DB_NO_ROW);
  EXPECT_EQ(db.ListInfoKeys(&keys), DB_NO_ROW);
}

TEST(ClientDBTest, LongTextsAreCutToTheRecordWidth) {
  TempDir dir;
  ClientDB db;
  ASSERT_EQ(db.Open(dir / "local.db", kDBOpenCreate), DB_OK);
  ASSERT_EQ(db.CreateSchema(), DB_OK);
  // The 300-byte path and 50-byte hash both exceed the record widths. Each is read back at its
  // width minus one.
  std::string long_path(300, 'p');
  ASSERT_EQ(db.SetFile(long_path, 1, 1, std::string(50, 'h'), 0), DB_OK);
  std::vector<LocalFileRecord> files;
  ASSERT_EQ(db.ListFiles(&files), DB_OK);
  EXPECT_EQ(files[0].unique_path.size(), kPathWidth - 1);
  EXPECT_EQ(files[0].hash.size(), kHashWidth - 1);
}

// The planning pass reads every row once into a LocalFileIndex instead of asking GetFile per
// file; both must give the same answer for every key, odd rows included.
TEST(ClientDBTest, TheIndexAnswersAsGetFileDoes) {
  TempDir dir;
  ClientDB db;
  ASSERT_EQ(db.Open(dir / "local.db", kDBOpenCreate), DB_OK);
  ASSERT_EQ(db.CreateSchema(), DB_OK);
  // The long hash and the non-ASCII hash below are cut by SetFile, so the index must give back the
  // same cut text GetFile does.
  const std::string long_hash(50, 'h');
  ASSERT_EQ(db.SetFile("data/a.txt", 3, 10, std::string(32, 'a'), 7), DB_OK);
  // A path with non-ASCII bytes checks that keys match byte for byte.
  ASSERT_EQ(db.SetFile("donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.bin", 2, -1, "", 0), DB_OK);
  ASSERT_EQ(db.SetFile("long/hash", 1, 1, long_hash, 0), DB_OK);
  ASSERT_EQ(db.SetFile("wide/hash", 1, 1, "\xe2\x82\xac" + std::string(45, 'x'), 0), DB_OK);
  // The raw inserts bypass SetFile. They give a real version, a null hash, a text size, a version
  // beyond int32_t, a null key, a blob key and an integer key. Whatever code GetFile returns for
  // each, the index must return the same.
  const char16_t* odd_rows[] = {
      u"insert into file_version values ('real/version', 1.5, 1, 'h', 0)",
      u"insert into file_version values ('null/hash', 1, 1, null, 0)",
      u"insert into file_version values ('text/size', 1, 'big', 'h', 0)",
      u"insert into file_version values ('huge/version', 5000000000, 1, 'h', 0)",
      u"insert into file_version values (null, 1, 1, 'h', 0)",
      u"insert into file_version values (x'626c6f62', 1, 1, 'h', 0)",
      u"insert into file_version values (123, 1, 1, 'h', 0)",
  };
  // Each odd row must be stored successfully, or the comparison below would not cover it.
  for (const char16_t* sql : odd_rows) ASSERT_EQ(db.Execute(nullptr, sql, nullptr), DB_OK);

  LocalFileIndex index;
  ASSERT_EQ(db.LoadFiles(&index), DB_OK);
  const std::string probes[] = {"data/a.txt",   "donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.bin", "long/hash",
                                "wide/hash",    "real/version", "null/hash", "text/size", "huge/version",
                                "blob",         "123",          "missing",   "DATA/A.TXT", ""};
  for (const std::string& key : probes) {
    LocalFileRecord expected;
    const LocalFileRecord* got = nullptr;
    // GetFile's code is the reference. Find must return the same code, and only on DB_OK are the
    // fields compared.
    int want = db.GetFile(key, &expected.version, &expected.size, &expected.hash, &expected.property);
    ASSERT_EQ(index.Find(key, &got), want) << key;
    if (want != DB_OK) continue;
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(got->version, expected.version) << key;
    EXPECT_EQ(got->size, expected.size) << key;
    EXPECT_EQ(got->hash, expected.hash) << key;
    EXPECT_EQ(got->property, expected.property) << key;
  }

  ClientDB empty;
  ASSERT_EQ(empty.Open(dir / "empty.db", kDBOpenCreate), DB_OK);
  ASSERT_EQ(empty.CreateSchema(), DB_OK);
  // The index still holds the rows loaded above. Loading an empty record leaves size 0, so
  // LoadFiles replaces the contents and does not add to them.
  ASSERT_EQ(empty.LoadFiles(&index), DB_OK);
  EXPECT_EQ(index.size(), 0u);
  ClientDB closed;
  // A ClientDB that was never opened reports DB_NO_CONNECTION.
  EXPECT_EQ(closed.LoadFiles(&index), DB_NO_CONNECTION);
}

// The installed-files pass reads every catalogue spelling in one scan instead of GetFileId and
// GetFilePath per record.
TEST(ServerDBTest, PathListAnswersAsTheTwoQuestionsDo) {
  TempDir dir;
  ServerDB db;
  ASSERT_EQ(db.Open(dir / "server.db", kDBOpenCreate), DB_OK);
  ASSERT_EQ(db.CreateServerSchema(), DB_OK);
  int32_t id = 0;
  ASSERT_EQ(db.RegisterFile("Data/A.txt", 0, &id), DB_OK);
  ASSERT_EQ(db.RegisterFile("Donn\xc3\xa9" "es/\xc3\x89t\xc3\xa9.bin", 0, &id), DB_OK);
  // The 300 capitals are found by 300 lower-case letters. Server paths are not cut to a width
  // here, unlike the client record.
  ASSERT_EQ(db.RegisterFile(std::string(300, 'P'), 0, &id), DB_OK);
  // A row with a null path fails GetFilePath, so it must also be left out of the map. Four rows
  // and a map of three confirm this.
  ASSERT_EQ(db.Execute(nullptr, u"insert into file_info (unique_path, path, property) values ('no/path', null, 0)",
                       nullptr),
            DB_OK);
  std::unordered_map<std::string, std::string> paths;
  ASSERT_EQ(db.ListFilePaths(&paths), DB_OK);
  const std::string probes[] = {"data/a.txt", "donn\xc3\xa9" "es/\xc3\x89t\xc3\xa9.bin", std::string(300, 'p'),
                                "no/path", "missing"};
  for (const std::string& key : probes) {
    std::string expected;
    int32_t found = 0;
    // The reference answer is the two-step lookup: identity to id, then id to stored path. A key
    // counts as present only if both steps succeed.
    bool has = db.GetFileId(key, &found) == DB_OK && db.GetFilePath(found, &expected) == DB_OK;
    auto it = paths.find(key);
    ASSERT_EQ(it != paths.end(), has) << key;
    if (has) {
      EXPECT_EQ(it->second, expected) << key;
    }
  }
  EXPECT_EQ(paths.size(), 3u);
}

// The file list comes from two plain scans when the catalogue allows, from its statement
// otherwise; whatever the catalogue (its index missing, rows stored out of order, an id and
// version listed twice, cells of other kinds, rows without a partner), the answer must be the
// sorted statement's, code and rows.
TEST(ServerDBTest, TheFileListIsTheSortedStatementsList) {
  // The reference statement finds, for each id, the highest version at or below the bound. It
  // joins that row with its file_version and file_info rows and orders by id. An id without
  // file_info, such as 9, drops out of the join, and file_info id 4, with no versions, never
  // appears.
  const char16_t* kSorted =
      u"select file_version.id, file_version.version, file_version.size, file_version.hash, "
      u"file_info.unique_path, file_info.path, file_info.property from (select id, max(version) as "
      u"version from (select id, version from file_version where version<= ?) group by 1) join "
      u"file_version using (id, version) join file_info using (id) order by file_version.id asc";
  struct Case {
    const char* name;
    bool index;
    std::vector<const char16_t*> rows;
  };
  // Each case builds the catalogue by hand, with or without the unique (id, version) index, so
  // GetFileList has to match the statement whatever path it takes.
  const Case kCases[] = {
      {"published", true,
       {u"(1, 1, 10, 'h11')", u"(2, 1, 20, 'h21')", u"(1, 2, 11, 'h12')", u"(3, 2, 30, 'h32')",
        u"(9, 1, 90, 'no file_info row')"}},
      {"stored backwards without the index", false,
       {u"(3, 2, 30, 'h32')", u"(3, 1, 31, 'h31')", u"(2, 1, 20, 'h21')", u"(1, 2, 11, 'h12')",
        u"(1, 1, 10, 'h11')"}},
      {"a version listed twice", false,
       {u"(1, 1, 10, 'h11')", u"(2, 2, 22, 'first')", u"(3, 1, 30, 'h31')", u"(2, 2, 23, 'second')",
        u"(2, 1, 20, 'h21')"}},
      {"a real, a null and a text among the versions", false,
       {u"(1, 1, 10, 'h11')", u"(2, 1.5, 25, 'real')", u"(2, 2, 22, 'h22')", u"(3, null, 0, 'null')",
        u"(3, 1, 30, 'h31')", u"(1, 'text', 0, 't')"}},
      {"a text id", true, {u"(1, 1, 10, 'h11')", u"('b', 1, 20, 'text id')", u"(2, 1, 20, 'h21')"}},
      {"a bad cell in a listed row", true,
       {u"(1, 1, 10, 'h11')", u"(2, 1, 20, null)", u"(2, 2, 'big', 'h22')", u"(3, 1, 30, 'h31')"}},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    ServerDB db;
    ASSERT_EQ(db.Open(dir / "server.db", kDBOpenCreate), DB_OK) << c.name;
    ASSERT_EQ(db.Execute(nullptr, u"create table file_info (id integer primary key, unique_path text unique, "
                                  u"path text, property integer)", nullptr), DB_OK) << c.name;
    ASSERT_EQ(db.Execute(nullptr, u"create table file_version (id integer, version integer, size integer, hash text)",
                         nullptr), DB_OK) << c.name;
    if (c.index) {
      ASSERT_EQ(db.Execute(nullptr, u"create unique index id_version on file_version (id, version)", nullptr), DB_OK)
          << c.name;
    }
    // file_info is inserted out of id order, and id 4 has no version rows.
    ASSERT_EQ(db.Execute(nullptr, u"insert into file_info values (3, 'c', 'C', 0), (1, 'a', 'A', 1), (2, 'b', 'B', 2), "
                                  u"(4, 'no rows', 'D', 0)", nullptr), DB_OK) << c.name;
    for (const char16_t* row : c.rows) {
      ASSERT_EQ(db.Execute(nullptr, std::u16string(u"insert into file_version values ") + row, nullptr), DB_OK)
          << c.name;
    }
    // Versions 0 to 3 cover an empty answer at 0 and each later bound.
    for (int32_t version : {0, 1, 2, 3}) {
      DBVariableDeque params;
      params.AppendInt(version);
      std::unique_ptr<DBVariableDeque> table;
      ASSERT_EQ(db.Execute(&params, kSorted, &table), DB_OK) << c.name;
      std::vector<FileEntry> want;
      // Execute leaves no table when nothing matches, so the reference code is DB_NO_ROW.
      int want_rc = table ? DB_OK : DB_NO_ROW;
      // Rows are converted in order. The first cell that is not of the expected kind makes the
      // whole reference result DB_BAD_RESULT, matching the all-or-nothing rule in the next test.
      for (int row = 0; table && row < table->Count() && want_rc == DB_OK; ++row) {
        FileEntry& e = want.emplace_back();
        bool text_ok[3] = {};
        e.hash = DBGetText(DBCell(table.get(), 3, row), &text_ok[0]);
        e.unique_path = DBGetText(DBCell(table.get(), 4, row), &text_ok[1]);
        e.path = DBGetText(DBCell(table.get(), 5, row), &text_ok[2]);
        if (!DBGetInt(DBCell(table.get(), 0, row), &e.id) || !DBGetInt(DBCell(table.get(), 1, row), &e.version) ||
            !DBGetInt(DBCell(table.get(), 2, row), &e.size) || !DBGetInt(DBCell(table.get(), 6, row), &e.property) ||
            !text_ok[0] || !text_ok[1] || !text_ok[2]) {
          want_rc = DB_BAD_RESULT;
        }
      }
      std::vector<FileEntry> files;
      // Both the code and, on success, every field must agree. On any failure, the output must be
      // left empty.
      ASSERT_EQ(db.GetFileList(version, &files), want_rc) << c.name << " " << version;
      if (want_rc != DB_OK) {
        EXPECT_TRUE(files.empty()) << c.name << " " << version;
        continue;
      }
      ASSERT_EQ(files.size(), want.size()) << c.name << " " << version;
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].id, want[i].id) << c.name << " " << version << "/" << i;
        EXPECT_EQ(files[i].version, want[i].version) << c.name << " " << version << "/" << i;
        EXPECT_EQ(files[i].size, want[i].size) << c.name << " " << version << "/" << i;
        EXPECT_EQ(files[i].hash, want[i].hash) << c.name << " " << version << "/" << i;
        EXPECT_EQ(files[i].unique_path, want[i].unique_path) << c.name << " " << version << "/" << i;
        EXPECT_EQ(files[i].path, want[i].path) << c.name << " " << version << "/" << i;
        EXPECT_EQ(files[i].property, want[i].property) << c.name << " " << version << "/" << i;
      }
    }
  }
}

// A bad cell fails the whole list, and leaves no half list behind.
TEST(ServerDBTest, ABadCellFailsTheFileList) {
  TempDir dir;
  ServerDB db;
  ASSERT_EQ(db.Open(dir / "server.db", kDBOpenCreate), DB_OK);
  ASSERT_EQ(db.CreateServerSchema(), DB_OK);
  int32_t a = 0, b = 0, v = 0;
  ASSERT_EQ(db.AddVersionPath("v1", &v), DB_OK);
  ASSERT_EQ(db.RegisterFile("a", 0, &a), DB_OK);
  ASSERT_EQ(db.RegisterFile("b", 0, &b), DB_OK);
  ASSERT_EQ(db.AddFileVersion(a, 1, 1, kHashA1), DB_OK);
  // A's row is valid, but file 2's size is stored as text, so building its entry fails.
  ASSERT_EQ(db.Execute(nullptr, u"insert into file_version values (2, 1, 'one', 'h')", nullptr), DB_OK);
  // Three default entries are preset to show that no partial or stale list survives the failure.
  std::vector<FileEntry> files(3);
  EXPECT_EQ(db.GetFileList(1, &files), DB_BAD_RESULT);
  EXPECT_TRUE(files.empty());
}

TEST(DBTest, OpeningRules) {
  TempDir dir;
  ClientDB db;
  int32_t value = 0;
  // Before any Open, each call reports DB_NO_CONNECTION, and LastError stays 0.
  EXPECT_EQ(db.GetInfo("version", &value), DB_NO_CONNECTION);
  EXPECT_EQ(db.Begin(), DB_NO_CONNECTION);
  EXPECT_EQ(db.CreateSchema(), DB_NO_CONNECTION);
  EXPECT_EQ(db.LastError(), 0);

  // Neither a read-only nor a read-write open creates local.db.
  for (int flags : {kDBOpenReadOnly, kDBOpenReadWrite}) {
    // Both flags are tried on a missing file. Each fails with SQLite's cannot-open code, leaves
    // the connection closed and creates no file.
    EXPECT_EQ(db.Open(dir / "local.db", flags), 14) << flags;  // SQLITE_CANTOPEN
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(dir / "local.db")) << flags;
  }
  // A name beyond 1023 bytes is refused before SQLite sees it.
  EXPECT_EQ(db.Open(dir / std::string(1100, 'n'), kDBOpenCreate), DB_BAD_PATH);
  // A read-only connection cannot write.
  {
    // The writer is scoped, so it is closed before the read-only open below.
    ClientDB writer;
    ASSERT_EQ(writer.Open(dir / "local.db", kDBOpenCreate), DB_OK);
    ASSERT_EQ(writer.CreateSchema(), DB_OK);
  }
  ASSERT_EQ(db.Open(dir / "local.db", kDBOpenReadOnly), DB_OK);
  // The read-only connection passes SQLite's read-only code through.
  EXPECT_EQ(db.SetVersion(1), 8);  // SQLITE_READONLY
  db.Close();
  EXPECT_FALSE(db.IsOpen());
}

TEST(DBTest, ExecuteBindsByKindAndBuildsTypedTables) {
  TempDir dir;
  DB db;
  ASSERT_EQ(db.Open(dir / "t.db", kDBOpenCreate), DB_OK);
  std::unique_ptr<DBVariableDeque> table;
  DBVariableDeque params;
  // The five appended kinds bind in order to the five placeholders. The sixth column is a literal
  // empty blob.
  params.AppendInt(-5);
  params.AppendDouble(2.5);
  params.AppendText("t\xED\x95\x9C");
  const uint8_t blob[] = {0, 1, 2};
  params.AppendBin(blob, 3);
  params.AppendNull();
  ASSERT_EQ(db.Execute(&params, u"select ?, ?, ?, ?, ?, x''", &table), DB_OK);
  ASSERT_TRUE(table);
  ASSERT_EQ(DBCount(table.get()), 1);
  int32_t i = 0;
  EXPECT_TRUE(DBGetInt(DBCell(table.get(), 0, 0), &i));
  EXPECT_EQ(i, -5);
  EXPECT_EQ(DBGetDouble(DBCell(table.get(), 1, 0), 0), 2.5);
  bool ok = false;
  EXPECT_EQ(DBGetText(DBCell(table.get(), 2, 0), &ok), "t\xED\x95\x9C");
  EXPECT_TRUE(ok);
  int length = 0;
  const uint8_t* bytes = DBGetBin(DBCell(table.get(), 3, 0), &length);
  ASSERT_EQ(length, 3);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(DBCell(table.get(), 4, 0)->Kind(), kDBNull);
  // The empty blob comes back as a blob cell, not as null.
  EXPECT_EQ(DBCell(table.get(), 5, 0)->Kind(), kDBBin);  // an empty blob holds nothing
  // Column 6 and row 1 lie past the one-row, six-column table, so DBCell returns null.
  EXPECT_EQ(DBCell(table.get(), 6, 0), nullptr);
  EXPECT_EQ(DBCell(table.get(), 0, 1), nullptr);
  // Wrong-kind reads report failure without guessing.
  EXPECT_FALSE(DBGetInt(DBCell(table.get(), 1, 0), &i));
  // DBGetDouble returns the given default when the cell is not a double. Here the int cell gives
  // back -1.0.
  EXPECT_EQ(DBGetDouble(DBCell(table.get(), 0, 0), -1.0), -1.0);
  EXPECT_EQ(DBGetBin(DBCell(table.get(), 0, 0), &length), nullptr);
  // On a kind mismatch, DBGetBin returns null and sets the length to -1.
  EXPECT_EQ(length, -1);
  DBGetText(DBCell(table.get(), 0, 0), &ok);
  EXPECT_FALSE(ok);

  // No row leaves no table, also when one was there before.
  ASSERT_EQ(db.Execute(nullptr, u"select 1 where 0", &table), DB_OK);
  EXPECT_FALSE(table);
  // Parameters must be a deque of bindable kinds.
  DBVariableInt not_a_deque(1);
  // A single int is not accepted as the parameter set, because Execute requires a deque.
  EXPECT_EQ(db.Execute(&not_a_deque, u"select ?", &table), DB_BAD_PARAMETER);
  DBVariableDeque nested;
  nested.AppendDeque();
  // A deque nested inside the parameters cannot be bound to a placeholder.
  EXPECT_EQ(db.Execute(&nested, u"select ?", &table), DB_BAD_PARAMETER);
  // A preparation error passes SQLite's code through.
  EXPECT_EQ(db.Execute(nullptr, u"selec 1", &table), 1);  // SQLITE_ERROR
}

// --- Crash safety of the installation record -------------------------------------------------

constexpr int kRows = 3000;

// 24 fill characters, six digits from 100000 + i, and "ab" make 32 characters. Row 0 with 'a' is
// 24 'a's, then "100000ab".
std::string RowHash(int i, char fill) { return std::string(24, fill) + std::to_string(100000 + i) + "ab"; }

// An installation record with settings and enough rows to fill many pages.
void MakeRecord(const std::string& path, int rows, char fill, int32_t speed) {
  // All rows and settings are written in one transaction, with every row at version 3.
  ClientDB db;
  ASSERT_EQ(db.Open(path, kDBOpenCreate), DB_OK);
  ASSERT_EQ(db.CreateSchema(), DB_OK);
  ASSERT_EQ(db.Begin(), DB_OK);
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(db.SetFile("data/file-" + std::to_string(i) + ".pak", 3, 1000 + i, RowHash(i, fill), 0), DB_OK);
  }
  ASSERT_EQ(db.SetVersion(3), DB_OK);
  ASSERT_EQ(db.SetInfo("use_bg_download", 1), DB_OK);
  ASSERT_EQ(db.SetInfo("bg_max_speed", speed), DB_OK);
  ASSERT_EQ(db.Commit(), DB_OK);
}

// A writer that dies in the middle of a large transaction: with a tiny page cache the changed
// pages spill into the database file before the commit, and the journal is left behind, hot.
void CrashInTransaction(const std::string& path) {
  // The child opens without create, so the record must already exist. Exit codes 2 and 3 differ
  // from the expected SIGKILL, which the parent's check would catch.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ClientDB db;
    if (db.Open(path, kDBOpenReadWrite) != DB_OK) _exit(2);
    // With a cache of two pages, rewriting 3000 rows has to write changed pages to the database
    // file before any commit. That is what leaves the journal hot.
    db.Execute(nullptr, u"pragma cache_size=2", nullptr);
    db.Begin();
    for (int i = 0; i < kRows; ++i) db.SetFile("data/file-" + std::to_string(i) + ".pak", 4, 7, RowHash(i, 'x'), 0);
    db.DeleteFile("data/file-17.pak");
    db.SetInfo("bg_max_speed", 999);
    // Killing the child skips the commit, the rollback and every close, so the journal stays
    // beside the file.
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A normal exit would mean the child never reached the point of dying with an open transaction.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
}

std::string IntegrityCheck(DB* db) {
  std::unique_ptr<DBVariableDeque> table;
  int rc = db->Execute(nullptr, u"pragma integrity_check", &table);
  if (rc != DB_OK) return "error " + std::to_string(rc);
  if (!table) return "no row";
  bool ok = false;
  std::string first = DBGetText(DBCell(table.get(), 0, 0), &ok);
  // A sound file yields exactly "ok". Otherwise the first message is reported with the number of
  // further rows.
  return table->Count() == 1 ? first : first + " (and " + std::to_string(table->Count() - 1) + " more)";
}

// What a reader sees of a record: version, speed setting, row count, one row's hash.
struct Seen {
  int version_rc, speed_rc, list_rc;
  int32_t version = 0, speed = 0;
  size_t rows = 0;
  std::string hash0;
  std::string integrity;
};
// If the open fails, its code is copied into all three result codes, so every comparison shows the
// open failure.
Seen Read(const std::string& path, int flags) {
  Seen seen{};
  ClientDB db;
  int rc = db.Open(path, flags);
  // When the open succeeds, the three codes are overwritten below by the codes of their own reads.
  seen.version_rc = seen.speed_rc = seen.list_rc = rc;
  if (rc != DB_OK) return seen;
  seen.version_rc = db.GetVersion(&seen.version);
  seen.speed_rc = db.GetInfo("bg_max_speed", &seen.speed);
  std::vector<LocalFileRecord> files;
  seen.list_rc = db.ListFiles(&files);
  seen.rows = files.size();
  for (const auto& f : files) {
    if (f.unique_path == "data/file-0.pak") seen.hash0 = f.hash;
  }
  seen.integrity = IntegrityCheck(&db);
  return seen;
}

TEST(CrashSafetyTest, AReadOnlyOpenRollsAHotJournalBackFirst) {
  TempDir dir;
  const std::string local = dir / "local.db";
  MakeRecord(local, kRows, 'a', 20);
  CrashInTransaction(local);
  // A read-only connection cannot roll the journal back itself: without the recovery every read
  // fails (SQLITE_READONLY_ROLLBACK) and the record looks missing.
  Seen seen = Read(local, kDBOpenReadOnly);
  // The reader expects the committed state: version 3, speed 20, all 3000 rows with 'a' hashes.
  // None of the killed writer's version 4 rows, deleted row or speed of 999 may show.
  EXPECT_EQ(seen.version_rc, DB_OK);
  EXPECT_EQ(seen.version, 3);
  EXPECT_EQ(seen.speed_rc, DB_OK);
  EXPECT_EQ(seen.speed, 20);  // the setting as committed, not the dead writer's
  EXPECT_EQ(seen.list_rc, DB_OK);
  EXPECT_EQ(seen.rows, static_cast<size_t>(kRows));
  EXPECT_EQ(seen.hash0, RowHash(0, 'a'));
  EXPECT_EQ(seen.integrity, "ok");
  // The journal has gone, so the read-only open has already rolled it back.
  EXPECT_FALSE(std::filesystem::exists(local + "-journal"));

  // The journal of a transaction that is still running is not hot and stays untouched.
  ClientDB writer;
  // This writer's transaction is still open, so its journal is live, not left by a dead process.
  ASSERT_EQ(writer.Open(local, kDBOpenReadWrite), DB_OK);
  ASSERT_EQ(writer.Begin(), DB_OK);
  ASSERT_EQ(writer.SetInfo("bg_max_speed", 55), DB_OK);
  ASSERT_TRUE(std::filesystem::exists(local + "-journal"));
  // RecoverJournal leaves a live transaction alone. Readers go on seeing 20 until the writer
  // commits, then 55.
  EXPECT_EQ(RecoverJournal(local), DB_OK);
  seen = Read(local, kDBOpenReadOnly);
  EXPECT_EQ(seen.speed, 20);
  ASSERT_EQ(writer.Commit(), DB_OK);
  EXPECT_EQ(Read(local, kDBOpenReadOnly).speed, 55);
}

// This carries the old settings into the new record, skipping "version", "check" and any value
// that is not an integer. With no old record, or no readable keys, it copies nothing and still
// succeeds.
int CopySettings(ClientDB* old, ClientDB* into) {
  if (old == nullptr) return DB_OK;
  std::vector<std::string> keys;
  if (old->ListInfoKeys(&keys) != DB_OK) return DB_OK;
  for (const std::string& key : keys) {
    int32_t value = 0;
    if (key == "version" || key == "check" || old->GetInfo(key, &value) != DB_OK) continue;
    int rc = into->SetInfo(key, value);
    // Only a failed write into the new record aborts the copy, and that code goes back to
    // ReplaceDatabase.
    if (rc != DB_OK) return rc;
  }
  return DB_OK;
}

TEST(CrashSafetyTest, ReplacingNeverLeavesTheOldJournalToTheNewFile) {
  struct Case {
    const char* name;
    bool crash;         // the old record has a hot journal
    bool garbage;       // the old record is no database at all (with a journal beside it)
    int32_t carried;    // the speed setting the new record ends with
  };
  const Case kCases[] = {
      {"clean old record", false, false, 20},
      {"hot journal", true, false, 20},
      {"unreadable old record", false, true, 0},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    const std::string local = dir / "local.db";
    const std::string check = dir / "check.db";
    // The old file is 8192 'g' bytes with a 4096-byte journal beside it. Its settings cannot be
    // read, so nothing is carried and the speed stays absent.
    if (c.garbage) {
      dir.Write("local.db", std::string(8192, 'g'));
      dir.Write("local.db-journal", std::string(4096, 'j'));
    } else {
      MakeRecord(local, kRows, 'a', 20);
      if (c.crash) CrashInTransaction(local);
    }
    // The new record: other rows, as an integrity check builds it.
    MakeRecord(check, 50, 'c', 0);
    ClientDB fresh;
    ASSERT_EQ(fresh.Open(check, kDBOpenReadWrite), DB_OK) << c.name;
    ASSERT_EQ(fresh.Execute(nullptr, u"delete from local_info where key='bg_max_speed'", nullptr), DB_OK);
    // The new record's changes stay in an open transaction until the callback commits them. The
    // callback also closes it before ReplaceDatabase returns.
    ASSERT_EQ(fresh.Begin(), DB_OK);
    int rc = ReplaceDatabase(check, local, [&](ClientDB* old) -> int {
      int copied = CopySettings(old, &fresh);
      if (copied != DB_OK) return copied;
      int committed = fresh.Commit();
      fresh.Close();
      return committed;
    });
    // In every case check.db has been moved into place, the old journal is gone and the new
    // content is intact. The speed is 20 when the old settings were readable, including the
    // hot-journal case where the killed writer's 999 is discarded.
    ASSERT_EQ(rc, DB_OK) << c.name;
    EXPECT_FALSE(std::filesystem::exists(check)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(local + "-journal")) << c.name;
    Seen seen = Read(local, kDBOpenReadWrite);
    EXPECT_EQ(seen.integrity, "ok") << c.name;
    EXPECT_EQ(seen.list_rc, DB_OK) << c.name;
    EXPECT_EQ(seen.rows, 50u) << c.name;
    EXPECT_EQ(seen.hash0, RowHash(0, 'c')) << c.name;
    EXPECT_EQ(seen.speed_rc, c.carried == 0 ? DB_NO_ROW : DB_OK) << c.name;
    EXPECT_EQ(seen.speed, c.carried) << c.name;
  }
}

TEST(CrashSafetyTest, ReplacingWaitsForAWriterOfTheOldRecord) {
  // A settings write that is running when the record is replaced must be carried over, not
  // written into the old file after the copy.
  TempDir dir;
  const std::string local = dir / "local.db";
  const std::string check = dir / "check.db";
  MakeRecord(local, 10, 'a', 20);
  MakeRecord(check, 10, 'c', 0);
  // The Event lets the main thread start replacing only after the writer's transaction has set 77.
  platform::Event begun(true, false);
  std::thread writer([&] {
    ClientDB db;
    ASSERT_EQ(db.Open(local, kDBOpenReadWrite), DB_OK);
    ASSERT_EQ(db.Begin(), DB_OK);
    ASSERT_EQ(db.SetInfo("bg_max_speed", 77), DB_OK);
    begun.Set();
    platform::SleepMs(300);
    ASSERT_EQ(db.Commit(), DB_OK);
  });
  // This waits at most 10000 ms for the writer to start.
  begun.Wait(10000);
  ClientDB fresh;
  ASSERT_EQ(fresh.Open(check, kDBOpenReadWrite), DB_OK);
  ASSERT_EQ(fresh.Begin(), DB_OK);
  int rc = ReplaceDatabase(check, local, [&](ClientDB* old) -> int {
    int copied = CopySettings(old, &fresh);
    return copied != DB_OK ? copied : fresh.Commit();
  });
  writer.join();
  ASSERT_EQ(rc, DB_OK);
  fresh.Close();
  Seen seen = Read(local, kDBOpenReadOnly);
  // Speed 77 means the writer's commit landed before the settings were copied, while the rows are
  // the new 'c' ones.
  EXPECT_EQ(seen.speed, 77);
  EXPECT_EQ(seen.hash0, RowHash(0, 'c'));
  EXPECT_EQ(seen.integrity, "ok");

  // A carry-over failure leaves both files as they were.
  MakeRecord(check, 10, 'd', 0);
  // A callback that fails with 13 makes the replacement return 13. check.db remains, and local.db
  // keeps the 'c' content from the replacement above.
  EXPECT_EQ(ReplaceDatabase(check, local, [](ClientDB*) { return 13; }), 13);
  EXPECT_TRUE(std::filesystem::exists(check));
  EXPECT_EQ(Read(local, kDBOpenReadOnly).hash0, RowHash(0, 'c'));
}

TEST(CrashSafetyTest, RemovingADatabaseTakesItsJournalAlong) {
  TempDir dir;
  const std::string check = dir / "check.db";
  MakeRecord(check, kRows, 'a', 20);
  CrashInTransaction(check);
  // The hot journal goes with the file. A second removal, with nothing left, still reports DB_OK.
  EXPECT_EQ(RemoveDatabase(check), DB_OK);
  EXPECT_FALSE(std::filesystem::exists(check));
  EXPECT_FALSE(std::filesystem::exists(check + "-journal"));
  EXPECT_EQ(RemoveDatabase(check), DB_OK);  // nothing there
  // A new record at the same path then reads its own five rows and passes the integrity check.
  MakeRecord(check, 5, 'b', 1);
  Seen seen = Read(check, kDBOpenReadOnly);
  EXPECT_EQ(seen.rows, 5u);
  EXPECT_EQ(seen.integrity, "ok");
}

// Downloaded catalogues are outside input: read-only opens use SQLite's defences.
TEST(CatalogueDefencesTest, ReadOnlyCataloguesAreHardened) {
  TempDir dir;
  const std::string path = dir / "server.db";
  {
    ServerDB db;
    ASSERT_EQ(db.Open(path, kDBOpenCreate), DB_OK);
    ASSERT_EQ(db.CreateServerSchema(), DB_OK);
    // What the publishing side needs stays possible on its own writable connections.
    EXPECT_EQ(db.Execute(nullptr, u"create view v as select 1", nullptr), DB_OK);
  }
  dir.Write("server.db-journal", std::string(2048, 'j'));  // never ours: ignored
  ServerDB db;
  ASSERT_EQ(db.Open(path, kDBOpenReadOnly), DB_OK);
  auto pragma = [&](const char16_t* sql) {
    std::unique_ptr<DBVariableDeque> table;
    int32_t value = -1;
    EXPECT_EQ(db.Execute(nullptr, sql, &table), DB_OK) << platform::Utf16ToUtf8(sql);
    if (table) DBGetInt(DBCell(table.get(), 0, 0), &value);
    return value;
  };
  // trusted_schema 0 and cell_size_check 1 are SQLite's hardening settings, which the read-only
  // open is expected to have set.
  EXPECT_EQ(pragma(u"pragma trusted_schema"), 0);
  EXPECT_EQ(pragma(u"pragma cell_size_check"), 1);
  std::vector<FileEntry> files;
  // The catalogue has a schema but no versions, so the list is DB_NO_ROW.
  EXPECT_EQ(db.GetFileList(1, &files), DB_NO_ROW);
  // The view made on the writable connection cannot be read through the read-only one.
  EXPECT_NE(db.Execute(nullptr, u"select * from v", nullptr), DB_OK);  // no views
  // The read-only open left the foreign journal in place.
  EXPECT_TRUE(std::filesystem::exists(path + "-journal"));

  // A catalogue whose file list is a view (it could compute anything) is refused.
  const std::string hostile = dir / "hostile.db";
  {
    DB raw;
    ASSERT_EQ(raw.Open(hostile, kDBOpenCreate), DB_OK);
    ASSERT_EQ(raw.Execute(nullptr, u"create table file_version (id integer, version integer, size integer, hash text)", nullptr), DB_OK);
    // file_info is a view yielding one row whose path climbs out of the folder.
    ASSERT_EQ(raw.Execute(nullptr, u"create view file_info as select 1 as id, 'x' as unique_path, '../../x' as path, 0 as property", nullptr), DB_OK);
    ASSERT_EQ(raw.Execute(nullptr, u"insert into file_version values (1, 1, 5, 'h')", nullptr), DB_OK);
  }
  ServerDB opened;
  ASSERT_EQ(opened.Open(hostile, kDBOpenReadOnly), DB_OK);
  // The list must fail with an error, and neither return the view's row nor report an empty
  // result.
  int rc = opened.GetFileList(1, &files);
  EXPECT_NE(rc, DB_OK);
  EXPECT_NE(rc, DB_NO_ROW);
}

TEST(DBVariableTest, DequeOperations) {
  DBVariableDeque deque;
  // A null pointer or a zero length is refused. Only the one-byte blob is appended.
  EXPECT_FALSE(deque.AppendBin(nullptr, 3));
  const char byte = 'x';
  EXPECT_FALSE(deque.AppendBin(&byte, 0));
  EXPECT_TRUE(deque.AppendBin(&byte, 1));
  // AppendDeque returns the new nested deque, which the test then fills through this pointer.
  DBVariableDeque* child = deque.AppendDeque();
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->AppendInt(3));
  EXPECT_EQ(DBCount(&deque), 2);
  EXPECT_EQ(DBCount(child), 1);
  // DBCount returns -1 for a member that is not a deque, here the blob.
  EXPECT_EQ(DBCount(deque.At(0)), -1);
  EXPECT_EQ(DBMember(&deque, 2), nullptr);
  // Indexes 2 and -1 are outside the two members, so DBMember returns null.
  EXPECT_EQ(DBMember(&deque, -1), nullptr);
  int32_t value = 0;
  // DBCell(deque, 0, 1) reads member 0 of member 1, which is the int 3 appended to the child.
  EXPECT_TRUE(DBGetInt(DBCell(&deque, 0, 1), &value));
  EXPECT_EQ(value, 3);
  EXPECT_FALSE(DBGetInt(nullptr, &value));
}

}  // namespace
}  // namespace patch
