// The engine on the page bridge: page commands through the fake host, a published sample game
// served by nginx.
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher_fixture.h"
#include "launcher_web/patch/db.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "tools/publisher/publisher.h"
#include "tools/samplegame/sample_game.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using platform::ScriptArg;
using platform::ScriptValue;
using Type = platform::ScriptArg::Type;
using testing_support::ReadFile;
using testing_support::TempDir;

// Suite setup builds a two-version sample game, publishes it with a 2048-bit key into a web tree,
// and serves that tree with nginx once for every test. Each test gets its own empty game folder
// whose local database is at version 0.
class PatchingTest : public LauncherFixture {
 protected:
  static void SetUpTestSuite() {
    // Static raw pointers, because the published tree and the server outlive every fixture
    // instance; TearDownTestSuite deletes them.
    dir_ = new TempDir();
    sample::SampleGameOptions game;
    game.versions = 2;
    game.map_files = 3;
    game.map_size = 64 * 1024;
    auto versions = sample::MakeSampleGame(dir_->path().string() + "/game", game);
    std::string error;
    ASSERT_EQ(publish::GenerateKeys(*dir_ / "key.der", *dir_ / "pub.der", 2048, &error), 0);
    publish::PublishOptions o;
    o.tree = *dir_ / "www/orna";
    o.versions = versions;
    o.private_key = *dir_ / "key.der";
    // Binaries/ORNA.exe is published as a protected file, and the patch tests expect it in the
    // game folder afterwards.
    o.protected_files = {"Binaries/ORNA.exe"};
    ASSERT_EQ(publish::Publish(o, &error), 0) << error;
    nginx_ = new testing_support::Nginx(*dir_ / "www", *dir_ / "nginx");
    ASSERT_TRUE(nginx_->Start());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }

  void SetUp() override {
    LauncherFixture::SetUp();
    folder_ = (work_.path() / "game").string();
    fs::create_directories(folder_);
    patch::ClientDB db;
    ASSERT_EQ(db.Open(folder_ + "/local.db", patch::kDBOpenCreate), patch::DB_OK);
    ASSERT_EQ(db.CreateSchema(), patch::DB_OK);
    // A fresh database at version 0 is what makes check_p report that a patch is needed.
    ASSERT_EQ(db.SetVersion(0), patch::DB_OK);
    // The page answers the game folder query with this test's folder and the base URL query with
    // the served /orna tree.
    host_.Answer("l2w_getExeInfo", ScriptValue::String(folder_));
    host_.Answer("l2w_getBaseUrl", ScriptValue::String(nginx_->Url("/orna")));
    for (const char* name : {"l2w_checkPatchResult", "l2w_patchResult", "l2w_bgDownloadResult",
                             "l2w_currentFile", "l2w_currentProgress", "l2w_totalProgress",
                             "l2w_settingInfoResult", "l2w_versionInfoResult", "l2w_gameEnd"}) {
      host_.Define(name);
    }
    // The engine gets the published tree's public key before any command, and command:login|player
    // is sent before each test's first command.
    launcher_->patching().SetPublicKey(ReadFile(*dir_ / "pub.der"));
    Navigate("command:login|player");
  }
  void TearDown() override {
    // Stops the patching engine while the launcher still exists, before the fixture destroys it.
    launcher_->patching().Stop();
    LauncherFixture::TearDown();
  }

  // Runs the window thread's messages until the page received name (or a time limit passed).
  bool PumpUntil(const std::string& name, int seconds = 60) {
    // 200 rounds of about 5 ms make one second, so seconds*200 rounds cover the limit. Each round
    // runs the pending window-thread messages, which is how the worker's results reach the page.
    for (int i = 0; i < seconds * 200; ++i) {
      host_.loop.RunPending();
      if (!host_.CallsTo(name).empty()) return true;
      platform::SleepMs(5);
    }
    return false;
  }

  static TempDir* dir_;
  static testing_support::Nginx* nginx_;
  TempDir work_;
  std::string folder_;
};
TempDir* PatchingTest::dir_ = nullptr;
testing_support::Nginx* PatchingTest::nginx_ = nullptr;

