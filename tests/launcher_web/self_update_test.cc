// The self-update: the decision, the dialog's look, the update thread against nginx with signed
// and hostile installers, and a whole update run with the stand-in installer.
#include "launcher_web/self_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "platform/signed_file.h"
#include "support/fake_host.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::Nginx;
using testing_support::ReadFile;
using testing_support::TempDir;

// Parses text as an INI document with an empty name and wraps it in an IniRef for the calls below.
patch::IniRef Document(const std::string& text) {
  return patch::IniRef(patch::IniDocument::Create("", text.data(), text.size()));
}

// Version 1.0 as four 16-bit parts with the first in the top bits: 1 << 48, the other three parts
// 0.
constexpr uint64_t kV10 = 0x0001000000000000ull;

// 0 means no update, 1 an update, -1 an update that the leftover installer blocks. Any difference
// from 1.0, even an unparsable one, counts; a missing version, a missing URL or a URL without a
// slash means no update, and the leftover only blocks when an update is due.
TEST(SelfUpdateDecisionTest, VersionsAndTheOldInstaller) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string launcher_section;
    bool leftover_is_folder;
    int expected;
  };
  const Case kCases[] = {
      {"equal version", "version=1.0\ninstaller_url=http://h/Setup", false, 0},
      {"equal version written with four parts", "version=1.0.0.0\ninstaller_url=http://h/Setup", false, 0},
      {"lower version", "version=0.9\ninstaller_url=http://h/Setup", false, 1},
      {"higher version", "version=1.1\ninstaller_url=http://h/Setup", false, 1},
      {"malformed version differs", "version=1.1beta\ninstaller_url=http://h/Setup", false, 1},
      {"no version", "installer_url=http://h/Setup", false, 0},
      {"no installer URL", "version=1.1", false, 0},
      {"URL without a slash", "version=1.1\ninstaller_url=Setup", false, 0},
      {"URL ending in a slash", "version=1.1\ninstaller_url=http://h/", false, 1},
      {"old installer cannot be deleted", "version=1.1\ninstaller_url=http://h/Setup", true, -1},
      {"undeletable but equal", "version=1.0\ninstaller_url=http://h/Setup", true, 0},
  };
  for (const Case& c : kCases) {
    // Each case starts with a fresh leftover named after the URL's last part.
    fs::remove_all(dir / "Setup");
    if (c.leftover_is_folder) {
      dir.Write("Setup/busy", "x");  // a non-empty folder stands in for a file in use
    } else {
      dir.Write("Setup", "old installer");
    }
    auto doc = Document("[Launcher]\n" + c.launcher_section + "\n");
    // The folder argument is where the leftover named Setup is looked for.
    EXPECT_EQ(DecideLauncherUpdate(*doc, kV10, dir.path().string()), c.expected) << c.name;
    // Whenever the section has a version and a URL ending in /Setup, a plain leftover file is gone
    // after the call, even when the versions are equal.
    if (!c.leftover_is_folder && c.launcher_section.find("/Setup") != std::string::npos &&
        c.launcher_section.find("version=") != std::string::npos) {
      EXPECT_FALSE(fs::exists(dir / "Setup")) << c.name << ": the old installer goes first";
    }
  }
}

TEST(SelfUpdateDecisionTest, CommandLineAndDialogLook) {
  // The installer path, "0" and the instance name are quoted one by one, and the launcher's own
  // command line follows unchanged.
  EXPECT_EQ(InstallerCommandLine("Setup.exe", "C:/L/ornalaunch.exe_99", "\"C:\\L\\ornalaunch.exe\" /x"),
            "\"Setup.exe\" \"0\" \"C:/L/ornalaunch.exe_99\" \"C:\\L\\ornalaunch.exe\" /x");

  // Without a document every field takes its default.
  auto defaults = ReadUpdateDialogLook(nullptr);
  EXPECT_EQ(defaults.text, "updating launcher");
  EXPECT_EQ(defaults.width, 150);
  EXPECT_EQ(defaults.height, 600);
  EXPECT_EQ(defaults.font_size, 12);
  EXPECT_EQ(defaults.font_name, "tahoma");
  EXPECT_EQ(defaults.back_color, 0xFFFFFFu);
  EXPECT_EQ(defaults.text_color, 0u);

  // update_height is not a number and keeps 600, while -3 is taken as written; update_back_color
  // 0x102030 is read as red 0x10, green 0x20, blue 0x30, and an unset border colour stays 0.
  auto doc = Document(
      "[Launcher]\nupdate_width=320\nupdate_height=abc\nupdate_font_size=-3\nupdate_font_name=serif\n"
      "update_back_color=0x102030\n");
  auto look = ReadUpdateDialogLook(doc.get());
  EXPECT_EQ(look.width, 320);
  EXPECT_EQ(look.height, 600);  // not a number: the default
  EXPECT_EQ(look.font_size, -3);
  EXPECT_EQ(look.font_name, "serif");
  EXPECT_EQ(look.back_color, 0x302010u);  // red in the low byte
  EXPECT_EQ(look.border_color, 0u);
}

