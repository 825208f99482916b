/*
 * Tests the launcher's page-to-native command bridge, in which CLauncher::OnBeforeNavigate parses
 * a "command:" navigation into a name and arguments, runs it, and returns true to cancel the
 * navigation. Table-driven cases cover the URL grammar, window commands on a FakeHost, the no-drag
 * rectangle, game-path resolution, and the page getters the launcher calls back. Some tests build
 * a fresh FakeHost and CLauncher for each row so that counters start at zero. Others share
 * LauncherFixture's launcher_ and host_ through Navigate, so state carries from one step to the
 * next.
 */
#include <gtest/gtest.h>

#include "launcher_web/command_table.h"
#include "launcher_fixture.h"

namespace launcher {
namespace {

using platform::ScriptArg;
using platform::ScriptValue;

// The prefix must be exactly "command:" and is case-sensitive. The name runs to the first '|', and
// everything after that is the arguments, including any later '|'. So
// "command:game_path|C:\\a|b|c" gives the name game_path and the arguments "C:\\a|b|c". A '|'
// directly after the prefix is skipped, so "command:|close" is the close command with no
// arguments.
TEST(CommandGrammarTest, ParsesNavigationUrls) {
  struct Case {
    const char* url;
    bool is_command;
    const char* name;
    const char* arguments;
  };
  // The last four rows are near misses. They report is_command false with an empty name and empty
  // arguments.
  const Case kCases[] = {
      {"command:minwnd", true, "minwnd", ""},
      {"command:size|1024,700", true, "size", "1024,700"},
      {"command:|close", true, "close", ""},
      {"command:close|", true, "close", ""},
      {"command:", true, "", ""},
      {"command:game_path|C:\\a|b|c", true, "game_path", "C:\\a|b|c"},
      {"command:p_root|http://h/p?a=%20b", true, "p_root", "http://h/p?a=%20b"},
      {"commands:close", false, "", ""},
      {"Command:close", false, "", ""},
      {"http://example.invalid/", false, "", ""},
      {"command", false, "", ""},
  };
  for (const Case& c : kCases) {
    CommandUrl parsed = ParseCommandUrl(c.url);
    EXPECT_EQ(parsed.is_command, c.is_command) << c.url;
    EXPECT_EQ(parsed.name, c.name) << c.url;
    EXPECT_EQ(parsed.arguments, c.arguments) << c.url;
  }
}

using CommandBridgeTest = LauncherFixture;

// Each row starts from a client size of 800x600. In size, -1 keeps that dimension, so
// "size|-1,700" gives 800x700. Text that is not a number gives 0 for both dimensions. Every size
// command centres the window once. Empty, upper-case or unknown names are still cancelled but do
// nothing. Wrong-scheme URLs are not cancelled.
TEST_F(CommandBridgeTest, WindowCommands) {
  struct Case {
    const char* url;
    bool cancelled;
    int minimized, destroyed, centered;
    int width, height;
  };
  const Case kCases[] = {
      {"command:minwnd", true, 1, 0, 0, 800, 600},
      {"command:size|1024,700", true, 0, 0, 1, 1024, 700},
      {"command:size|-1,700", true, 0, 0, 1, 800, 700},
      {"command:size|1024,-1", true, 0, 0, 1, 1024, 600},
      {"command:size|abc", true, 0, 0, 1, 0, 0},
      {"command:", true, 0, 0, 0, 800, 600},
      {"command:CLOSE", true, 0, 0, 0, 800, 600},
      {"command:nosuch|1", true, 0, 0, 0, 800, 600},
      {"commands:close", false, 0, 0, 0, 800, 600},
      {"Command:close", false, 0, 0, 0, 800, 600},
      {"command:|close", true, 0, 1, 0, 800, 600},
  };
  for (const Case& c : kCases) {
    // A fresh host per row keeps the minimize, destroy and centre counters and the client size
    // independent of earlier rows.
    testing_support::FakeHost host;
    CLauncher launcher(LoadConfigString(kStrGameExecutable), "", publisher_, host);
    EXPECT_EQ(launcher.OnBeforeNavigate(c.url), c.cancelled) << c.url;
    EXPECT_EQ(host.minimized, c.minimized) << c.url;
    EXPECT_EQ(host.destroyed, c.destroyed) << c.url;
    EXPECT_EQ(host.centered, c.centered) << c.url;
    EXPECT_EQ(host.client_width, c.width) << c.url;
    EXPECT_EQ(host.client_height, c.height) << c.url;
    // None of these commands calls into the page or shows a message box, not even the unknown
    // ones.
    EXPECT_TRUE(host.calls.empty()) << c.url;
    EXPECT_TRUE(host.boxes.empty()) << c.url;
  }
}

// The arguments are a comma list whose last value is always bottom, and the earlier values fill
// left, top and right in order. So "10,20,30" gives left 10, top 20 and bottom 30, and "7" alone
// gives bottom 7. Text that is not a number becomes 0, and negative values are kept.
TEST_F(CommandBridgeTest, ClientStoresTheNoDragRectangle) {
  struct Case {
    const char* args;
    NoDragRect rect;
  };
  const Case kCases[] = {
      {"10,20,30,40", {10, 20, 30, 40}},
      {"10,20", {10, 0, 0, 20}},
      {"10,20,30", {10, 20, 0, 30}},
      {"7", {0, 0, 0, 7}},
      {"", {0, 0, 0, 0}},
      {"a,-5,x9,2", {0, -5, 0, 2}},
  };
  // The launcher is shared across rows, yet each row expects every field. So each client command
  // replaces the whole rectangle: "7" after "10,20,30" leaves left at 0.
  for (const Case& c : kCases) {
    Navigate(std::string("command:client|") + c.args);
    const NoDragRect& rect = launcher_->no_drag_rect();
    EXPECT_EQ(rect.left, c.rect.left) << c.args;
    EXPECT_EQ(rect.top, c.rect.top) << c.args;
    EXPECT_EQ(rect.right, c.rect.right) << c.args;
    EXPECT_EQ(rect.bottom, c.rect.bottom) << c.args;
  }
}

// The answer echoes the spec to l2w_gamePath. A bare folder gets "/Binaries/ORNA.exe" joined on.
// "folder|" keeps the unjoined default "Binaries\\ORNA.exe", while "" joins it to ".". A spec
// starting with '*' is read from the registry, where the root name is case-insensitive and an
// omitted value name reads the key's default. A missing key, the Count value or the "HKLM"
// spelling each resolve to empty, giving the answer "|" or "|x" and the folder ".".
TEST_F(CommandBridgeTest, GamePathResolvesSpecsAndAnswers) {
  struct Case {
    const char* args;
    const char* answer;
    const char* folder;
    const char* executable;
  };
  const Case kCases[] = {
      {"/games/orna", "/games/orna", "/games/orna", "/games/orna/Binaries/ORNA.exe"},
      {"/games/orna|/games/orna/bin/game", "/games/orna|/games/orna/bin/game", "/games/orna",
       "/games/orna/bin/game"},
      {"/games/orna|", "/games/orna|", "/games/orna", "Binaries\\ORNA.exe"},
      {"*HKEY_LOCAL_MACHINE:Software\\Missing:Path|", "|", ".", "Binaries\\ORNA.exe"},
      {"*HKEY_LOCAL_MACHINE:Software\\Orna:Path", "/opt/orna", "/opt/orna",
       "/opt/orna/Binaries/ORNA.exe"},
      {"*hkey_local_machine:Software\\Orna", "/opt/orna-default", "/opt/orna-default",
       "/opt/orna-default/Binaries/ORNA.exe"},
      {"*HKEY_LOCAL_MACHINE:Software\\Orna:Count|x", "|x", ".", "x"},
      {"*HKLM:Software\\Orna:Path|", "|", ".", "Binaries\\ORNA.exe"},
      {"", "", ".", "./Binaries/ORNA.exe"},
  };
  for (const Case& c : kCases) {
    testing_support::FakeHost host;
    // Defining the function on the page makes the launcher's answer call recorded in CallsTo.
    host.Define("l2w_gamePath");
    CLauncher launcher(LoadConfigString(kStrGameExecutable), "", publisher_, host);
    EXPECT_TRUE(launcher.OnBeforeNavigate(std::string("command:game_path|") + c.args)) << c.args;
    auto calls = host.CallsTo("l2w_gamePath");
    ASSERT_EQ(calls.size(), 1u) << c.args;
    ASSERT_EQ(calls[0].args.size(), 1u) << c.args;
    EXPECT_EQ(calls[0].args[0].type, ScriptArg::Type::kString) << c.args;
    EXPECT_EQ(calls[0].args[0].text, c.answer) << c.args;
    EXPECT_EQ(launcher.game_folder(), c.folder) << c.args;
    EXPECT_EQ(launcher.game_executable(), c.executable) << c.args;
    // The command sets both paths but leaves the resolved flag clear.
    EXPECT_FALSE(launcher.game_paths_resolved()) << c.args;
  }
}

// login stores the user text first and then asks the page for the base URL. That is why user_text
// changes even in the error steps below.
TEST_F(CommandBridgeTest, LoginAsksThePageForTheBaseUrl) {
  host_.Answer("l2w_getBaseUrl", ScriptValue::String("http://patch.example/orna"));
  Navigate("command:login|player-7");
  EXPECT_EQ(launcher_->user_text(), "player-7");
  EXPECT_EQ(launcher_->patch_base_url(), "http://patch.example/orna");
  EXPECT_TRUE(host_.boxes.empty());

  // An empty string is a valid answer.
  host_.Answer("l2w_getBaseUrl", ScriptValue::String(""));
  Navigate("command:login|player-8");
  EXPECT_EQ(launcher_->patch_base_url(), "");

  // A number is not a string: error box, base URL kept.
  Navigate("command:p_root|http://kept/");
  host_.Answer("l2w_getBaseUrl", ScriptValue::Number(5));
  Navigate("command:login|player-9");
  EXPECT_EQ(launcher_->user_text(), "player-9");
  EXPECT_EQ(launcher_->patch_base_url(), "http://kept/");
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0].text, "JS function [l2w_getBaseUrl] error");
  EXPECT_EQ(host_.boxes[0].caption, "Error");
  EXPECT_TRUE(host_.boxes[0].owned);

