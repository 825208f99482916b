// "call_dll_function" on real shared libraries: verified through the registered file's descriptor,
// loaded from the verified bytes, exports called, exceptions caught.
#include "launcher_web/module_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

// Modules are looked up in the current directory, as the launcher does in its own folder.
class ModuleCallsTest : public ::testing::Test {
 protected:
  // Generates a fresh signing key pair and moves into the temporary folder so module names resolve
  // there. It points ORNA_TEST_TOUCH at the file the tests read after orna_touch runs, and gives
  // the manager a document listing addon.so at 1.2 and other.so at 1.0.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&private_key_, &public_key_, &error)) << error;
    previous_ = platform::CurrentDirectory();
    ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().string()));
    setenv("ORNA_TEST_TOUCH", (dir_ / "touched").c_str(), 1);
    manager_ = std::make_unique<transfer::ModuleManager>(public_key_);
    std::string doc = "[addon.so]\nversion=1.2\n[other.so]\nversion=1.0\n";
    document_ = patch::IniRef(patch::IniDocument::Create("", doc.data(), doc.size()));
    // Init must succeed before any test registers or loads modules.
    ASSERT_EQ(manager_->Init(document_.get()), transfer::kModuleInitOk);
  }
  // The ModuleCalls built on *manager_ is destroyed before the manager. The working directory is
  // then restored, so later tests do not run inside this test's temporary folder.
  void TearDown() override {
    calls_.reset();
    manager_.reset();
    platform::SetCurrentDirectory(previous_);
    unsetenv("ORNA_TEST_TOUCH");
  }

  // Reads a built test library and signs its bytes with this test's private key at the given
  // version. A signing failure is reported, but the test goes on with whatever bytes are left.
  std::string SignedModule(const char* library, uint64_t version) {
    std::string bytes = ReadFile(library);
    std::string error;
    EXPECT_TRUE(platform::SignBytes(&bytes, version, private_key_, &error)) << error;
    return bytes;
  }
  // Built lazily, so each test can write its module files first; after calls_.reset() the next
  // Calls() makes a new instance.
  ModuleCalls& Calls() {
    if (!calls_) calls_ = std::make_unique<ModuleCalls>(*manager_, public_key_);
    return *calls_;
  }

  TempDir dir_;
  std::string previous_, private_key_, public_key_;
  patch::IniRef document_;
  std::unique_ptr<transfer::ModuleManager> manager_;
  std::unique_ptr<ModuleCalls> calls_;
};

// Signing versions for addon.so and other.so. With these, the rows for both modules are expected
// to succeed against the document's 1.2 and 1.0 entries.
constexpr uint64_t kV12 = 0x0001000200000000ull;
constexpr uint64_t kV10 = 0x0001000000000000ull;

TEST_F(ModuleCallsTest, CodesOfTheCommand) {
  dir_.Write("addon.so", SignedModule(TEST_MODULE_A, kV12));
  dir_.Write("other.so", SignedModule(TEST_MODULE_A, kV10));
  struct Case {
    const char* arguments;
    uint32_t code;
    const char* tag;
    const char* module;
    const char* function;
  };
  // The text is cut at its first two bars only, so '6|addon|orna_touch|x' keeps 'orna_touch|x' as
  // the function and finds no such export. With one bar, as in '7|addon', the second field lands
  // in function and module stays empty. Names holding '..' or '/' are refused as bad arguments.
  // 'ADDON' reaches addon.so.
  const Case kCases[] = {
      {"7|addon|", kDllCallBadArguments, "7", "addon", ""},
      {"7|addon", kDllCallBadArguments, "7", "", "addon"},
      {"", kDllCallBadArguments, "", "", ""},
      {"1|../x|orna_touch", kDllCallBadArguments, "1", "../x", "orna_touch"},
      {"1|/etc/x|orna_touch", kDllCallBadArguments, "1", "/etc/x", "orna_touch"},
      {"1|..|orna_touch", kDllCallBadArguments, "1", "..", "orna_touch"},
      {"2|missing|orna_touch", transfer::kModuleUnavailable, "2", "missing", "orna_touch"},
      {"3|addon|no_such_export", kDllCallNoExport, "3", "addon", "no_such_export"},
      {"4|addon|orna_throw", kDllCallException, "4", "addon", "orna_throw"},
      {"5|ADDON|orna_touch", kDllCallOk, "5", "ADDON", "orna_touch"},
      {"6|addon|orna_touch|x", kDllCallNoExport, "6", "addon", "orna_touch|x"},
      {"8|other|orna_touch", kDllCallOk, "8", "other", "orna_touch"},
  };
  // One ModuleCalls serves every row, so a library loaded by one row is still loaded for the next.
  for (const Case& c : kCases) {
    DllCallResult r = Calls().Call(c.arguments);
    EXPECT_EQ(r.code, c.code) << c.arguments;
    EXPECT_EQ(r.tag, c.tag) << c.arguments;
    EXPECT_EQ(r.module, c.module) << c.arguments;
    EXPECT_EQ(r.function, c.function) << c.arguments;
  }
  // The file reads '1' after the two successful orna_touch rows.
  EXPECT_EQ(ReadFile(dir_ / "touched"), "1");
  // One library per module entry, reused across calls.
  EXPECT_EQ(Calls().loaded_count(), 2u);
  // '../x' was refused, so nothing was written into the folder above the temporary one.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.so"));

  // The launcher's destruction unregisters the entries and frees the libraries.
  calls_.reset();
  EXPECT_EQ(manager_->Find(transfer::kModuleLibrary, "addon"), nullptr);
  EXPECT_EQ(manager_->entry_count(), 0u);

  // A manager whose Init never received a document answers kModuleNoDocument, even for a module
  // the other manager loads.
  transfer::ModuleManager empty(public_key_);
  ModuleCalls without_document(empty, public_key_);
  EXPECT_EQ(without_document.Call("1|addon|orna_touch").code, transfer::kModuleNoDocument);
}

