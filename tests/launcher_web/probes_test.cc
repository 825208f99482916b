// The page commands "system_info", "display_info" and "ping" through the launcher, on the fake
// host: their workers, the posted results and the answers the page receives.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "launcher_fixture.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using testing_support::TempDir;

// Runs the launcher on the fake host and waits for the answers that the probe workers post back to
// the page.
class ProbesTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // Each result function is defined on the fake host before any command, so the calls the
    // launcher makes to it are recorded for CallsTo.
    for (const char* name : {"l2w_systemInfoResult", "l2w_displayInfoResult", "l2w_pingResult"}) {
      host_.Define(name);
    }
  }
  // Pumps the host's loop every 5 ms until name has at least count calls; 200 rounds per second,
  // so the default 30 gives 6000 rounds of at least 5 ms each, and false means the wait ran out.
  bool PumpUntilCount(const std::string& name, size_t count, int seconds = 30) {
    for (int i = 0; i < seconds * 200; ++i) {
      host_.loop.RunPending();
      if (host_.CallsTo(name).size() >= count) return true;
      platform::SleepMs(5);
    }
    return false;
  }
  // Text of the first argument of the i-th call, the JSON answer; at() throws if fewer calls were
  // made.
  std::string Json(const std::string& name, size_t i) { return ArgText(host_.CallsTo(name).at(i), 0); }
};

