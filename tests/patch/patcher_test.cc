// The patch engine end to end: trees made by the publishing tool, served by nginx (or by the
// fault-injecting server where a misbehaving peer is the point), installed into fresh folders.
#include "launcher_web/patch/patcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "launcher_web/transfer/file_compress.h"
#include "support/fault_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "tools/publisher/publisher.h"
#include "tools/samplegame/sample_game.h"
#include "patch/patcher_fixture.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using testing_support::FaultServer;
using testing_support::Nginx;
using testing_support::ReadFile;
using testing_support::TempDir;

TEST_F(PatcherTest, FreshInstallThenNewestByDeltas) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(nginx_->Url("/orna"), folder);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  int32_t one = 1;
  ASSERT_EQ(Patcher_Update(engine, &one), 0) << Status().state << " " << Status().text;
  EXPECT_EQ(Diff(GameFiles(folder), Installed(1)), "");
  EXPECT_EQ(LocalVersion(), 1);
  // The installer makes the game executable runnable; patches must keep it so.
  const std::string exe = folder + "/Binaries/ORNA.exe";
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  std::string before = nginx_->AccessLog();
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0) << Status().state << " " << Status().text;
  EXPECT_EQ(Diff(GameFiles(folder), Installed(4)), "");
  EXPECT_EQ(LocalVersion(), 4);
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // What the run planned and fetched stays readable until the next phase starts.
  PatcherProgress progress;
  Patcher_GetProgress(engine, &progress);
  EXPECT_GT(progress.planned_bytes, 0);
  EXPECT_EQ(progress.downloaded_bytes, progress.planned_bytes);
  EXPECT_EQ(progress.files_done, progress.files_total);
  EXPECT_NE(progress.stage, STAGE_NONE);  // the last step, finished, for the final progress tick
  EXPECT_EQ(Check(engine), CHECK_UP_TO_DATE);
  // The exe went from 1 to 4 by delta, not by its full package.
  std::string log = nginx_->AccessLog().substr(before.size());
  EXPECT_NE(log.find("-1-4.cab 200"), std::string::npos) << log;
  // The engine leaves no package behind.
  EXPECT_TRUE(fs::is_empty(folder + "/$Patch/patch"));
}

TEST_F(PatcherTest, HighestVersionBelowTheServers) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(nginx_->Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  int32_t two = 2;
  ASSERT_EQ(Patcher_Update(engine, &two), 0);
  EXPECT_EQ(Diff(GameFiles(folder), Installed(2)), "");
  EXPECT_EQ(LocalVersion(), 2);
}

TEST_F(PatcherTest, DamagedFilesAreReplacedWhole) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(nginx_->Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  int32_t three = 3;
  ASSERT_EQ(Patcher_Update(engine, &three), 0);
  // One damaged file (size differs from its record) is fetched whole.
  std::string exe = folder + "/Binaries/ORNA.exe";
  std::ofstream(exe, std::ios::app) << "garbage";
  std::string before = nginx_->AccessLog();
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0);
  EXPECT_EQ(Diff(GameFiles(folder), Installed(4)), "");
  std::string log = nginx_->AccessLog().substr(before.size());
  EXPECT_NE(log.find("/orna/patch/2-4.cab 200"), std::string::npos) << log;  // id 2 is the exe

  // Six damaged files stop the run with state 14 naming the sixth.
  int damaged = 0;
  std::string sixth;
  for (const auto& [rel, content] : GameFiles(folder)) {
    if (damaged == 6) break;
    std::ofstream(folder + "/" + rel, std::ios::app) << "x";
    ++damaged;
  }
  {
    ClientDB db;
    db.Open(folder + "/local.db", kDBOpenReadWrite);
    db.SetVersion(3);  // so that the run looks at every file again
  }
  EXPECT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  EXPECT_EQ(Patcher_Update(engine, nullptr), -1);
  EXPECT_EQ(Status().state, PATCH_STATE_TOO_MANY_DAMAGED);
  EXPECT_FALSE(Status().text.empty());
  EXPECT_EQ(LocalVersion(), 3);  // the version is written only at the end
}

TEST_F(PatcherTest, NoPatchModeAndBusyAndAbort) {
  std::string folder = FreshFolder();
  Patcher* engine = Create("", folder);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Check(engine), CHECK_UP_TO_DATE);
  EXPECT_EQ(Patcher_Update(engine, nullptr), 0);
  IniDocument* doc = reinterpret_cast<IniDocument*>(1);
  EXPECT_EQ(Patcher_GetDescriptor(engine, &doc), 0);
  EXPECT_EQ(doc, nullptr);

  // Null arguments.
  EXPECT_EQ(Patcher_Update(nullptr, nullptr), -2);
  std::string url = "http://x", empty;
  EXPECT_EQ(Patcher_Create(&url, &empty, nullptr, nullptr), nullptr);
  EXPECT_EQ(Patcher_Create(nullptr, &folder, nullptr, nullptr), nullptr);

  // An abort before a phase: it returns 1 at once.
  Patcher* real = Create(nginx_->Url("/orna"), folder);
  Patcher_Abort(real);
  EXPECT_EQ(Check(real), 1);
  Patcher_ResetAbort(real);
  EXPECT_EQ(Patcher_Update(real, nullptr), -1);  // no descriptor yet
  EXPECT_EQ(Status().state, PATCH_STATE_NO_DESCRIPTOR);
}

