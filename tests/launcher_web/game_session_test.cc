// The game session against the real stand-in game over the real channel: "execute" starts
// ornagame, which asks and reports over the socket; the launcher side runs on the fake host.
#include "launcher_web/game_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher_web/launcher.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/transfer/file_hash.h"
#include "tools/publisher/publisher.h"
#include "platform/channel_client.h"
#include "platform/channel_folder.h"
#include "platform/sync.h"
#include "support/fake_host.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using platform::ScriptArg;
using platform::ScriptValue;
using testing_support::FaultServer;

// Records every title in order and counts Hide calls. Tests use this to check that the window is
// hidden for a run and its title restored afterwards.
class RecordingHost : public testing_support::FakeHost {
 public:
  void SetTitle(const std::string& title) override { titles.push_back(title); }
  void Hide() override { ++hidden; }
  std::vector<std::string> titles;
  int hidden = 0;
};

// Collects game starts, relayed event codes and error codes. GetUserSerial hands back serial and
// serial_answer, which default to empty and 0.
class RecordingPublisher : public Publisher {
 public:
  void OnGameStart() override { ++game_starts; }
  void OnGameEvent(uint32_t code) override { events.push_back(code); }
  void OnError(int32_t code) override { errors.push_back(code); }
  int GetUserSerial(std::string& out) override {
    out = serial;
    return serial_answer;
  }
  int game_starts = 0;
  std::vector<uint32_t> events;
  std::vector<int32_t> errors;
  std::string serial;
  int serial_answer = 0;
};

// The launcher window as the session sees it: page calls of a real CLauncher, engine hooks
// counted.
class TestOwner : public SessionOwner {
 public:
  explicit TestOwner(CLauncher& launcher) : launcher_(launcher) {}
  // Page calls go through the real launcher's page wrapper. So answers set on host_ reach the
  // session with the same type checks and error boxes the command bridge uses.
  int CallScript(const std::string& f, const std::vector<ScriptArg>& a, ScriptValue* r) override {
    return launcher_.page().CallScript(f, a, r);
  }
  bool GetScriptString(const std::string& f, std::string* out, bool box) override {
    return launcher_.page().GetScriptString(f, out, box);
  }
  void SendGameEnd(uint16_t code, uint32_t detail) override { launcher_.page().SendGameEnd(code, detail); }
  // Copies both parts of the launcher's link answer into the session's out-parameters.
  void GetLink(bool quest, const std::vector<ScriptArg>& args, std::string* link, std::string* extra) override {
    LinkAnswer answer = launcher_.GetLinkAnswer(quest, args);
    *link = answer.link;
    *extra = answer.extra;
  }
  bool HandleExternalCommand(uint32_t code, const std::string& data) override {
    return launcher_.HandleExternalCommand(code, data);
  }
  // Executable, folder and language are plain fields that tests change between runs. The fixed
  // user text is what shows up as "id player-7" in the game log.
  std::string GameExecutable() override { return executable; }
  std::string GameFolder() override { return folder; }
  std::string Language() override { return language; }
  void SetLanguage(const std::string& l) override { language = l; }
  std::string UserText() override { return "player-7"; }
  // The engine hooks only count calls, so a run can be checked to stop, abort and wait for the
  // worker exactly once.
  void StopWorker() override { ++stop_worker; }
  void AbortEngine() override { ++abort_engine; }
  void WaitWorker() override { ++wait_worker; }
  void StartBackgroundDownload() override { ++background; }
  bool UseBackgroundDownload() override { return use_background; }
  patch::IniRef VersionDocument() override { return document; }
  std::string PublicKey() override { return key; }
  void ShowClosingWindow() override { ++closing; }

  std::string executable = ORNAGAME;
  std::string folder = ".";
  std::string language = "KOR";
  int stop_worker = 0, abort_engine = 0, wait_worker = 0, background = 0, closing = 0;
  bool use_background = false;
  // These are left empty except in ProtectedExecutable, which fills them with a signed version
  // document and its public key.
  patch::IniRef document;
  std::string key;