// Serves dir_/www through nginx and downloads into dir_/launcher; the second key pair signs
// installers that the first public key must refuse.
class UpdateThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&private_key_, &public_key_, &error)) << error;
    ASSERT_TRUE(platform::GenerateCodeSigningKeys(&other_private_, &other_public_, &error)) << error;
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "launcher");
    nginx_ = std::make_unique<Nginx>(dir_ / "www", dir_ / "nginx");
    ASSERT_TRUE(nginx_->Start()) << "nginx did not start";
  }

  // SignBytes changes the copy in place; on failure the test is marked failed and the unsigned
  // bytes come back.
  std::string Signed(std::string bytes, const std::string& key) {
    std::string error;
    EXPECT_TRUE(platform::SignBytes(&bytes, kV10, key, &error)) << error;
    return bytes;
  }

  // Runs the thread's body with an installer served as www/NAME; returns the posted result.
  int Run(const std::string& url, int* exit_code, LauncherUpdateThread** out = nullptr) {
    // The document announces 1.1, higher than kV10, so the body always tries an update;
    // exit_process records the code instead of ending the test process.
    LauncherUpdateThread::Options o;
    o.document = Document("[Launcher]\nversion=1.1\ninstaller_url=" + url + "\n");
    o.folder = dir_ / "launcher";
    o.public_key = public_key_;
    o.instance_name = "/opt/l/ornalaunch_42";
    o.launcher_argv = {"/opt/l/ornalaunch", "--user", "a b"};
    o.exit_process = [exit_code](int code) { *exit_code = code; };
    // Replacing thread_ destroys the thread of the previous Run, so the pointer given through out
    // is valid only until the next call.
    thread_ = std::make_unique<LauncherUpdateThread>(std::move(o));
    if (out != nullptr) *out = thread_.get();
    // -100 stays visible if the body posts nothing.
    int posted = -100;
    // Body runs on this thread and returns after posting, so posted is final here.
    thread_->Body([&posted](int param) { posted = param; });
    return posted;
  }

  TempDir dir_;
  std::string private_key_, public_key_, other_private_, other_public_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<LauncherUpdateThread> thread_;
};

TEST_F(UpdateThreadTest, SignedInstallerStartsFromTheLauncherFolderAndTheLauncherEnds) {
  // The installer records its arguments, so the command line can be checked.
  dir_.Write("www/Setup", Signed(ReadFile("/bin/true"), private_key_));
  int exit_code = -1;
  LauncherUpdateThread* thread = nullptr;
  // /bin/true signed with the matching key is started, and the launcher is asked to exit with 0.
  EXPECT_EQ(Run(nginx_->Url("/Setup"), &exit_code, &thread), kUpdateStarted);
  EXPECT_EQ(exit_code, 0);
  std::string path = dir_ / "launcher/Setup";
  EXPECT_TRUE(fs::exists(path));
  // The downloaded file's path comes first, then "0", the instance name and each launcher argument
  // as its own element, so "a b" stays one argument.
  EXPECT_EQ(thread->installer_argv(),
            (std::vector<std::string>{path, "0", "/opt/l/ornalaunch_42", "/opt/l/ornalaunch", "--user", "a b"}));
  ASSERT_GT(thread->installer_pid(), 0);
  int status = 0;
  // Reaping the installer keeps it from lingering and shows that it ran to exit status 0.
  ASSERT_EQ(waitpid(thread->installer_pid(), &status, 0), thread->installer_pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UpdateThreadTest, NothingUnsignedIsEverStarted) {
  const std::string good = Signed(ReadFile("/bin/true"), private_key_);
  // XOR with 0x20 changes one bit of the byte at position at.
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int detail;
  };
  // A changed byte or a foreign key gives kSignatureInvalid; a trailer cut short by 10 bytes or
  // none at all gives kSignatureMissing.
  const Case kCases[] = {
      {"flipped byte", flip(good, good.size() / 3), platform::kSignatureInvalid},
      {"cut trailer", good.substr(0, good.size() - 10), platform::kSignatureMissing},
      {"other key", Signed(ReadFile("/bin/true"), other_private_), platform::kSignatureInvalid},
      {"no trailer", ReadFile("/bin/true"), platform::kSignatureMissing},
  };
  for (const Case& c : kCases) {
    dir_.Write("www/Setup", c.bytes);
    int exit_code = -1;
    LauncherUpdateThread* thread = nullptr;
    EXPECT_EQ(Run(nginx_->Url("/Setup"), &exit_code, &thread), kUpdateNotStarted) << c.name;
    EXPECT_EQ(thread->detail(), c.detail) << c.name;
    EXPECT_EQ(thread->installer_pid(), -1) << c.name;
    EXPECT_EQ(exit_code, -1) << c.name;  // the launcher goes on
  }
}

