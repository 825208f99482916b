// The command-line patcher end to end against the local publisher server, both run as the
// programs a user runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "tools/publisher/publisher.h"
#include "tools/samplegame/sample_game.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

using testing_support::Execute;
using testing_support::Outcome;

// Each test publishes two versions of a sample game signed with a fresh 2048-bit key and runs
// ornaserver over the published tree; Patch builds the patcher's command line against it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::SampleGameOptions game;
    game.versions = 2;
    game.map_files = 3;
    game.map_size = 64 * 1024;
    // versions_ holds the generated version folders; the test compares installed files with
    // versions_[1], the second one.
    versions_ = sample::MakeSampleGame(dir_.path().string() + "/game", game);
    std::string error;
    ASSERT_EQ(publish::GenerateKeys(dir_ / "key.der", dir_ / "pub.der", 2048, &error), 0);
    publish::PublishOptions o;
    o.tree = dir_ / "www/orna";
    o.versions = versions_;
    o.private_key = dir_ / "key.der";
    o.protected_files = {"Binaries/ORNA.exe"};
    ASSERT_EQ(publish::Publish(o, &error), 0) << error;
    // The server, started by its process id and stopped by it.
    int out[2];
    // The pipe's write end becomes the server's stdout so its first line can be read here.
    ASSERT_EQ(pipe(out), 0);
    server_ = fork();
    if (server_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      // With port 0 the server picks its own port and reports it in its first line as "listening
      // on URL".
      execl(ORNASERVER, ORNASERVER, "--root", (dir_ / "www").c_str(), "--port", "0", "--log",
            (dir_ / "gamelog.txt").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    // fgets blocks until the server prints that line or its stdout closes.
    ASSERT_NE(fgets(line, sizeof(line), in), nullptr);
    fclose(in);
    // Strips "listening on " and the line ending; Patch appends "/orna" to this base.
    url_ = std::string(line).substr(std::string("listening on ").size());
    url_.erase(url_.find_last_not_of("\r\n") + 1);
  }
  void TearDown() override {
    // server_ is -1 when a test has already stopped and reaped the server itself.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
  }
  std::string Patch(const std::string& command, const std::string& key = "") {
    // Paths and URL are single-quoted for the shell; without a key argument the published pub.der
    // is used.
    return std::string(ORNAPATCH) + " " + command + " --game '" + (dir_ / "player") + "' --url '" + url_ +
           "/orna' --public-key '" + (key.empty() ? dir_ / "pub.der" : key) + "'";
  }

  TempDir dir_;
  std::vector<std::string> versions_;
  pid_t server_ = -1;
  std::string url_;
};

TEST_F(CliTest, InstallCheckAndFailures) {
  Outcome update = Execute(Patch("update"));
  EXPECT_EQ(update.status, 0) << update.output;
  EXPECT_NE(update.output.find("done: version 2 installed"), std::string::npos) << update.output;
  EXPECT_EQ(ReadFile(dir_ / "player/Binaries/ORNA.exe"), ReadFile(versions_[1] + "/Binaries/ORNA.exe"));

  Outcome check = Execute(Patch("check"));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("up to date (installed 2, published 2)"), std::string::npos) << check.output;

  // A damaged file is repaired by verify.
  std::ofstream(dir_ / "player/data/maps/map00.pak", std::ios::app) << "x";
  // Appending one byte damages map00.pak; verify must restore the published content.
  Outcome verify = Execute(Patch("verify"));
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(ReadFile(dir_ / "player/data/maps/map00.pak"), ReadFile(versions_[1] + "/data/maps/map00.pak"));

  // Settings.
  EXPECT_EQ(Execute(Patch("set-setting bg_max_speed 50")).status, 0);
  Outcome get = Execute(Patch("get-setting bg_max_speed"));
  EXPECT_EQ(get.output, "50\n");
  // Setting "version" is refused with exit status 2.
  EXPECT_EQ(Execute(Patch("set-setting version 1")).status, 2);

  // A key that does not match the publisher's signature: state 5, exit 15.
  std::string error;
  ASSERT_EQ(publish::GenerateKeys(dir_ / "other.der", dir_ / "other.pub.der", 2048, &error), 0);
  Outcome wrong = Execute(Patch("check", dir_ / "other.pub.der"));
  EXPECT_EQ(wrong.status, 15) << wrong.output;
  EXPECT_NE(wrong.output.find("state 5"), std::string::npos) << wrong.output;

  // A server that is gone: state 6 with connection lost.
  kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
  // -1 keeps TearDown from signalling a process already reaped.
  server_ = -1;
  Outcome offline = Execute(Patch("check"));
  EXPECT_EQ(offline.status, 16) << offline.output;
  EXPECT_NE(offline.output.find("category 11"), std::string::npos) << offline.output;

  // Without --game, --url and --public-key the patcher refuses with exit status 2.
  Outcome usage = Execute(std::string(ORNAPATCH) + " update");
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