  // A missing function shows the same box.
  host_.page.erase("l2w_getBaseUrl");
  Navigate("command:login|player-10");
  EXPECT_EQ(host_.boxes.size(), 2u);
  EXPECT_EQ(launcher_->patch_base_url(), "http://kept/");
}

TEST_F(CommandBridgeTest, LanguageRootAndLauncherWindow) {
  // KOR is the language the fixture's configuration starts with. "language" without a '|' clears
  // it to empty.
  EXPECT_EQ(launcher_->language(), "KOR");
  Navigate("command:language|ENG");
  EXPECT_EQ(launcher_->language(), "ENG");
  Navigate("command:language");
  EXPECT_EQ(launcher_->language(), "");
  Navigate("command:p_root|http://h/p|x");
  EXPECT_EQ(launcher_->patch_base_url(), "http://h/p|x");

  // launcher_wnd arms the external command whatever its arguments are. It answers with one
  // unsigned integer, 0x4200017.
  host_.Define("l2w_launcherWndResult");
  Navigate("command:launcher_wnd|ignored");
  EXPECT_TRUE(launcher_->external_command_armed());
  auto calls = host_.CallsTo("l2w_launcherWndResult");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0].type, ScriptArg::Type::kUInt);
  EXPECT_EQ(calls[0].args[0].integer, 0x4200017);
}

