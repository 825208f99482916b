// The integrity phases and announced releases, against trees made by the publishing tool.
#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "patch/patcher_fixture.h"

namespace patch {
namespace {

using IntegrityTest = PatcherTest;

// Installs the newest version into a fresh folder through the engine.
std::string InstallNewest(PatcherTest* t, Patcher** engine, const std::string& url) {
  std::string folder = t->FreshFolder();
  *engine = t->Create(url, folder);
  EXPECT_EQ(t->Check(*engine), CHECK_PATCH_NEEDED);
  EXPECT_EQ(Patcher_Update(*engine, nullptr), 0);
  return folder;
}

TEST_F(IntegrityTest, FreshInstallThroughTheIntegrityCheck) {
  std::string folder = work_ / "empty";
  fs::create_directories(folder);
  Patcher* engine = Create(nginx_->Url("/orna"), folder);
  EXPECT_EQ(Check(engine), CHECK_NO_INSTALLATION);
  ASSERT_EQ(Patcher_CheckFiles(engine), 0) << Status().state;
  EXPECT_EQ(LocalVersion(), 3);  // every file missing: server version - 1
  EXPECT_FALSE(fs::exists(folder + "/check.db"));
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0) << Status().state << " " << Status().text;
  EXPECT_EQ(Diff(GameFiles(folder), Installed(4)), "");
  EXPECT_EQ(LocalVersion(), 4);
}

TEST_F(IntegrityTest, CheckRecordsWhatIsOnDiskAndKeepsSettings) {
  Patcher* engine = nullptr;
  std::string folder = InstallNewest(this, &engine, nginx_->Url("/orna"));
  {
    ClientDB db;
    db.Open(folder + "/local.db", kDBOpenReadWrite);
    db.SetFileGroup(1);  // the player chose the HD content
    db.SetInfo("use_bg_download", 1);
  }
  fs::remove(folder + "/data/maps/map01.pak");                      // missing
  std::ofstream(folder + "/data/text/strings.txt", std::ios::app) << "x";  // changed
  dir_->Write("unused", "");
  std::ofstream(folder + "/foreign.bin") << "not ours";              // foreign
  ASSERT_EQ(Check(engine), CHECK_UP_TO_DATE);
  ASSERT_EQ(Patcher_CheckFiles(engine), 0);
  EXPECT_EQ(LocalVersion(), 3);
  {
    ClientDB db;
    ASSERT_EQ(db.Open(folder + "/local.db", kDBOpenReadOnly), DB_OK);
    int32_t v = 0, size = 0, property = 0, value = 0;
    std::string hash;
    ASSERT_EQ(db.GetFile("data/maps/map01.pak", &v, &size, &hash, &property), DB_OK);
    EXPECT_EQ(size, -1);
    ASSERT_EQ(db.GetFile("data/text/strings.txt", &v, &size, &hash, &property), DB_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(size, -1);
    ASSERT_EQ(db.GetFile("readme.txt", &v, &size, &hash, &property), DB_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(db.GetFile("foreign.bin", &v, &size, &hash, &property), DB_NO_ROW);
    EXPECT_EQ(db.GetFileGroup(&value), DB_OK);
    EXPECT_EQ(value, 1);  // the old record's group replaces the derived one
    EXPECT_EQ(db.GetInfo("use_bg_download", &value), DB_OK);
    EXPECT_EQ(value, 1);
  }
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0);
  auto want = GameFiles(Version(4));  // with the HD content now
  want["foreign.bin"] = "not ours";
  EXPECT_EQ(Diff(GameFiles(folder), want), "");
}

TEST_F(IntegrityTest, InstalledFilesPass) {
  Patcher* engine = nullptr;
  std::string folder = InstallNewest(this, &engine, nginx_->Url("/orna"));
  // An intact installation needs nothing (mixed-case paths included).
  ASSERT_EQ(Check(engine), CHECK_UP_TO_DATE);
  ASSERT_EQ(Patcher_VerifyInstalled(engine), 0);
  PatcherProgress progress;
  Patcher_GetProgress(engine, &progress);
  EXPECT_EQ(progress.downloaded_bytes, 0);
  std::string video = folder + "/data/video/intro.bik";
  std::string original_video = ReadFile(video);
  std::ofstream(video, std::ios::app) << "changed";                      // flag 1: accepted
  std::ofstream(folder + "/data/maps/map02.pak", std::ios::trunc) << "";  // damaged
  ASSERT_EQ(Check(engine), CHECK_UP_TO_DATE);
  ASSERT_EQ(Patcher_VerifyInstalled(engine), 0) << Status().state;
  EXPECT_EQ(ReadFile(video), original_video + "changed");
  EXPECT_EQ(ReadFile(folder + "/data/maps/map02.pak"), ReadFile(Version(4) + "/data/maps/map02.pak"));
  std::ofstream(video, std::ios::trunc) << "";                            // flag 1 but empty
  ASSERT_EQ(Patcher_VerifyInstalled(engine), 0);
  EXPECT_EQ(ReadFile(video), original_video);

  // More than five damaged files stop the pass.
  int n = 0;
  for (const auto& [rel, content] : GameFiles(folder)) {
    if (rel.rfind("data/video/", 0) == 0) continue;
    std::ofstream(folder + "/" + rel, std::ios::app) << "x";
    if (++n == 6) break;
  }
  EXPECT_EQ(Patcher_VerifyInstalled(engine), -1);
  EXPECT_EQ(Status().state, PATCH_STATE_TOO_MANY_DAMAGED);
}

TEST_F(IntegrityTest, ProtectedFilesPass) {
  Patcher* engine = nullptr;
  std::string folder = InstallNewest(this, &engine, nginx_->Url("/orna"));
  std::string exe = folder + "/Binaries/ORNA.exe";
  std::string original = ReadFile(exe);
  std::string tampered = original;
  tampered[100] ^= 1;  // same size: only the hash tells
  std::ofstream(exe, std::ios::trunc | std::ios::binary) << tampered;
  std::ofstream(folder + "/Binaries/cheat.dll") << "cheat";
  ASSERT_EQ(Check(engine), CHECK_UP_TO_DATE);
  ASSERT_EQ(Patcher_VerifyProtected(engine), 0) << Status().state;
  EXPECT_TRUE(ReadFile(exe) == original);
  EXPECT_FALSE(fs::exists(folder + "/Binaries/cheat.dll"));
  // A value "0" entry whose file is missing is fine.
  EXPECT_EQ(Patcher_VerifyProtected(engine), 0);
}

// A writer of local.db that died in a large transaction (pages spilled, no commit) leaves a hot
// journal. The check must still read the record, and the full check must keep the settings and
// never hand the journal to the new record.
TEST_F(IntegrityTest, AHotJournalOfTheRecordNeitherHidesItNorCorruptsItsReplacement) {
  Patcher* engine = nullptr;
  std::string folder = InstallNewest(this, &engine, nginx_->Url("/orna"));
  const std::string local = folder + "/local.db";
  {
    ClientDB db;
    ASSERT_EQ(db.Open(local, kDBOpenReadWrite), DB_OK);
    ASSERT_EQ(db.SetInfo("bg_max_speed", 33), DB_OK);
    ASSERT_EQ(db.SetInfo("use_bg_download", 1), DB_OK);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ClientDB db;
    if (db.Open(local, kDBOpenReadWrite) != DB_OK) _exit(2);
    db.Execute(nullptr, u"pragma cache_size=2", nullptr);
    db.Begin();
    for (int i = 0; i < 3000; ++i) db.SetFile("filler/" + std::to_string(i), 1, i, std::string(32, 'f'), 0);
    db.SetInfo("bg_max_speed", 999);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(local + "-journal"));

  ASSERT_EQ(Check(engine), CHECK_UP_TO_DATE) << Status().state << " " << Status().code;
  int32_t installed = -1;
  EXPECT_EQ(Patcher_GetLocalVersion(engine, &installed), 0);
  EXPECT_EQ(installed, 4);
  ASSERT_EQ(Patcher_CheckFiles(engine), 0) << Status().state;
  EXPECT_FALSE(fs::exists(local + "-journal"));
  ClientDB db;
  ASSERT_EQ(db.Open(local, kDBOpenReadOnly), DB_OK);
  std::unique_ptr<DBVariableDeque> table;
  ASSERT_EQ(db.Execute(nullptr, u"pragma integrity_check", &table), DB_OK);
  bool ok = false;
  EXPECT_EQ(DBGetText(DBCell(table.get(), 0, 0), &ok), "ok");
  int32_t value = 0;
  EXPECT_EQ(db.GetInfo("bg_max_speed", &value), DB_OK);
  EXPECT_EQ(value, 33);
  EXPECT_EQ(db.GetInfo("use_bg_download", &value), DB_OK);
  EXPECT_EQ(value, 1);
  int32_t size = 0, version = 0, property = 0;
  std::string hash;
  EXPECT_EQ(db.GetFile("filler/1", &version, &size, &hash, &property), DB_NO_ROW);
  EXPECT_EQ(db.GetVersion(&version), DB_OK);
  EXPECT_EQ(version, 3);  // the HD group is not installed: derived as server version - 1
}

// The installed-files pass needs the catalogue only for a repair.
TEST_F(IntegrityTest, InstalledFilesPassFetchesNoCatalogueWhenNothingIsDamaged) {
  Patcher* engine = nullptr;
  std::string folder = InstallNewest(this, &engine, nginx_->Url("/orna"));
  Patcher* again = Create(nginx_->Url("/orna"), folder);
  ASSERT_EQ(Check(again), CHECK_UP_TO_DATE);
  std::string before = nginx_->AccessLog();
  ASSERT_EQ(Patcher_VerifyInstalled(again), 0) << Status().state;
  std::string log = nginx_->AccessLog().substr(before.size());
  EXPECT_EQ(log.find("server.db.cab"), std::string::npos) << log;
  // A damaged file still brings the catalogue and is repaired.
  std::ofstream(folder + "/Binaries/ORNA.exe", std::ios::app) << "x";
  ASSERT_EQ(Patcher_VerifyInstalled(again), 0) << Status().state;
  EXPECT_EQ(Diff(GameFiles(folder), Installed(4)), "");
  // A missing protected file is repaired too (rather than failing its hash with state 9).
  fs::remove(folder + "/Binaries/ORNA.exe");
  ASSERT_EQ(Patcher_VerifyProtected(again), 0) << Status().state;
  EXPECT_EQ(Diff(GameFiles(folder), Installed(4)), "");
}

// An announced fifth version, served from a copy of the tree.
class ReleaseTest : public PatcherTest {
 protected:
  void SetUp() override {
    fs::copy(*dir_ / "www/orna", tree_.path() / "orna", fs::copy_options::recursive);
    release_ = (tree_.path() / "v5").string();
    fs::copy(Version(4), release_, fs::copy_options::recursive);
    std::string big(400 * 1024, '\0');
    uint32_t seed = 3;
    for (char& c : big) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    tree_.Write("v5/data/maps/map00.pak", ReadFile(release_ + "/data/maps/map00.pak") + "changed");
    tree_.Write("v5/data/big.bin", big);  // new, incompressible: about 400 KB to fetch
    nginx_release_ = std::make_unique<Nginx>((tree_.path()).string(), (tree_.path() / "nginx").string());
    ASSERT_TRUE(nginx_release_->Start());
  }
  int Announce(int release_id) {
    publish::AnnounceOptions o;
    o.tree = (tree_.path() / "orna").string();
    o.release = release_;
    o.private_key = *dir_ / "key.der";
    o.protected_files = {"Binaries/ORNA.exe"};
    o.release_id = release_id;
    std::string error;
    int rc = publish::Announce(o, &error);
    EXPECT_EQ(rc, 0) << error;
    return rc;
  }
  int PublishRelease() {
    publish::PublishOptions o;
    o.tree = (tree_.path() / "orna").string();
    o.versions = *versions_;
    o.versions.push_back(release_);
    o.private_key = *dir_ / "key.der";
    o.protected_files = {"Binaries/ORNA.exe"};
    o.rules_file = *dir_ / "rules.txt";
    std::string error;
    int rc = publish::Publish(o, &error);
    EXPECT_EQ(rc, 0) << error;
    return rc;
  }
  TempDir tree_;
  std::string release_;
  std::unique_ptr<Nginx> nginx_release_;
};

TEST_F(ReleaseTest, BackgroundDownloadThenInstallFromFetchedPackages) {
  ASSERT_EQ(Announce(0), 0);
  Patcher* engine = nullptr;
  std::string folder = InstallNewest(this, &engine, nginx_release_->Url("/orna"));
  // ReleaseID 0: an ordinary check does not ask for the release.
  EXPECT_EQ(Check(engine), CHECK_UP_TO_DATE);

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Patcher_BackgroundDownload(engine, 200), 0) << Status().state << " " << Status().text;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PatcherProgress progress;
  Patcher_GetProgress(engine, &progress);
  EXPECT_GT(progress.planned_bytes, 400000);
  EXPECT_EQ(progress.downloaded_bytes, progress.planned_bytes);
  // 200 KB/s: the transfer cannot have been much faster than the limit.
  EXPECT_GT(seconds, 0.8 * static_cast<double>(progress.planned_bytes) / 200000.0) << seconds;
  EXPECT_TRUE(fs::exists(folder + "/$Update_4/update.db"));

  // Complete packages count as downloaded without a transfer.
  std::string before = nginx_release_->AccessLog();
  ASSERT_EQ(Patcher_BackgroundDownload(engine, 200), 0);
  EXPECT_EQ(nginx_release_->AccessLog().substr(before.size()).find("00-"), std::string::npos);

  // The release is published: the patch run installs the fetched packages first.
  ASSERT_EQ(PublishRelease(), 0);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  before = nginx_release_->AccessLog();
  ASSERT_EQ(Patcher_Update(engine, nullptr), 0) << Status().state << " " << Status().text;
  std::string log = nginx_release_->AccessLog().substr(before.size());
  EXPECT_EQ(log.find("/orna/patch/"), std::string::npos) << log;  // nothing else was needed
  auto want = GameFiles(release_);
  for (auto it = want.begin(); it != want.end();) it = it->first.rfind("data/hd/", 0) == 0 ? want.erase(it) : std::next(it);
  EXPECT_EQ(Diff(GameFiles(folder), want), "");
  EXPECT_EQ(LocalVersion(), 5);
  EXPECT_FALSE(fs::exists(folder + "/$Update_4"));
}

TEST_F(ReleaseTest, ResumeAfterAbortAndReleaseIdInOrdinaryRuns) {
  ASSERT_EQ(Announce(2), 0);  // ordinary runs may fetch files with id 1 and 2
  Patcher* engine = nullptr;
  std::string folder = InstallNewest(this, &engine, nginx_release_->Url("/orna"));
  // ReleaseID above 0: the patch run already fetched those ids ahead, and only those.
  EXPECT_EQ(Check(engine), CHECK_UP_TO_DATE);
  std::vector<std::string> fetched;
  for (const auto& e : fs::directory_iterator(folder + "/$Update_4")) fetched.push_back(e.path().filename().string());
  for (const auto& name : fetched) {
    if (name.rfind("00-", 0) != 0) continue;
    int id = std::stoi(name.substr(3));
    EXPECT_LE(id, 2) << name;
  }
  EXPECT_FALSE(fetched.empty());

  // Background mode takes the rest; an abort midway leaves a partial package to resume.
  std::thread aborter([&] {
    platform::SleepMs(700);
    Patcher_Abort(engine);
  });
  EXPECT_EQ(Patcher_BackgroundDownload(engine, 200), 1);
  aborter.join();
  Patcher_ResetAbort(engine);
  std::string before = nginx_release_->AccessLog();
  ASSERT_EQ(Patcher_BackgroundDownload(engine, 0), 0);
  std::string log = nginx_release_->AccessLog().substr(before.size());
  EXPECT_NE(log.find("00-"), std::string::npos) << log;
}

TEST_F(IntegrityTest, InstalledVersionZeroMakesBackgroundDoNothing) {
  std::string folder = FreshFolder();
  Patcher* engine = Create(nginx_->Url("/orna"), folder);
  ASSERT_EQ(Check(engine), CHECK_PATCH_NEEDED);
  EXPECT_EQ(Patcher_BackgroundDownload(engine, 100), 0);
}

}  // namespace
}  // namespace patch
