// The launcher's start-up path (RunLauncher) with the stand-in login SDK, the real game log library
// and ornaserver's game-log endpoint, on the fake host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "launcher_web/startup.h"
#include "publisher/publisher_fixture.h"
#include "support/fake_host.h"
#include "support/ornaserver_process.h"
#include "support/stalled_endpoint.h"

namespace launcher {
namespace {

// Reads the whole file into a string; a file that cannot be opened, or is still empty, gives "",
// which WaitForLog treats as "not written yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The message loop of the fake host runs the test's body while the launcher is up.
class LoopHost : public testing_support::FakeHost {
 public:
  // Runs once from inside RunMessageLoop, so the test body executes while RunLauncher is in its
  // message loop; left empty, the loop returns at once.
  std::function<void()> while_running;
  // Returning 0 as soon as the body ends lets RunLauncher finish within the test instead of
  // waiting for a real window to close.
  int RunMessageLoop() override {
    if (while_running) while_running();
    return 0;
  }
};

// Each test gets its own SDK directory and a fresh server process; sdk_ is built before SetUp
// runs, so its directory and secret file already exist when the server starts.
class LauncherLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server shares the SDK's directory as root, writes its game log there as gamelog.txt, and
    // signs with the SDK's secret file. Its user entry joins kUser, serial 4242 (equal to kSerial)
    // and the password "pw" that Login sends by default.
    server_ = std::make_unique<testing_support::OrnaServerProcess>(
        ORNASERVER, std::vector<std::string>{"--root", sdk_.Dir().path().string(), "--log", sdk_.Dir() / "gamelog.txt",
                                             "--token-secret", sdk_.SecretPath(), "--user",
                                             std::string(testing_support::StandInSdk::kUser) + ":4242:pw"});
    // An empty URL means the server did not come up; an ASSERT in SetUp keeps the test body from
    // running.
    ASSERT_FALSE(server_->Url().empty());
    // Sends the launcher's game-log reports to this server; the stalled-endpoint test overwrites
    // it, and TearDown removes it so no later test inherits it.
    setenv("ORNALAUNCH_GAMELOG_HOST", server_->HostPort().c_str(), 1);
  }
  void TearDown() override { unsetenv("ORNALAUNCH_GAMELOG_HOST"); }

  // A token from the server's login endpoint, as the publisher's front end hands it over.
  std::string Login(const std::string& password = "pw") {
    // curl's -f makes it print nothing on an HTTP error, so a refused login yields an empty token,
    // which the "wrong" password check relies on.
    std::string cmd = "curl -sf --data 'user=demo&password=" + password + "' " + server_->Url() + "/login";
    // If popen fails, the token stays empty.
    FILE* pipe = popen(cmd.c_str(), "r");
    char buf[512] = {};
    std::string token;
    if (pipe != nullptr) {
      while (fgets(buf, sizeof(buf), pipe) != nullptr) token += buf;
      pclose(pipe);
    }
    return token;
  }

  // Polls up to 1000 times at 10 ms, about ten seconds. It returns the last text read even without
  // the needle, so the caller's find checks fail and print the log.
  std::string WaitForLog(const std::string& needle) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text = ReadFile(sdk_.Dir() / "gamelog.txt");
      if (text.find(needle) != std::string::npos) break;
      usleep(10000);
    }
    return text;
  }

  // Constructing it points QMCOGAME_CONFIG at its config file; its destructor unsets the variable.
  testing_support::StandInSdk sdk_;
  std::unique_ptr<testing_support::OrnaServerProcess> server_;
};

