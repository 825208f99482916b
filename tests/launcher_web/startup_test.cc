/*
 * Checks the launcher's startup pieces: the built-in table of config strings, instance event
 * names, moving to the executable's folder, joining arguments and filling URL templates. It then
 * drives CLauncher on the fake host through its initial state, a Run that creates, sizes and
 * navigates the window, the codes Run returns when a step fails, and the window reference count
 * that delays destruction on close. Tests that call Run point XDG_RUNTIME_DIR at the fixture's
 * folder, so the per-user ornalaunch folder is made there, and unset it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher_web/config_strings.h"
#include "launcher_web/startup.h"
#include "launcher_fixture.h"
#include "platform/paths.h"

namespace launcher {
namespace {

using platform::ScriptValue;

// Known IDs map to fixed texts, unknown ones such as 301, 333 and 0 to an empty string; numbers
// and colours are read from the same table.
TEST(ConfigStringsTest, TableValues) {
  struct Case {
    int id;
    const char* text;
  };
  const Case kCases[] = {
      {303, "updating launcher"}, {304, "Binaries\\ORNA.exe"}, {305, "KOR"},
      {306, "ORNA Launcher"},     {307, "800"},                {308, "600"},
      {309, "150"},               {310, "600"},                {317, "OrnaKR"},
      {323, "150"},               {324, "30"},                 {325, "Loading..."},
      {326, "Closing..."},        {327, "2"},                  {328, "0"},
      {329, "0"},                 {330, "20"},                 {400, "error"},
      {401, "invalid launcher param"}, {500, "Cannot connect to server."},
      {301, ""},                  {333, ""},                   {0, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(LoadConfigString(c.id), c.text) << c.id;
  EXPECT_EQ(LoadConfigNumber(kStrGameCode), 106529);
  // 0xFFFFFF is white and 0 black.
  EXPECT_EQ(LoadConfigColour(kStrWaitBackground), 0xFFFFFFu);
  EXPECT_EQ(LoadConfigColour(kStrWaitTextColour), 0u);
  // rfind from position 0 only matches at the start, so this checks the prefix.
  EXPECT_EQ(LoadConfigString(kStrPageUrl).rfind("http://", 0), 0u);
  EXPECT_NE(LoadConfigString(kStrPageUrl).find("/launcher/launcher.aspx"), std::string::npos);
  EXPECT_NE(LoadConfigString(kStrShapeUrl).find("/s2/game/Orna/launcher/bg_launcher.png"),
            std::string::npos);
}

TEST(StartupTest, InstanceEventName) {
  // Backslashes become slashes and the process ID follows an underscore, printed as a signed
  // 32-bit number: 0x80000000 is 2^31 and shows as -2147483648.
  EXPECT_EQ(BuildInstanceEventName("C:\\Games\\L\\ornalaunch.exe", 123456),
            "C:/Games/L/ornalaunch.exe_123456");
  EXPECT_EQ(BuildInstanceEventName("/opt/orna/ornalaunch", 0x80000000u),
            "/opt/orna/ornalaunch_-2147483648");
}

TEST(StartupTest, CurrentDirectoryBecomesTheExecutablesFolder) {
  std::string before = platform::CurrentDirectory();
  auto folder = std::filesystem::temp_directory_path() / ("orna_cwd_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // The executable need not exist; only its folder becomes current and seeds the instance name.
  PrepareProcess((folder / "ornalaunch").string());
  // The current directory is compared against the canonical path, with any links in the temporary
  // path resolved.
  EXPECT_EQ(platform::CurrentDirectory(), std::filesystem::canonical(folder).string());
  EXPECT_NE(InstanceEventName().find((folder / "ornalaunch_").string()), std::string::npos);
  platform::SetCurrentDirectory(before);
  std::filesystem::remove_all(folder);
}

TEST(StartupTest, CommandLineJoinsArguments) {
  char a0[] = "ornalaunch", a1[] = "auth-text", a2[] = "/sid=42";
  char* argv[] = {a0, a1, a2};
  // argv[0] is skipped and the rest joined with single spaces; the program name alone gives an
  // empty string.
  EXPECT_EQ(JoinCommandLine(3, argv), "auth-text /sid=42");
  EXPECT_EQ(JoinCommandLine(1, argv), "");
}

using LauncherStateTest = LauncherFixture;

TEST_F(LauncherStateTest, InitialState) {
  // The game folder defaults to ".", the language to "KOR" from the table, the window reference
  // count starts at 1 and the server list lives 60 s.
  CLauncher launcher("Binaries\\ORNA.exe", "the command line", publisher_, host_);
  EXPECT_EQ(launcher.game_folder(), ".");
  EXPECT_EQ(launcher.game_executable(), "Binaries\\ORNA.exe");
  EXPECT_EQ(launcher.language(), "KOR");
  EXPECT_EQ(launcher.command_line(), "the command line");
  EXPECT_EQ(launcher.patch_base_url(), "");
  EXPECT_EQ(launcher.page_url(), "");
  EXPECT_EQ(launcher.user_text(), "");
  EXPECT_EQ(launcher.window_ref_count(), 1);
  EXPECT_EQ(launcher.no_drag_rect().right, 0);
  EXPECT_EQ(launcher.idle_repeat_seconds(), 0u);
  EXPECT_EQ(launcher.server_list_lifetime_seconds(), 60u);
  EXPECT_FALSE(launcher.game_paths_resolved());
  EXPECT_FALSE(launcher.external_command_armed());
}

class FailingPublisher : public Publisher {
 public:
  // Initialize failing makes Run return -1 and close the half-made window.
  bool Initialize(const std::string&) override { return false; }
};

class CommandLinePublisher : public Publisher {
 public:
  bool AuthUrl(AtlUrl&) override { return false; }
};

class DecoratingPublisher : public Publisher {
 public:
  // Returning true with the edited URL makes the launcher navigate to the page URL plus
  // "?player=7".
  bool AuthUrl(AtlUrl& url) override {
    url.text += "?player=7";
    return true;
  }
};

TEST_F(LauncherStateTest, RunCreatesTheWindowAndNavigates) {
  // The per-user ornalaunch folder is made under XDG_RUNTIME_DIR, here pointed at the fixture's
  // folder.
  setenv("XDG_RUNTIME_DIR", registry_dir_.c_str(), 1);
  DecoratingPublisher publisher;
  CLauncher launcher("x", "auth", publisher, host_);
  EXPECT_EQ(launcher.Run(), 0);
  EXPECT_EQ(host_.navigated_url, LoadConfigString(kStrPageUrl) + "?player=7");
  EXPECT_EQ(host_.navigated_user_agent, "");  // "*" sends none
  // 800 × 600 client size comes from the config table.
  EXPECT_EQ(host_.client_width, 800);
  EXPECT_EQ(host_.client_height, 600);
  EXPECT_EQ(host_.centered, 1);
  EXPECT_EQ(host_.shown, 1);
  EXPECT_TRUE(std::filesystem::is_directory(registry_dir_ / "ornalaunch"));
  // Only the owner may read, write or enter the folder, mode 0700.
  EXPECT_EQ(std::filesystem::status(registry_dir_ / "ornalaunch").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  unsetenv("XDG_RUNTIME_DIR");
}

// Each failing step gives -1 and no shown window; a game channel folder that cannot be made gives
// -2.
TEST_F(LauncherStateTest, RunFailures) {
  setenv("XDG_RUNTIME_DIR", registry_dir_.c_str(), 1);
  {
    FailingPublisher publisher;
    testing_support::FakeHost host;
    CLauncher launcher("x", "auth", publisher, host);
    EXPECT_EQ(launcher.Run(), -1);
    EXPECT_EQ(host.destroyed, 1);  // creation abandoned by closing
    EXPECT_EQ(host.shown, 0);
    EXPECT_TRUE(host.boxes.empty());  // the publisher shows its own message
  }
  {
    testing_support::FakeHost host;
    host.create_browser_ok = false;
    CLauncher launcher("x", "", publisher_, host);
    EXPECT_EQ(launcher.Run(), -1);
    EXPECT_EQ(host.shown, 0);
  }
  {
    testing_support::FakeHost host;
    host.create_window_ok = false;
    CLauncher launcher("x", "", publisher_, host);
    EXPECT_EQ(launcher.Run(), -1);
  }
  // A folder for the game channel that cannot be made ends the run with -2.
  std::ofstream(registry_dir_ / "file") << "x";
  // With XDG_RUNTIME_DIR pointing at a regular file, no folder can be made inside it.
  setenv("XDG_RUNTIME_DIR", (registry_dir_ / "file").c_str(), 1);
  {
    testing_support::FakeHost host;
    CLauncher launcher("x", "", publisher_, host);
    EXPECT_EQ(launcher.Run(), -2);
    // No event channel is set up on the host.
    EXPECT_EQ(host.events, nullptr);
  }
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(PageUrlTemplateTest, FillsTwoParts) {
  // The two %s are filled in order.
  EXPECT_EQ(FormatUrlTemplate("http://h/p?a=%s&b=%s", "one", "two"), "http://h/p?a=one&b=two");
  // A third %s is left as written and %% becomes %.
  EXPECT_EQ(FormatUrlTemplate("http://h/%s/%s/%s%%d", "1", "2"), "http://h/1/2/%s%d");
  // A template of other conversions is returned unchanged.
  EXPECT_EQ(FormatUrlTemplate("http://h/%n%d", "1", "2"), "http://h/%n%d");
}

TEST_F(LauncherStateTest, CloseWaitsForTheWorkersReference) {
  // The patch worker holds a second reference; the window survives the close until it is given
  // back.
  CLauncher launcher("x", "", publisher_, host_);
  // The count goes from 1 to 2, so the close only drops it back to 1 and the window stays.
  launcher.AcquireWindowReference();
  launcher.OnBeforeNavigate("command:close");
  EXPECT_EQ(host_.destroyed, 0);
  launcher.ReleaseWindowReference();  // message 1026
  EXPECT_EQ(host_.destroyed, 1);
  launcher.OnCloseRequest();  // a late close never destroys twice
  EXPECT_EQ(host_.destroyed, 1);
}

}  // namespace
}  // namespace launcher