 private:
  CLauncher& launcher_;
};

// Three servers are served at /list.xml. Gamma has no crowdness element.
const char kList[] =
    "<list>"
    "<server><id>1</id><ip>127.0.0.1</ip><port>7001</port><name raw_name='a'>Alpha</name>"
    "<crowdness sort='2'>busy</crowdness><permission_mask>0</permission_mask></server>"
    "<server><id>2</id><ip>127.0.0.2</ip><port>7002</port><name raw_name='b'>Beta</name>"
    "<crowdness sort='1'>calm</crowdness><permission_mask>1</permission_mask></server>"
    "<server><id>3</id><ip>127.0.0.3</ip><port>7003</port><name raw_name='c'>Gamma</name>"
    "<permission_mask>1</permission_mask></server>"
    "</list>";

class GameSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string runtime = dir_ / "run";
    mkdir(runtime.c_str(), 0700);
    // The directory is created with mode 0700 before EnsureChannelFolder runs under it.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("ORNAGAME_LOG", (dir_ / "game.log").c_str(), 1);
    ASSERT_TRUE(platform::EnsureChannelFolder(&folder_));
    server_.Add("/list.xml", FaultServer::Route(FaultServer::Kind::kServe, kList));
    server_.Add("/missing.xml", FaultServer::Route(FaultServer::Kind::kStatus, "no", 404));
    host_.Answer("l2w_getUserPermission", ScriptValue::String("0"));
    host_.Answer("l2w_getServerList", ScriptValue::String(server_.Url("/list.xml")));
    // The answer is parsed as the last server, then "server,count" pairs: last server 2, server 3
    // with 2 characters, server 2 with 5. Column 0 of the game log therefore lists 2:Beta (5),
    // 3:Gamma (2), then 1:Alpha.
    host_.Answer("l2w_getUserCharCnt", ScriptValue::String("2|3,2|2,5|"));
    host_.Answer("l2w_getOTP", ScriptValue::String("otp-123"));
    host_.Answer("l2w_getWebLinkUrl", ScriptValue::String("http://web/link|extra-text"));
    host_.Answer("l2w_getQuestClearUrl", ScriptValue::String("http://web/quest"));
    for (const char* f : {"l2w_gameEnd", "l2w_gameEvent", "l2w_setCustomValue", "l2w_trackEvent",
                          "l2w_openPopup", "l2w_externalCommand", "l2w_launcherWndResult"}) {
      host_.Define(f);
    }
    // This launcher serves only as the owner's page wrapper and command target. The session under
    // test is built in MakeSession.
    launcher_ = std::make_unique<CLauncher>("unused", "", publisher_, host_);
    owner_ = std::make_unique<TestOwner>(*launcher_);
    MakeSession(0);
  }
  // The channel stops before the session is destroyed because the channel's callback dereferences
  // session_.
  void TearDown() override {
    channel_.Stop();
    session_.reset();
    unsetenv("ORNAGAME_SCRIPT");
    unsetenv("ORNAGAME_LOG");
    unsetenv("XDG_RUNTIME_DIR");
  }

  // The old channel is stopped before session_ is replaced, for the same reason as in TearDown.
  // The clock lambda returns now_, so idle timing follows the fake clock. Messages are posted to
  // host_.loop, so they are handled only while a test pumps that loop.
  void MakeSession(uint32_t idle_seconds) {
    channel_.Stop();
    session_ = std::make_unique<GameSession>(*owner_, publisher_, host_, channel_, idle_seconds,
                                             [this] { return now_; });
    ASSERT_EQ(channel_.Start(folder_, &host_.loop, [this](const platform::ChannelPeer& p, platform::ChannelMessage m) {
                session_->OnChannelMessage(p, m);
              }),
              0);
  }

  // Runs the window thread until cond holds (or 20 s pass); the fake clock moves step_seconds
  // every 50 ms.
  template <class F>
  bool PumpUntil(F cond, int64_t step_seconds = 0) {
    // 2000 rounds with a 10 ms sleep give about 20 s. Every fifth round, about 50 ms, moves now_
    // by step_seconds. Pending tasks run before each check, so a condition set by a message is
    // seen in the same round.
    for (int i = 0; i < 2000; ++i) {
      host_.loop.RunPending();
      if (cond()) return true;
      platform::SleepMs(10);
      if (i % 5 == 4) now_ += step_seconds;
    }
    return false;
  }
  // A run counts as ended once the page has received at least one l2w_gameEnd.
  bool GameEnded() { return !host_.CallsTo("l2w_gameEnd").empty(); }

  // Executes with a game script and waits for the end; returns the game's log.
  std::string Play(const std::string& script, int64_t step_seconds = 0) {
    setenv("ORNAGAME_SCRIPT", script.c_str(), 1);
    session_->Execute("ENG");
    EXPECT_TRUE(PumpUntil([&] { return GameEnded(); }, step_seconds)) << script;
    return Log();
  }
  std::string Log() {
    std::ifstream in(dir_ / "game.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returns the code and detail of the latest l2w_gameEnd call, or {-1, -1} if there was none.
  std::pair<int64_t, int64_t> End() {
    auto calls = host_.CallsTo("l2w_gameEnd");
    if (calls.empty()) return {-1, -1};
    return {calls.back().args[0].integer, calls.back().args[1].integer};
  }

  testing_support::TempDir dir_;
  std::string folder_;
  FaultServer server_;
  RecordingHost host_;
  RecordingPublisher publisher_;
  std::unique_ptr<CLauncher> launcher_;
  std::unique_ptr<TestOwner> owner_;
  platform::GameChannel channel_;
  std::unique_ptr<GameSession> session_;
  int64_t now_ = 1000000;
};

// The command line quotes the executable, adds -LANGUAGEEXT only for a non-empty language, and is
// cut to 1024 characters. GameArguments builds the same parts as an argv vector.
TEST(GameSessionUnitTest, CommandLineAndEndCodes) {
  EXPECT_EQ(GameCommandLine("C:\\Games\\Orna\\Binaries\\ORNA.exe", "ENG"),
            "\"C:\\Games\\Orna\\Binaries\\ORNA.exe\" -LANGUAGEEXT=ENG");
  EXPECT_EQ(GameCommandLine("C:\\Games\\Orna\\Binaries\\ORNA.exe", ""), "\"C:\\Games\\Orna\\Binaries\\ORNA.exe\"");
  EXPECT_EQ(GameCommandLine(std::string(2000, 'x'), "ENG").size(), 1024u);
  EXPECT_EQ(GameArguments("/g/ORNA", "ENG"), (std::vector<std::string>{"/g/ORNA", "-LANGUAGEEXT=ENG"}));
  EXPECT_EQ(GameArguments("/g/ORNA", ""), (std::vector<std::string>{"/g/ORNA"}));
  struct Case {
    const char* name;
    GameExitInfo info;
    uint32_t last;
    uint16_t code;
    uint32_t detail;
  };
  // Traced results: with {12,0,-1}, the detail is the low half of last (0x12345 gives 0x2345) and
  // the code is 65535. With 0x80050003, the code 3 is the low half and the detail 0x8005 is the
  // high half. A positive third field gives detail 0. A zero second field gives code 0 even when
  // the third field is non-zero.
  const Case kCases[] = {
      {"no exit info", {12, 0, -1}, 0x12345, 65535, 0x2345},
      {"error with facility", {0, 1, static_cast<int32_t>(0x80050003u)}, 7, 3, 0x8005},
      {"B zero", {0, 0, 7}, 7, 0, 0},
      {"positive C", {0, 2, 0x00070009}, 1, 9, 0},
      {"B zero, negative C", {0, 0, static_cast<int32_t>(0xFFFE0001u)}, 1, 0, 0xFFFE},
  };
  for (const Case& c : kCases) {
    GameEnd end = DeriveGameEnd(c.info, c.last);
    EXPECT_EQ(end.code, c.code) << c.name;
    EXPECT_EQ(end.detail, c.detail) << c.name;
  }
}

// The whole channel protocol of one game run.
TEST_F(GameSessionTest, AGameRunAsksPlaysAndEnds) {
  std::string block_519 = std::string(1038, '0');  // 519 bytes as hex
  std::string log = Play(
      "id token list:0 list:1 block:wait raw:1000:" + block_519 +
      " custom:7:42 purchase:A|B|C link:3:hello quest:5:6 raw:25:04000000 event:1002 event:1004"
      " status:fine exit:0:1:0x80050003");
  // exit:0:1:0x80050003 matches the "error with facility" row: code 3 and detail 0x8005. The
  // publisher receives the same 3 as its error.
  EXPECT_EQ(End(), std::make_pair(int64_t{3}, int64_t{0x8005}));
  EXPECT_NE(log.find("start pid="), std::string::npos) << log;
  EXPECT_NE(log.find("language=ENG args=1"), std::string::npos) << log;
  EXPECT_EQ(session_->last_command_line(), std::string("\"") + ORNAGAME + "\" -LANGUAGEEXT=ENG");
  EXPECT_NE(log.find("id player-7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("token otp-123\n"), std::string::npos) << log;
  // Column 0: last server (2) first, then more characters (3 has 2... wait: counts 3:2, 2:5).
  EXPECT_NE(log.find("list last=2 column=0 servers=3 2:Beta (5) 3:Gamma (2) 1:Alpha\n"), std::string::npos) << log;
  EXPECT_NE(log.find("list last=2 column=1 servers=3"), std::string::npos) << log;
  EXPECT_NE(log.find("region OrnaKR\n"), std::string::npos) << log;
  EXPECT_NE(log.find("link 3 http://web/link|extra-text\n"), std::string::npos) << log;
  EXPECT_NE(log.find("quest http://web/quest|"), std::string::npos) << log;
  EXPECT_NE(log.find("end 0"), std::string::npos) << log;
  EXPECT_EQ(session_->game_block()[4], 42);  // the 520-byte block, not the 519-byte one

  // custom:7:42 produces two calls. The first names server_id with the value "7", and the second
  // carries "42".
  auto custom = host_.CallsTo("l2w_setCustomValue");
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom[0].args[1].text, "server_id");
  EXPECT_EQ(custom[0].args[2].text, "7");
  EXPECT_EQ(custom[1].args[2].text, "42");
  auto track = host_.CallsTo("l2w_trackEvent");
  ASSERT_EQ(track.size(), 1u);
  EXPECT_EQ(track[0].args[0].text, "purchase");
  EXPECT_EQ(track[0].args[1].text, "A");
  EXPECT_EQ(track[0].args[2].text, "B");
  ASSERT_EQ(host_.CallsTo("l2w_openPopup").size(), 1u);
  // The raw:25:04000000 step is the one this test pairs with the single l2w_openPopup call and its
  // argument 4.
  EXPECT_EQ(host_.CallsTo("l2w_openPopup")[0].args[0].integer, 4);
  auto quest = host_.CallsTo("l2w_getQuestClearUrl");
  ASSERT_EQ(quest.size(), 1u);
  EXPECT_EQ(quest[0].args[0].integer, 5);
  auto events = host_.CallsTo("l2w_gameEvent");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].args[0].integer, 1002);
  // Both events reach the publisher, but only 1002 reaches the page as l2w_gameEvent.
  EXPECT_EQ(publisher_.events, (std::vector<uint32_t>{1002, 1004}));
  EXPECT_EQ(session_->game_phase(), 2);
  EXPECT_EQ(publisher_.game_starts, 1);
  EXPECT_EQ(publisher_.errors, (std::vector<int32_t>{3}));
  // Each engine hook runs once per run. The owner's language becomes the one Execute was given.
  EXPECT_EQ(owner_->stop_worker, 1);
  EXPECT_EQ(owner_->abort_engine, 1);
  EXPECT_EQ(owner_->closing, 1);
  EXPECT_EQ(owner_->wait_worker, 1);
  EXPECT_EQ(owner_->language, "ENG");
  // Hidden while it ran, the title was the one the game looks for, and then all came back.
  EXPECT_EQ(host_.hidden, 1);
  EXPECT_EQ(host_.titles, (std::vector<std::string>{"LAUNCHER_WINDOW", "ORNA Launcher"}));
  EXPECT_EQ(host_.shown, 1);
  // After the end, the channel stops listening under the game window title and the session no
  // longer holds the game.
  EXPECT_FALSE(channel_.IsListening(kGameWindowTitle));
  EXPECT_FALSE(session_->game_held());
}

