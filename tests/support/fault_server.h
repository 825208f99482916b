// A small HTTP/1.1 server on 127.0.0.1 whose routes misbehave on purpose: error statuses with
// bodies, missing or wrong lengths, stalls, cut connections, redirects, ignored ranges. Every
// response closes its connection. It records each request it sees.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace testing_support {

class FaultServer {
 public:
  enum class Kind {
    kServe,        // 200 with the body, 206 for a range, headers only for HEAD
    kStatus,       // `status` with the body
    kNoLength,     // 200 and the body without Content-Length
    kShort,        // announces the body's length, sends `cut_at` bytes and closes
    kCut,          // like kShort: the connection breaks in the middle
    kLonger,       // HEAD announces `cut_at` bytes; GET serves the whole body like kServe
    kStall,        // sends `cut_at` bytes, then nothing until the server stops
    kRedirect,     // `status` (302 unless set) to `location`
    kIgnoreRange,  // always 200 with the whole body
    kSlow,         // like kServe, but sends in small pieces with pauses
    kFailGet,      // HEAD announces `cut_at` bytes; GET answers `status` with the body
  };
  struct Route {
    Route(Kind kind = Kind::kServe, std::string body = "", int status = 0, size_t cut_at = 0,
          std::string location = "")
        : kind(kind), body(std::move(body)), status(status), cut_at(cut_at),
          location(std::move(location)) {}
    Kind kind = Kind::kServe;
    std::string body;
    int status = 0;
    size_t cut_at = 0;
    std::string location;
  };
  struct Request {
    std::string method;
    std::string path;
    std::string range;  // the Range header's value, "" without one
  };

  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  void Add(const std::string& path, Route route);
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests();

 private:
  void AcceptLoop();
  void Handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  platform::Mutex mu_;
  platform::CondVar stop_cv_;  // signalled once stopping_ is set
  // guarded by mu_
  std::map<std::string, Route> routes_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
};

}  // namespace testing_support