TEST_F(PatcherTest, BadDescriptorAndKey) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(nginx_->Url("/orna"), folder);
  const uint8_t wrong[] = {0x30, 0x03, 0x02, 0x01, 0x03};
  EXPECT_EQ(Patcher_CheckVersion(engine, wrong, sizeof(wrong), nullptr, nullptr), -1);
  EXPECT_EQ(Status().state, PATCH_STATE_BAD_DESCRIPTOR);
  Patcher* missing = Create(nginx_->Url("/nothing-here"), folder);
  EXPECT_EQ(Check(missing), -1);
  PatcherStatus s = Status();
  EXPECT_EQ(s.state, PATCH_STATE_DOWNLOAD_FAILED);
  EXPECT_EQ(s.code, 640400);
  EXPECT_EQ(s.category, 14);
  // No installation record.
  fs::remove(folder + "/local.db");
  Patcher* fresh = Create(nginx_->Url("/orna"), folder);
  EXPECT_EQ(Check(fresh), CHECK_NO_INSTALLATION);
}

TEST_F(PatcherTest, SettingsAndValues) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(nginx_->Url("/orna"), folder);
  std::string key = "bg_max_speed";
  int32_t value = 0, fallback = 20;
  EXPECT_EQ(Patcher_GetSetting(engine, &key, &value, &fallback), 0);
  EXPECT_EQ(value, 20);
  EXPECT_EQ(Patcher_GetSetting(engine, &key, &value, nullptr), PATCH_STATE_LOCAL_DB_ERROR);
  EXPECT_EQ(Patcher_SetSetting(engine, &key, 35), 0);
  EXPECT_EQ(Patcher_GetSetting(engine, &key, &value, nullptr), 0);
  EXPECT_EQ(value, 35);
  int32_t server = 0;
  EXPECT_EQ(Patcher_GetServerVersion(engine, &server), -1);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  EXPECT_EQ(Patcher_GetServerVersion(engine, &server), 0);
  EXPECT_EQ(server, 4);
  std::string retry = "Retry";
  EXPECT_EQ(Patcher_GetDownloadValue(engine, &retry, &value, -9), 0);
  EXPECT_EQ(value, 2);
  IniDocument* doc = nullptr;
  ASSERT_EQ(Patcher_GetDescriptor(engine, &doc), 0);
  ASSERT_NE(doc, nullptr);
  // A held document is not fetched again.
  std::string before = nginx_->AccessLog();
  EXPECT_EQ(Patcher_CheckVersion(engine, reinterpret_cast<const uint8_t*>(key_->data()), key_->size(), doc,
                                 nullptr),
            CHECK_PATCH_NEEDED);
  EXPECT_EQ(nginx_->AccessLog().substr(before.size()).find("version.ini"), std::string::npos);
  doc->Release();
}

// The fault server plays the patch server: every file of the tree, plus what a test changes.
class FaultyServerTest : public PatcherTest {
 protected:
  void SetUp() override {
    std::string tree = *dir_ / "www/orna";
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      server_.Add("/orna/" + fs::relative(e.path(), tree).generic_string(),
                  {FaultServer::Kind::kServe, ReadFile(e.path().string())});
    }
  }
  size_t Requests(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path && r.method == "GET";
    return n;
  }
  FaultServer server_;
};

TEST_F(FaultyServerTest, RetryGivesExactlyThreeAttempts) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  server_.Add("/orna/patch/2-1.cab", {FaultServer::Kind::kStatus, "busy", 503});
  int32_t one = 1;
  EXPECT_EQ(Patcher_Update(engine, &one), -1);
  PatcherStatus s = Status();
  EXPECT_EQ(s.state, PATCH_STATE_DOWNLOAD_FAILED);
  EXPECT_EQ(s.code, 650300);
  EXPECT_EQ(s.category, 15);
  EXPECT_EQ(Requests("/orna/patch/2-1.cab"), 3u);  // "Retry" 2
  EXPECT_EQ(LocalVersion(), 0);
}

TEST_F(FaultyServerTest, VersionedUrlAfterA404) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  std::string body = ReadFile(*dir_ / "www/orna/patch/2-1.cab");
  server_.Add("/orna/patch/2-1.cab", {FaultServer::Kind::kStatus, "gone", 404});
  server_.Add("/orna/patch/1/2-1.cab", {FaultServer::Kind::kServe, body});
  int32_t one = 1;
  ASSERT_EQ(Patcher_Update(engine, &one), 0) << Status().text;
  EXPECT_EQ(Requests("/orna/patch/2-1.cab"), 1u);
  EXPECT_EQ(Requests("/orna/patch/1/2-1.cab"), 1u);
  EXPECT_EQ(Diff(GameFiles(folder), Installed(1)), "");
}

