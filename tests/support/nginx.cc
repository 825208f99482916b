/*
 * Runs a real nginx for tests: Start writes a configuration into the work folder around a freshly
 * picked loopback port, spawns the binary in the foreground and polls until the port accepts or
 * the child exits, trying up to five ports. pid_ links Start, Stop and the destructor: it is -1
 * whenever no child is known to run, so Stop can be called any number of times. AccessLog rereads
 * the log file until two reads agree.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// posix_spawn takes the environment explicitly; passing environ gives nginx the test process's own
// environment.
extern char** environ;

namespace testing_support {

Nginx::Nginx(const std::string& root, const std::string& work)
    : root_(std::filesystem::absolute(root).string()),
      work_(std::filesystem::absolute(work).string()) {}

// Binding to port 0 makes the kernel choose a port, getsockname reads it back, and closing the
// socket frees it again, so another process can take it before nginx binds, which Start answers by
// retrying.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A single connect attempt; true only once something listens on the port.
static bool Accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool Nginx::Start(const std::string& extra, const std::string& tls_cert,
                  const std::string& tls_key) {
  tls_ = !tls_cert.empty();
  const char* binary = "/usr/sbin/nginx";
  if (::access(binary, X_OK) != 0) return false;
  std::filesystem::create_directories(work_);
  // Each attempt picks a new port and rewrites nginx.conf; five failed attempts make Start return
  // false.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    // Every temporary path and log points into work_, and the plain log format gives the "METHOD
    // /uri STATUS" lines that AccessLog returns.
    std::ofstream(work_ + "/nginx.conf")
        << "worker_processes 1;\n"
        << "pid " << work_ << "/nginx.pid;\n"
        << "error_log " << work_ << "/error.log;\n"
        << (::geteuid() == 0 ? "user root;\n" : "")
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  access_log " << work_ << "/access.log;\n"
        << "  log_format plain '$request_method $uri $status';\n"
        << "  client_body_temp_path " << work_ << "/body;\n"
        << "  proxy_temp_path " << work_ << "/proxy;\n"
        << "  fastcgi_temp_path " << work_ << "/fastcgi;\n"
        << "  uwsgi_temp_path " << work_ << "/uwsgi;\n"
        << "  scgi_temp_path " << work_ << "/scgi;\n"
        << "  sendfile on;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n"
        << (tls_ ? "    ssl_certificate " + tls_cert + ";\n    ssl_certificate_key " + tls_key + ";\n"
                 : std::string())
        << "    root " << root_ << ";\n"
        << "    access_log " << work_ << "/access.log plain;\n"
        << extra << "\n"
        << "  }\n"
        << "}\n";
    std::string conf = work_ + "/nginx.conf";
    std::string error_log = work_ + "/error.log";
    // -p sets nginx's prefix to work_, and "daemon off;" keeps nginx in the foreground so pid_ is
    // the process that waitpid and kill reach.
    const char* argv[] = {binary, "-c", conf.c_str(), "-e", error_log.c_str(), "-p", work_.c_str(),
                          "-g", "daemon off;", nullptr};
    if (::posix_spawn(&pid_, binary, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
      return false;
    }
    // Up to 200 polls 25 ms apart, about five seconds per attempt.
    for (int i = 0; i < 200; ++i) {
      if (Accepting(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // the port was taken in the meantime, or the configuration failed: try again
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // After a break pid_ is already -1 and Stop returns at once; after a timeout it ends the still
    // running child before the next port is tried.
    Stop();
  }
  return false;
}

void Nginx::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  int status = 0;
  // SIGQUIT asks nginx for a graceful shutdown; after five seconds of polling, SIGKILL and a
  // blocking wait reap the child.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Nginx::AccessLog() const {
  // nginx logs a request after its response went out, so a client can be faster than the log:
  // read until the log has stopped changing.
  auto read = [this] {
    std::ifstream in(work_ + "/access.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  };
  std::string last = read();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string now = read();
    // An empty read never counts as settled, so a log without lines is polled for all 20 rounds of
    // 50 ms, one second; the last read is returned either way.
    if (now == last && !now.empty()) return now;
    last = now;
  }
  return last;
}

}  // namespace testing_support