TEST_F(GameSessionTest, EndCodesOfARun) {
  struct Case {
    const char* name;
    std::string script;
    int64_t code, detail;
    std::vector<int32_t> publisher_errors;
  };
  const Case kCases[] = {
      {"no exit info", "event:1005", 65535, 1005, {65535}},
      {"exit info 0,0,7", "exit:0:0:7", 0, 0, {0}},
      {"fatal event", "event:1024:9:5 sleep:300", 65285, 5, {65285}},
      {"1877 is an ordinary event", "event:1024:9:1877 exit:0:0:7", 0, 0, {0}},
      {"a crash without exit info", "event:1003 crash", 65535, 1003, {65535}},
  };
  // All rows share one session. The recorded calls and errors are cleared so that End and the
  // counts see only this row's run.
  for (const Case& c : kCases) {
    host_.calls.clear();
    publisher_.errors.clear();
    Play(c.script);
    EXPECT_EQ(End(), std::make_pair(c.code, c.detail)) << c.name;
    // A fatal event ends the run on the launcher side only: no second end when the game exits.
    for (int i = 0; i < 80; ++i) {
      // About 800 more milliseconds of pumping give a late exit message time to arrive, so a
      // second end would show up in the count.
      host_.loop.RunPending();
      platform::SleepMs(10);
    }
    EXPECT_EQ(host_.CallsTo("l2w_gameEnd").size(), 1u) << c.name;
    EXPECT_EQ(publisher_.errors, c.publisher_errors) << c.name;
  }
}

