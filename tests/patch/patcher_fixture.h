// Shared fixture of the engine tests: a published sample game served by nginx.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "launcher_web/patch/patcher.h"
#include "support/fault_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "tools/publisher/publisher.h"
#include "tools/samplegame/sample_game.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using testing_support::FaultServer;
using testing_support::Nginx;
using testing_support::ReadFile;
using testing_support::TempDir;

// The regular files of a folder, without the engine's own files.
std::map<std::string, std::string> GameFiles(const std::string& folder) {
  // Paths are made relative with forward slashes. The prefix test drops the whole $Patch work
  // area, while check.db and any $Update_ folder are kept.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), folder).generic_string();
    if (rel == "local.db" || rel == "version.ini" || rel.rfind("$Patch", 0) == 0) continue;
    out[rel] = ReadFile(e.path().string());
  }
  return out;
}

// Names what differs between two file sets, for failure messages.
std::string Diff(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  // Empty means the two sets match; otherwise each entry starts with a space, with missing and
  // differing names first in want's sorted order, then extras.
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) out += " missing:" + k;
    else if (it->second != v) out += " differs:" + k;
  }
  for (const auto& [k, v] : got) {
    if (want.count(k) == 0) out += " extra:" + k;
  }
  return out;
}

class PatcherTest : public ::testing::Test {
 public:
  // Built once per suite: a four-version sample game and a fresh 2048-bit key pair. The tree is
  // published with deltas from every version, two retries 50 ms apart, a protected exe and a
  // forbidden cheat.dll, then served by nginx. Tests reach these only through the static pointers.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    sample::SampleGameOptions game;
    game.versions = 4;
    game.map_files = 4;
    game.map_size = 96 * 1024;
    versions_ = new std::vector<std::string>(sample::MakeSampleGame(dir_->path().string() + "/game", game));
    std::string error;
    ASSERT_EQ(publish::GenerateKeys(*dir_ / "key.der", *dir_ / "pub.der", 2048, &error), 0);
    dir_->Write("rules.txt", sample::SampleRules());
    publish::PublishOptions o;
    o.tree = *dir_ / "www/orna";
    o.versions = *versions_;
    o.private_key = *dir_ / "key.der";
    o.protected_files = {"Binaries/ORNA.exe"};
    o.forbidden_files = {"Binaries/cheat.dll"};
    o.rules_file = *dir_ / "rules.txt";
    o.deltas_from_all = true;
    o.retry = 2;
    o.wait_ms = 50;
    ASSERT_EQ(publish::Publish(o, &error), 0) << error;
    key_ = new std::string(ReadFile(*dir_ / "pub.der"));
    nginx_ = new Nginx(*dir_ / "www", *dir_ / "nginx");
    ASSERT_TRUE(nginx_->Start());
  }
  // The server is stopped before the folder it serves is deleted.
  static void TearDownTestSuite() {
    delete nginx_;
    delete key_;
    delete versions_;
    delete dir_;
  }

  // A working folder with an empty installation record (what an installer leaves).
  std::string FreshFolder() {
    // Each call within one test uses the same path, so tests that need a clean folder remove it
    // first.
    std::string folder = work_ / "game";
    fs::create_directories(folder);
    ClientDB db;
    EXPECT_EQ(db.Open(folder + "/local.db", kDBOpenCreate), DB_OK);
    EXPECT_EQ(db.CreateSchema(), DB_OK);
    EXPECT_EQ(db.SetVersion(0), DB_OK);
    return folder;
  }

  Patcher* Create(const std::string& base_url, const std::string& folder,
                  PatcherRetryCallback retry = nullptr, void* user = nullptr) {
    // Resetting destroys the previous engine through Patcher_Destroy, so a pointer returned
    // earlier stays valid only until the next Create; Status and LocalVersion read the newest
    // engine.
    engine_.reset(Patcher_Create(&base_url, &folder, retry, user));
    return engine_.get();
  }

  int Check(Patcher* engine) {
    // Verifies against the suite's public key with no held document, so the engine fetches the
    // descriptor itself.
    return Patcher_CheckVersion(engine, reinterpret_cast<const uint8_t*>(key_->data()), key_->size(),
                                nullptr, nullptr);
  }

  PatcherStatus Status() {
    PatcherStatus s;
    Patcher_GetStatus(engine_.get(), &s);
    return s;
  }

  int32_t LocalVersion() {
    // Stays -1 if the engine writes nothing.
    int32_t v = -1;
    Patcher_GetLocalVersion(engine_.get(), &v);
    return v;
  }

  // Options to publish a test's own small tree into www with the suite's key, without retries.
  static publish::PublishOptions OwnTreeOptions(const std::string& www) {
    publish::PublishOptions o;
    o.tree = www;
    o.private_key = *dir_ / "key.der";
    o.protected_files = {"Binaries/ORNA.exe"};
    // No retries and no wait, so a failure in a test's own tree shows at once.
    o.retry = 0;
    o.wait_ms = 0;
    return o;
  }
  // Versions count from 1: Version(1) is element 0.
  static std::string Version(int v) { return (*versions_)[static_cast<size_t>(v - 1)]; }
  // What an installation of version v holds: files of content group 1 ("data/hd/") are not
  // installed while the local group is 0.
  static std::map<std::string, std::string> Installed(int v) {
    auto files = GameFiles(Version(v));
    for (auto it = files.begin(); it != files.end();) {
      // erase returns the next iterator, which keeps the loop valid while entries are removed.
      it = it->first.rfind("data/hd/", 0) == 0 ? files.erase(it) : std::next(it);
    }
    return files;
  }

  struct Deleter {
    void operator()(Patcher* p) const { Patcher_Destroy(p); }
  };
  std::unique_ptr<Patcher, Deleter> engine_;
  TempDir work_;

  static TempDir* dir_;
  static std::vector<std::string>* versions_;
  static std::string* key_;
  static Nginx* nginx_;
};
// Defined in the unnamed namespace, so each test file that includes this header gets its own
// copies, set by its own SetUpTestSuite.
TempDir* PatcherTest::dir_ = nullptr;
std::vector<std::string>* PatcherTest::versions_ = nullptr;
std::string* PatcherTest::key_ = nullptr;
Nginx* PatcherTest::nginx_ = nullptr;

}  // namespace
}  // namespace patch
