#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sync.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

int RunToEnd(const std::vector<std::string>& argv, int exec_fd = -1) {
  Process p;
  int rc = SpawnProcess(argv, exec_fd, &p);
  if (rc != 0) return -1000 - rc;
  return p.Wait();
}

TEST(ProcessTest, ArgumentsArriveAsGivenWithoutAShell) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
  };
  const Case kCases[] = {
      {"true", {"/bin/true"}, 0},
      {"exit code", {"/bin/sh", "-c", "exit 3"}, 3},
      // Shell syntax in an argument is only text: test(1) compares the two literally.
      {"metacharacters", {"/usr/bin/test", "$(touch /tmp/x); a b|c", "=", "$(touch /tmp/x); a b|c"}, 0},
      {"one argument with blanks", {"/bin/sh", "-c", "test $# = 1", "sh", "a b c"}, 0},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunToEnd(c.argv), c.exit_code) << c.name;
}

TEST(ProcessTest, AFailedStartIsReportedWithItsError) {
  testing_support::TempDir dir;
  std::string plain = dir.Write("not_executable", "data");
  Process p;
  EXPECT_EQ(SpawnProcess({dir / "missing"}, -1, &p), ENOENT);
  EXPECT_EQ(SpawnProcess({plain}, -1, &p), EACCES);
  EXPECT_FALSE(p.valid());
  EXPECT_EQ(SpawnProcess({}, -1, &p), EINVAL);
}

TEST(ProcessTest, NoDescriptorOfTheCallerIsInherited) {
  testing_support::TempDir dir;
  int fd = open(dir.Write("open", "x").c_str(), O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(fd, 3);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(RunToEnd({"/bin/sh", "-c", probe}), 1);
  EXPECT_EQ(RunToEnd({"/bin/sh", "-c", "test -e /proc/self/fd/2"}), 0);
  close(fd);
}

TEST(ProcessTest, PollingSeesTheEndWithoutBlocking) {
  Process p;
  ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", "sleep 0.3; exit 4"}, -1, &p), 0);
  EXPECT_TRUE(p.IsRunning());
  EXPECT_EQ(p.ExitCode(), -1);
  int polls = 0;
  while (p.IsRunning()) {
    ++polls;
    SleepMs(20);
  }
  EXPECT_GT(polls, 0);
  EXPECT_EQ(p.ExitCode(), 4);
  EXPECT_FALSE(p.valid());
}

// The executable checked through a descriptor is the one that runs, even when the path is
// replaced between the check and the start.
TEST(ProcessTest, AProgramSwappedAfterItWasOpenedStillRunsTheOpenedBytes) {
  testing_support::TempDir dir;
  std::string game = dir / "game";
  std::filesystem::copy_file("/bin/true", game);
  int fd = open(game.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::copy_file("/bin/false", dir / "swap");
  std::filesystem::rename(dir / "swap", game);
  EXPECT_EQ(RunToEnd({game}, fd), 0) << "the opened program (true) ran";
  EXPECT_EQ(RunToEnd({game}, -1), 1) << "the path now names false";
  // The opened file removed altogether: the descriptor still runs it.
  std::filesystem::remove(game);
  EXPECT_EQ(RunToEnd({game}, fd), 0);
  close(fd);
  // A descriptor of something that cannot run fails the start.
  int data = open(dir.Write("data", "not a program").c_str(), O_RDONLY | O_CLOEXEC);
  Process p;
  EXPECT_NE(SpawnProcess({"data"}, data, &p), 0);
  close(data);
}

}  // namespace
}  // namespace platform
