/*
 * Checks the launcher's page-facing calls against a FakeHost. The tests cover how CallScript and
 * GetScriptString tell a missing function, a missing document and wrong answer types apart. They
 * also check which arguments and types SendGameEnd, ProgressTick and external commands pass, and
 * how link answers are split and rewritten. Table-driven tests build a fresh FakeHost and
 * CLauncher per row, so one row's answers and recorded calls never reach the next. Progress ticks
 * go through a subclass that clears the recorded calls before each tick and returns the names of
 * the functions called.
 */
#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace launcher {
namespace {

using platform::ScriptArg;
using platform::ScriptValue;
using Type = platform::ScriptArg::Type;

using PageCallsTest = LauncherFixture;

// A missing function and a host without a document both give -1, while a defined function gives 0.
TEST_F(PageCallsTest, CallScriptTellsMissingFunctionsAndDocumentsApart) {
  // result starts as a string so the test can see the failing call reset it to empty.
  ScriptValue result = ScriptValue::String("stale");
  EXPECT_EQ(launcher_->page().CallScript("l2w_patchResult", {}, &result), -1);
  EXPECT_EQ(result.type, ScriptValue::Type::kEmpty);

  host_.Define("l2w_patchResult");
  EXPECT_EQ(launcher_->page().CallScript("l2w_patchResult", {ScriptArg::Int(1)}, &result), 0);
  host_.has_document = false;
  EXPECT_EQ(launcher_->page().CallScript("l2w_patchResult", {}, &result), -1);
  // Reporting calls that fail are lost silently.
  EXPECT_TRUE(host_.boxes.empty());
}

// Only a string answer succeeds, the empty string included. On failure out keeps its old value,
// and the third argument decides whether the failure shows a message box.
TEST_F(PageCallsTest, GetScriptStringTakesOnlyStrings) {
  struct Case {
    const char* name;
    bool defined;
    ScriptValue answer;
    bool ok;
  };
  const Case kCases[] = {
      {"string", true, ScriptValue::String("abc"), true},
      {"empty string", true, ScriptValue::String(""), true},
      {"number", true, ScriptValue::Number(1), false},
      {"boolean", true, ScriptValue::Bool(true), false},
      {"undefined", true, ScriptValue::Empty(), false},
      {"object", true, ScriptValue::Object(), false},
      {"missing", false, ScriptValue::Empty(), false},
  };
  for (const Case& c : kCases) {
    testing_support::FakeHost host;
    if (c.defined) host.Answer("l2w_getOTP", c.answer);
    CLauncher launcher("x", "", publisher_, host);
    std::string out = "kept";
    EXPECT_EQ(launcher.page().GetScriptString("l2w_getOTP", &out, false), c.ok) << c.name;
    EXPECT_EQ(out, c.ok ? c.answer.text : "kept") << c.name;
    EXPECT_TRUE(host.boxes.empty()) << c.name;
    EXPECT_EQ(launcher.page().GetScriptString("l2w_getOTP", &out, true), c.ok) << c.name;
    // With the flag set, each failing row adds exactly one box; successful rows add none.
    EXPECT_EQ(host.boxes.size(), c.ok ? 0u : 1u) << c.name;
  }
}

// The first value goes out typed as an unsigned short and the second as an unsigned int.
TEST_F(PageCallsTest, GameEndCarriesUshortAndUint) {
  host_.Define("l2w_gameEnd");
  launcher_->page().SendGameEnd(275, 2);
  auto calls = host_.CallsTo("l2w_gameEnd");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0].type, Type::kUShort);
  EXPECT_EQ(calls[0].args[0].integer, 275);
  EXPECT_EQ(calls[0].args[1].type, Type::kUInt);
  EXPECT_EQ(calls[0].args[1].integer, 2);
}

// Only a numeric 1 gives 1. Boolean true gives 0xFFFF, and every other answer, a missing function
// included, gives 0.
TEST_F(PageCallsTest, RetryQueryGoesOnOnlyForExactlyOne) {
  struct Case {
    const char* name;
    bool defined;
    ScriptValue answer;
    uint32_t result;
  };
  const Case kCases[] = {
      {"number 1", true, ScriptValue::Number(1), 1},
      {"boolean true", true, ScriptValue::Bool(true), 0xFFFF},
      {"number 0", true, ScriptValue::Number(0), 0},
      {"string 1", true, ScriptValue::String("1"), 0},
      {"undefined", true, ScriptValue::Empty(), 0},
      {"missing", false, ScriptValue::Empty(), 0},
  };
  for (const Case& c : kCases) {
    testing_support::FakeHost host;
    if (c.defined) host.Answer("l2w_tooManyRetry", c.answer);
    CLauncher launcher("x", "", publisher_, host);
    uint32_t result = launcher.page().TooManyRetry();
    EXPECT_EQ(result, c.result) << c.name;
    // States the rule apart from the table: a result of 1 comes from the 'number 1' row and from
    // no other.
    EXPECT_EQ(result == 1, std::string(c.name) == "number 1") << c.name;
  }
}

class ProgressTickTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // Defines the three functions a progress tick can call.
    for (const char* name : {"l2w_currentFile", "l2w_currentProgress", "l2w_totalProgress"}) {
      host_.Define(name);
    }
  }
  std::vector<std::string> Tick(const patch::PatcherProgress& progress) {
    host_.calls.clear();
    launcher_->page().ProgressTick(progress);
    std::vector<std::string> names;
    for (const auto& call : host_.calls) names.push_back(call.function);
    return names;
  }
};

// Worked numbers: 50 of 200 bytes gives 25 percent, and 1 of 4 files also gives 25. Byte and file
// counts go out as doubles, and stage and speed go out as ints.
TEST_F(ProgressTickTest, ReportsOnlyWhatChanged) {
  patch::PatcherProgress p;
  p.stage = 2;
  p.text = "data/a.pak";
  p.current_done = 50;
  p.current_total = 200;
  p.speed = 1000;
  p.files_done = 1;
  p.files_total = 4;
  using Names = std::vector<std::string>;
  EXPECT_EQ(Tick(p), (Names{"l2w_currentFile", "l2w_currentProgress", "l2w_totalProgress"}));
  const auto& calls = host_.calls;
  EXPECT_EQ(calls[0].args[0].type, Type::kInt);
  EXPECT_EQ(calls[0].args[0].integer, 2);
  EXPECT_EQ(calls[0].args[1].text, "data/a.pak");
  EXPECT_EQ(calls[1].args[0].integer, 25);
  EXPECT_EQ(calls[1].args[1].type, Type::kDouble);
  EXPECT_EQ(calls[1].args[1].real, 50.0);
  EXPECT_EQ(calls[1].args[2].real, 200.0);
  EXPECT_EQ(calls[1].args[3].type, Type::kInt);
  EXPECT_EQ(calls[1].args[3].integer, 1000);
  EXPECT_EQ(calls[2].args[0].integer, 25);
  EXPECT_EQ(calls[2].args[1].real, 1.0);
  EXPECT_EQ(calls[2].args[2].real, 4.0);

  // A stalled transfer costs no script calls.
  EXPECT_TRUE(Tick(p).empty());
  // A change in speed alone sends only l2w_currentProgress, which carries the speed. A change in
  // files_done alone sends only l2w_totalProgress.
  p.speed = 0;
  EXPECT_EQ(Tick(p), (Names{"l2w_currentProgress"}));
  p.files_done = 2;
  EXPECT_EQ(Tick(p), (Names{"l2w_totalProgress"}));
  // A finished step (9) is shown as its running step (3); 3 after 9 is no change.
  p.stage = 9;
  EXPECT_EQ(Tick(p), (Names{"l2w_currentFile"}));
  EXPECT_EQ(host_.calls[0].args[0].integer, 3);
  p.stage = 3;
  EXPECT_TRUE(Tick(p).empty());

  // Clearing the cache forgets the last values sent, so the next tick reports all three calls
  // although nothing changed.
  launcher_->page().ClearProgressCache();
  EXPECT_EQ(Tick(p).size(), 3u);
}

// A total of zero or below gives 0 percent instead of a division: 12345 of 0 bytes and 3 of -1
// files both report 0.
TEST_F(ProgressTickTest, UnknownTotalsGivePercentZero) {
  patch::PatcherProgress p;
  p.current_done = 12345;
  p.current_total = 0;
  p.files_done = 3;
  p.files_total = -1;
  Tick(p);
  ASSERT_EQ(host_.calls.size(), 3u);
  EXPECT_EQ(host_.calls[1].args[0].integer, 0);
  EXPECT_EQ(host_.calls[2].args[0].integer, 0);
  // Byte counts beyond 32 bits keep their value as doubles and percent uses 64-bit arithmetic.
  p.current_done = int64_t{3} << 32;
  p.current_total = int64_t{4} << 32;
  Tick(p);
  // 3·2^32 of 4·2^32 bytes is 75 percent. Only l2w_currentProgress is sent on this tick, as
  // calls[0], because stage, text and file counts did not change.
  EXPECT_EQ(host_.calls[0].args[0].integer, 75);
  EXPECT_EQ(host_.calls[0].args[1].real, static_cast<double>(int64_t{3} << 32));
}

