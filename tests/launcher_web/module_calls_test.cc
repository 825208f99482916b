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
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&private_key_, &public_key_, &error)) << error;
    previous_ = platform::CurrentDirectory();
    ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().string()));
    setenv("ORNA_TEST_TOUCH", (dir_ / "touched").c_str(), 1);
    manager_ = std::make_unique<transfer::ModuleManager>(public_key_);
    std::string doc = "[addon.so]\nversion=1.2\n[other.so]\nversion=1.0\n";
    document_ = patch::IniRef(patch::IniDocument::Create("", doc.data(), doc.size()));
    ASSERT_EQ(manager_->Init(document_.get()), transfer::kModuleInitOk);
  }
  void TearDown() override {
    calls_.reset();
    manager_.reset();
    platform::SetCurrentDirectory(previous_);
    unsetenv("ORNA_TEST_TOUCH");
  }

  std::string SignedModule(const char* library, uint64_t version) {
    std::string bytes = ReadFile(library);
    std::string error;
    EXPECT_TRUE(platform::SignBytes(&bytes, version, private_key_, &error)) << error;
    return bytes;
  }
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
  for (const Case& c : kCases) {
    DllCallResult r = Calls().Call(c.arguments);
    EXPECT_EQ(r.code, c.code) << c.arguments;
    EXPECT_EQ(r.tag, c.tag) << c.arguments;
    EXPECT_EQ(r.module, c.module) << c.arguments;
    EXPECT_EQ(r.function, c.function) << c.arguments;
  }
  EXPECT_EQ(ReadFile(dir_ / "touched"), "1");
  // One library per module entry, reused across calls.
  EXPECT_EQ(Calls().loaded_count(), 2u);
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.so"));

  // The launcher's destruction unregisters the entries and frees the libraries.
  calls_.reset();
  EXPECT_EQ(manager_->Find(transfer::kModuleLibrary, "addon"), nullptr);
  EXPECT_EQ(manager_->entry_count(), 0u);

  transfer::ModuleManager empty(public_key_);
  ModuleCalls without_document(empty, public_key_);
  EXPECT_EQ(without_document.Call("1|addon|orna_touch").code, transfer::kModuleNoDocument);
}

TEST_F(ModuleCallsTest, TheRegisteredBytesAreTheOnesLoaded) {
  dir_.Write("addon.so", SignedModule(TEST_MODULE_A, kV12));
  ASSERT_EQ(manager_->Load(transfer::kModuleLibrary, "addon", ""), transfer::kModuleLoaded);
  // Another signed module of the same version is renamed over the registered path: the open
  // file is still module A, and A is what runs.
  dir_.Write("b.so", SignedModule(TEST_MODULE_B, kV12));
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
  ASSERT_EQ(pwrite(fd, "\x7f", 1, static_cast<off_t>(module.size() / 2)), 1);
  close(fd);
  EXPECT_EQ(Calls().Call("1|addon|orna_touch").code, kDllCallNotVerified);
  EXPECT_FALSE(fs::exists(dir_ / "touched"));
  EXPECT_EQ(Calls().loaded_count(), 0u);
}

TEST_F(ModuleCallsTest, ALibraryVerifiedWithAnotherKeyOrNoLibraryIsRefused) {
  dir_.Write("addon.so", SignedModule(TEST_MODULE_A, kV12));
  std::string other_private, other_public, error;
  ASSERT_TRUE(platform::GenerateCodeSigningKeys(&other_private, &other_public, &error));
  // The manager accepted it under its key; the caller trusts another one.
  ModuleCalls strict(*manager_, other_public);
  EXPECT_EQ(strict.Call("1|addon|orna_touch").code, kDllCallNotVerified);

  std::string text = "not a library";
  ASSERT_TRUE(platform::SignBytes(&text, 0x0001000000000000ull, private_key_, &error));
  dir_.Write("other.so", text);
  EXPECT_EQ(Calls().Call("1|other|orna_touch").code, kDllCallNotVerified);
  EXPECT_FALSE(fs::exists(dir_ / "touched"));
}

}  // namespace
}  // namespace launcher