// Load registers addon.so before any call, so the rename below happens between registration and
// the first Call.
TEST_F(ModuleCallsTest, TheRegisteredBytesAreTheOnesLoaded) {
  dir_.Write("addon.so", SignedModule(TEST_MODULE_A, kV12));
  ASSERT_EQ(manager_->Load(transfer::kModuleLibrary, "addon", ""), transfer::kModuleLoaded);
  // Another signed module of the same version is renamed over the registered path: the open
  // file is still module A, and A is what runs.
  dir_.Write("b.so", SignedModule(TEST_MODULE_B, kV12));
  // rename replaces only the directory entry; a descriptor already open on the old file keeps
  // reading module A's bytes.
  fs::rename(dir_ / "b.so", dir_ / "addon.so");
  EXPECT_EQ(Calls().Call("1|addon|orna_touch").code, kDllCallOk);
  EXPECT_EQ(ReadFile(dir_ / "touched"), "1");
}

TEST_F(ModuleCallsTest, AFileChangedAfterRegistrationIsNeverLoaded) {
  std::string module = SignedModule(TEST_MODULE_A, kV12);
  dir_.Write("addon.so", module);
  ASSERT_EQ(manager_->Load(transfer::kModuleLibrary, "addon", ""), transfer::kModuleLoaded);
  // Written in place after the manager checked it: the check before loading sees the change.
  int fd = ::open((dir_ / "addon.so").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // One byte in the middle of the signed file is overwritten in place. Unlike the rename, this
  // changes the very file that was registered.
  ASSERT_EQ(pwrite(fd, "\x7f", 1, static_cast<off_t>(module.size() / 2)), 1);
  close(fd);
  // Refused as not verified, and nothing is loaded: loaded_count stays 0 and orna_touch never
  // runs.
  EXPECT_EQ(Calls().Call("1|addon|orna_touch").code, kDllCallNotVerified);
  EXPECT_FALSE(fs::exists(dir_ / "touched"));
  EXPECT_EQ(Calls().loaded_count(), 0u);
}

// Two refusals: a ModuleCalls that trusts a different public key from the manager's, and bytes
// carrying a signature that are not a shared library.
TEST_F(ModuleCallsTest, ALibraryVerifiedWithAnotherKeyOrNoLibraryIsRefused) {
  dir_.Write("addon.so", SignedModule(TEST_MODULE_A, kV12));
  std::string other_private, other_public, error;
  ASSERT_TRUE(platform::GenerateCodeSigningKeys(&other_private, &other_public, &error));
  // The manager accepted it under its key; the caller trusts another one.
  ModuleCalls strict(*manager_, other_public);
  EXPECT_EQ(strict.Call("1|addon|orna_touch").code, kDllCallNotVerified);

  std::string text = "not a library";
  // Signed with the manager's key at the same value as kV10, so only the content differs from a
  // working module.
  ASSERT_TRUE(platform::SignBytes(&text, 0x0001000000000000ull, private_key_, &error));
  dir_.Write("other.so", text);
  EXPECT_EQ(Calls().Call("1|other|orna_touch").code, kDllCallNotVerified);
  EXPECT_FALSE(fs::exists(dir_ / "touched"));
}

}  // namespace
}  // namespace launcher

// Through the page bridge: "loaded" hands the launcher information document to the process's
// module manager, "call_dll_function" fetches, verifies, loads and calls, and the answers reach
// the page.
#include "launcher_web/transfer/file_compress.h"
#include "support/fault_server.h"
#include "launcher_fixture.h"

