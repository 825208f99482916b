// ModuleManager against modules published with the publishing tool and served by a real nginx
// (downloads, the redirect document) and by the fault server (resume, broken answers).
#include "launcher_web/transfer/module_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "support/fault_server.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "tools/publisher/publisher.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;
using testing_support::FaultServer;
using testing_support::Nginx;
using testing_support::ReadFile;
using testing_support::TempDir;

// Each test gets a fresh temporary folder, two code-signing key pairs, an nginx serving the "www"
// tree, and a manager that checks signatures only against public_key_. Modules signed with the
// second pair's private key must therefore be refused.
class ModuleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The first pair signs everything the tests publish or place. Its public half is the key the
    // manager and GetFileVersion check against.
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&private_key_, &public_key_, &error)) << error;
    dir_.Write("keys/private.der", private_key_);
    std::string other_public;
    // Only the private half of the second pair is kept, written as keys/other.der, so Publish and
    // Place can sign with a key the manager does not trust.
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&other_private_, &other_public, &error)) << error;
    dir_.Write("keys/other.der", other_private_);
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "game");
    nginx_ = std::make_unique<Nginx>(dir_ / "www", dir_ / "nginx");
    ASSERT_TRUE(nginx_->Start()) << "nginx did not start";
    // The manager is made only after nginx has started. Tests that need a separate state build
    // their own ModuleManager with the same key and limits.
    manager_ = std::make_unique<ModuleManager>(public_key_, Limits());
  }

  // Connection and stall timeouts of 5 seconds make cases that reach no server or a broken one end
  // quickly instead of hanging the test run.
  static FileDownloader::Limits Limits() {
    FileDownloader::Limits limits;
    limits.connect_timeout_seconds = 5;
    limits.low_speed_seconds = 5;
    return limits;
  }

  // Publishes module `name` at `version` into the served tree and the document "www/info.ini".
  void Publish(const std::string& name, const std::string& version, const std::string& key = "private.der") {
    // The module body comes from Content, so a test can later search the unpacked file for exactly
    // these bytes.
    dir_.Write("build/" + name + ".so", Content(name, version));
    publish::ModuleOptions o;
    o.tree = dir_ / "www";
    o.name = name;
    o.version = version;
    o.file = dir_ / ("build/" + name + ".so");
    o.private_key = dir_ / ("keys/" + key);
    // The document's download URLs are based on the nginx root, so the file_url it writes points
    // at the package nginx serves.
    o.url_base = nginx_->Url("");
    o.document = dir_ / "www/info.ini";
    std::string error;
    // PublishModule reports success as 0. A fatal assertion here leaves only this helper, so
    // callers that go on after a failed publish see their own later checks fail.
    ASSERT_EQ(publish::PublishModule(o, &error), 0) << error;
  }
  static std::string Content(const std::string& name, const std::string& version) {
    // The text is unique for each name and version, so a search for it shows which published
    // version ended up on disk.
    return "library " + name + " " + version + std::string(20000, 'x');
  }
  // A signed module file placed directly in the game folder.
  std::string Place(const std::string& file_name, uint64_t version, const std::string& key = "") {
    std::string bytes = "placed " + file_name;
    std::string error;
    // EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function that
    // returns a value. An empty key means the trusted private key.
    EXPECT_TRUE(platform::SignBytes(&bytes, version, key.empty() ? private_key_ : key, &error));
    // Returns the full path of the written file in the game folder.
    return dir_.Write("game/" + file_name, bytes);
  }
  patch::IniRef Document(const std::string& text) {
    return patch::IniRef(patch::IniDocument::Create("", text.data(), text.size()));
  }
  // Parses the document that the last Publish wrote into the served tree.
  patch::IniRef ServedDocument() {
    std::string text = ReadFile(dir_ / "www/info.ini");
    return Document(text);
  }
  // Every fixture Load asks for the library kind in the game folder.
  int Load(const std::string& name) { return manager_->Load(kModuleLibrary, name, dir_ / "game"); }
  std::string Game(const std::string& name) { return dir_ / ("game/" + name); }
  size_t Requests() {
    std::string log = nginx_->AccessLog();
    // nginx writes one access-log line per request, so the line count is the number of requests
    // served since SetUp.
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  TempDir dir_;
  std::string private_key_, public_key_, other_private_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<ModuleManager> manager_;
};