TEST_F(UpdateThreadTest, DownloadFailuresAndMissingDocument) {
  int exit_code = -1;
  LauncherUpdateThread* thread = nullptr;
  // A 404 from nginx shows as detail 40400.
  EXPECT_EQ(Run(nginx_->Url("/missing"), &exit_code, &thread), kUpdateDownloadFailed);
  EXPECT_EQ(thread->detail(), 40400);
  // Neither URL names a file to save, so the download fails without starting anything.
  EXPECT_EQ(Run(nginx_->Url("/"), &exit_code), kUpdateDownloadFailed);  // URL ending in "/"
  EXPECT_EQ(Run(nginx_->Url("/.."), &exit_code), kUpdateDownloadFailed);
  EXPECT_EQ(exit_code, -1);

  // Options left empty carry no document, which the body reports as kUpdateNoDocument.
  LauncherUpdateThread::Options o;
  LauncherUpdateThread empty(std::move(o));
  int posted = -100;
  // Through Start, as the dialog runs it.
  platform::Event done(true, false);
  // Start runs the body on another thread, so the test waits up to 10 s for the callback to set
  // the event before reading posted.
  ASSERT_TRUE(empty.Start([&](int param) {
    posted = param;
    done.Set();
  }));
  ASSERT_TRUE(done.Wait(10000));
  EXPECT_EQ(posted, kUpdateNoDocument);
}

// CLauncher::CheckLauncherUpdate's work with the fake host: the page learns every failure as
// 276 and its detail; the module manager always receives the document.
TEST_F(UpdateThreadTest, CheckLauncherUpdateReportsToThePage) {
  // The leftover check runs in the current directory, so the launcher folder is made current and
  // the previous one restored at the end.
  std::string previous = platform::CurrentDirectory();
  ASSERT_TRUE(platform::SetCurrentDirectory(dir_ / "launcher"));
  dir_.Write("www/Signed", Signed(ReadFile("/bin/true"), private_key_));
  dir_.Write("www/Unsigned", ReadFile("/bin/true"));
  // The running executable's own version, so the first case is an equal version.
  const std::string own = platform::FormatVersion(platform::GetFileVersion(""));
  struct Case {
    const char* name;
    std::string launcher_section;
    bool dialog_ok;
    bool busy_leftover;
    bool expected;
    int game_end;  // -1: none
    size_t dialogs;
  };
  // game_end is the detail sent with 276: 0 for a leftover in use, 1 when the dialog does not come
  // up, 2 for a failed download and 3 for an installer that is not started; the result is true
  // only for no update or a started installer, and a dialog is asked for only when an update is
  // due and the leftover is out of the way.
  const Case kCases[] = {
      {"equal version", "version=" + own + "\ninstaller_url=" + nginx_->Url("/Signed"), true, false, true, -1, 0},
      {"URL ending in a slash", "version=9.9\ninstaller_url=" + nginx_->Url("/"), true, false, false, 2, 1},
      {"unsigned installer", "version=9.9\ninstaller_url=" + nginx_->Url("/Unsigned"), true, false, false, 3, 1},
      {"old installer in use", "version=9.9\ninstaller_url=" + nginx_->Url("/Signed"), true, true, false, 0, 0},
      {"no dialog", "version=9.9\ninstaller_url=" + nginx_->Url("/Signed"), false, false, false, 1, 1},
      {"installer started", "version=9.9\ninstaller_url=" + nginx_->Url("/Signed"), true, false, true, -1, 1},
  };
  for (const Case& c : kCases) {
    fs::remove_all(dir_ / "launcher/Signed");
    if (c.busy_leftover) dir_.Write("launcher/Signed/busy", "x");
    testing_support::FakeHost host;
    host.update_dialog_ok = c.dialog_ok;
    transfer::ModuleManager modules(public_key_);
    std::vector<std::pair<uint16_t, uint32_t>> game_ends;
    int exited = -1;
    // Game ends are collected as code and detail, and an exit is recorded instead of ending the
    // process.
    UpdateCheckContext context{host, modules, public_key_,
                               [&](uint16_t code, uint32_t detail) { game_ends.emplace_back(code, detail); },
                               [&](int code) { exited = code; }};
    auto doc = Document("[Launcher]\n" + c.launcher_section + "\nupdate_width=222\n[m.so]\nversion=1\n");
    EXPECT_EQ(CheckLauncherUpdate(doc, context), c.expected) << c.name;
    // The module manager gets the document in every case, [m.so] section included.
    ASSERT_NE(modules.document(), nullptr) << c.name;
    EXPECT_EQ(modules.document()->GetText("m.so", "version"), "1") << c.name;
    EXPECT_EQ(host.update_dialogs.size(), c.dialogs) << c.name;
    if (!host.update_dialogs.empty()) {
      // update_width=222 from the same document reaches the dialog.
      EXPECT_EQ(host.update_dialogs[0].width, 222) << c.name;
    }
    if (c.game_end < 0) {
      EXPECT_TRUE(game_ends.empty()) << c.name;
    } else {
      ASSERT_EQ(game_ends.size(), 1u) << c.name;
      EXPECT_EQ(game_ends[0], std::make_pair(uint16_t{276}, static_cast<uint32_t>(c.game_end))) << c.name;
    }
    // The launcher exits with 0 only when a dialog ran and no failure was reported, that is, when
    // the installer started.
    EXPECT_EQ(exited, c.game_end < 0 && c.dialogs == 1 ? 0 : -1) << c.name;
  }
  platform::SetCurrentDirectory(previous);
}