// Error answers with Content-Length 0 (as cpp-httplib and many load balancers send them) must
// behave exactly like error pages with a body.
TEST_F(FaultyServerTest, EmptyErrorBodiesAreErrors) {
  const std::string body = ReadFile(*dir_ / "www/orna/patch/2-1.cab");
  const std::string descriptor = ReadFile(*dir_ / "www/orna/version.ini");
  for (const char* error_body : {"", "an error page"}) {
    SCOPED_TRACE(std::string("error body '") + error_body + "'");
    // A package that exists only under the versioned URL: the plain URL answers 404.
    server_.Add("/orna/patch/2-1.cab", {FaultServer::Kind::kStatus, error_body, 404});
    server_.Add("/orna/patch/1/2-1.cab", {FaultServer::Kind::kServe, body});
    size_t versioned = Requests("/orna/patch/1/2-1.cab");
    std::string folder = FreshFolder();
    Patcher* engine = Create(server_.Url("/orna"), folder);
    ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
    int32_t one = 1;
    ASSERT_EQ(Patcher_Update(engine, &one), 0) << Status().state << " " << Status().text;
    EXPECT_EQ(Requests("/orna/patch/1/2-1.cab") - versioned, 1u);
    EXPECT_EQ(Diff(GameFiles(folder), Installed(1)), "");
    engine_.reset();
    fs::remove_all(folder);

    // A 503 is retried ("Retry" 2) and then reported with its status.
    server_.Add("/orna/patch/2-1.cab", {FaultServer::Kind::kStatus, error_body, 503});
    size_t before = Requests("/orna/patch/2-1.cab");
    folder = FreshFolder();
    engine = Create(server_.Url("/orna"), folder);
    ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
    EXPECT_EQ(Patcher_Update(engine, &one), -1);
    EXPECT_EQ(Status().state, PATCH_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(Status().code, 650300);
    EXPECT_EQ(Requests("/orna/patch/2-1.cab") - before, 3u);
    EXPECT_EQ(LocalVersion(), 0);

    // A missing descriptor is a failed download (state 6), not a broken descriptor (5).
    server_.Add("/orna/version.ini", {FaultServer::Kind::kStatus, error_body, 404});
    engine = Create(server_.Url("/orna"), folder);
    EXPECT_EQ(Check(engine), -1);
    EXPECT_EQ(Status().state, PATCH_STATE_DOWNLOAD_FAILED);
    EXPECT_EQ(Status().code, 640400);
    server_.Add("/orna/version.ini", {FaultServer::Kind::kServe, descriptor});
    engine_.reset();
    fs::remove_all(folder);
  }
}

// A check that fails after a good one leaves the engine without a descriptor: no phase may run
// on the old document or on a list whose signature failed.
TEST_F(FaultyServerTest, AFailedCheckForgetsTheDescriptor) {
  const std::string descriptor = ReadFile(*dir_ / "www/orna/version.ini");
  // Every protected file turned into one that must not exist; the signature no longer holds.
  const std::string tampered =
      std::regex_replace(descriptor, std::regex(R"(value(\d+)=[0-9a-f]{32})"), "value$1=0");
  ASSERT_NE(tampered, descriptor);
  struct Case {
    const char* name;
    FaultServer::Route route;
    int state;
  };
  const Case kCases[] = {
      {"signature fails", {FaultServer::Kind::kServe, tampered}, PATCH_STATE_BAD_DESCRIPTOR},
      {"descriptor gone", {FaultServer::Kind::kStatus, "", 404}, PATCH_STATE_DOWNLOAD_FAILED},
  };
  std::string folder = FreshFolder();
  Patcher* engine = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  int32_t one = 1;
  ASSERT_EQ(Patcher_Update(engine, &one), 0);
  const std::string exe = folder + "/Binaries/ORNA.exe";
  ASSERT_TRUE(fs::exists(exe));
  for (const Case& c : kCases) {
    server_.Add("/orna/version.ini", {FaultServer::Kind::kServe, descriptor});
    ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED) << c.name;
    server_.Add("/orna/version.ini", c.route);
    EXPECT_EQ(Check(engine), -1) << c.name;
    EXPECT_EQ(Status().state, c.state) << c.name;
    EXPECT_EQ(Patcher_Update(engine, nullptr), -1) << c.name;
    EXPECT_EQ(Status().state, PATCH_STATE_NO_DESCRIPTOR) << c.name;
    EXPECT_EQ(Patcher_BackgroundDownload(engine, 0), -1) << c.name;
    EXPECT_EQ(Status().state, PATCH_STATE_NO_DESCRIPTOR) << c.name;
    EXPECT_EQ(Patcher_VerifyProtected(engine), -1) << c.name;
    EXPECT_EQ(Status().state, PATCH_STATE_NO_DESCRIPTOR) << c.name;
    EXPECT_EQ(Patcher_VerifyInstalled(engine), -1) << c.name;
    EXPECT_EQ(Patcher_CheckFiles(engine), -1) << c.name;
    EXPECT_TRUE(fs::exists(exe)) << c.name;
    IniDocument* doc = reinterpret_cast<IniDocument*>(1);
    EXPECT_EQ(Patcher_GetDescriptor(engine, &doc), -1) << c.name;
    EXPECT_EQ(doc, nullptr) << c.name;
  }
  EXPECT_EQ(LocalVersion(), 1);
}