// check_p answers at once with one five-argument l2w_checkPatchResult. start_p|1 runs on a worker,
// so its results appear only after pumping.
TEST_F(PatchingTest, CheckAndPatchThroughThePage) {
  Navigate("command:check_p");
  auto checks = host_.CallsTo("l2w_checkPatchResult");
  ASSERT_EQ(checks.size(), 1u);
  ASSERT_EQ(checks[0].args.size(), 5u);
  EXPECT_EQ(checks[0].args[0].type, Type::kInt);
  EXPECT_EQ(checks[0].args[0].integer, 3);  // a patch is needed
  EXPECT_EQ(checks[0].args[2].type, Type::kString);

  Navigate("command:start_p|1");
  EXPECT_EQ(launcher_->window_ref_count(), 2);  // the worker holds the window
  ASSERT_TRUE(PumpUntil("l2w_patchResult"));
  auto results = host_.CallsTo("l2w_patchResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].args[0].integer, 0);
  EXPECT_EQ(results[0].args[1].integer, 0);
  EXPECT_TRUE(host_.CallsTo("l2w_bgDownloadResult").empty());
  // After the worker has finished, the launcher's window count is back to 1.
  EXPECT_EQ(launcher_->window_ref_count(), 1);
  // The progress reached the page, typed.
  auto totals = host_.CallsTo("l2w_totalProgress");
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back().args[1].type, Type::kDouble);
  EXPECT_TRUE(fs::exists(folder_ + "/Binaries/ORNA.exe"));

  // After the patch, version_info answers 0 and then 2 in both of the next fields.
  Navigate("command:version_info");
  auto info = host_.CallsTo("l2w_versionInfoResult");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].args[0].integer, 0);
  EXPECT_EQ(info[0].args[1].integer, 2);
  EXPECT_EQ(info[0].args[2].integer, 2);
}

// close during a run does not destroy the window at once; destruction waits until the worker has
// reported its result.
TEST_F(PatchingTest, CloseWhileTheWorkerRunsWaitsForIt) {
  Navigate("command:check_p");
  Navigate("command:start_p|1");
  Navigate("command:close");
  EXPECT_EQ(host_.destroyed, 0);
  ASSERT_TRUE(PumpUntil("l2w_patchResult"));
  EXPECT_EQ(host_.destroyed, 1);
  // The close aborted the run.
  EXPECT_EQ(host_.CallsTo("l2w_patchResult")[0].args[0].integer, 1);
}

// Mode 3 answers through l2w_bgDownloadResult, whose two byte fields are 64-bit integers.
TEST_F(PatchingTest, BackgroundModeReportsItsBytes) {
  Navigate("command:check_p");
  Navigate("command:start_p|3");
  ASSERT_TRUE(PumpUntil("l2w_bgDownloadResult"));
  auto bg = host_.CallsTo("l2w_bgDownloadResult");
  ASSERT_EQ(bg.size(), 1u);
  EXPECT_EQ(bg[0].args[1].type, Type::kInt64);
  EXPECT_EQ(bg[0].args[2].type, Type::kInt64);
}

// Without a check_p first, version_info answers -1. The unknown start mode 7 also answers -1,
// still through the pumped patch result.
TEST_F(PatchingTest, UnknownModeAndVersionWithoutEngine) {
  Navigate("command:version_info");
  auto info = host_.CallsTo("l2w_versionInfoResult");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].args[0].integer, -1);
  Navigate("command:start_p|7");
  ASSERT_TRUE(PumpUntil("l2w_patchResult"));
  EXPECT_EQ(host_.CallsTo("l2w_patchResult")[0].args[0].integer, -1);
}

// The defaults are bg_max_speed 20 and use_bg_download 0. A set merges only integer values: 'fast'
// is ignored, so bg_max_speed stays 20, and 'volume' is added. 'version' is reserved and never
// written. Text that is not a JSON object changes nothing.
TEST_F(PatchingTest, Settings) {
  Navigate("command:get_setting_info");
  auto answers = host_.CallsTo("l2w_settingInfoResult");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].args[0].text, "{\"bg_max_speed\":20,\"use_bg_download\":0}\n");

  Navigate("command:set_setting_info|{\"use_bg_download\":1,\"bg_max_speed\":\"fast\",\"volume\":7,\"version\":99}");
  Navigate("command:get_setting_info");
  answers = host_.CallsTo("l2w_settingInfoResult");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].args[0].text, "{\"bg_max_speed\":20,\"use_bg_download\":1,\"volume\":7}\n");
  patch::ClientDB db;
  ASSERT_EQ(db.Open(folder_ + "/local.db", patch::kDBOpenReadOnly), patch::DB_OK);
  int32_t version = -1;
  ASSERT_EQ(db.GetVersion(&version), patch::DB_OK);
  EXPECT_EQ(version, 0);  // reserved keys are never written by the page

  Navigate("command:set_setting_info|not json");
  Navigate("command:set_setting_info|[1,2]");
  Navigate("command:get_setting_info");
  EXPECT_EQ(host_.CallsTo("l2w_settingInfoResult")[2].args[0].text, answers[1].args[0].text);
}