TEST_F(ProbesTest, SystemInfoIsCollectedOnceAndAnsweredOncePerRequest) {
  TempDir root;
  root.Write("proc/meminfo", "MemTotal: 1024 kB\n");
  // The processor source is a pipe: the collector waits on it until the test writes.
  std::filesystem::create_directories(root.path() / "proc");
  std::string cpuinfo = root / "proc/cpuinfo";
  // Opening a FIFO for reading blocks until a writer opens it, which holds the collector in state
  // 1 for as long as the test needs.
  ASSERT_EQ(::mkfifo(cpuinfo.c_str(), 0600), 0);
  launcher_->machine_info().SetSourcesRoot(root.path().string());

  EXPECT_TRUE(Navigate("command:system_info"));
  // The first request starts collecting at once, so the state is already 1 when Navigate returns.
  EXPECT_EQ(launcher_->machine_info().system_state(), 1);
  EXPECT_TRUE(Navigate("command:system_info"));  // while collecting: dropped
  host_.loop.RunPending();
  EXPECT_TRUE(host_.CallsTo("l2w_systemInfoResult").empty());

  // Opening for writing releases the blocked reader, and the close gives it end of file after the
  // two lines.
  int fd = ::open(cpuinfo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const char text[] = "processor\t: 0\nmodel name\t: Fake CPU\n";
  // sizeof counts the terminating NUL, so one byte less is written.
  ASSERT_EQ(::write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
  ::close(fd);
  ASSERT_TRUE(PumpUntilCount("l2w_systemInfoResult", 1));
  // A further wait and pump would show a second answer for the dropped request; the count must
  // still be 1.
  platform::SleepMs(50);
  host_.loop.RunPending();
  ASSERT_EQ(host_.CallsTo("l2w_systemInfoResult").size(), 1u);
  std::string first = Json("l2w_systemInfoResult", 0);
  EXPECT_NE(first.find("\"processor_name\":\"Fake CPU\""), std::string::npos) << first;
  // MemTotal is in kB: 1024 × 1024 = 1048576 bytes.
  EXPECT_NE(first.find("\"total_memory\":1048576"), std::string::npos) << first;
  EXPECT_EQ(launcher_->machine_info().system_state(), 2);

  // Answered from the kept record: a changed machine does not show, and nothing blocks on the
  // pipe (which nobody writes to any more).
  ::unlink(cpuinfo.c_str());
  // Removing the FIFO first lets Write create a regular file in its place.
  root.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Other CPU\n");
  EXPECT_TRUE(Navigate("command:system_info"));
  ASSERT_TRUE(PumpUntilCount("l2w_systemInfoResult", 2));
  // The second answer matches the first byte for byte, Fake CPU included.
  EXPECT_EQ(Json("l2w_systemInfoResult", 1), first);
}

// An empty sources root holds no DRM card, so the first request answers false and leaves the state
// at 0, which lets the next request collect again.
TEST_F(ProbesTest, DisplayInfoWithoutAdapterFailsAndTheNextRequestTriesAgain) {
  TempDir root;
  launcher_->machine_info().SetSourcesRoot(root.path().string());
  EXPECT_TRUE(Navigate("command:display_info"));
  ASSERT_TRUE(PumpUntilCount("l2w_displayInfoResult", 1));
  EXPECT_EQ(Json("l2w_displayInfoResult", 0), "{\"result\":false}");
  EXPECT_EQ(launcher_->machine_info().display_state(), 0);

  // Vendor and device IDs are written as hex with a 0x prefix and show in the description without
  // it, joined by a colon.
  root.Write("sys/class/drm/card0/device/vendor", "0x8086\n");
  root.Write("sys/class/drm/card0/device/device", "0x3e92\n");
  EXPECT_TRUE(Navigate("command:display_info"));
  ASSERT_TRUE(PumpUntilCount("l2w_displayInfoResult", 2));
  std::string json = Json("l2w_displayInfoResult", 1);
  EXPECT_NE(json.find("\"description\":\"8086:3e92\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"result\":true"), std::string::npos) << json;
  EXPECT_EQ(launcher_->machine_info().display_state(), 2);
}

// No sources root is set here, so the real machine is read; only the result flag and the start of
// the drive list are checked.
TEST_F(ProbesTest, SystemInfoOfTheRealMachine) {
  EXPECT_TRUE(Navigate("command:system_info"));
  ASSERT_TRUE(PumpUntilCount("l2w_systemInfoResult", 1));
  std::string json = Json("l2w_systemInfoResult", 0);
  EXPECT_NE(json.find("\"result\":true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"dirve_info\":[{\"drive\":\"C\""), std::string::npos) << json;
}

TEST_F(ProbesTest, PingAnswers) {
  struct Case {
    const char* args;
    bool ran;  // false: exactly -1, -1
    uint32_t last_error;
  };
  // Arguments are host|count. A run answers a non-negative first value and 0 second; a refused one
  // answers -1, -1. The third value is the last error as an unsigned integer, 0 when nothing
  // failed.
  const Case kCases[] = {
      {"127.0.0.1|3", true, 0},
      {"localhost|2", true, 0},
      {"127.0.0.1", false, 0},          // no "|": empty host
      {"127.0.0.1|0", false, 0},
      {"|4", false, 0},
      {"no-such-host.invalid|2", false, 11001},
      {"300.0.0.1|2", false, 0xFFFFFFFF},
  };
  size_t answers = 0;
  for (const Case& c : kCases) {
    EXPECT_TRUE(Navigate(std::string("command:ping|") + c.args)) << c.args;
    // Each command posts exactly one answer, so the k-th case waits for k calls in all.
    ASSERT_TRUE(PumpUntilCount("l2w_pingResult", ++answers)) << c.args;
    const auto call = host_.CallsTo("l2w_pingResult").back();
    ASSERT_EQ(call.args.size(), 3u);
    if (c.ran) {
      EXPECT_GE(call.args[0].integer, 0) << c.args;
      EXPECT_EQ(call.args[1].integer, 0) << c.args;
    } else {
      EXPECT_EQ(call.args[0].integer, -1) << c.args;
      EXPECT_EQ(call.args[1].integer, -1) << c.args;
    }
    EXPECT_EQ(static_cast<uint32_t>(call.args[2].integer), c.last_error) << c.args;
    EXPECT_EQ(call.args[2].type, platform::ScriptArg::Type::kUInt) << c.args;
    // The worker is free again by the time its answer is seen, so the next case is not dropped as
    // a second ping.
    EXPECT_FALSE(launcher_->ping().busy()) << c.args;
  }

  // A negative count sends nothing and reports 0, 0, 0.
  EXPECT_TRUE(Navigate("command:ping|127.0.0.1|-2"));
  ASSERT_TRUE(PumpUntilCount("l2w_pingResult", ++answers));
  EXPECT_EQ(host_.CallsTo("l2w_pingResult").back().args[0].integer, 0);
  EXPECT_EQ(host_.CallsTo("l2w_pingResult").back().args[1].integer, 0);
}

// While the first ping runs, the later requests, the empty one included, get no answer at all.
TEST_F(ProbesTest, SecondPingWhileOneRunsIsIgnored) {
  EXPECT_TRUE(Navigate("command:ping|127.0.0.1|3"));
  EXPECT_TRUE(launcher_->ping().busy());
  EXPECT_TRUE(Navigate("command:ping|127.0.0.1|1"));
  EXPECT_TRUE(Navigate("command:ping|"));
  ASSERT_TRUE(PumpUntilCount("l2w_pingResult", 1));
  // The extra wait and pump give any dropped request time to answer; still only one call is
  // recorded.
  platform::SleepMs(100);
  host_.loop.RunPending();
  EXPECT_EQ(host_.CallsTo("l2w_pingResult").size(), 1u);
  EXPECT_FALSE(launcher_->ping().busy());
}

TEST_F(ProbesTest, ClosingDuringALongPingDoesNotWaitForIt) {
  // With a count of 100000 the ping would run for a long time; after Stop an answer still arrives
  // within the 30-second pump.
  EXPECT_TRUE(Navigate("command:ping|127.0.0.1|100000"));
  launcher_->ping().Stop();  // what destruction does: at most one more echo
  EXPECT_TRUE(PumpUntilCount("l2w_pingResult", 1));
}

}  // namespace
}  // namespace launcher