// A catalogue without files is broken: nothing may be recorded as installed from it.
TEST_F(FaultyServerTest, AnEmptyOrBrokenCatalogueIsAnError) {
  const std::string kSpeedKey = "bg_max_speed";
  TempDir scratch;
  const std::string empty_db = scratch / "empty.db";
  {
    ServerDB db;
    ASSERT_EQ(db.Open(empty_db, kDBOpenCreate), DB_OK);
    ASSERT_EQ(db.CreateServerSchema(), DB_OK);
    int32_t v = 0;
    ASSERT_EQ(db.AddVersionPath("v1", &v), DB_OK);
  }
  scratch.Write("garbage.db", std::string(8192, 'g'));
  struct Case {
    const char* name;
    std::string database;
  };
  const Case kCases[] = {{"no file rows", empty_db}, {"not a database", scratch / "garbage.db"}};
  for (const Case& c : kCases) {
    const std::string cab = scratch / "server.db.cab";
    ASSERT_TRUE(transfer::FileCompress::CompressFile(c.database, cab, 1)) << c.name;
    server_.Add("/orna/db/server.db.cab", {FaultServer::Kind::kServe, ReadFile(cab)});
    std::string folder = FreshFolder();
    {
      ClientDB db;
      ASSERT_EQ(db.Open(folder + "/local.db", kDBOpenReadWrite), DB_OK);
      ASSERT_EQ(db.SetInfo("bg_max_speed", 42), DB_OK);
    }
    Patcher* engine = Create(server_.Url("/orna"), folder);
    ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED) << c.name;
    EXPECT_EQ(Patcher_Update(engine, nullptr), -1) << c.name;
    EXPECT_EQ(Status().state, PATCH_STATE_CATALOGUE_ERROR) << c.name;
    EXPECT_EQ(LocalVersion(), 0) << c.name;
    EXPECT_EQ(Patcher_CheckFiles(engine), -1) << c.name;
    EXPECT_EQ(Status().state, PATCH_STATE_CATALOGUE_ERROR) << c.name;
    // The old record is untouched: its version and its settings.
    EXPECT_EQ(LocalVersion(), 0) << c.name;
    int32_t speed = 0;
    EXPECT_EQ(Patcher_GetSetting(engine, &kSpeedKey, &speed, nullptr), 0);
    EXPECT_EQ(speed, 42) << c.name;
    engine_.reset();
    fs::remove_all(folder);
  }
}

// Every catalogue path must stay inside the working folder before the run writes anything; the
// paths are checked in two halves at once, and the first bad one in the list names the failure.
TEST_F(FaultyServerTest, ACataloguePathLeavingTheFolderStopsTheRunBeforeAnyWrite) {
  TempDir scratch;
  const std::string published = scratch / "published.db";
  transfer::FileCompress unpack;
  ASSERT_TRUE(unpack.SetFiles(*dir_ / "www/orna/db/server.db.cab", published));
  ASSERT_EQ(unpack.Run(nullptr), transfer::kJobOk);
  struct Case {
    const char* name;
    std::vector<const char16_t*> updates;
    std::string text;
  };
  const Case kCases[] = {
      {"the last file", {u"update file_info set path = '../last.bin' where id = (select max(id) from file_info)"},
       "../last.bin"},
      {"the first and the last file",
       {u"update file_info set path = '../last.bin' where id = (select max(id) from file_info)",
        u"update file_info set path = 'data/../../first.bin' where id = (select min(id) from file_info)"},
       "data/../../first.bin"},
  };
  for (const Case& c : kCases) {
    const std::string database = scratch / "server.db";
    fs::copy_file(published, database, fs::copy_options::overwrite_existing);
    {
      ServerDB db;
      ASSERT_EQ(db.Open(database, kDBOpenReadWrite), DB_OK) << c.name;
      for (const char16_t* sql : c.updates) ASSERT_EQ(db.Execute(nullptr, sql, nullptr), DB_OK) << c.name;
    }
    const std::string cab = scratch / "server.db.cab";
    ASSERT_TRUE(transfer::FileCompress::CompressFile(database, cab, 1)) << c.name;
    server_.Add("/orna/db/server.db.cab", {FaultServer::Kind::kServe, ReadFile(cab)});
    std::string folder = FreshFolder();
    Patcher* engine = Create(server_.Url("/orna"), folder);
    ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED) << c.name;
    EXPECT_EQ(Patcher_Update(engine, nullptr), -1) << c.name;
    EXPECT_EQ(Status().state, PATCH_STATE_INTERNAL) << c.name;
    EXPECT_EQ(Status().text, c.text) << c.name;
    EXPECT_EQ(LocalVersion(), 0) << c.name;
    EXPECT_TRUE(GameFiles(folder).empty()) << c.name;
    EXPECT_FALSE(fs::exists(work_ / "last.bin")) << c.name;
    EXPECT_FALSE(fs::exists(work_ / "first.bin")) << c.name;
    engine_.reset();
    fs::remove_all(folder);
  }
}

// An "Update" section appended to the served descriptor (its keys are not signed).
std::string WithRelease(const std::string& descriptor, const std::string& section) {
  return descriptor + "\r\n[Update]\r\n" + section;
}

// A due release needs the catalogue; when it cannot be opened the run ends there.
TEST_F(FaultyServerTest, ACatalogueFailureOfADueReleaseEndsTheRun) {
  const std::string descriptor = ReadFile(*dir_ / "www/orna/version.ini");
  std::string folder = FreshFolder();
  Patcher* engine = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  int32_t one = 1;
  ASSERT_EQ(Patcher_Update(engine, &one), 0);
  server_.Add("/orna/version.ini", {FaultServer::Kind::kServe,
                                    WithRelease(descriptor, "BaseVersion=1\r\nReleaseVersion=2\r\nDL root=upd\r\nDB file=upd/update.db.cab\r\n")});
  Patcher* again = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(again), CHECK_PATCH_NEEDED);
  server_.Add("/orna/db/server.db.cab", {FaultServer::Kind::kStatus, "", 503});
  size_t before = Requests("/orna/db/server.db.cab");
  EXPECT_EQ(Patcher_Update(again, nullptr), -1);
  EXPECT_EQ(Status().state, PATCH_STATE_DOWNLOAD_FAILED);
  EXPECT_EQ(Requests("/orna/db/server.db.cab") - before, 3u);  // one series of "Retry" 2
  EXPECT_EQ(LocalVersion(), 1);
}