// Signed version values as platform::GetFileVersion reports them. The first test shows that a
// module published as "1.2" carries kV12.
constexpr uint64_t kV10 = 0x0001000000000000ull;
constexpr uint64_t kV12 = 0x0001000200000000ull;

// Publishes a real module, loads it through nginx, and then checks which files in the game folder
// are removed and which are kept, that a second Load reuses the stored entry, and that Unload and
// Clear take effect.
TEST_F(ModuleManagerTest, DownloadsUnpacksPutsInPlaceAndCleansUp) {
  Publish("addon", "1.2");
  auto doc = ServedDocument();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetText("addon.so", "version"), "1.2");
  ASSERT_EQ(manager_->Init(doc.get()), kModuleInitOk);

  // Leftovers of older versions and a partial download of another version go; other files stay.
  Place("addon.1.0.so", kV10);
  dir_.Write("game/addon.0.9.so.tmp", "partial");
  dir_.Write("game/addon.cfg", "settings");
  dir_.Write("game/other.1.0.so", "another module");
  fs::create_directories(Game("addon.x.so"));  // a folder is never deleted

  // No usable addon.so exists, so Load downloads the package, unpacks it and moves it into the
  // plain name.
  ASSERT_EQ(Load("addon"), kModuleLoaded);
  const ModuleEntry* entry = manager_->Find(kModuleLibrary, "ADDON");  // any case
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path, Game("addon.so"));
  EXPECT_TRUE(entry->file.IsOpen());
  EXPECT_EQ(platform::GetFileVersion(Game("addon.so"), public_key_), kV12);
  EXPECT_NE(ReadFile(Game("addon.so")).find(Content("addon", "1.2")), std::string::npos);
  // Neither the versioned name nor a temporary download of this or any older version may remain.
  for (const char* gone : {"addon.1.2.so", "addon.1.2.so.tmp", "addon.1.0.so", "addon.0.9.so.tmp"}) {
    EXPECT_FALSE(fs::exists(Game(gone))) << gone;
  }
  for (const char* kept : {"addon.cfg", "other.1.0.so", "addon.x.so"}) EXPECT_TRUE(fs::exists(Game(kept))) << kept;

  // Loading again touches nothing: no request, the same entry.
  size_t requests = Requests();
  // The file is deleted from disk, yet Load still reports loaded with the same entry and no
  // request. A registered module is answered from the manager's table without looking at the
  // folder.
  fs::remove(Game("addon.so"));
  EXPECT_EQ(Load("addon"), kModuleLoaded);
  EXPECT_EQ(manager_->Find(kModuleLibrary, "addon"), entry);
  // A repeated Load adds no second entry.
  EXPECT_EQ(manager_->entry_count(), 1u);
  EXPECT_EQ(Requests(), requests);
  // Entries are kept per kind: the same name under the executable kind is not found.
  EXPECT_EQ(manager_->Find(kModuleExecutable, "addon"), nullptr);

  // Clear drops the document as well as the entries, so a later Load has nothing to decide from.
  manager_->Unload(entry);
  EXPECT_EQ(manager_->Find(kModuleLibrary, "addon"), nullptr);
  manager_->Clear();
  EXPECT_EQ(manager_->document(), nullptr);
  EXPECT_EQ(Load("addon"), kModuleNoDocument);
}

