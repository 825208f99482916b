// Publisher_Quarn against the stand-in SDK (a real shared library speaking the frames) and a game
// log library that records what it is asked to send.
#include "launcher_web/publisher/publisher_quarn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "publisher/publisher_fixture.h"
#include "support/fake_host.h"
#include "support/ornaserver_process.h"

namespace launcher {
namespace {

using testing_support::FakeHost;
using testing_support::StandInSdk;

// One record handed to the game log: a stage or an error code, plus its comment.
struct Sent {
  bool is_error;
  int32_t code;
  std::u16string comment;
  bool operator==(const Sent& o) const { return is_error == o.is_error && code == o.code && comment == o.comment; }
};

// The mutex guards the recorded fields because sends may come from a thread other than the test's.
class RecordingGameLog : public GameLogLibrary {
 public:
  int Initialize(const std::u16string& game, const std::u16string& base_url,
                 const std::u16string& session_id) override {
    std::lock_guard<std::mutex> lock(mu);
    game_ = game;
    base_url_ = base_url;
    session_id_ = session_id;
    ++initialized;
    // Setting accept_initialize to 0 makes the publisher run with logging off. The refusing-log
    // test then expects no sends and no Finalize.
    return accept_initialize;
  }
  void SetQuarnSN(uint32_t low, uint32_t high) override {
    std::lock_guard<std::mutex> lock(mu);
    serial_low = low;
    serial_high = high;
  }
  int WriteStageLog(int32_t stage, const std::u16string& comment) override { return Record({false, stage, comment}); }
  int WriteErrorLog(int32_t error, const std::u16string& comment) override { return Record({true, error, comment}); }
  void Finalize() override {
    std::lock_guard<std::mutex> lock(mu);
    ++finalized;
  }
  int Record(const Sent& s) {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(s);
    // Setting write_result to 0 reports every send as failed; three such failures close the
    // publisher's queue.
    return write_result;
  }
  std::vector<Sent> Sends() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }

  std::mutex mu;
  int accept_initialize = 1;
  int write_result = 1;
  int initialized = 0, finalized = 0;
  // serial_high starts at 99 so a test can see it was really set to 0.
  uint32_t serial_low = 0, serial_high = 99;
  std::u16string game_, base_url_, session_id_;
  std::vector<Sent> sent;
};

// Fixes the local address so the first four bytes of the game token are predictable.
class FixedAddressPublisher : public Publisher_Quarn {
 public:
  using Publisher_Quarn::Publisher_Quarn;
  uint32_t address = 0;