// Asking whether an announced release is complete is a question: it sets no state.
TEST_F(FaultyServerTest, AskingAboutAnAnnouncedReleaseSetsNoState) {
  const std::string descriptor = ReadFile(*dir_ / "www/orna/version.ini");
  server_.Add("/orna/version.ini", {FaultServer::Kind::kServe,
                                    WithRelease(descriptor, "BaseVersion=4\r\nReleaseVersion=9\r\nReleaseID=100\r\nDL root=upd\r\nDB file=upd/update.db.cab\r\n")});
  std::string folder = FreshFolder();
  fs::create_directories(folder + "/$Update_4");
  std::ofstream(folder + "/$Update_4/update.db") << std::string(4096, 'g');  // unreadable
  Patcher* engine = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  EXPECT_EQ(Status().state, PATCH_STATE_NONE);
  EXPECT_EQ(Status().code, 0);
}

// The catalogue keeps a file's identity case-folded; a new version that changes only the case of
// paths moves the installed files to the new spelling instead of counting them as missing.
TEST_F(PatcherTest, CaseOnlyRenamesMoveTheInstalledFiles) {
  TempDir tree;
  const std::string v1 = tree / "v1", v2 = tree / "v2";
  for (int i = 1; i <= 7; ++i) {
    std::string body(3000 + i * 100, static_cast<char>('a' + i));
    tree.Write("v1/Data/Maps/Map" + std::to_string(i) + ".pak", body);
    tree.Write("v2/data/maps/map" + std::to_string(i) + ".pak", i == 7 ? body + "changed" : body);
  }
  tree.Write("v1/Data/Other.txt", "stays in the old folder");
  tree.Write("v2/Data/Other.txt", "stays in the old folder");
  tree.Write("v1/Binaries/ORNA.exe", "exe");
  tree.Write("v2/Binaries/ORNA.exe", "exe");
  publish::PublishOptions o = OwnTreeOptions(tree / "www/orna");
  o.versions = {v1};
  std::string error;
  ASSERT_EQ(publish::Publish(o, &error), 0) << error;
  FaultServer server;
  auto serve = [&] {
    std::string root = tree / "www/orna";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) {
        server.Add("/orna/" + fs::relative(e.path(), root).generic_string(), {FaultServer::Kind::kServe, ReadFile(e.path().string())});
      }
    }
  };
  serve();
  std::string folder = FreshFolder();
  Patcher* engine = Create(server.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0) << Status().state << " " << Status().text;
  ASSERT_EQ(Diff(GameFiles(folder), GameFiles(v1)), "");

  o.versions = {v1, v2};
  ASSERT_EQ(publish::Publish(o, &error), 0) << error;
  serve();
  size_t before = server.requests().size();
  Patcher* again = Create(server.Url("/orna"), folder);
  ASSERT_EQ(Check(again), CHECK_PATCH_NEEDED);
  ASSERT_EQ(Patcher_Update(again, nullptr), 0) << Status().state << " " << Status().text;
  EXPECT_EQ(Diff(GameFiles(folder), GameFiles(v2)), "");
  EXPECT_FALSE(fs::exists(folder + "/Data/Maps"));  // emptied by the moves
  EXPECT_TRUE(fs::exists(folder + "/Data/Other.txt"));
  // Only the changed file was fetched.
  size_t packages = 0;
  auto requests = server.requests();
  for (size_t k = before; k < requests.size(); ++k) packages += requests[k].path.find("/patch/") != std::string::npos;
  EXPECT_EQ(packages, 1u);
  ASSERT_EQ(Patcher_VerifyInstalled(again), 0) << Status().state;
  ASSERT_EQ(Patcher_CheckFiles(again), 0) << Status().state;
  EXPECT_EQ(LocalVersion(), 2);
}