// The repair worker writes the settings back into the folder it repaired, even when the page
// names another game folder while it runs: the worker got the path before it started.
TEST_F(PatchingTest, GamePathChangedWhileRepairRuns) {
  Navigate("command:set_setting_info|{\"volume\":7}");
  Navigate("command:check_p");
  std::string other = (work_.path() / "other").string();
  fs::create_directories(other);
  {
    patch::ClientDB db;
    ASSERT_EQ(db.Open(other + "/local.db", patch::kDBOpenCreate), patch::DB_OK);
    ASSERT_EQ(db.CreateSchema(), patch::DB_OK);
  }
  Navigate("command:start_p|2");
  Navigate("command:game_path|" + other);
  EXPECT_EQ(launcher_->game_folder(), other);
  ASSERT_TRUE(PumpUntil("l2w_patchResult"));
  EXPECT_EQ(host_.CallsTo("l2w_patchResult")[0].args[0].integer, 0);
  EXPECT_TRUE(fs::exists(folder_ + "/Binaries/ORNA.exe"));

  int32_t volume = 0;
  patch::ClientDB repaired;
  ASSERT_EQ(repaired.Open(folder_ + "/local.db", patch::kDBOpenReadOnly), patch::DB_OK);
  EXPECT_EQ(repaired.GetInfo("volume", &volume), patch::DB_OK);
  EXPECT_EQ(volume, 7);
  patch::ClientDB moved;
  ASSERT_EQ(moved.Open(other + "/local.db", patch::kDBOpenReadOnly), patch::DB_OK);
  // The other folder got neither the page's volume nor the default use_bg_download, so nothing was
  // written there.
  EXPECT_EQ(moved.GetInfo("volume", &volume), patch::DB_NO_ROW);
  EXPECT_EQ(moved.GetInfo("use_bg_download", &volume), patch::DB_NO_ROW);
}

// The page may answer a call with a command of its own (inside the nested loop of the call): a
// settings command that resolves the game folder meets a settings command inside that call.
TEST_F(PatchingTest, SettingsCommandInsideThePageCallOfAnother) {
  int nested = 0;
  // Only the first l2w_getExeInfo call sends the nested set_setting_info. Later calls, the nested
  // command's own included, just answer the folder.
  host_.page["l2w_getExeInfo"] = [this, &nested](const std::vector<ScriptArg>&) {
    if (nested++ == 0) Navigate("command:set_setting_info|{\"inner\":1}");
    return ScriptValue::String(folder_);
  };
  Navigate("command:set_setting_info|{\"outer\":2}");
  Navigate("command:get_setting_info");
  auto answers = host_.CallsTo("l2w_settingInfoResult");
  ASSERT_EQ(answers.size(), 1u);
  // Both writes survive side by side with the defaults: the outer command did not overwrite what
  // the inner one wrote.
  EXPECT_EQ(answers[0].args[0].text, "{\"bg_max_speed\":20,\"inner\":1,\"outer\":2,\"use_bg_download\":0}\n");
}

// SettingsJson sorts the keys, adds no spaces and ends with a line feed. ParseSettingsJson accepts
// comments, keeps only integer values, dropping the string and 2.5, and refuses a top-level value
// that is not an object.
TEST(SettingsJsonTest, CompactSortedWithLineFeed) {
  LauncherSettings s{{"z", 1}, {"a", -2}};
  EXPECT_EQ(SettingsJson(s), "{\"a\":-2,\"z\":1}\n");
  EXPECT_EQ(SettingsJson({}), "{}\n");
  LauncherSettings parsed;
  EXPECT_TRUE(ParseSettingsJson("{\"a\":1, /* c */ \"b\":\"x\", \"c\":2.5}", &parsed));
  EXPECT_EQ(parsed, (LauncherSettings{{"a", 1}}));
  EXPECT_FALSE(ParseSettingsJson("3", &parsed));
}

}  // namespace
}  // namespace launcher