 protected:
  uint32_t LocalHostAddress() override { return address; }
};

Publisher_Quarn::Settings TestSettings() { return {106529, "127.0.0.1:9"}; }

Sent Stage(int32_t s) { return {false, s, u""}; }
Sent Error(int32_t e, std::u16string comment = u"") { return {true, e, comment}; }

class PublisherQuarnTest : public ::testing::Test {
 protected:
  StandInSdk sdk_;
  FakeHost host_;
  RecordingGameLog log_;
};

// Without a token, Initialize succeeds but attaches nothing. The getters return -1 and leave their
// output untouched, the AtlUrl form returns true unchanged while the string form returns false,
// and events send nothing.
TEST_F(PublisherQuarnTest, EmptyCommandLineInitialisesNothing) {
  Publisher_Quarn p(TestSettings(), host_, log_);
  EXPECT_TRUE(p.Initialize(""));
  EXPECT_FALSE(p.IsInitialized());
  std::string out = "keep";
  EXPECT_EQ(p.GetUserSerial(out), -1);
  EXPECT_EQ(p.GetGameToken(out), -1);
  EXPECT_EQ(out, "keep");
  AtlUrl atl{"http://x/page"};
  EXPECT_TRUE(p.AuthUrl(atl));
  EXPECT_EQ(atl.text, "http://x/page");
  std::string url = "http://x/page";
  EXPECT_FALSE(p.AuthUrl(url));
  EXPECT_EQ(url, "http://x/page");
  p.OnError(12);
  p.OnGameStart();
  EXPECT_EQ(log_.initialized, 0);
  EXPECT_TRUE(log_.Sends().empty());
  EXPECT_TRUE(host_.boxes.empty());
}

TEST_F(PublisherQuarnTest, ValidTokenAttachesDecoratesAndStartsLogging) {
  {
    Publisher_Quarn p(TestSettings(), host_, log_);
    // The session id comes from the quoted argument, whose space does not split it; "S-1" is taken
    // and the later /sid=second is ignored.
    ASSERT_TRUE(p.Initialize(sdk_.Token() + " \"x /sid=S-1\" /sid=second")) << (host_.boxes.empty() ? "" : host_.boxes[0].text);
    EXPECT_TRUE(p.IsInitialized());
    EXPECT_TRUE(p.IsLogActive());
    EXPECT_TRUE(host_.boxes.empty());
    EXPECT_EQ(p.UserSerial(), StandInSdk::kSerial);

    std::string serial;
    EXPECT_EQ(p.GetUserSerial(serial), 1);
    // "4242" as little-endian UTF-16: each digit is followed by a zero byte, 8 bytes in all.
    EXPECT_EQ(serial, std::string("4\0002\0004\0002\0", 8));

    AtlUrl atl{"http://127.0.0.1/launcher/launcher.aspx"};
    EXPECT_TRUE(p.AuthUrl(atl));
    EXPECT_EQ(atl.text, "http://127.0.0.1/launcher/launcher.aspx?qm=1");
    std::string link = "http://h/a?b=1";
    EXPECT_TRUE(p.AuthUrl(link));
    // The SDK's url_param is joined with '?' on a URL without a query and with '&' on one that has
    // a query.
    EXPECT_EQ(link, "http://h/a?b=1&qm=1");

    EXPECT_EQ(log_.game_, u"ORNA");
    EXPECT_EQ(log_.base_url_, u"http://127.0.0.1:9/106529.html");
    EXPECT_EQ(log_.session_id_, u"S-1");
    EXPECT_EQ(log_.serial_low, StandInSdk::kSerial);
    EXPECT_EQ(log_.serial_high, 0u);
    p.FlushForTesting();
    // Initialization alone queues exactly one record, stage 1.
    EXPECT_EQ(log_.Sends(), std::vector<Sent>{Stage(1)});
  }
  // Destroying the publisher finalizes an accepted game log exactly once.
  EXPECT_EQ(log_.finalized, 1);
}

// Each case uses a fresh FakeHost, so it sees exactly one box. log_ is shared, and its initialize
// count stays 0 across all cases.
TEST_F(PublisherQuarnTest, RefusedTokensEndTheStartWithTheAttachBox) {
  struct Case {
    const char* name;
    std::string command_line;
    const char* box;
  };
  std::string good = sdk_.Token();
  std::string altered = good;
  altered.replace(altered.find(":4242:"), 6, ":4243:");
  const Case kCases[] = {
      {"forged", qmco::IssueToken("another secret", "demo", 4242, time(nullptr) + 600), "AttachAuth error 1003"},
      {"altered", altered, "AttachAuth error 1003"},
      {"expired", sdk_.Token(-5), "AttachAuth error 1004"},
      {"other user", qmco::IssueToken(StandInSdk::kSecret, "eve", 4242, time(nullptr) + 600), "AttachAuth error 1005"},
      {"no token", "/sid=1", "AttachAuth error 1001"},
      {"truncated", good.substr(0, good.size() - 1), "AttachAuth error 1003"},
  };
  for (const Case& c : kCases) {
    FakeHost host;
    Publisher_Quarn p(TestSettings(), host, log_);
    EXPECT_FALSE(p.Initialize(c.command_line)) << c.name;
    EXPECT_FALSE(p.IsInitialized()) << c.name;
    ASSERT_EQ(host.boxes.size(), 1u) << c.name;
    EXPECT_EQ(host.boxes[0].text, c.box) << c.name;
    EXPECT_EQ(host.boxes[0].caption, "error") << c.name;
    EXPECT_FALSE(host.boxes[0].owned) << c.name;
  }
  EXPECT_EQ(log_.initialized, 0);
}

// Each case uses its own StandInSdk, whose config replaces the fixture's in the environment, so a
// failure key does not carry into the next case.
TEST_F(PublisherQuarnTest, EachFailingSdkStepShowsItsBox) {
  struct Case {
    const char* key;
    const char* value;
    const char* box;
  };
  const Case kCases[] = {
      {"fail.setlocale", "5,6", "SetLocaleAndRegion error 5, 6"},
      {"fail.8452", "refuse", "SetLocaleAndRegion error 3001, 0"},
      {"fail.4369", "refuse", "Initialize error"},
      {"fail.4369", "transport", "Initialize error"},
      {"fail.4376", "refuse", "SetAuthClosedCallback error"},
      {"fail.4367", "transport", "AttachAuth error 20000"},
      {"fail.4367", "badend", "AttachAuth error 20000"},
      {"fail.4367", "badcheck", "AttachAuth error 20000"},
      {"fail.4367", "badtag", "AttachAuth error 20000"},
  };
  for (const Case& c : kCases) {
    StandInSdk sdk;
    sdk.Set(c.key, c.value);
    FakeHost host;
    Publisher_Quarn p(TestSettings(), host, log_);
    EXPECT_FALSE(p.Initialize(sdk.Token())) << c.key << "=" << c.value;
    ASSERT_EQ(host.boxes.size(), 1u) << c.key << "=" << c.value;
    EXPECT_EQ(host.boxes[0].text, c.box) << c.key << "=" << c.value;
  }
}

TEST_F(PublisherQuarnTest, RepliesInSdkMemoryAndTrailingFieldsStillWork) {
  sdk_.Set("sdk_replies", "1");
  sdk_.Set("fail.32777", "trailing");
  Publisher_Quarn p(TestSettings(), host_, log_);
  ASSERT_TRUE(p.Initialize(sdk_.Token()));
  std::string url = "http://h/";
  EXPECT_TRUE(p.AuthUrl(url));
  EXPECT_EQ(url, "http://h/?qm=1");
}

TEST_F(PublisherQuarnTest, OwnInfoEndingAfterUserCodeStillGivesTheSerial) {
  sdk_.Set("fail.8193", "short");
  Publisher_Quarn p(TestSettings(), host_, log_);
  ASSERT_TRUE(p.Initialize(sdk_.Token()));
  EXPECT_EQ(p.UserSerial(), StandInSdk::kSerial);
}

TEST_F(PublisherQuarnTest, SerialZeroIsOneCharacter) {
  // With only 0x77's decimal form as the code, the upper half is 0; the token is issued for serial
  // 0 so it matches.
  sdk_.Set("user_code", "77");  // upper half 0
  Publisher_Quarn p(TestSettings(), host_, log_);
  ASSERT_TRUE(p.Initialize(qmco::IssueToken(StandInSdk::kSecret, "demo", 0, time(nullptr) + 60)));
  std::string serial;
  EXPECT_EQ(p.GetUserSerial(serial), 1);
  EXPECT_EQ(serial, std::string("0\0", 2));
}

TEST_F(PublisherQuarnTest, GameTokenIsAddressThenPassport) {
  struct Case {
    const char* name;
    uint32_t address;
    bool passport_fails;
    std::string expected;
  };
  const Case kCases[] = {
      {"resolved", 0x7F000102, false, std::string("\x02\x01\x00\x7F", 4) + "PASSPORT-TEXT"},
      {"unresolvable host", 0, false, std::string(4, '\0') + "PASSPORT-TEXT"},
      {"no passport", 0x0A000001, true, std::string("\x01\x00\x00\x0A", 4)},
  };
  for (const Case& c : kCases) {
    StandInSdk sdk;
    if (c.passport_fails) sdk.Set("fail.8453", "refuse");
    FakeHost host;
    FixedAddressPublisher p(TestSettings(), host, log_);
    p.address = c.address;
    ASSERT_TRUE(p.Initialize(sdk.Token())) << c.name;
    std::string token = "old";
    EXPECT_EQ(p.GetGameToken(token), 1) << c.name;
    EXPECT_EQ(token, c.expected) << c.name;
  }
}

// Every OnError ends with Stage(99); 7 and -5 send no error record. 0x8123 is sent as code 0x8000
// with {"Option":291}, since 0x123 = 291. 65285 (0xFF05) is sent unchanged.
TEST_F(PublisherQuarnTest, EventsAndErrorsQueueTheirStages) {
  Publisher_Quarn p(TestSettings(), host_, log_);
  ASSERT_TRUE(p.Initialize(sdk_.Token()));
  p.OnPatchStart(1);
  p.OnPatchStart(2);
  p.OnPatchStart(3);
  p.OnPatchStart(0);
  p.OnGameStart();
  for (uint32_t code : {1002u, 1004u, 1010u, 1011u, 1012u, 1003u, 0u}) p.OnGameEvent(code);
  p.OnError(12);
  p.OnError(7);
  p.OnError(0x8123);
  p.OnError(-5);
  p.OnError(65285);
  p.OnError(static_cast<int32_t>(0xFFFF8005));  // negative: matches nothing but the 0x8nnn rule
  p.FlushForTesting();
  const std::vector<Sent> expected = {
      Stage(1),  Stage(2), Stage(2),  Stage(3),  Stage(4),  Stage(5),
      Stage(6),  Stage(7), Stage(8),  Error(12), Stage(99), Stage(99),
      Error(0x8000, u"{\"Option\":291}"), Stage(99), Stage(99), Error(65285), Stage(99),
      Error(0x8000, u"{\"Option\":5}"), Stage(99)};
  EXPECT_EQ(log_.Sends(), expected);
}

// Initialization's stage plus two game starts make three failed sends before the first flush.
TEST_F(PublisherQuarnTest, ThreeFailedSendsCloseTheQueue) {
  log_.write_result = 0;
  Publisher_Quarn p(TestSettings(), host_, log_);
  ASSERT_TRUE(p.Initialize(sdk_.Token()));
  p.OnGameStart();
  p.OnGameStart();
  p.FlushForTesting();
  p.OnGameStart();
  p.OnError(12);
  p.FlushForTesting();
  // Stage 1 and two stage 3 failed: the worker stopped, the later records were dropped.
  EXPECT_EQ(log_.Sends().size(), 3u);
  // Sends succeeding again does not reopen the closed queue.
  log_.write_result = 1;
  p.OnGameStart();
  EXPECT_EQ(log_.Sends().size(), 3u);
}

// A refused game log does not fail start-up: nothing is sent, and Finalize is never called.
TEST_F(PublisherQuarnTest, RefusingGameLogLeavesTheLauncherRunningWithoutLogs) {
  log_.accept_initialize = 0;
  {
    Publisher_Quarn p(TestSettings(), host_, log_);
    ASSERT_TRUE(p.Initialize(sdk_.Token()));
    EXPECT_TRUE(p.IsInitialized());
    EXPECT_FALSE(p.IsLogActive());
    p.OnGameStart();
    p.OnError(12);
  }
  EXPECT_TRUE(log_.Sends().empty());
  EXPECT_EQ(log_.finalized, 0);
}

TEST(SessionId, FirstArgumentWithTheMarker) {
  struct Case {
    const char* line;
    const char* sid;
  };
  // The marker may sit inside an argument ("x/sid=abc"), quotes keep spaces, a tab separates
  // arguments, the first match wins, and an empty value gives "".
  const Case kCases[] = {
      {"", ""},
      {"QP12:a:1:2:x", ""},
      {"a /sid=123 /sid=456", "123"},
      {"x/sid=abc", "abc"},
      {"\"quoted /sid=with space\" /sid=2", "with space"},
      {"/sid=", ""},
      {"a\t/sid=tab", "tab"},
  };
  for (const Case& c : kCases) EXPECT_EQ(SessionIdFromCommandLine(c.line), c.sid) << c.line;
}

// The SDK ends the auth session: a box, then the process ends with -4 at once.
class StderrBoxHost : public FakeHost {
 public:
  // Prints the box to stderr so the death-test matcher can see it, since boxes recorded in the
  // child process never reach the parent.
  void MessageBox(const std::string& text, const std::string& caption, bool owned) override {
    std::fprintf(stderr, "box[%s|%s|%d]\n", caption.c_str(), text.c_str(), owned ? 1 : 0);
  }
};

TEST(PublisherQuarnDeath, ClosedAuthSessionEndsTheProcess) {
  // The "threadsafe" style re-runs the test binary for the child, which matters because the
  // publisher starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 3 and 5 mark a failed start and a loop that returned; the expected status 252 is -4
  // reduced to its low 8 bits (256 - 4).
  EXPECT_EXIT(
      {
        StandInSdk sdk;
        sdk.Set("auth_close_after", "1");
        StderrBoxHost host;
        RecordingGameLog log;
        Publisher_Quarn p(TestSettings(), host, log);
        if (!p.Initialize(sdk.Token())) _exit(3);
        host.loop.Run();
        _exit(5);
      },
      ::testing::ExitedWithCode(252), "box\\[error\\|AuthClosed 1\\|0\\]");
}

}  // namespace
}  // namespace launcher