// The fault matrix: every kind of misbehaving server answer for each file the engine fetches:
// the descriptor, the catalogue and a package in a patch run from nothing to version 1, and the
// list of an announced release in a background download at version 4. Each cell must end either
// installed and verified, or failed with a download state whose code names the answer, with
// nothing recorded and no unverified file in place. The "https to http" row serves the tree over
// HTTPS (nginx, its own authority) and redirects the one file to the plain fault server, which
// must never be asked. Disabled by default (the stall cells wait out the low-speed limit, here
// 3 s, of every attempt); run it with
// --gtest_also_run_disabled_tests --gtest_filter='*FaultMatrix*'.
TEST_F(FaultyServerTest, DISABLED_FaultMatrix) {
  using Kind = FaultServer::Kind;
  struct Fault {
    const char* name;
    Kind kind;
    int status;
    bool https_to_http = false;
  };
  const Fault kFaults[] = {
      {"404 empty", Kind::kStatus, 404}, {"404 with body", Kind::kStatus, 404},
      {"503", Kind::kStatus, 503},       {"stall", Kind::kStall, 0},
      {"short body", Kind::kShort, 0},   {"long body", Kind::kLonger, 0},
      {"no length", Kind::kNoLength, 0}, {"200 for a range", Kind::kIgnoreRange, 0},
      {"redirect loop", Kind::kRedirect, 302},
      {"https to http", Kind::kServe, 0, true},
  };

  // The tree with an announced fifth version (ReleaseID 0: only a background download fetches
  // it), served by the fault server; the other columns do not notice the announcement.
  TempDir tree;
  const std::string root = tree / "www/orna";
  fs::create_directories(tree / "www");
  fs::copy(*dir_ / "www/orna", root, fs::copy_options::recursive);
  const std::string release = tree / "v5";
  fs::copy(Version(4), release, fs::copy_options::recursive);
  tree.Write("v5/data/maps/map00.pak", ReadFile(release + "/data/maps/map00.pak") + "changed");
  {
    publish::AnnounceOptions o;
    o.tree = root;
    o.release = release;
    o.private_key = *dir_ / "key.der";
    o.protected_files = {"Binaries/ORNA.exe"};
    std::string error;
    ASSERT_EQ(publish::Announce(o, &error), 0) << error;
  }
  std::string release_list;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = "/orna/" + fs::relative(e.path(), root).generic_string();
    server_.Add(rel, {Kind::kServe, ReadFile(e.path().string())});
    if (e.path().filename() == "update.db.cab") release_list = rel;
  }
  ASSERT_FALSE(release_list.empty());

  // Every cell shortens the stall limit; the HTTPS cells also trust the test's own authority.
  const std::string cert = tree / "cert.pem", key = tree / "key.pem";
  const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(openssl.c_str()), 0);
  transfer::FileDownloader::Limits limits;
  limits.low_speed_seconds = 3;
  limits.ca_file = cert;

  // Version 4 installed once, copied for each cell of the release list column.
  const std::string installed4 = tree / "installed4";
  {
    std::string folder = FreshFolder();
    Patcher* engine = Create(server_.Url("/orna"), folder);
    ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
    ASSERT_EQ(Patcher_Update(engine, nullptr), 0) << Status().state << " " << Status().text;
    engine_.reset();
    fs::rename(folder, installed4);
  }
  // The game's files of an installation, without the fetched release.
  auto game_files = [](const std::string& folder) {
    auto files = GameFiles(folder);
    for (auto it = files.begin(); it != files.end();) it = it->first.rfind("$Update_", 0) == 0 ? files.erase(it) : std::next(it);
    return files;
  };

  struct Target {
    const char* name;
    std::string path;
    bool release;
  };
  const Target kTargets[] = {
      {"descriptor", "/orna/version.ini", false},
      {"catalogue", "/orna/db/server.db.cab", false},
      {"package", "/orna/patch/2-1.cab", false},
      {"release list", release_list, true},
  };
  int cells = 0, installed = 0, failed = 0;
  std::string table;
  for (const Target& t : kTargets) {
    for (const Fault& f : kFaults) {
      const std::string cell = std::string(t.name) + " x " + f.name;
      const std::string body = ReadFile(root + t.path.substr(std::string("/orna").size()));
      FaultServer::Route route{f.kind, f.name == std::string("404 with body") || f.kind == Kind::kStatus
                                           ? (f.name == std::string("404 empty") ? "" : "error page")
                                           : body,
                               f.status, body.size() / 2, f.kind == Kind::kRedirect ? t.path : ""};
      std::string folder = work_ / "game";
      if (t.release) {
        fs::copy(installed4, folder, fs::copy_options::recursive);
      } else {
        folder = FreshFolder();
      }
      // A partial package from an earlier run, so that the resume paths are crossed too.
      if (t.name == std::string("package")) {
        fs::create_directories(folder + "/$Patch/patch");
        std::ofstream(folder + "/$Patch/patch/2-1.cab", std::ios::binary) << body.substr(0, body.size() / 3);
      }
      std::unique_ptr<Nginx> secure;
      std::string base = server_.Url("/orna");
      size_t plain_before = Requests(t.path);
      if (f.https_to_http) {
        secure = std::make_unique<Nginx>(tree / "www", tree / "nginx-tls");
        ASSERT_TRUE(secure->Start("location = " + t.path + " { return 302 " + server_.Url(t.path) + "; }", cert, key));
        base = secure->Url("/orna");
      } else {
        server_.Add(t.path, route);
      }
      Patcher* engine = Create(base, folder);
      ASSERT_TRUE(engine->SetTransportLimits(limits)) << cell;
      const int from = t.release ? 4 : 0;
      int rc = Check(engine);
      int32_t one = 1;
      if (t.release) {
        if (rc == CHECK_UP_TO_DATE) rc = Patcher_BackgroundDownload(engine, 0);
      } else if (rc == CHECK_PATCH_NEEDED) {
        rc = Patcher_Update(engine, &one);
      }
      PatcherStatus s = Status();
      ++cells;
      if (rc == 0) {
        ++installed;
        if (t.release) {
          // The list was fetched and read, and the release's packages wait beside it.
          EXPECT_TRUE(fs::exists(folder + "/$Update_4/update.db")) << cell;
          EXPECT_EQ(Diff(game_files(folder), Installed(4)), "") << cell;
          EXPECT_EQ(LocalVersion(), 4) << cell;
        } else {
          EXPECT_EQ(Diff(GameFiles(folder), Installed(1)), "") << cell;
          EXPECT_EQ(LocalVersion(), 1) << cell;
        }
      } else {
        ++failed;
        EXPECT_EQ(rc, -1) << cell;
        EXPECT_EQ(s.state, PATCH_STATE_DOWNLOAD_FAILED) << cell << ": state " << s.state << " " << s.text;
        if (f.kind == Kind::kStatus) {
          EXPECT_EQ(s.code, 600000 + 100 * f.status) << cell;
        }
        int32_t version = -1;
        Patcher_GetLocalVersion(engine, &version);
        EXPECT_EQ(version, from) << cell;
        // Whatever is in place was verified: it is the starting or the target version's content.
        auto want = Installed(t.release ? 4 : 1);
        for (const auto& [rel, content] : game_files(folder)) {
          EXPECT_TRUE(want.count(rel) != 0 && want[rel] == content) << cell << ": " << rel;
        }
        if (t.release) {
          EXPECT_EQ(Diff(game_files(folder), want), "") << cell;
          EXPECT_FALSE(fs::exists(folder + "/$Update_4/update.db")) << cell;
        }
      }
      if (f.https_to_http) {
        EXPECT_EQ(Requests(t.path), plain_before) << cell << ": the redirect to plain HTTP was followed";
      }
      char line[160];
      std::snprintf(line, sizeof(line), "[ matrix ] %-34s %-9s state %2d, code %d\n", cell.c_str(),
                    rc == 0 ? "installed" : "failed", s.state, s.code);
      table += line;
      server_.Add(t.path, {Kind::kServe, body});
      engine_.reset();
      secure.reset();
      fs::remove_all(folder);
    }
  }
  std::printf("%s[ matrix ] %d cells: %d installed and verified, %d failed with a download state\n",
              table.c_str(), cells, installed, failed);
}