TEST_F(GameSessionTest, FailuresBeforeTheStart) {
  // The list server answers 404: 273 with the status, the game never starts.
  host_.Answer("l2w_getServerList", ScriptValue::String(server_.Url("/missing.xml")));
  session_->Execute("");
  EXPECT_EQ(End(), std::make_pair(int64_t{273}, int64_t{404}));
  EXPECT_EQ(host_.hidden, 0);
  EXPECT_TRUE(host_.titles.empty());

  // No list server at all: the game starts with the list in hand. A missing executable: 275 with
  // the system error (ENOENT), the title restored.
  host_.calls.clear();
  host_.Answer("l2w_getServerList", ScriptValue::String(""));
  // This path does not exist, so the start fails with ENOENT (2) after the title has already been
  // switched. That is why both titles appear.
  owner_->executable = (dir_ / "missing-game");
  session_->Execute("");
  EXPECT_EQ(End(), std::make_pair(int64_t{275}, int64_t{2}));
  EXPECT_EQ(host_.titles, (std::vector<std::string>{"LAUNCHER_WINDOW", "ORNA Launcher"}));
  // The command line is recorded even though the start failed. It uses the owner's KOR because
  // Execute was given an empty language.
  EXPECT_EQ(session_->last_command_line(), "\"" + owner_->executable + "\" -LANGUAGEEXT=KOR");

  // A page without "l2w_getUserPermission": its error box, and nothing else.
  host_.calls.clear();
  host_.page.erase("l2w_getUserPermission");
  session_->Execute("");
  EXPECT_TRUE(host_.CallsTo("l2w_gameEnd").empty());
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0].text, "JS function [l2w_getUserPermission] error");
}

