// GameLogManager with a recording sender, and the exports of libstagelog.so against ornaserver.
#include "GameLogManager/game_log_manager.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "GameLogManager/client_environment.h"
#include "GameLogManager/machine_id.h"
#include "GameLogManager/stagelog.h"
#include "platform/text.h"
#include "support/ornaserver_process.h"
#include "support/stalled_endpoint.h"
#include "support/temp_dir.h"

namespace stagelog {
namespace {

// Records every request and its agent under mu and wakes waiters. While hold is set, Send blocks
// after recording, so a test can keep one report in flight and fill the manager's queue behind it.
class RecordingSender : public RequestSender {
 public:
  // The request is recorded before any blocking, so WaitFor(n) can see a report that is still held
  // on the wire.
  void Send(const LogRequest& request, const std::u16string& agent, const std::function<bool()>& stop) override {
    std::unique_lock<std::mutex> lock(mu);
    sent.push_back(request);
    agents.push_back(agent);
    cv.notify_all();
    // A held sender stands for a slow network: it returns when released or stopped.
    while (hold && !stop()) cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  // Waits at most 10 seconds and returns silently on timeout. Callers follow it with an assertion
  // on Sent().size() so that a timeout still fails the test.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the sender thread
  // keeps appending.
  std::vector<LogRequest> Sent() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<LogRequest> sent;
  // Parallel to sent: agents[i] is the agent passed with sent[i].
  std::vector<std::u16string> agents;
};

// Builds a GameLogManager from fixed machine sources: the given command line, environment
// "(env;)", machine id "AAECAwQF", and a performance counter that either yields 1234567890123 or
// reports failure.
struct Harness {
  explicit Harness(std::string command_line = "ornalaunch", bool counter = true) {
    auto s = std::make_unique<RecordingSender>();
    // The raw pointer is taken before ownership of the sender moves into the manager. It stays
    // valid only as long as manager lives.
    sender = s.get();
    MachineSources sources;
    sources.command_line = [command_line] { return command_line; };
    sources.environment = [] { return std::u16string(u"(env;)"); };
    sources.machine_id = [] { return std::u16string(u"AAECAwQF"); };
    if (counter) {
      sources.performance_counter = [](uint64_t* v) {
        *v = 1234567890123ull;
        return true;
      };
    } else {
      // A failing counter makes the manager fall back to another way of producing a generated
      // session id. The test only requires that id to be non-empty decimal digits.
      sources.performance_counter = [](uint64_t*) { return false; };
    }
    manager = std::make_unique<GameLogManager>(sources, std::move(s));
  }
  RecordingSender* sender;
  std::unique_ptr<GameLogManager> manager;
};

TEST(GameLogManager, InitialisationRules) {
  Harness h;
  EXPECT_EQ(h.manager->Agent(), u"Unknown");
  // Writes are refused with 0 until Initialize succeeds.
  EXPECT_EQ(h.manager->WriteStage(1, u""), 0);  // not initialised
  // An empty report URL makes initialisation fail and leaves the manager uninitialised.
  EXPECT_EQ(h.manager->Initialize(u"ORNA", u"", u"abc"), 0);
  EXPECT_FALSE(h.manager->Initialized());
  ASSERT_EQ(h.manager->Initialize(u"ORNA", u"http://h/1.html", u"abc"), 1);
  // The agent is the game code followed directly by the environment text: "ORNA" + "(env;)".
  EXPECT_EQ(h.manager->Agent(), u"ORNA(env;)");
  // A second Initialize while initialised is refused and keeps the first session id.
  EXPECT_EQ(h.manager->Initialize(u"ORNA", u"http://other/", u"x"), 0);
  EXPECT_EQ(h.manager->SessionId(), u"abc");
  // A session id supplied by the caller starts the stage history at -1. Generated ids start at -2.
  EXPECT_EQ(h.manager->LastStage(), -1);
  // Finalize clears the session id and refuses further writes until the next Initialize.
  h.manager->Finalize();
  EXPECT_FALSE(h.manager->Initialized());
  EXPECT_EQ(h.manager->SessionId(), u"");
  EXPECT_EQ(h.manager->WriteStage(1, u""), 0);
}

TEST(GameLogManager, GeneratedSessionIds) {
  struct Case {
    const char* name;
    std::u16string given;
    bool counter;
  };
  const Case kCases[] = {
      {"%SID%", u"%SID%", true}, {"blank", u" \t ", true}, {"empty", u"", true}, {"no counter", u"%SID%", false}};
  for (const Case& c : kCases) {
    Harness h("ornalaunch", c.counter);
    ASSERT_EQ(h.manager->Initialize(u"G", u"http://h/1.html", c.given), 1) << c.name;
    std::u16string sid = h.manager->SessionId();
    if (c.counter) {
      // With a working counter, the generated id is the counter's decimal value.
      EXPECT_EQ(sid, u"1234567890123") << c.name;
    } else {
      EXPECT_FALSE(sid.empty()) << c.name;
      EXPECT_EQ(sid.find_first_not_of(u"0123456789"), std::u16string::npos) << c.name;
    }
    EXPECT_EQ(h.manager->LastStage(), -2) << c.name;
    h.manager->WriteStage(1, u"");
    h.sender->WaitFor(1);
    ASSERT_EQ(h.sender->Sent().size(), 1u) << c.name;
    // The first report carries the previous last stage, so a generated session starts with
    // stageFrom=-2.
    EXPECT_NE(h.sender->Sent()[0].url.find(u"&stageFrom=-2&"), std::u16string::npos) << c.name;
  }
}

TEST(GameLogManager, ReportUrlsCarryStagesOwnerSessionMachineAndUser) {
  // The owner comes from the QP11 token on the command line (987). The "/sid=x" argument has no
  // effect, since the session id "abc" is given explicitly.
  Harness h("ornalaunch QP11:name:987:text /sid=x");
  ASSERT_EQ(h.manager->Initialize(u"ORNA", u"http://h/106529.html", u"abc"), 1);
  h.manager->SetUserId(u"u1");
  EXPECT_EQ(h.manager->WriteStage(1, u"a b"), 1);
  // An error report carries stageFrom but does not move the last stage. The next stage report
  // still says stageFrom=1.
  EXPECT_EQ(h.manager->WriteError(5, u"\u00F6"), 1);
  // SetOwnerId overrides the owner taken from the command line for later reports, including
  // negative values.
  h.manager->SetOwnerId(-7);
  EXPECT_EQ(h.manager->WriteStage(3, u""), 1);
  h.sender->WaitFor(3);
  std::vector<LogRequest> sent = h.sender->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url,
            u"http://h/106529.html?type=stage&stageTo=1&stageFrom=-1&comment=a%20b&_oid=987&_sid=abc&_mid=AAECAwQF&uid=u1");
  EXPECT_EQ(sent[1].url,
            u"http://h/106529.html?type=error&error=5&stageFrom=1&comment=%c3%b6&_oid=987&_sid=abc&_mid=AAECAwQF&uid=u1");
  EXPECT_EQ(sent[2].url,
            u"http://h/106529.html?type=stage&stageTo=3&stageFrom=1&comment=&_oid=-7&_sid=abc&_mid=AAECAwQF&uid=u1");
  // Owner, session and machine ids also travel as separate request fields. The export test sees
  // them as cookies.
  EXPECT_EQ(sent[0].owner_id, u"987");
  EXPECT_EQ(sent[0].session_id, u"abc");
  EXPECT_EQ(sent[0].machine_id, u"AAECAwQF");
  EXPECT_EQ(h.sender->agents[0], u"ORNA(env;)");
}

TEST(GameLogManager, RecordFieldsAreCutToTheirLengths) {
  Harness h;
  std::u16string long_sid(40, u'9');
  ASSERT_EQ(h.manager->Initialize(u"G", std::u16string(u"http://h/") + std::u16string(1100, u'p'), long_sid), 1);
  h.manager->WriteStage(1, u"");
  h.sender->WaitFor(1);
  LogRequest r = h.sender->Sent().at(0);
  // The session id is cut to 31 characters and the whole report URL to 1023.
  EXPECT_EQ(r.session_id, std::u16string(31, u'9'));
  EXPECT_EQ(r.url.size(), 1023u);
}

TEST(GameLogManager, FullQueueRefusesTheNinthWaitingReport) {
  Harness h;
  // With the sender held, the first report stays in Send, so only later reports occupy the queue.
  h.sender->hold = true;
  ASSERT_EQ(h.manager->Initialize(u"G", u"http://h/1.html", u"s"), 1);
  ASSERT_EQ(h.manager->WriteStage(1, u""), 1);
  h.sender->WaitFor(1);  // the sender is busy with the first report
  // Eight reports wait in the queue. The one in flight is not counted by QueuedForTesting.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h.manager->WriteStage(10 + i, u""), 1) << i;
  EXPECT_EQ(h.manager->QueuedForTesting(), 8u);
  // A ninth waiting report is refused with 0, whether it is a stage or an error.
  EXPECT_EQ(h.manager->WriteStage(50, u""), 0);
  EXPECT_EQ(h.manager->WriteError(51, u""), 0);
  // The refused stage still counts as the last one, so the next report would say stageFrom=50.
  EXPECT_EQ(h.manager->LastStage(), 50);  // the refused stage still counts as the last one
  h.sender->Release();
  // 1 in flight + 8 queued = 9 delivered. The refused ones never reach the sender.
  h.sender->WaitFor(9);
  EXPECT_EQ(h.sender->Sent().size(), 9u);
  // Reports queued when finalising stay queued.
  h.sender->hold = true;
  h.manager->WriteStage(60, u"");
  h.sender->WaitFor(10);
  h.manager->WriteStage(61, u"");
  // Finalize returns even though the held Send only leaves its loop on release or stop. Report 61,
  // still queued, is neither sent nor dropped.
  h.manager->Finalize();
  EXPECT_EQ(h.manager->QueuedForTesting(), 1u);
}

// Comments are UTF-8 encoded and percent-encoded with lowercase hex. ASCII letters, digits and
// !'()*-./:_~ are kept. A result over 1023 characters becomes empty instead of being truncated.
TEST(CommentEncoding, EncodesExactlyTheReservedBytes) {
  struct Case {
    std::u16string comment;
    std::u16string encoded;
  };
  const Case kCases[] = {
      {u"a b", u"a%20b"},
      {u"\u00F6", u"%c3%b6"},
      {u"!'()*-./:_~", u"!'()*-./:_~"},
      {u"\"#$%&+,;<=>?@[\\]^`{|}", u"%22%23%24%25%26%2b%2c%3b%3c%3d%3e%3f%40%5b%5c%5d%5e%60%7b%7c%7d"},
      {u"\x7F\x01", u"%7f%01"},
      {u"{\"Option\":5}", u"%7b%22Option%22:5%7d"},
  };
  for (const Case& c : kCases) {
    // The failure message narrows each UTF-16 unit to a char, which is readable only for ASCII
    // comments.
    EXPECT_EQ(EncodeComment(c.comment), c.encoded) << std::string(c.comment.begin(), c.comment.end());
  }
  EXPECT_EQ(EncodeComment(std::u16string(1023, u'a')).size(), 1023u);
  EXPECT_EQ(EncodeComment(std::u16string(1024, u'a')), u"");
  // Each space becomes "%20": 341 × 3 = 1023 characters fit, while 342 × 3 = 1026 do not.
  EXPECT_EQ(EncodeComment(std::u16string(341, u' ')).size(), 1023u);
  EXPECT_EQ(EncodeComment(std::u16string(342, u' ')), u"");  // 1026 characters
}

// Tokens start with "QP" in either case and a version number, and are split on ':' with empty
// pieces skipped. v11 is name, owner, text. v12 puts one integer before the owner. v20 also needs
// two integers after the owner. A trailing text field is always required.
TEST(PassportToken, OwnerIdByVersion) {
  struct Case {
    const char* name;
    std::u16string token;
    bool valid;
    int64_t owner;
  };
  const Case kCases[] = {
      {"v12", u"QP12:name:7:123456789:text", true, 123456789},
      {"v11", u"QP11:name:123456789:text", true, 123456789},
      {"v12 ends after owner", u"QP12:name:7:123456789", false, 0},
      {"v11 ends after owner", u"QP11:name:123456789", false, 0},
      {"lower-case prefix", u"qp12:n:7:42:t", true, 42},
      {"empty pieces skipped", u"QP12::n::7:42::t", true, 42},
      {"v20 two more integers", u"QP20:n:7:42:1:2:t", true, 42},
      {"v20 missing integers", u"QP20:n:7:42:t", false, 0},
      {"negative owner", u"QP11:n:-42:t", true, -42},
      {"owner not a number", u"QP11:n:4x2:t", false, 0},
      {"wrong prefix", u"XP12:n:7:42:t", false, 0},
  };
  // The owner is checked only for valid tokens. For invalid ones, its value after the call is not
  // specified by this test.
  for (const Case& c : kCases) {
    int64_t owner = 0;
    EXPECT_EQ(ParsePassportToken(c.token, &owner), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(owner, c.owner) << c.name;
    }
  }
}

// Finds a passport token anywhere in a command line, even inside a word or quotes. A "QP" that
// starts an invalid token is skipped for the next one. No valid token yields owner 0.
TEST(PassportToken, CommandLineSearch) {
  struct Case {
    std::u16string line;
    int64_t owner;
  };
  const Case kCases[] = {
      {u"", 0},
      {u"game.exe QP11:n:42:t /sid=1", 42},
      {u"game.exe \"QP11:n:42:t\"", 42},
      {u"game.exe 'QP11:n:43:t'", 43},
      {u"QP11:bad QP11:n:44:t", 44},
      {u"xQPQP11:n:45:t", 45},
      {u"qp11:n:46:t", 0},  // the search itself is case-sensitive
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(OwnerIdFromCommandLine(c.line), c.owner) << std::string(c.line.begin(), c.line.end());
  }
}

// The format is "(" then "&key=value;" pairs, with os_ex present only when set, then the trimmed
// adapter text and ";)". Missing parts leave their keys with empty values.
TEST(ClientEnvironment, FormatsEachPartWithItsKey) {
  ClientEnvironment none;
  EXPECT_EQ(FormatClientEnvironment(none), "(&os=;&ie=;&dx=;&language=;&country=;&cpu=;&ram=;;)");

  ClientEnvironment full;
  full.os = ClientEnvironment::Version{6, 1, 0, 2};
  full.os_ex = ClientEnvironment::VersionEx{0, 0, 256, 1};
  full.ie_version = "11.0";
  full.language = "Korean";
  full.country = "82";
  // The last processor field is printed in decimal: 0x9E0A is 40458.
  full.cpu = ClientEnvironment::Processor{9, 2, 6, 0x9E0A};
  full.memory_bytes = 8ull << 30;
  full.adapter = "  Virtio GPU, virtio_gpu(1)\n";
  EXPECT_EQ(FormatClientEnvironment(full),
            "(&os=6,1,0,2;&os_ex=0,0,256,1;&ie=11.0;&dx=;&language=Korean;&country=82;&cpu=9,2,6,40458;"
            "&ram=8192;Virtio GPU, virtio_gpu(1);)");
  // One byte over 8 GiB rounds up to 8193 MiB.
  full.memory_bytes = (8ull << 30) + 1;
  EXPECT_NE(FormatClientEnvironment(full).find("&ram=8193;"), std::string::npos);
  // Resetting os_ex drops the whole "&os_ex=" part, not just its value.
  full.os_ex.reset();
  EXPECT_EQ(FormatClientEnvironment(full).find("os_ex"), std::string::npos);
}

// A fake machine: kernel 6.1.76, two x86 processors, 8 GiB + 1 byte, a Korean locale, an Intel
// adapter with the i915 driver, and a default route through eth1.
TEST(ClientEnvironment, ReadsTheMachineUnderARoot) {
  // Every path below is written relative to the temporary root, which ReadClientEnvironment and
  // ReadMachineId take as their root.
  testing_support::TempDir dir;
  dir.Write("proc/cpuinfo",
            "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\nstepping\t: 10\n\n"
            "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\nstepping\t: 10\n\n");
  // 8388609 kB is 8192 MiB plus 1 kB, which rounds up to ram=8193.
  dir.Write("proc/meminfo", "MemTotal:        8388609 kB\n");
  dir.Write("proc/sys/kernel/ostype", "Linux\n");
  dir.Write("proc/sys/kernel/osrelease", "6.1.76-1-amd64\n");
  dir.Write("proc/sys/kernel/arch", "x86_64\n");
  dir.Write("etc/default/locale", "LANG=\"ko_KR.UTF-8\"\n");
  // The language comes from LANG "ko_KR": alpha_2 "ko" is looked up here to give "Korean". The
  // country comes from int_prefix in the matching locale file.
  dir.Write("usr/share/iso-codes/json/iso_639-2.json",
            "{\n  \"639-2\": [\n    {\n      \"alpha_2\": \"ko\",\n      \"alpha_3\": \"kor\",\n"
            "      \"name\": \"Korean\"\n    }\n  ]\n}\n");
  dir.Write("usr/share/i18n/locales/ko_KR", "LC_TELEPHONE\nint_prefix     \"82\"\nEND LC_TELEPHONE\n");
  const std::string device = "sys/bus/pci/devices/0000:00:02.0/";
  dir.Write(device + "vendor", "0x8086\n");
  dir.Write(device + "device", "0x3e92\n");
  dir.Write(device + "class", "0x030000\n");
  dir.Write("sys/bus/pci/drivers/i915/bind", "");
  dir.Write("sys/module/i915/version", "1.6.0\n");
  // The driver is found by following the device's driver link to drivers/i915. Its module version
  // is read from sys/module/i915.
  std::filesystem::create_directory_symlink("../../drivers/i915", dir.path() / device / "driver");
  dir.Write("usr/share/misc/pci.ids", "8086  Intel Corporation\n\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n");
  // Only eth1 has destination 00000000, so it is the default route. Its address is the one used
  // for the machine id.
  dir.Write("proc/net/route",
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
            "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n"
            "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n");
  dir.Write("sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
  dir.Write("sys/class/net/eth0/type", "1\n");
  dir.Write("sys/class/net/eth1/address", "00:01:02:03:04:05\n");
  dir.Write("sys/class/net/eth1/type", "1\n");
  // The machine-wide registry has the graphics stack's version but no browser key.
  dir.Write("reg/system.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\DirectX]\n"
            "\"Version\"=\"4.09.00.0904\"\n");
  // The registry folder is set only around the read and removed right after, so other tests run
  // without it.
  setenv("ORNALAUNCH_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  std::string text = FormatClientEnvironment(ReadClientEnvironment(dir.path().string()));
  unsetenv("ORNALAUNCH_REGISTRY_DIR");
  EXPECT_EQ(text,
            "(&os=6,1,76,2;&ie=;&dx=4.09.00.0904;&language=Korean;&country=82;&cpu=9,2,6,40458;&ram=8193;"
            "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630], i915(1000600000000);)");
  // eth1's address 00:01:02:03:04:05 encodes to "AAECAwQF".
  EXPECT_EQ(ReadMachineId(dir.path().string()), "AAECAwQF");
  dir.Write("proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
  // With no routes listed, there is no default interface and the machine id is empty.
  EXPECT_EQ(ReadMachineId(dir.path().string()), "");
}

// 6 bytes are 48 bits, which is exactly eight 6-bit base64 characters with no padding. The second
// case shows the standard '/' alphabet.
TEST(MachineId, SixBytesAreEightBase64Characters) {
  const uint8_t a[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(EncodeMachineId(a), "AAECAwQF");
  const uint8_t b[6] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA};
  EXPECT_EQ(EncodeMachineId(b), "//79/Pv6");
}

// ---- the shared library's exports against the local publisher server

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 10 ms for up to 1000 tries (10 seconds) until the file has at least the given number
// of newlines. On timeout it returns whatever is there, so the caller's checks fail with the text
// visible.
std::string WaitForLines(const std::string& path, size_t lines) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = ReadFile(path);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    usleep(10000);
  }
  return ReadFile(path);
}

TEST(StagelogExports, ReportsReachTheGameLogEndpointWithCookies) {
  testing_support::TempDir dir;
  // The server logs one line per request: its target, cookies and agent.
  testing_support::OrnaServerProcess server(ORNASERVER, {"--root", dir.path().string(), "--log", dir / "gamelog.txt"});
  ASSERT_FALSE(server.Url().empty());
  std::u16string base;
  for (char c : server.Url() + "/106529.html") base.push_back(static_cast<char16_t>(c));
  // The exports report success as non-zero. A second Initialize while initialised returns 0, as in
  // the manager test.
  ASSERT_NE(InitializeGameLogManagerW(u"ORNA", base.c_str(), u"abc"), 0);
  EXPECT_EQ(InitializeGameLogManagerW(u"ORNA", base.c_str(), u"abc"), 0);
  // The owner given here shows up as both _oid in the URL and _OID in the cookie.
  SetQuarnSN(4242, 0);
  SetUserIDW(u"u1");
  EXPECT_NE(WriteStageLogW(1, u"a b"), 0);
  // The narrow exports take UTF-8: C3 B6 is "ö", which is re-encoded as %c3%b6.
  EXPECT_NE(WriteErrorLogA(5, "\xC3\xB6"), 0);
  std::string log = WaitForLines(dir / "gamelog.txt", 2);
  std::istringstream lines(log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_NE(first.find("GET /106529.html"), std::string::npos) << first;
  EXPECT_NE(first.find("target=/106529.html?type=stage&stageTo=1&stageFrom=-1&comment=a%20b&_oid=4242&_sid=abc&_mid="),
            std::string::npos)
      << first;
  // Machine, owner and session ids are sent as _MID, _OID and _SID cookies.
  EXPECT_NE(first.find("cookie=_MID="), std::string::npos) << first;
  EXPECT_NE(first.find("; _OID=4242; _SID=abc"), std::string::npos) << first;
  // The agent is the game code followed by the real client environment text, which ends in ";)".
  EXPECT_NE(first.find("agent=ORNA(&os="), std::string::npos) << first;
  EXPECT_NE(first.find(";) target="), std::string::npos) << first;
  EXPECT_NE(second.find("type=error&error=5&stageFrom=1&comment=%c3%b6&_oid=4242"), std::string::npos) << second;

  char16_t wide[16];
  std::fill(std::begin(wide), std::end(wide), u'#');
  // Capacity 3 copies two characters and a terminator, and returns the buffer.
  EXPECT_EQ(GetSessionIDW(wide, 3), wide);
  EXPECT_EQ(std::u16string(wide), u"ab");
  wide[0] = u'#';
  // Capacity 0 leaves the buffer untouched.
  GetSessionIDW(wide, 0);
  EXPECT_EQ(wide[0], u'#');
  GetSessionIDW(wide, -1);
  // With capacity -1, the test expects only a terminator at position 0.
  EXPECT_EQ(wide[0], u'\0');
  char narrow[8];
  EXPECT_EQ(std::string(GetSessionIDA(narrow, sizeof(narrow))), "abc");
  FinalizeGameLogManager();
  // After Finalize, writes return 0, even with a null comment.
  EXPECT_EQ(WriteStageLogW(2, nullptr), 0);

  // A generated session id: digits, cut by the capacity.
  ASSERT_NE(InitializeGameLogManagerA("ORNA", (server.Url() + "/106529.html").c_str(), "%SID%"), 0);
  char16_t sid[4];
  GetSessionIDW(sid, 4);
  // A capacity of 4 cuts the generated digits to 3 plus a terminator.
  EXPECT_EQ(std::char_traits<char16_t>::length(sid), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sid[i] >= u'0' && sid[i] <= u'9');
  EXPECT_NE(WriteStageLogW(1, nullptr), 0);
  std::string third = WaitForLines(dir / "gamelog.txt", 3);
  // A generated session's first report says stageFrom=-2.
  EXPECT_NE(third.find("stageTo=1&stageFrom=-2"), std::string::npos) << third;
  FinalizeGameLogManager();
}

// One HTTP request as it arrives on the wire: a listener on 127.0.0.1 that keeps the raw head.
class CapturingEndpoint {
 public:
  // Binding with port 0 lets the kernel pick a free port, which getsockname reads back. If any
  // step fails, port_ stays 0, which callers assert against.
  CapturingEndpoint() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Accepts exactly one connection, reads until the blank line that ends the request head,
    // replies 200 with an empty body, and closes.
    worker_ = std::thread([this] {
      timeval tv{10, 0};
      // The timeout bounds both accept and read to 10 seconds, so a sender that never connects or
      // never finishes cannot hang the worker forever.
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buf[4096];
      // The head may arrive in several reads. The loop also stops on end of file, error or
      // timeout.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, kReply, sizeof(kReply) - 1);
      close(c);
    });
  }
  ~CapturingEndpoint() {
    // shutdown wakes an accept that is still pending, so join does not wait out the timeout.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }
  // The request head; valid once the sender has returned.
  std::string Head() {
    // Joining first ensures head_ is read only after the worker has finished writing it.
    if (worker_.joinable()) worker_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread worker_;
  std::string head_;
};

// Session ids, user ids and game codes come from callers: line breaks in them must not become header
// lines of the report, and spaces or non-ASCII text must not make the report unsendable.
TEST(CurlSender, CallerTextNeverBreaksTheRequestHead) {
  struct Case {
    const char* name;
    std::u16string session_id;
    std::u16string agent;
  };
  const Case kCases[] = {
      {"crlf in session id", u"s1\r\nX-Injected: yes", u"ORNA"},
      {"crlf in agent", u"s1", u"ORNA\r\nX-Injected: yes"},
      {"space and non-ASCII", u"s 1 \u00f6", u"ORNA"},
  };
  for (const Case& c : kCases) {
    CapturingEndpoint endpoint;
    ASSERT_NE(endpoint.Port(), 0) << c.name;
    std::u16string url = platform::Utf8ToUtf16("http://127.0.0.1:" + std::to_string(endpoint.Port()) +
                                                "/1.html?type=stage&_sid=") +
                         c.session_id + u"&uid=u\r\nX-Injected: uid";
    // The fields are, in order: machine id, owner id, session id, URL.
    LogRequest request{u"AAECAwQF", u"7", c.session_id, url};
    // The stop callback never asks to stop, so Send returns only after the endpoint replies or
    // gives up.
    NewCurlSender()->Send(request, c.agent, [] { return false; });
    std::string head = endpoint.Head();
    ASSERT_NE(head.find("GET /1.html?type=stage&_sid=s"), std::string::npos) << c.name << "\n" << head;
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << c.name << "\n" << head;
    // The only blank line must be the head's final one. An earlier CRLF pair would end the head
    // inside caller text.
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << c.name << "\n" << head;
  }
}

// The endpoint keeps one line per report: decoded values with line breaks must not forge lines.
TEST(StagelogExports, CommentLineBreaksStayInsideTheirLogLine) {
  testing_support::TempDir dir;
  testing_support::OrnaServerProcess server(ORNASERVER, {"--root", dir.path().string(), "--log", dir / "gamelog.txt"});
  ASSERT_FALSE(server.Url().empty());
  ASSERT_NE(InitializeGameLogManagerA("ORNA", (server.Url() + "/106529.html").c_str(), "s"), 0);
  // The comment travels percent-encoded. The server decodes it and writes the line break escaped
  // as \r\n within the first log line.
  EXPECT_NE(WriteStageLogA(1, "x\r\nGET /forged"), 0);
  EXPECT_NE(WriteStageLogA(2, "y"), 0);
  std::string log = WaitForLines(dir / "gamelog.txt", 2);
  FinalizeGameLogManager();
  std::istringstream lines(log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_NE(first.find("comment=x\\r\\nGET /forged"), std::string::npos) << log;
  EXPECT_NE(second.find("stageTo=2"), std::string::npos) << log;
  // A forged request line would appear at the start of a log line.
  EXPECT_EQ(log.find("\nGET /forged"), std::string::npos) << log;
}

// The 8-bit copy of a session id is cut at a character boundary, never inside a multibyte one.
TEST(StagelogExports, NarrowSessionIdIsCutAtCharacters) {
  testing_support::StalledEndpoint endpoint;
  ASSERT_NE(endpoint.Port(), 0);
  std::string base = "http://" + endpoint.HostPort() + "/1.html";
  // The session id is "ab", the two bytes of "ö", then "c": 5 bytes.
  ASSERT_NE(InitializeGameLogManagerA("ORNA", base.c_str(), "ab\xC3\xB6" "c"), 0);
  struct Case {
    int32_t capacity;
    const char* expected;
  };
  // Capacity c leaves room for c-1 bytes. With 4, three bytes would split "ö", so only "ab" fits.
  // With 5, "abö" fits exactly.
  const Case kCases[] = {{1, ""}, {3, "ab"}, {4, "ab"}, {5, "ab\xC3\xB6"}, {6, "ab\xC3\xB6" "c"}, {9, "ab\xC3\xB6" "c"}};
  for (const Case& c : kCases) {
    char narrow[16];
    std::fill(std::begin(narrow), std::end(narrow), '#');
    EXPECT_EQ(std::string(GetSessionIDA(narrow, c.capacity)), c.expected) << "capacity " << c.capacity;
  }
  FinalizeGameLogManager();
}

TEST(StagelogExports, StalledEndpointNeverHoldsWritersOrFinalisation) {
  testing_support::StalledEndpoint endpoint;
  ASSERT_NE(endpoint.Port(), 0);
  std::string base = "http://" + endpoint.HostPort() + "/1.html";
  ASSERT_NE(InitializeGameLogManagerA("ORNA", base.c_str(), "s"), 0);
  int queued = 0;
  // The stalled endpoint never answers, so the first accepted report stays in the sender.
  for (int i = 0; i < 20; ++i) queued += WriteStageLogA(i, "x") != 0 ? 1 : 0;
  // The first report is on the wire, eight wait, the rest are refused.
  EXPECT_GE(queued, 8);
  EXPECT_LE(queued, 9);
  // Finalize returns although the endpoint never answers.
  FinalizeGameLogManager();  // returns although the endpoint never answers
}

}  // namespace
}  // namespace stagelog