// A 1.0 launcher finds 1.1 announced, downloads the signed installer, starts it and ends with 0;
// the installer waits for it, puts 1.1 in its place and starts it with the same arguments; 1.1
// finds nothing to do.
TEST_F(UpdateThreadTest, WholeUpdateRunWithTheStandInInstaller) {
  // The 1.0 probe is copied and made owner-executable, since it is run from dir_/launcher and
  // updated in place there.
  fs::copy_file(UPDATE_PROBE_10, dir_ / "launcher/probe");
  fs::permissions(dir_ / "launcher/probe", fs::perms::owner_all);
  std::string setup = dir_ / "www/Setup";
  // ORNAINSTALL packs the 1.1 probe into an installer, which is then signed and served in place of
  // the unsigned pack.
  std::string pack = std::string(ORNAINSTALL) + " --pack " + UPDATE_PROBE_11 + " --out " + setup;
  ASSERT_EQ(std::system(pack.c_str()), 0);
  dir_.Write("www/Setup", Signed(ReadFile(setup), private_key_));
  // The announcement served to the probe: version 1.1 and the signed installer's URL.
  dir_.Write("www/launcher.ini", "[Launcher]\nversion=1.1\ninstaller_url=" + nginx_->Url("/Setup") + "\n");
  dir_.Write("key.der", public_key_);
  std::string report = dir_ / "report.txt";

  // The child execs the 1.0 probe with the announcement URL, the public key file and the report
  // path; _exit(127) leaves without running the test process's exit handlers if exec fails.
  pid_t old_launcher = fork();
  if (old_launcher == 0) {
    std::string probe = dir_ / "launcher/probe";
    std::string url = nginx_->Url("/launcher.ini");
    std::string key = dir_ / "key.der";
    execl(probe.c_str(), probe.c_str(), url.c_str(), key.c_str(), report.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(old_launcher, &status, 0), old_launcher);
  ASSERT_TRUE(WIFEXITED(status));
  // The report is printed on failure, since each probe writes its version and outcome there.
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(report);

  // The new launcher is not our child: wait for its line.
  std::string text;
  // Up to 300 polls of 50 ms, 15 s in all, for the restarted 1.1 probe to write its line.
  for (int i = 0; i < 300 && text.find("1.1.0.0 no-update") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = ReadFile(report);
  }
  EXPECT_EQ(text, "1.0.0.0 updating\n1.1.0.0 no-update\n");
  // The installer has put the 1.1 probe over the old file.
  EXPECT_TRUE(ReadFile(dir_ / "launcher/probe") == ReadFile(UPDATE_PROBE_11));
  // Downloaded into the launcher's folder, and deleted as a leftover by the new launcher's check.
  EXPECT_FALSE(fs::exists(dir_ / "launcher/Setup"));
  // nginx's log shows the installer fetched with status 200.
  EXPECT_NE(nginx_->AccessLog().find("GET /Setup 200"), std::string::npos);
  // No probe.installing file remains after the swap.
  EXPECT_FALSE(fs::exists(dir_ / "launcher/probe.installing"));
}

}  // namespace
}  // namespace launcher
