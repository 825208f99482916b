// ornapublish's signed-code commands, run as the program a publisher runs, and checked against
// the openssl command-line tool in both directions.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "launcher_web/patch/ini_document.h"
#include "platform/signed_file.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

using testing_support::Execute;
using testing_support::Outcome;

// Each test gets an Ed25519 key pair made by ornapublish keygen in its own temporary folder.
class CodePublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Outcome keys = Run("keygen --ed25519 --private " + dir_ / "k.der" + " --public " + dir_ / "p.der");
    ASSERT_EQ(keys.status, 0) << keys.output;
    // The private key file must be readable and writable by its owner only, with no group or other
    // bits.
    EXPECT_EQ(fs::status(dir_ / "k.der").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Execute merges stdout and stderr, so a failing assertion shows both.
  Outcome Run(const std::string& arguments) { return Execute(std::string(ORNAPUBLISH) + " " + arguments); }

  TempDir dir_;
};

TEST_F(CodePublishTest, SignFileMakesWhatOpensslVerifiesAndTheOtherWayRound) {
  const std::string content = std::string(100000, 'a') + "end";
  std::string file = dir_.Write("tool", content);
  Outcome sign = Run("sign-file --key " + dir_ / "k.der" + " --version 1.2.3.4 " + file);
  ASSERT_EQ(sign.status, 0) << sign.output;
  std::string signed_bytes = ReadFile(file);
  // sign-file rewrites the file in place: the content stays in front and exactly
  // kSignatureTrailerSize bytes follow it.
  ASSERT_EQ(signed_bytes.size(), content.size() + platform::kSignatureTrailerSize);
  EXPECT_EQ(signed_bytes.compare(0, content.size(), content), 0);

  Outcome verify = Run("verify-file --public-key " + dir_ / "p.der" + " " + file);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("version 1.2.3.4"), std::string::npos) << verify.output;

  // openssl checks our signature over the signed message (content and version).
  size_t message_size = content.size() + 8;
  dir_.Write("message", signed_bytes.substr(0, message_size));
  dir_.Write("signature", signed_bytes.substr(message_size, platform::kSignatureSize));
  Outcome openssl = Execute("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + dir_ / "p.der" +
                            " -in " + dir_ / "message" + " -sigfile " + dir_ / "signature");
  EXPECT_EQ(openssl.status, 0) << openssl.output;

  // A signature made by openssl, put into a trailer by hand, verifies here.
  std::string message = "another tool" + std::string("\x04\x00\x03\x00\x02\x00\x01\x00", 8);
  dir_.Write("message2", message);
  Outcome made = Execute("openssl pkeyutl -sign -rawin -keyform DER -inkey " + dir_ / "k.der" + " -in " +
                         dir_ / "message2" + " -out " + dir_ / "signature2");
  ASSERT_EQ(made.status, 0) << made.output;
  std::string trailer_tail("\x54\x00\x00\x00", 4);  // 84
  // Layout built by hand: message, openssl's signature, four bytes, then the "ORNASIG1" marker at
  // the very end.
  std::string by_hand = message + ReadFile(dir_ / "signature2") + trailer_tail + "ORNASIG1";
  std::string public_key = ReadFile(dir_ / "p.der");
  // GetFileVersion reads the trailer of the written file and checks it with the DER public key
  // read from p.der.
  EXPECT_EQ(platform::GetFileVersion(dir_.Write("by_hand", by_hand), public_key), 0x0001000200030004ull);
}

// Every case must exit with a nonzero status, and none may alter the file.
TEST_F(CodePublishTest, RefusalsOfTheCommands) {
  std::string file = dir_.Write("tool", "bytes");
  struct Case {
    const char* name;
    std::string arguments;
  };
  const Case kCases[] = {
      {"no version", "sign-file --key " + dir_ / "k.der" + " " + file},
      {"zero version", "sign-file --key " + dir_ / "k.der" + " --version 0 " + file},
      {"letter in version", "sign-file --key " + dir_ / "k.der" + " --version 1.x " + file},
      {"RSA or missing key", "sign-file --key " + dir_ / "missing.der" + " --version 1 " + file},
      {"public key as private", "sign-file --key " + dir_ / "p.der" + " --version 1 " + file},
      {"unsigned file", "verify-file --public-key " + dir_ / "p.der" + " " + file},
      {"unsafe module name", "module ../x --version 1 --key " + dir_ / "k.der" + " --tree " + dir_ / "t" +
                                 " --url http://h --doc " + dir_ / "d.ini " + file},
      {"launcher-info without URL", "launcher-info --doc " + dir_ / "d.ini --version 1.1"},
  };
  for (const Case& c : kCases) {
    Outcome run = Run(c.arguments);
    EXPECT_NE(run.status, 0) << c.name << ": " << run.output;
  }
  // The refused commands left the file exactly as written.
  EXPECT_EQ(ReadFile(file), "bytes");

  // Signing twice is refused: the second trailer would sign the first.
  ASSERT_EQ(Run("sign-file --key " + dir_ / "k.der" + " --version 1 " + file).status, 0);
  // The first signature made the file signed, so the second sign-file must fail.
  EXPECT_NE(Run("sign-file --key " + dir_ / "k.der" + " --version 2 " + file).status, 0);
  // The build's own key did not sign it.
  EXPECT_NE(Run("verify-file " + file).status, 0);
}

// module publishes addon.so as a cab under www/modules and records an addon.so section in the
// document; launcher-info then writes the Launcher section into the same document without dropping
// that section.
TEST_F(CodePublishTest, LauncherInfoDocumentKeepsModuleSections) {
  std::string doc = dir_ / "www/launcher.ini";
  fs::create_directories(dir_ / "www");
  std::string module = dir_.Write("addon.so", "module bytes");
  ASSERT_EQ(Run("module addon --version 2.0 --key " + dir_ / "k.der" + " --tree " + dir_ / "www" +
                " --url http://127.0.0.1:8/base/ --doc " + doc + " " + module)
                .status,
            0);
  Outcome info = Run("launcher-info --doc " + doc + " --version 1.1 --installer-url http://127.0.0.1:8/Setup" +
                     " --update-width 300 --update-back-color 0x102030");
  ASSERT_EQ(info.status, 0) << info.output;
  std::string text = ReadFile(doc);
  patch::IniRef parsed(patch::IniDocument::Create("", text.data(), text.size()));
  // Asserting first stops the test before a failed parse would be dereferenced.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetText("Launcher", "version"), "1.1");
  EXPECT_EQ(parsed->GetText("Launcher", "installer_url"), "http://127.0.0.1:8/Setup");
  EXPECT_EQ(parsed->GetInt("Launcher", "update_width", 0), 300);
  EXPECT_EQ(parsed->GetText("Launcher", "update_back_color"), "0x102030");
  // Options not passed, such as the update height, are not written, so the default comes back.
  EXPECT_EQ(parsed->GetText("Launcher", "update_height", "absent"), "absent");
  EXPECT_EQ(parsed->GetText("addon.so", "version"), "2.0");
  // file_url is the --url base plus modules/NAME.VERSION.EXT.cab: addon, 2.0 and .so give
  // addon.2.0.so.cab.
  EXPECT_EQ(parsed->GetText("addon.so", "file_url"), "http://127.0.0.1:8/base/modules/addon.2.0.so.cab");
  EXPECT_TRUE(fs::exists(dir_ / "www/modules/addon.2.0.so.cab"));
  // Only the cab is left in the published tree; no .signed file remains beside it.
  EXPECT_FALSE(fs::exists(dir_ / "www/modules/addon.2.0.so.signed"));
}

}  // namespace