// The answer is split at its first bar into link and extra, unless the bar leads the text. Without
// a split, a web link takes the cookie as extra, each ';' becoming a line break, so 'k=v; s=t'
// turns into 'k=v\n s=t'. An empty quest link gets no cookie. A non-string or missing answer
// leaves both fields empty.
TEST_F(PageCallsTest, LinkAnswers) {
  struct Case {
    const char* name;
    bool quest;
    bool defined;
    ScriptValue answer;
    const char* cookie;
    const char* link;
    const char* extra;
  };
  const Case kCases[] = {
      {"plain link takes the cookie", false, true, ScriptValue::String("http://a/b"), "k=v; s=t",
       "http://a/b", "k=v\n s=t"},
      {"link with extra", false, true, ScriptValue::String("http://a/b|post=1"), "k=v", "http://a/b",
       "post=1"},
      {"link with empty extra", false, true, ScriptValue::String("http://a/b|"), "", "http://a/b",
       ""},
      {"leading bar", false, true, ScriptValue::String("|x"), "c", "|x", "c"},
      {"empty web link", false, true, ScriptValue::String(""), "c", "", "c"},
      {"empty quest link", true, true, ScriptValue::String(""), "c", "", ""},
      {"not a string", false, true, ScriptValue::Number(3), "c", "", ""},
      {"missing", true, false, ScriptValue::Empty(), "c", "", ""},
  };
  for (const Case& c : kCases) {
    testing_support::FakeHost host;
    host.cookie = c.cookie;
    if (c.defined) host.Answer(c.quest ? "l2w_getQuestClearUrl" : "l2w_getWebLinkUrl", c.answer);
    CLauncher launcher("x", "", publisher_, host);
    LinkAnswer answer = launcher.GetLinkAnswer(c.quest, {ScriptArg::Int(1), ScriptArg::String("t")});
    EXPECT_EQ(answer.link, c.link) << c.name;
    EXPECT_EQ(answer.extra, c.extra) << c.name;
  }
}

// Publisher whose AuthUrl appends a query and reports that it rewrote the URL.
class RewritingPublisher : public Publisher {
 public:
  bool AuthUrl(std::string& url) override {
    url += "?auth=1";
    return true;
  }
};

// When AuthUrl returns true, the link is the rewritten part before the bar and the extra is
// dropped. The page function receives the int and string arguments with their types intact.
TEST_F(PageCallsTest, LinkRewrittenByThePublisherDropsTheExtra) {
  RewritingPublisher publisher;
  host_.Answer("l2w_getWebLinkUrl", ScriptValue::String("http://a/b|extra"));
  CLauncher launcher("x", "", publisher, host_);
  LinkAnswer answer = launcher.GetLinkAnswer(false, {ScriptArg::Int(1), ScriptArg::String("")});
  EXPECT_EQ(answer.link, "http://a/b?auth=1");
  EXPECT_EQ(answer.extra, "");
  EXPECT_EQ(host_.calls[0].args[0].type, Type::kInt);
  EXPECT_EQ(host_.calls[0].args[1].type, Type::kString);
}

// l2w_externalCommand is reached only after command:launcher_wnd arms it, and only once, because
// the first handled command disarms it. The text stops at its first NUL, so 'open\0junk' arrives
// as 'open'.
TEST_F(PageCallsTest, ExternalCommandOnlyWhileArmed) {
  host_.Define("l2w_externalCommand");
  host_.Define("l2w_launcherWndResult");
  EXPECT_FALSE(launcher_->HandleExternalCommand(9, "ignored"));
  Navigate("command:launcher_wnd");
  EXPECT_TRUE(launcher_->HandleExternalCommand(0x8001, std::string("open\0junk", 9)));
  EXPECT_FALSE(launcher_->external_command_armed());
  EXPECT_FALSE(launcher_->HandleExternalCommand(9, "second"));
  auto calls = host_.CallsTo("l2w_externalCommand");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0].type, Type::kUInt);
  EXPECT_EQ(calls[0].args[0].integer, 0x8001);
  EXPECT_EQ(calls[0].args[1].text, "open");
}

}  // namespace
}  // namespace launcher
