// Runs ornaserver on a free port for one test and stops it (by its process id) afterwards.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

class OrnaServerProcess {
 public:
  // Starts `program --port 0 args...`; Url() is empty when it did not come up.
  OrnaServerProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<std::string> all = {program, "--port", "0"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    if (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
      std::string text = line;
      const std::string prefix = "listening on ";
      if (text.rfind(prefix, 0) == 0) {
        url_ = text.substr(prefix.size());
        url_.erase(url_.find_last_not_of("\r\n") + 1);
      }
    }
    if (in != nullptr) fclose(in);
  }
  ~OrnaServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // A terminate that arrives before the server's accept loop has started is lost; after two
    // seconds the server is killed.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  OrnaServerProcess(const OrnaServerProcess&) = delete;
  OrnaServerProcess& operator=(const OrnaServerProcess&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& Url() const { return url_; }
  // "127.0.0.1:PORT"
  std::string HostPort() const { return url_.empty() ? url_ : url_.substr(7); }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace testing_support