// Each case starts from an empty game folder and a new manager. It lists which signed files are
// present and which file, if any, must end up registered. The final request count shows nginx was
// never asked.
TEST_F(ModuleManagerTest, PresentFilesAreUsedWithoutDownloading) {
  struct Case {
    const char* name;
    const char* document;      // the module's section
    std::vector<std::pair<const char*, uint64_t>> files;
    int expected;
    const char* registered;    // file name, "" for none
  };
  const Case kCases[] = {
      {"plain file of the required version", "version=1.2\nfile_url=http://127.0.0.1:1/x",
       {{"m.so", kV12}}, kModuleLoaded, "m.so"},
      {"no version: any plain file", "file_url=http://127.0.0.1:1/x", {{"m.so", kV10}}, kModuleLoaded, "m.so"},
      {"no version: a versioned file is promoted", "", {{"m..so", kV10}}, kModuleLoaded, "m.so"},
      {"no version and no file", "", {}, kModuleUnavailable, ""},
      {"required version as a versioned file", "version=1.2", {{"m.so", kV10}, {"m.1.2.so", kV12}},
       kModuleLoaded, "m.so"},
      {"letter in the version means no version", "version=1.2b", {{"m.so", kV10}}, kModuleLoaded, "m.so"},
      {"wrong version and no URL", "version=1.2", {{"m.so", kV10}}, kModuleUnavailable, ""},
      {"versioned file of a wrong version", "version=1.2", {{"m.1.2.so", kV10}}, kModuleUnavailable, ""},
  };
  for (const Case& c : kCases) {
    fs::remove_all(dir_ / "game");
    fs::create_directories(dir_ / "game");
    for (const auto& [file, version] : c.files) Place(file, version);
    ModuleManager manager(public_key_, Limits());
    // The case text becomes the whole [m.so] section of a one-section document.
    auto doc = Document(std::string("[m.so]\n") + c.document + "\n");
    ASSERT_EQ(manager.Init(doc.get()), kModuleInitOk) << c.name;
    EXPECT_EQ(manager.Load(kModuleLibrary, "m", dir_ / "game"), c.expected) << c.name;
    const ModuleEntry* entry = manager.Find(kModuleLibrary, "m");
    // An empty "registered" means the case expects no entry at all.
    if (*c.registered == '\0') {
      EXPECT_EQ(entry, nullptr) << c.name;
    } else {
      ASSERT_NE(entry, nullptr) << c.name;
      EXPECT_EQ(entry->path, Game(c.registered)) << c.name;
    }
  }
  EXPECT_EQ(Requests(), 0u);
}

// Exactly one request after SetUp shows that neither the foreign-signed plain file nor the
// unsigned versioned file was accepted, and the package was fetched once.
TEST_F(ModuleManagerTest, UnsignedOrForeignFilesNeverCountAsPresent) {
  // A plain file with the right version but another key, and an unsigned one, are replaced by
  // the download.
  Publish("addon", "1.2");
  auto doc = ServedDocument();
  ASSERT_EQ(manager_->Init(doc.get()), kModuleInitOk);
  Place("addon.so", kV12, other_private_);
  dir_.Write("game/addon.1.2.so", "unsigned, right name");
  ASSERT_EQ(Load("addon"), kModuleLoaded);
  EXPECT_EQ(platform::GetFileVersion(Game("addon.so"), public_key_), kV12);
  EXPECT_EQ(Requests(), 1u);
}

// Each case republishes into the same tree. It then points a hand-written document straight at the
// package of the published version, while requiring document_version.
TEST_F(ModuleManagerTest, DownloadedModuleMustBeSignedAtTheRequiredVersion) {
  // The server's package is signed by another key, or carries another version than the
  // document asks for: nothing is replaced and the unpacked file is gone.
  struct Case {
    const char* name;
    const char* key;
    const char* published;
    const char* document_version;
  };
  const Case kCases[] = {
      {"other key", "other.der", "1.2", "1.2"},
      {"other version", "private.der", "1.3", "1.2"},
  };
  for (const Case& c : kCases) {
    fs::remove_all(dir_ / "game");
    fs::create_directories(dir_ / "game");
    // A trusted older file at the plain name must survive the failed update unchanged.
    Place("addon.so", kV10);
    Publish("addon", c.published, c.key);
    std::string text = ReadFile(dir_ / "www/info.ini");
    std::string url = nginx_->Url(std::string("/modules/addon.") + c.published + ".so.cab");
    ModuleManager manager(public_key_, Limits());
    auto doc = Document(std::string("[addon.so]\nversion=") + c.document_version + "\nfile_url=" + url + "\n");
    ASSERT_EQ(manager.Init(doc.get()), kModuleInitOk) << c.name;
    // The failure is reported as an unpack failure, and the old kV10 file and no versioned or
    // temporary file are what remain.
    EXPECT_EQ(manager.Load(kModuleLibrary, "addon", dir_ / "game"), kModuleUnpackFailed) << c.name;
    EXPECT_EQ(platform::GetFileVersion(Game("addon.so"), public_key_), kV10) << c.name;
    EXPECT_FALSE(fs::exists(Game(std::string("addon.") + c.document_version + ".so"))) << c.name;
    EXPECT_FALSE(fs::exists(Game(std::string("addon.") + c.document_version + ".so.tmp"))) << c.name;
  }
}

