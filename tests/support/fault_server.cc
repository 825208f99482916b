/*
 * Implements a loopback HTTP test server whose routes each pick a way to answer. A route can serve
 * a body, from a Range offset or slowly; send a bare status; redirect; omit the length; cut the
 * body short; or stall until shutdown. The constructor binds an ephemeral port and starts an
 * accept thread. Each connection gets a worker that reads the request head, records it, copies its
 * route under mu_ and writes the response. routes_, requests_ and workers_ are shared under mu_.
 * The destructor sets stopping_, wakes stalled workers, closes the listener and joins the acceptor
 * before the workers.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testing_support {
namespace {

// send may accept only part of the data, hence the loop. On an error or closed peer it gives up
// quietly, leaving the client a short response.
void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Every response closes the connection, so the client reads to the end and each worker serves
// exactly one request.
std::string Header(int status, const char* reason, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    // Unlisted codes still get a reason phrase, so the status line stays well formed.
    default: return "Status";
  }
}

}  // namespace

FaultServer::FaultServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_, 64);
  // The acceptor starts last, once port_ and the listening socket are ready.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultServer::~FaultServer() {
  {
    // Set under the lock, so that a stalled response between its check and its wait still
    // sees the signal.
    platform::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // The broadcast wakes kStall workers. Closing the listener stops new connections, and AcceptLoop
  // sees stopping_ within its 100 ms poll.
  stop_cv_.SignalAll();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The acceptor is joined first so no worker can be added after the list is taken.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    platform::MutexLock lock(&mu_);
    // Workers are swapped out under the lock and joined outside it. A worker locks mu_ to record
    // its request, so joining while holding mu_ could deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FaultServer::Add(const std::string& path, Route route) {
  platform::MutexLock lock(&mu_);
  // A later Add for the same path replaces the route, and Add may be called while the server runs.
  routes_[path] = std::move(route);
}

std::vector<FaultServer::Request> FaultServer::requests() {
  platform::MutexLock lock(&mu_);
  // Returns a copy, so the caller can read it while workers keep appending.
  return requests_;
}

void FaultServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // workers_ is guarded because the destructor swaps it out.
    platform::MutexLock lock(&mu_);
    workers_.emplace_back([this, fd] {
      Handle(fd);
      ::close(fd);
    });
  }
}

void FaultServer::Handle(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // After 5 s of silence or a closed connection the worker returns without answering.
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  Request seen;
  size_t sp1 = request.find(' ');
  // The path is the text between the first two spaces of the request line, query string included.
  size_t sp2 = request.find(' ', sp1 + 1);
  seen.method = request.substr(0, sp1);
  seen.path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  // Only a header spelled exactly "Range: bytes=" is seen. The offset text starts 15 characters
  // after the match, the length of CRLF plus that prefix, and runs to the line end, for example
  // "5-".
  size_t range_at = request.find("\r\nRange: bytes=");
  if (range_at != std::string::npos) {
    size_t start = range_at + 15;
    seen.range = request.substr(start, request.find("\r\n", start) - start);
  }
  Route route;
  bool found;
  {
    platform::MutexLock lock(&mu_);
    requests_.push_back(seen);
    auto it = routes_.find(seen.path);
    found = it != routes_.end();
    // The route is copied under the lock, so a concurrent Add cannot change it mid-response.
    if (found) route = it->second;
  }
  bool head = seen.method == "HEAD";
  const std::string& body = route.body;
  auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  if (!found) {
    // An unknown path gets a 404 with the 9-byte body "not found".
    SendAll(fd, Header(404, "Not Found", length(9)) + (head ? "" : "not found"));
    return;
  }
  switch (route.kind) {
    case Kind::kLonger:
      // kLonger tells HEAD there are cut_at bytes, while GET falls through to a normal serve of
      // the body, so the two lengths can disagree.
      if (head) {
        SendAll(fd, Header(200, "OK", length(route.cut_at)));
        return;
      }
      [[fallthrough]];
    case Kind::kServe:
    case Kind::kSlow: {
      // stoul reads the leading number of "N-" and ignores the rest. An offset past the end, or at
      // the end of a non-empty body, gets 416. For example, a 10-byte body with Range bytes=4-
      // gives 206, 6 bytes and Content-Range bytes 4-9/10.
      size_t from = seen.range.empty() ? 0 : std::stoul(seen.range);
      if (from > body.size() || (from == body.size() && from > 0)) {
        SendAll(fd, Header(416, Reason(416), length(0)));
        return;
      }
      std::string part = body.substr(from);
      std::string extra = length(part.size());
      int status = 200;
      if (!seen.range.empty()) {
        status = 206;
        extra += "Content-Range: bytes " + std::to_string(from) + "-" +
                 std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
      }
      SendAll(fd, Header(status, Reason(status), extra));
      if (head) return;
      if (route.kind != Kind::kSlow) {
        SendAll(fd, part);
        return;
      }
      // kSlow sends 1 KB pieces 20 ms apart and stops early once the server is stopping.
      for (size_t at = 0; at < part.size() && !stopping_; at += 1024) {
        SendAll(fd, part.substr(at, 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
    case Kind::kFailGet:
      if (head) {
        // kFailGet tells HEAD there are cut_at bytes, but answers GET with route.status and the
        // body.
        SendAll(fd, Header(200, "OK", length(route.cut_at)));
        return;
      }
      SendAll(fd, Header(route.status, Reason(route.status), length(body.size())) + body);
      return;
    case Kind::kStatus:
      SendAll(fd, Header(route.status, Reason(route.status), length(body.size())) + (head ? "" : body));
      return;
    case Kind::kNoLength:
      // Without a Content-Length the body ends only when the connection closes.
      SendAll(fd, Header(200, "OK", "") + (head ? "" : body));
      return;
    case Kind::kShort:
    case Kind::kCut:
      // kShort and kCut announce the full length but send only the first cut_at bytes before
      // closing.
      SendAll(fd, Header(200, "OK", length(body.size())));
      if (!head) SendAll(fd, body.substr(0, route.cut_at));
      return;
    case Kind::kStall: {
      SendAll(fd, Header(200, "OK", length(body.size())));
      if (head) return;
      SendAll(fd, body.substr(0, route.cut_at));
      platform::MutexLock lock(&mu_);
      while (!stopping_.load()) stop_cv_.Wait(&mu_);
      return;
    }
    case Kind::kRedirect: {
      // A route status of 0 means 302, and the 7-byte body "moved!!" goes only to GET.
      int status = route.status != 0 ? route.status : 302;
      SendAll(fd, Header(status, Reason(status), "Location: " + route.location + "\r\n" + length(7)) +
                      (head ? "" : "moved!!"));
      return;
    }
    case Kind::kIgnoreRange:
      // Any Range header is ignored, so the full body comes back with status 200.
      SendAll(fd, Header(200, "OK", length(body.size())) + (head ? "" : body));
      return;
  }
}

}  // namespace testing_support