int CountingCallback(void* user) {
  ++*static_cast<int*>(user);
  return 0;  // give up
}

TEST_F(FaultyServerTest, CorruptPackagesFallBackToFullThenAskTheCallback) {
  std::string folder = FreshFolder();
  int asked = 0;
  Patcher* engine = Create(server_.Url("/orna"), folder, &CountingCallback, &asked);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  int32_t one = 1;
  ASSERT_EQ(Patcher_Update(engine, &one), 0);
  // The exe's delta 1 -> 4 is broken: the run falls back to its full package.
  std::string broken = ReadFile(*dir_ / "www/orna/patch/2-1-4.cab");
  broken[broken.size() / 2] ^= 0x5A;
  server_.Add("/orna/patch/2-1-4.cab", {FaultServer::Kind::kServe, broken});
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0) << Status().state << " " << Status().text;
  EXPECT_EQ(Requests("/orna/patch/2-4.cab"), 1u);
  EXPECT_EQ(Diff(GameFiles(folder), Installed(4)), "");
  EXPECT_EQ(asked, 0);

  // Broken full packages spend the budget (3 each); past 10 the callback decides, and says no.
  std::string folder2 = work_ / "second";
  fs::create_directories(folder2);
  fs::copy_file(folder + "/local.db", folder2 + "/local.db");
  {
    ClientDB db;
    db.Open(folder2 + "/local.db", kDBOpenReadWrite);
    db.ClearAll();
    db.SetVersion(0);
  }
  std::string full = ReadFile(*dir_ / "www/orna/patch/2-4.cab");
  full[full.size() / 2] ^= 0x5A;
  server_.Add("/orna/patch/2-4.cab", {FaultServer::Kind::kServe, full});
  Patcher* second = Create(server_.Url("/orna"), folder2, &CountingCallback, &asked);
  ASSERT_EQ(Check(second), CHECK_PATCH_NEEDED);
  EXPECT_EQ(Patcher_Update(second, nullptr), -1);
  EXPECT_EQ(asked, 1);
  PatcherStatus s = Status();
  EXPECT_TRUE(s.state == PATCH_STATE_DECOMPRESS_FAILED || s.state == PATCH_STATE_VERIFY_FAILED) << s.state;
  EXPECT_EQ(Requests("/orna/patch/2-4.cab"), 1u + 4u);  // 4 attempts: budget 3, 6, 9, then 12 > 10
}