// Messages of a process that is neither the game nor the voice program are ignored, except the
// exit result and status text, which any sender may give.
TEST_F(GameSessionTest, SenderRules) {
  // The game identifies itself and then sleeps 1.5 s, so the intruder's messages arrive while the
  // run is live.
  setenv("ORNAGAME_SCRIPT", "id sleep:1500 event:1003", 1);
  session_->Execute("");
  ASSERT_TRUE(PumpUntil([&] { return session_->game_window() != 0; }));
  std::atomic<int> answers{-1};
  // A second connection from this process sends code 1, event 1002 and a 12-byte code-1020
  // payload. It then waits 700 ms for any reply. The test expects that payload to end the run with
  // code 9.
  std::thread intruder([&] {
    platform::ChannelClient client;
    if (client.Connect() != 0) return;
    client.Send(1, "");
    client.Send(1002, "");
    std::string exit_info(12, '\0');
    exit_info[4] = 1;
    exit_info[8] = 9;
    client.Send(1020, exit_info);
    platform::ChannelMessage reply;
    answers = client.Receive(&reply, 700) == 0 ? 1 : 0;
  });
  // The loop must be pumped while the intruder waits, because messages are handled only on the
  // window loop. Otherwise "no reply" would prove nothing.
  PumpUntil([&] { return answers.load() >= 0; });
  intruder.join();
  EXPECT_EQ(answers.load(), 0) << "no reply to the intruder";
  ASSERT_TRUE(PumpUntil([&] { return GameEnded(); }));
  auto events = host_.CallsTo("l2w_gameEvent");
  ASSERT_EQ(events.size(), 1u) << "the intruder's 1002 is not relayed";
  EXPECT_EQ(events[0].args[0].integer, 1003);
  EXPECT_EQ(End(), std::make_pair(int64_t{9}, int64_t{0})) << "1020 is taken from any sender";
}