// The first call asks l2w_getExeInfo and splits "folder|executable" like game_path. The second
// call returns without asking because the resolved flag is already set.
TEST_F(CommandBridgeTest, ResolveGamePathsRunsOncePerReset) {
  int asked = 0;
  host_.page["l2w_getExeInfo"] = [&](const std::vector<ScriptArg>&) {
    ++asked;
    return ScriptValue::String("/srv/orna|/srv/orna/run/game");
  };
  launcher_->ResolveGamePaths();
  launcher_->ResolveGamePaths();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(launcher_->game_paths_resolved());
  EXPECT_EQ(launcher_->game_folder(), "/srv/orna");
  EXPECT_EQ(launcher_->game_executable(), "/srv/orna/run/game");
}

// A folder-only answer gets the default executable joined with '/'. An empty string, a number or
// an undefined getter all fall back to "." and "Binaries\\ORNA.exe". The flag is set even then,
// and unlike l2w_getBaseUrl no error box appears.
TEST_F(CommandBridgeTest, ResolveGamePathsFolderOnlyAndNoAnswer) {
  struct Case {
    bool defined;
    ScriptValue answer;
    const char* folder;
    const char* executable;
  };
  const Case kCases[] = {
      {true, ScriptValue::String("/srv/orna"), "/srv/orna", "/srv/orna/Binaries/ORNA.exe"},
      {true, ScriptValue::String("*HKEY_LOCAL_MACHINE:Software\\Orna:Path"), "/opt/orna",
       "/opt/orna/Binaries/ORNA.exe"},
      {true, ScriptValue::String(""), ".", "Binaries\\ORNA.exe"},
      {true, ScriptValue::Number(3), ".", "Binaries\\ORNA.exe"},
      {false, ScriptValue::Empty(), ".", "Binaries\\ORNA.exe"},
  };
  for (const Case& c : kCases) {
    testing_support::FakeHost host;
    // The last row leaves the getter undefined, which models a page that lacks it.
    if (c.defined) host.Answer("l2w_getExeInfo", c.answer);
    CLauncher launcher(LoadConfigString(kStrGameExecutable), "", publisher_, host);
    launcher.ResolveGamePaths();
    EXPECT_TRUE(launcher.game_paths_resolved()) << c.folder;
    EXPECT_EQ(launcher.game_folder(), c.folder) << c.answer.text;
    EXPECT_EQ(launcher.game_executable(), c.executable) << c.answer.text;
    EXPECT_TRUE(host.boxes.empty());  // no error box for this getter
  }
}

}  // namespace
}  // namespace launcher
