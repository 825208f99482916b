// The patch engine end to end: trees made by the publishing tool, served by nginx (or by the
// fault-injecting server where a misbehaving peer is the point), installed into fresh folders.
#include "launcher_web/patch/patcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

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

  std::string before = nginx_->AccessLog();
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0) << Status().state << " " << Status().text;
  EXPECT_EQ(Diff(GameFiles(folder), Installed(4)), "");
  EXPECT_EQ(LocalVersion(), 4);
  // What the run planned and fetched stays readable until the next phase starts.
  PatcherProgress progress;
  Patcher_GetProgress(engine, &progress);
  EXPECT_GT(progress.planned_bytes, 0);
  EXPECT_EQ(progress.downloaded_bytes, progress.planned_bytes);
  EXPECT_EQ(progress.files_done, progress.files_total);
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