TEST_F(GameSessionTest, IdleRepeatAndBackgroundDownload) {
  // With 300 idle seconds and 60 fake seconds per 50 ms, five idle minutes pass every 250 ms. The
  // game's 2 s sleep therefore yields several repeats of the last event.
  MakeSession(300);
  owner_->use_background = true;
  Play("event:1003 sleep:2000 exit:0:0:0", /*step_seconds=*/60);
  auto events = host_.CallsTo("l2w_gameEvent");
  // One report from the game, then one repeat for every 5 idle minutes of the fake clock.
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.args[0].integer, 1003);
  // With use_background set, the session starts the background download once for the run.
  EXPECT_EQ(owner_->background, 1);
}

// With "launcher_wnd" armed and no game running, a channel message is the page's command.
TEST_F(GameSessionTest, ExternalCommandWhileNoGameRuns) {
  // launcher_wnd arms the flag on launcher_, which the owner forwards through
  // HandleExternalCommand. The payload is cut at its NUL, so the page gets "open shop".
  ASSERT_EQ(channel_.Listen("external"), 0);
  launcher_->OnBeforeNavigate("command:launcher_wnd");
  platform::ChannelClient client;
  ASSERT_EQ(client.Connect("external"), 0);
  ASSERT_EQ(client.Send(77, std::string("open shop\0tail", 14)), 0);
  ASSERT_EQ(client.Send(1, ""), 0);  // the flag is spent: this one is judged as a game message
  ASSERT_TRUE(PumpUntil([&] { return !host_.CallsTo("l2w_externalCommand").empty(); }));
  // A short wait and one more pump let the second message be handled before the calls are counted.
  platform::SleepMs(100);
  host_.loop.RunPending();
  auto calls = host_.CallsTo("l2w_externalCommand");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0].integer, 77);
  EXPECT_EQ(calls[0].args[1].text, "open shop");
  platform::ChannelMessage reply;
  EXPECT_EQ(client.Receive(&reply, 200), ETIMEDOUT) << "no game: nobody answers code 1";
}

