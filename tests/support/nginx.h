// A real nginx serving a folder on a free loopback port, started with its own configuration and
// stopped by its process id. Skips (returns false from Start) only when nginx is not installed.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class Nginx {
 public:
  // root: the folder to serve; work: a folder for the configuration, logs and pid file.
  Nginx(const std::string& root, const std::string& work);
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // extra: configuration lines placed inside the server block. With a certificate and key the
  // server speaks HTTPS only.
  bool Start(const std::string& extra = "", const std::string& tls_cert = "",
             const std::string& tls_key = "");
  void Stop();
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
  }
  // The access log's lines so far ("METHOD /path STATUS").
  std::string AccessLog() const;

 private:
  std::string root_;
  std::string work_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

}  // namespace testing_support
