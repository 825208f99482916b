// A private X server for the desktop tests: Xvfb on the first free display of a range (:140 to
// :149 unless a program is given its own), started once per test program and stopped (by its
// process id) at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace testing_support {

class XvfbEnvironment : public ::testing::Environment {
 public:
  explicit XvfbEnvironment(int first_display = 140, int last_display = 149)
      : first_(first_display), last_(last_display) {}

  void SetUp() override {
    for (int n = first_; n <= last_ && pid_ <= 0; ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      std::string display = ":" + std::to_string(n);
      const char* argv[] = {"Xvfb", display.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                            nullptr};
      // The server dies with the test program, and never holds its output open (a test runner
      // would wait for that pipe forever after a crash).
      pid_t parent = getpid();
      pid_t pid = fork();
      if (pid < 0) continue;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execvp("Xvfb", const_cast<char**>(argv));
        _exit(127);
      }
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // the display was taken meanwhile
        up = access(socket.c_str(), F_OK) == 0;
      }
      if (!up) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        continue;
      }
      pid_ = pid;
      setenv("DISPLAY", display.c_str(), 1);
    }
    ASSERT_GT(pid_, 0) << "no X display could be started on :" << first_ << " to :" << last_;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  const int first_;
  const int last_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