namespace launcher {
namespace {

// Serves a compressed, signed copy of module A from a local FaultServer. The page's launcher-info
// URL query is answered with that server's /launcher.ini, whose content each test sets through
// ServeInfo.
class LauncherModulesTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    std::string error;
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&private_key_, &public_key_, &error)) << error;
    // The launcher's module manager must trust this test's key before the page sends any command.
    launcher_->modules().SetPublicKey(public_key_);
    previous_ = platform::CurrentDirectory();
    ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().string()));
    setenv("ORNA_TEST_TOUCH", (dir_ / "touched").c_str(), 1);

    std::string module = ReadFile(TEST_MODULE_A);
    ASSERT_TRUE(platform::SignBytes(&module, 0x0001000200000000ull, private_key_, &error)) << error;
    std::string packed = dir_.Write("server/addon.cab.src", module);
    // The signed library is compressed and served at /addon.cab, the file_url that ServeInfo
    // writes into the addon.so section.
    ASSERT_TRUE(transfer::FileCompress::CompressFile(packed, dir_ / "server/addon.cab", 5));
    server_.Add("/addon.cab", testing_support::FaultServer::Route(
                                  testing_support::FaultServer::Kind::kServe, ReadFile(dir_ / "server/addon.cab")));
    host_.Answer("l2w_getLauncherInfoUrl", platform::ScriptValue::String(server_.Url("/launcher.ini")));
    host_.Define("l2w_dllFunctionResult");
    host_.Define("l2w_gameEnd");
  }
  // LauncherFixture::TearDown destroys the launcher, and with it its modules, before the working
  // directory is restored.
  void TearDown() override {
    LauncherFixture::TearDown();
    platform::SetCurrentDirectory(previous_);
    unsetenv("ORNA_TEST_TOUCH");
  }
  // [Launcher] carries the version that is compared with the running launcher's and the installer
  // URL used when they differ. [addon.so] tells where to fetch the module.
  void ServeInfo(const std::string& launcher_version, const std::string& installer_url) {
    server_.Add("/launcher.ini",
                testing_support::FaultServer::Route(
                    testing_support::FaultServer::Kind::kServe,
                    "[Launcher]\nversion=" + launcher_version + "\ninstaller_url=" + installer_url +
                        "\n[addon.so]\nversion=1.2\nfile_url=" + server_.Url("/addon.cab") + "\n"));
  }
  // Returns the last l2w_dllFunctionResult call as tag, module, function and the integer code in
  // decimal, or an empty vector if the page never got one.
  std::vector<std::string> LastResult() {
    auto calls = host_.CallsTo("l2w_dllFunctionResult");
    if (calls.empty()) return {};
    const auto& c = calls.back();
    return {ArgText(c, 0), ArgText(c, 1), ArgText(c, 2), std::to_string(c.args.at(3).integer)};
  }

  TempDir dir_;
  std::string previous_, private_key_, public_key_;
  testing_support::FaultServer server_;
};

TEST_F(LauncherModulesTest, LoadedThenCallDllFunction) {
  ServeInfo(platform::FormatVersion(platform::GetFileVersion("")), server_.Url("/Setup"));
  // Navigate returns true: the command URL is cancelled, not followed.
  EXPECT_TRUE(Navigate("command:loaded"));
  EXPECT_TRUE(host_.CallsTo("l2w_gameEnd").empty());  // same version: no update

  // Both malformed calls answer 10 and fetch nothing: addon.so still does not exist after them.
  Navigate("command:call_dll_function|7|addon|");
  EXPECT_EQ(LastResult(), (std::vector<std::string>{"7", "addon", "", "10"}));
  Navigate("command:call_dll_function|8|../addon|orna_touch");
  EXPECT_EQ(LastResult(), (std::vector<std::string>{"8", "../addon", "orna_touch", "10"}));
  EXPECT_FALSE(fs::exists(dir_ / "addon.so"));

  // The first valid call brings addon.so into the current folder and runs orna_touch; code 0
  // arrives as the fourth field.
  Navigate("command:call_dll_function|9|addon|orna_touch");
  EXPECT_EQ(LastResult(), (std::vector<std::string>{"9", "addon", "orna_touch", "0"}));
  EXPECT_EQ(ReadFile(dir_ / "touched"), "1");
  EXPECT_TRUE(fs::exists(dir_ / "addon.so"));
  Navigate("command:call_dll_function|10|addon|orna_throw");
  EXPECT_EQ(LastResult(), (std::vector<std::string>{"10", "addon", "orna_throw", "15"}));

  // Destroying the launcher frees the library and empties the process's manager.
  launcher_.reset();
  // Checked on the process-wide manager: once the launcher is gone, it holds no entries and no
  // document.
  EXPECT_EQ(transfer::ProcessModuleManager().entry_count(), 0u);
  EXPECT_EQ(transfer::ProcessModuleManager().document(), nullptr);
}

TEST_F(LauncherModulesTest, AnotherVersionRunsTheUpdateAndReportsItsFailure) {
  // The installer URL ends in "/": no file name, the download fails, the page gets 276/2.
  ServeInfo("9.9", server_.Url("/"));
  Navigate("command:loaded");
  auto ends = host_.CallsTo("l2w_gameEnd");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].args.at(0).integer, 276);
  EXPECT_EQ(ends[0].args.at(1).integer, 2);
  // Exactly one update dialog was raised for the update attempt.
  ASSERT_EQ(host_.update_dialogs.size(), 1u);
  EXPECT_EQ(host_.update_dialogs[0].text, "updating launcher");
  // The module document still arrived.
  Navigate("command:call_dll_function|1|addon|orna_touch");
  EXPECT_EQ(LastResult(), (std::vector<std::string>{"1", "addon", "orna_touch", "0"}));
}

}  // namespace
}  // namespace launcher