// A file patched by a chain of two deltas whose first one is broken: the apply side cancels the
// second one and plans the full package. The cancel may come while the download thread moves the
// second delta on to the apply queue; the moved copy must still carry it, or the stale delta is
// applied to the old file and the full package is fetched a second time. The hooks force that
// order: the cancel waits until the download thread is about to move the second delta, and the
// move waits until the full package has been planned.
TEST_F(PatcherTest, ACancelThatComesWhileADeltaMovesOnIsKept) {
  TempDir tree;
  std::string big(3 * 1024 * 1024, '\0');
  uint32_t seed = 7;
  for (char& c : big) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::string second = big, third = big;
  second.replace(1000, 64, std::string(64, 'b'));
  third = second;
  third.replace(900000, 64, std::string(64, 'c'));
  for (auto [version, body] : {std::pair{1, big}, {2, second}, {3, third}}) {
    tree.Write("v" + std::to_string(version) + "/data/big.pak", body);
    tree.Write("v" + std::to_string(version) + "/Binaries/ORNA.exe", "exe");
  }
  publish::PublishOptions o = OwnTreeOptions(tree / "www/orna");
  o.versions = {tree / "v1", tree / "v2", tree / "v3"};  // deltas only between neighbours
  std::string error;
  ASSERT_EQ(publish::Publish(o, &error), 0) << error;
  FaultServer server;
  std::string first_delta, full;
  const std::string root = tree / "www/orna";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string path = "/orna/" + fs::relative(e.path(), root).generic_string(), body = ReadFile(e.path().string());
    if (path.size() > 8 && path.compare(path.size() - 8, 8, "-1-2.cab") == 0) {
      first_delta = path;
      full = path.substr(0, path.size() - 8) + "-3.cab";
      // Broken in its second half: the decoder gets far before the result fails its hash.
      body[body.size() * 3 / 4] ^= 0x5A;
    }
    server.Add(path, {FaultServer::Kind::kServe, body});
  }
  ASSERT_FALSE(first_delta.empty());

  std::string folder = FreshFolder();
  Patcher* engine = Create(server.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  int32_t one = 1;
  ASSERT_EQ(Patcher_Update(engine, &one), 0) << Status().state << " " << Status().text;

  Patcher* again = Create(server.Url("/orna"), folder);
  std::atomic<int64_t> planned_before{-1};
  std::atomic<bool> at_move{false}, waited{false}, cancel_waited{false};
  Patcher::RaceHooks hooks;
  hooks.before_move = [&](const PatchItem& item) {
    PatcherProgress p;
    Patcher_GetProgress(again, &p);
    if (item.source_version == 1) planned_before = p.planned_bytes;
    if (item.source_version != 2) return;
    at_move = true;
    // Until the failed first delta has cancelled this one and planned the full package.
    for (int i = 0; i < 1000 && p.planned_bytes == planned_before; ++i) {
      platform::SleepMs(5);
      Patcher_GetProgress(again, &p);
    }
    waited = p.planned_bytes > planned_before;
  };
  hooks.before_cancel = [&] {
    for (int i = 0; i < 1000 && !at_move; ++i) platform::SleepMs(5);
    cancel_waited = at_move.load();
  };
  again->SetRaceHooks(std::move(hooks));
  ASSERT_EQ(Check(again), CHECK_PATCH_NEEDED);
  ASSERT_EQ(Patcher_Update(again, nullptr), 0) << Status().state << " " << Status().text;
  EXPECT_TRUE(cancel_waited);
  EXPECT_TRUE(waited);
  EXPECT_EQ(ReadFile(folder + "/data/big.pak"), third);
  size_t fetched = 0;
  for (const auto& r : server.requests()) fetched += r.path == full && r.method == "GET";
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(LocalVersion(), 3);
}

TEST_F(FaultyServerTest, AbortMidRunThenResume) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  // A slow full package for the exe.
  std::string exe = ReadFile(*dir_ / "www/orna/patch/2-1.cab");
  server_.Add("/orna/patch/2-1.cab", {FaultServer::Kind::kSlow, exe});
  int32_t one = 1;
  std::thread aborter([&] {
    PatcherProgress p;
    for (int i = 0; i < 10000; ++i) {
      Patcher_GetProgress(engine, &p);
      if (p.stage == STAGE_DOWNLOADING && p.current_done > 4096) break;
      platform::SleepMs(2);
    }
    Patcher_Abort(engine);
  });
  EXPECT_EQ(Patcher_Update(engine, &one), 1);
  aborter.join();
  EXPECT_EQ(LocalVersion(), 0);  // not recorded before every file is in place
  int64_t partial = static_cast<int64_t>(fs::file_size(folder + "/$Patch/patch/2-1.cab"));
  EXPECT_GT(partial, 0);

  Patcher_ResetAbort(engine);
  server_.Add("/orna/patch/2-1.cab", {FaultServer::Kind::kServe, exe});
  ASSERT_EQ(Patcher_Update(engine, &one), 0);
  EXPECT_EQ(Diff(GameFiles(folder), Installed(1)), "");
  EXPECT_EQ(LocalVersion(), 1);
  bool resumed = false;
  for (const auto& r : server_.requests()) resumed |= r.path == "/orna/patch/2-1.cab" && !r.range.empty();
  EXPECT_TRUE(resumed);
}

TEST_F(FaultyServerTest, ASecondEngineIsBusyWhileOneRuns) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(server_.Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  std::string exe = ReadFile(*dir_ / "www/orna/patch/2-1.cab");
  server_.Add("/orna/patch/2-1.cab", {FaultServer::Kind::kSlow, exe});
  int32_t one = 1;
  int result = -9;
  std::thread runner([&] { result = Patcher_Update(engine, &one); });
  platform::SleepMs(100);
  std::string url = server_.Url("/orna"), other = work_ / "other";
  Patcher* second = Patcher_Create(&url, &other, nullptr, nullptr);
  EXPECT_EQ(Patcher_CheckVersion(second, reinterpret_cast<const uint8_t*>(key_->data()), key_->size(),
                                 nullptr, nullptr),
            -1);
  PatcherStatus s;
  Patcher_GetStatus(second, &s);
  EXPECT_EQ(s.state, PATCH_STATE_BUSY);
  Patcher_Destroy(second);
  runner.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace patch