TEST_F(LauncherLoginTest, ServerIssuedTokenReachesThePageAndStageOneIsRecorded) {
  const std::string token = Login();
  // rfind with start position 0 is a prefix test: the token must begin with "QP12:demo:".
  ASSERT_EQ(token.rfind("QP12:demo:", 0), 0u) << token;
  EXPECT_EQ(Login("wrong"), "");
  LoopHost host;
  std::string log;
  // The body blocks inside the launcher's loop until the server has logged stageTo=1, so the log
  // is captured while the launcher is still up.
  host.while_running = [&] { log = WaitForLog("stageTo=1&"); };
  // The " /sid=run-7" after the token reappears as _sid=run-7 in the logged target and cookie.
  EXPECT_EQ(RunLauncher(token + " /sid=run-7", host), 0);
  // gtest evaluates the streamed boxes[0] only when the check fails, that is, only when a box
  // exists.
  EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
  // The page URL was decorated by the SDK.
  EXPECT_NE(host.navigated_url.find("launcher.aspx?qm=1"), std::string::npos) << host.navigated_url;
  // The report goes to the page named by the settings' number, with _oid=4242 taken from the
  // user's serial.
  EXPECT_NE(log.find("GET /106529.html"), std::string::npos) << log;
  EXPECT_NE(log.find("target=/106529.html?type=stage&stageTo=1&stageFrom=-1&comment=&_oid=4242&_sid=run-7&_mid="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cookie=_MID="), std::string::npos) << log;
  EXPECT_NE(log.find("; _OID=4242; _SID=run-7"), std::string::npos) << log;
  EXPECT_NE(log.find("agent=ORNA(&os="), std::string::npos) << log;
  // The authentication text never reaches the log service.
  EXPECT_EQ(log.find(token.substr(token.rfind(':') + 1)), std::string::npos);
}

// The stand-in's token check: only an unaltered, unexpired token for the configured user passes.
TEST(AuthToken, OnlyTheIssuedTokenOfTheUserPasses) {
  // A fixed "now" keeps the expiry cases independent of the clock.
  const std::string secret = "s3cret";
  const int64_t now = 1700000000;
  const std::string good = qmco::IssueToken(secret, "demo", 4242, now + 600);
  std::string flipped_sig = good;
  // Swapping between '0' and '1' always changes the last character, whatever it was.
  flipped_sig.back() = flipped_sig.back() == '0' ? '1' : '0';
  std::string other_serial = good;
  // ":4242:" and ":4243:" are both six characters, so only the serial changes while the old
  // signature stays; the check must then report kForged.
  other_serial.replace(other_serial.find(":4242:"), 6, ":4243:");
  struct Case {
    const char* name;
    std::string text;
    qmco::TokenCheck expected;
  };
  // The expected results are shown in the table. A token expiring exactly at now counts as
  // kExpired. A correctly signed token for serial 7 is kOtherUser, not kForged. good.substr(10)
  // drops the ten-character "QP12:demo:", so inserting "x:" adds a field and gives kMalformed.
  const Case kCases[] = {
      {"valid", good, qmco::TokenCheck::kValid},
      {"valid after other arguments", "--x " + good + " /sid=1", qmco::TokenCheck::kValid},
      {"altered signature", flipped_sig, qmco::TokenCheck::kForged},
      {"altered serial", other_serial, qmco::TokenCheck::kForged},
      {"cut signature", good.substr(0, good.size() - 2), qmco::TokenCheck::kForged},
      {"no signature", good.substr(0, good.rfind(':') + 1), qmco::TokenCheck::kForged},
      {"other secret", qmco::IssueToken("other", "demo", 4242, now + 600), qmco::TokenCheck::kForged},
      {"expired", qmco::IssueToken(secret, "demo", 4242, now), qmco::TokenCheck::kExpired},
      {"other user", qmco::IssueToken(secret, "eve", 4242, now + 600), qmco::TokenCheck::kOtherUser},
      {"other serial", qmco::IssueToken(secret, "demo", 7, now + 600), qmco::TokenCheck::kOtherUser},
      {"extra piece", "QP12:demo:x:" + good.substr(10), qmco::TokenCheck::kMalformed},
      {"no token", "/sid=1", qmco::TokenCheck::kMissing},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(qmco::CheckToken(secret, c.text, now, "demo", 4242), c.expected) << c.name;
  }
  // An empty secret is rejected as kMalformed even for a good token.
  EXPECT_EQ(qmco::CheckToken("", good, now, "demo", 4242), qmco::TokenCheck::kMalformed) << "no secret";
}

// The token is signed with a different secret, so RunLauncher returns -1 before its loop ever
// runs. One box is shown and no page is navigated.
TEST_F(LauncherLoginTest, ForgedTokenEndsTheStartWithTheAttachBox) {
  std::string token = qmco::IssueToken("not the server's secret", "demo", 4242, time(nullptr) + 600);
  LoopHost host;
  bool ran = false;
  host.while_running = [&] { ran = true; };
  EXPECT_EQ(RunLauncher(token, host), -1);
  EXPECT_FALSE(ran);
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0].text, "AttachAuth error 1003");
  EXPECT_EQ(host.boxes[0].caption, "error");
  EXPECT_TRUE(host.navigated_url.empty());
}

TEST_F(LauncherLoginTest, StalledGameLogEndpointNeverHoldsPageCommands) {
  testing_support::StalledEndpoint endpoint;
  ASSERT_NE(endpoint.Port(), 0);
  // Overrides the address that SetUp set; TearDown still clears it.
  setenv("ORNALAUNCH_GAMELOG_HOST", endpoint.HostPort().c_str(), 1);

  LoopHost host;
  host.Define("l2w_launcherWndResult");
  int answered = 0;
  host.while_running = [&] {
    // Page commands on the window thread while every report waits on the dead endpoint; each
    // returns without touching the network (a wait here would hang the test until its timeout).
    for (int i = 0; i < 50; ++i) {
      // Each pass sends one page command through the host's event sink. answered holds the running
      // count of results the launcher sent back to the page.
      host.events->OnBeforeNavigate("command:launcher_wnd");
      answered = static_cast<int>(host.CallsTo("l2w_launcherWndResult").size());
    }
  };
  // Uses a real token from the server so start-up gets past authentication; 50 means every command
  // was answered while the reports were stalled.
  EXPECT_EQ(RunLauncher(Login(), host), 0);
  EXPECT_EQ(answered, 50);
}

}  // namespace
}  // namespace launcher