// Voice requests of the game reach the stand-in voice program through its tool, and its answers
// come back over the channel.
TEST_F(GameSessionTest, VoiceRequestsReachTheVoiceProgram) {
  std::filesystem::create_directories(dir_.path() / "voice");
  std::filesystem::create_symlink(ORNAVOICE, dir_.path() / "voice" / "VlCmdLine.exe");
  dir_.Write("reg/user.reg",
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_CURRENT_USER\\Software\\Ostrel Corporation\\Voice Lounge\\User Pref]\n"
             "\"Main Path\"=\"" + (dir_ / "voice") + "\"\n");
  setenv("ORNALAUNCH_REGISTRY_DIR", (dir_ / "reg").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  setenv("ORNAVOICE_LOG", (dir_ / "voice.log").c_str(), 1);
  setenv("ORNAGAME_SCRIPT",
         "sleep:600 text:room-a voice:8 sleep:800 voice:17 sleep:300 event:1012 event:1002 "
         "sleep:800 voice:12 voice:19:50 exit:0:0:0",
         1);
  session_->Execute("");
  platform::Process voice_program;
  // The voice program is started beside the game, and the session is expected to adopt its process
  // id as the voice window.
  ASSERT_EQ(platform::SpawnProcess({ORNAVOICE, "serve"}, -1, &voice_program), 0);
  ASSERT_TRUE(PumpUntil([&] { return GameEnded(); }));
  EXPECT_TRUE(session_->voice().available());
  EXPECT_EQ(session_->voice().window(), voice_program.pid());
  EXPECT_EQ(session_->voice().current_room(), 0) << "left when the game left phase 4";
  // SIGTERM makes the program announce it is leaving. The loop is pumped until the session marks
  // voice unavailable, before the process is reaped.
  kill(voice_program.pid(), SIGTERM);
  PumpUntil([&] { return !session_->voice().available(); });
  voice_program.Wait();
  std::ifstream in(dir_ / "voice.log");
  std::stringstream voice_log;
  voice_log << in.rdbuf();
  EXPECT_NE(voice_log.str().find("url voicelounge:?room.create?id=room-a\n"), std::string::npos) << voice_log.str();
  EXPECT_NE(voice_log.str().find("url voicelounge:?mic.getvol\n"), std::string::npos) << voice_log.str();
  EXPECT_NE(voice_log.str().find("url voicelounge:501?room.leave?\n"), std::string::npos) << voice_log.str();
  EXPECT_FALSE(session_->voice().available()) << "the program said goodbye";
  // After leaving, the game's own leave and volume requests are refused: 13 comes back.
  EXPECT_NE(Log().find("voice-answer 13 0"), std::string::npos) << Log();
  unsetenv("ORNALAUNCH_REGISTRY_DIR");
  unsetenv("XDG_DATA_HOME");
  unsetenv("ORNAVOICE_LOG");
}