// The plain name cannot be replaced, so the entry must point at the versioned file addon.1.2.so,
// and the folder and its content must survive.
TEST_F(ModuleManagerTest, OldFileThatCannotBeReplacedLeavesTheVersionedFileInUse) {
  // A non-empty folder at the plain name stands in for a file in use: it can be neither
  // deleted nor overwritten.
  Publish("addon", "1.2");
  auto doc = ServedDocument();
  ASSERT_EQ(manager_->Init(doc.get()), kModuleInitOk);
  dir_.Write("game/addon.so/busy", "in use");
  ASSERT_EQ(Load("addon"), kModuleLoaded);
  const ModuleEntry* entry = manager_->Find(kModuleLibrary, "addon");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path, Game("addon.1.2.so"));
  EXPECT_EQ(platform::GetFileVersion(Game("addon.1.2.so"), public_key_), kV12);
  EXPECT_TRUE(fs::exists(Game("addon.so/busy")));
}

// Names with separators, dots only, a drive prefix, an absolute path or an embedded NUL are
// refused before any request or file change. A dot inside a name is allowed.
TEST_F(ModuleManagerTest, UnsafeNamesAreRefusedBeforeAnyFileIsTouched) {
  Publish("addon", "1.2");
  auto doc = ServedDocument();
  ASSERT_EQ(manager_->Init(doc.get()), kModuleInitOk);
  const char* kNames[] = {"../addon", "..", ".", "", "a/b", "a\\b", "C:addon", "/etc/addon"};
  for (const char* name : kNames) {
    EXPECT_FALSE(IsPlainModuleName(name)) << name;
    EXPECT_EQ(Load(name), kModuleUnavailable) << name;
  }
  // Built with an explicit length so the NUL stays inside the string.
  EXPECT_FALSE(IsPlainModuleName(std::string("a\0b", 3)));
  EXPECT_TRUE(IsPlainModuleName("addon.v2"));
  // A kind value the manager does not know is refused like a bad name.
  EXPECT_EQ(manager_->Load(7, "addon", dir_ / "game"), kModuleUnavailable);  // unknown kind
  EXPECT_EQ(Requests(), 0u);
  EXPECT_TRUE(fs::is_empty(dir_ / "game"));

  // A version text with separators never becomes part of a path.
  auto evil = Document("[addon.so]\nversion=../../addon\n");
  ASSERT_EQ(manager_->Init(evil.get()), kModuleInitOk);
  // Writes game/../addon.so, a signed file of the required version just outside the game folder.
  // Load must not reach it through the version text.
  Place("../addon.so", kV12);  // outside the game folder
  EXPECT_EQ(Load("addon"), kModuleUnavailable);
}

