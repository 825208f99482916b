// A TCP listener on 127.0.0.1 that accepts connections and never answers: an HTTP endpoint that
// stalls. Closed when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class StalledEndpoint {
 public:
  StalledEndpoint() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~StalledEndpoint() {
    if (fd_ >= 0) close(fd_);
  }
  StalledEndpoint(const StalledEndpoint&) = delete;
  StalledEndpoint& operator=(const StalledEndpoint&) = delete;

  // 0 when the listener could not be made.
  int Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