// Reads the whole file as bytes, giving an empty string when it can't be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The signed list of protected files guards the game executable: a wrong digest or a list that
// does not verify stops the start; a matching one starts the bytes that were hashed.
TEST_F(GameSessionTest, ProtectedExecutable) {
  std::string error;
  // Each run of GenerateKeys writes a 1024-bit pair as DER files. The public key becomes the
  // owner's key, and the private key signs the list.
  ASSERT_EQ(publish::GenerateKeys(dir_ / "key.der", dir_ / "pub.der", 1024, &error), 0) << error;
  std::string game = dir_ / "Binaries/game";
  std::filesystem::create_directories(dir_.path() / "Binaries");
  std::filesystem::copy_file(ORNAGAME, game);
  transfer::FileHash hash;
  hash.SetFile(game);
  std::string digest;
  ASSERT_EQ(hash.ComputeFile(&digest, 33, nullptr), 0);
  // Rewrites version.ini, adds one entry mapping name to digest, signs the list into that file
  // with the private key, and loads the result as the version document.
  auto signed_document = [&](const std::string& value, const std::string& name) {
    std::string ini = dir_.Write("version.ini", "[Version]\r\nVersion=1\r\n");
    patch::HashCheckList list;
    list.Add(name, value);
    std::string private_key = ReadAll(dir_ / "key.der");
    EXPECT_EQ(list.Sign(reinterpret_cast<const uint8_t*>(private_key.data()), private_key.size(), ini), 1);
    std::string bytes = ReadAll(ini);
    return patch::IniRef(patch::IniDocument::Create(ini, bytes.data(), bytes.size()));
  };
  owner_->executable = game;
  owner_->folder = dir_.path().string();
  struct Case {
    const char* name;
    std::string value;
    std::string entry;
    bool other_key;
    int64_t end;
  };
  const Case kCases[] = {
      {"digest differs", std::string(32, '0'), game, false, 278},
      {"relative entry, other case and separator", std::string(32, '0'), "BINARIES\\GAME", false, 278},
      {"list signed by another key", digest, game, true, 274},
      {"digest matches", digest, game, false, 0},
      {"not in the list", std::string(32, '0'), "Binaries/other", false, 0},
  };
  for (const Case& c : kCases) {
    host_.calls.clear();
    // Every row gets a fresh signed document and a reset key, so a row's key or entry never
    // carries into the next one.
    owner_->document = signed_document(c.value, c.entry);
    owner_->key = ReadAll(dir_ / "pub.der");
    if (c.other_key) {
      ASSERT_EQ(publish::GenerateKeys(dir_ / "k2.der", dir_ / "p2.der", 1024, &error), 0);
      owner_->key = ReadAll(dir_ / "p2.der");
    }
    // Rows that fail never start the game. Their end is already recorded when Execute returns, so
    // End is checked without pumping.
    if (c.end != 0) {
      session_->Execute("");
      EXPECT_EQ(End(), std::make_pair(c.end, int64_t{0})) << c.name;
    } else {
      Play("exit:0:0:0");
      EXPECT_EQ(End(), std::make_pair(int64_t{0}, int64_t{0})) << c.name;
    }
  }
}

// The launcher itself: the page's "execute" runs the game through CLauncher's command table, and
// the game's messages reach the launcher through the channel it opened in Run.
TEST_F(GameSessionTest, ThePageStartsTheGameThroughTheLauncher) {
  // The fixture's channel and session are dropped because launcher.Run opens its own channel for
  // the game's messages.
  channel_.Stop();
  session_.reset();
  CLauncher launcher("unused", "", publisher_, host_);
  ASSERT_EQ(launcher.Run(), 0);
  ASSERT_TRUE(launcher.OnBeforeNavigate(std::string("command:game_path|") + dir_.path().string() + "|" + ORNAGAME));
  setenv("ORNAGAME_SCRIPT", "id token list:3 event:1002 exit:0:1:0x00020007", 1);
  ASSERT_TRUE(launcher.OnBeforeNavigate("command:execute|JPN"));
  EXPECT_EQ(host_.hidden, 1);
  ASSERT_TRUE(PumpUntil([&] { return GameEnded(); }));
  // 0x00020007 with second field 1 is positive, so the code is its low half, 7, and the detail is
  // 0.
  EXPECT_EQ(End(), std::make_pair(int64_t{7}, int64_t{0}));
  std::string log = Log();
  EXPECT_NE(log.find("language=JPN"), std::string::npos) << log;
  EXPECT_NE(log.find("token otp-123"), std::string::npos) << log;
  EXPECT_NE(log.find("list last=2 column=3 servers=3"), std::string::npos) << log;
  EXPECT_EQ(launcher.language(), "JPN");
  EXPECT_EQ(host_.CallsTo("l2w_gameEvent").size(), 1u);
  EXPECT_EQ(host_.titles.back(), "ORNA Launcher");
  // The window is shown once when Run starts and once after the game ends, and the title ends as
  // the launcher's own.
  EXPECT_EQ(host_.shown, 2) << "once at start-up, once when the game ended";
}

}  // namespace
}  // namespace launcher