// A launcher document whose MODULE_INFO section names another document's URL makes Init download
// that document and use it as document().
TEST_F(ModuleManagerTest, InitFollowsTheModuleInfoRedirect) {
  Publish("addon", "1.2");
  std::string info = "[MODULE_INFO]\ninfo_url=" + nginx_->Url("/info.ini") + "\n[Launcher]\nversion=1.0\n";
  auto launcher_doc = Document(info);
  ASSERT_EQ(manager_->Init(launcher_doc.get()), kModuleInitOk);
  EXPECT_EQ(manager_->document()->GetText("addon.so", "version"), "1.2");
  EXPECT_EQ(Load("addon"), kModuleLoaded);

  dir_.Write("www/empty.ini", "");
  struct Case {
    const char* name;
    std::string url;
    int expected;
  };
  // Each failing Init also clears the document that the successful Init before it had set.
  const Case kCases[] = {
      {"missing document", nginx_->Url("/missing.ini"), kModuleInitDownloadFailed},
      {"empty document", nginx_->Url("/empty.ini"), kModuleInitParseFailed},
      {"no server", "http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/x",
       kModuleInitDownloadFailed},
  };
  for (const Case& c : kCases) {
    auto doc = Document("[MODULE_INFO]\ninfo_url=" + c.url + "\n");
    EXPECT_EQ(manager_->Init(doc.get()), c.expected) << c.name;
    EXPECT_EQ(manager_->document(), nullptr) << c.name;
  }
  // A null document gives its own code.
  EXPECT_EQ(manager_->Init(nullptr), kModuleInitNoDocument);
}

// The fault server serves the real package whole, cut off after half of it, as 200 bytes of
// garbage, and as a 404. This gives each failure path a known cause.
TEST_F(ModuleManagerTest, FaultsGiveTheirCodesAndAPartialDownloadResumes) {
  Publish("addon", "1.2");
  std::string package = ReadFile(dir_ / "www/modules/addon.1.2.so.cab");
  ASSERT_GT(package.size(), 100u);
  FaultServer server;
  server.Add("/addon.cab", FaultServer::Route(FaultServer::Kind::kServe, package));
  server.Add("/cut.cab", FaultServer::Route(FaultServer::Kind::kCut, package, 0, package.size() / 2));
  server.Add("/broken.cab", FaultServer::Route(FaultServer::Kind::kServe, std::string(200, 'z')));
  server.Add("/missing.cab", FaultServer::Route(FaultServer::Kind::kStatus, "gone", 404));

  // Each attempt uses a new manager, so only the files left in the game folder carry over between
  // attempts. Init's result is not checked because the document is known to be valid.
  auto load_from = [&](const std::string& path) {
    ModuleManager manager(public_key_, Limits());
    auto doc = Document("[addon.so]\nversion=1.2\nfile_url=" + server.Url(path) + "\n");
    manager.Init(doc.get());
    return manager.Load(kModuleLibrary, "addon", dir_ / "game");
  };

  // A cut transfer keeps its partial file; the next attempt asks only for the rest.
  EXPECT_EQ(load_from("/cut.cab"), kModuleDownloadFailed);
  ASSERT_TRUE(fs::exists(Game("addon.1.2.so.tmp")));
  int64_t partial = static_cast<int64_t>(fs::file_size(Game("addon.1.2.so.tmp")));
  ASSERT_GT(partial, 0);
  EXPECT_EQ(load_from("/addon.cab"), kModuleLoaded);
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The resumed request asks for the bytes from the partial size to the end. For example, a
  // 5000-byte partial file yields the range "5000-".
  EXPECT_EQ(requests.back().range, std::to_string(partial) + "-");
  EXPECT_EQ(platform::GetFileVersion(Game("addon.so"), public_key_), kV12);
  EXPECT_FALSE(fs::exists(Game("addon.1.2.so.tmp")));

  // Without this, the next attempts would find a valid addon.so and not download at all.
  fs::remove(Game("addon.so"));
  EXPECT_EQ(load_from("/missing.cab"), kModuleDownloadFailed);
  // Removes whatever the 404 attempt left, so the broken package is downloaded from the start.
  fs::remove(Game("addon.1.2.so.tmp"));
  EXPECT_EQ(load_from("/broken.cab"), kModuleUnpackFailed);
  EXPECT_FALSE(fs::exists(Game("addon.1.2.so.tmp")));  // a failed unpack deletes it
  EXPECT_FALSE(fs::exists(Game("addon.1.2.so")));

  // No download file can be made: a folder stands where it would go.
  fs::create_directories(Game("addon.1.2.so.tmp"));
  EXPECT_EQ(load_from("/addon.cab"), kModuleCreateFailed);
}

}  // namespace
}  // namespace transfer
