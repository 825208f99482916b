#include "platform/game_channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "platform/channel_socket.h"
#include "platform/sync.h"

namespace platform {
namespace {

struct Fd {
  explicit Fd(int v) : fd(v) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

struct Connection {
  Connection(int fd, uint32_t id, int32_t pid) : socket(fd), id(id), pid(pid) {}
  Fd socket;
  const uint32_t id;
  const int32_t pid;
  Mutex send_mu;         // whole messages, one at a time
  ChannelDecoder decoder;  // I/O thread only
};

struct Listener {
  Listener(int fd, std::string path) : socket(fd), path(std::move(path)) {}
  Fd socket;
  const std::string path;
};

}  // namespace

struct GameChannel::State {
  std::string folder;
  WindowThread* thread = nullptr;
  Handler handler;  // window thread
  Fd wake{-1};
  std::atomic<bool> alive{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> refused{0};
  std::thread io;
  std::unique_ptr<uint8_t[]> packet_{new uint8_t[kChannelPacketSize]};  // I/O thread only

  mutable Mutex mu;
  // guarded by mu
  std::map<std::string, std::shared_ptr<Listener>> listeners GUARDED_BY(mu);
  std::map<uint32_t, std::shared_ptr<Connection>> connections GUARDED_BY(mu);
  uint32_t next_id GUARDED_BY(mu) = 1;

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake.fd, &one, sizeof(one));
    (void)ignored;
  }

  void Drop(uint32_t id) {
    std::shared_ptr<Connection> gone;
    {
      MutexLock lock(&mu);
      auto it = connections.find(id);
      if (it == connections.end()) return;
      gone = std::move(it->second);
      connections.erase(it);
    }
    // The peer learns at once that its "window" is gone; the descriptor closes with the last user.
    shutdown(gone->socket.fd, SHUT_RDWR);
    Wake();
  }

  // False when nothing was waiting.
  bool Accept(int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      refused.fetch_add(1);
      close(fd);
      return true;
    }
    struct timeval timeout {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    MutexLock lock(&mu);
    uint32_t id = next_id++;
    if (next_id == 0) next_id = 1;
    connections[id] = std::make_shared<Connection>(fd, id, static_cast<int32_t>(cred.pid));
    return true;
  }

  void Read(const std::shared_ptr<Connection>& connection,
            const std::shared_ptr<State>& self) {
    size_t length = 0;
    int rc = ReadChannelPacket(connection->socket.fd, packet_.get(), &length);
    if (rc == EAGAIN) return;
    ChannelMessage message;
    ChannelDecoder::Result result = ChannelDecoder::Result::kBroken;
    if (rc == 0) result = connection->decoder.Feed(packet_.get(), length, &message);
    if (result == ChannelDecoder::Result::kBroken) {
      Drop(connection->id);
      return;
    }
    if (result == ChannelDecoder::Result::kNeedMore) return;
    ChannelPeer from{connection->id, connection->pid};
    std::weak_ptr<State> weak = self;
    thread->Post([weak, from, message = std::move(message)]() mutable {
      std::shared_ptr<State> state = weak.lock();
      if (state && state->alive.load()) state->handler(from, std::move(message));
    });
  }

  void Loop(const std::shared_ptr<State>& self) {
    std::vector<struct pollfd> fds;
    std::vector<std::shared_ptr<Listener>> polled_listeners;
    std::vector<std::shared_ptr<Connection>> polled_connections;
    while (!stopping.load()) {
      fds.clear();
      polled_listeners.clear();
      polled_connections.clear();
      fds.push_back({wake.fd, POLLIN, 0});
      {
        MutexLock lock(&mu);
        for (const auto& [name, listener] : listeners) {
          polled_listeners.push_back(listener);
          fds.push_back({listener->socket.fd, POLLIN, 0});
        }
        for (const auto& [id, connection] : connections) {
          polled_connections.push_back(connection);
          fds.push_back({connection->socket.fd, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(wake.fd, &count, sizeof(count));
        (void)ignored;
      }
      size_t at = 1;
      for (const auto& listener : polled_listeners) {
        if (fds[at++].revents & POLLIN) Accept(listener->socket.fd);
      }
      for (const auto& connection : polled_connections) {
        short revents = fds[at++].revents;
        if (revents & POLLIN) {
          Read(connection, self);
        } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
          Drop(connection->id);
        }
      }
    }
  }
};

GameChannel::GameChannel() : state_(std::make_shared<State>()) {}

GameChannel::~GameChannel() { Stop(); }

int GameChannel::Start(const std::string& folder, WindowThread* thread, Handler handler) {
  if (state_->io.joinable()) return EALREADY;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errno;
  state_->wake.fd = wake;
  state_->folder = folder;
  state_->thread = thread;
  state_->handler = std::move(handler);
  state_->stopping = false;
  state_->alive = true;
  std::shared_ptr<State> state = state_;
  try {
    state_->io = std::thread([state] { state->Loop(state); });
  } catch (const std::system_error& e) {
    state_->alive = false;
    return e.code().value();
  }
  return 0;
}

void GameChannel::Stop() {
  state_->alive = false;
  if (!state_->io.joinable()) return;
  state_->stopping = true;
  state_->Wake();
  state_->io.join();
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  std::map<uint32_t, std::shared_ptr<Connection>> connections;
  {
    MutexLock lock(&state_->mu);
    listeners.swap(state_->listeners);
    connections.swap(state_->connections);
  }
  for (const auto& [name, listener] : listeners) unlink(listener->path.c_str());
  for (const auto& [id, connection] : connections) shutdown(connection->socket.fd, SHUT_RDWR);
}

std::string GameChannel::SocketPath(const std::string& name) const {
  return state_->folder + "/" + name;
}

int GameChannel::Listen(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return EINVAL;
  }
  {
    MutexLock lock(&state_->mu);
    if (state_->listeners.count(name) != 0) return 0;
  }
  std::string path = SocketPath(name);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  auto listener = std::make_shared<Listener>(fd, path);
  // A socket left behind by a launcher that died is replaced; only a socket may be replaced.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;
    unlink(path.c_str());
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) return errno;
  if (listen(fd, 16) != 0) {
    int saved = errno;
    unlink(path.c_str());
    return saved;
  }
  {
    MutexLock lock(&state_->mu);
    state_->listeners[name] = std::move(listener);
  }
  state_->Wake();
  return 0;
}

void GameChannel::Unlisten(const std::string& name) {
  std::shared_ptr<Listener> gone;
  {
    MutexLock lock(&state_->mu);
    auto it = state_->listeners.find(name);
    if (it == state_->listeners.end()) return;
    gone = std::move(it->second);
    state_->listeners.erase(it);
  }
  unlink(gone->path.c_str());
  // Peers that connected before the name went away but were not accepted yet are taken now,
  // rather than reset with the listening socket.
  while (state_->Accept(gone->socket.fd)) {
  }
  state_->Wake();
}

bool GameChannel::IsListening(const std::string& name) const {
  MutexLock lock(&state_->mu);
  return state_->listeners.count(name) != 0;
}

bool GameChannel::Send(uint32_t peer, uint32_t code, const void* data, size_t size) {
  std::shared_ptr<Connection> connection;
  {
    MutexLock lock(&state_->mu);
    auto it = state_->connections.find(peer);
    if (it == state_->connections.end()) return false;
    connection = it->second;
  }
  int rc;
  {
    MutexLock lock(&connection->send_mu);
    rc = WriteChannelMessage(connection->socket.fd, code, data, size);
  }
  if (rc != 0) {
    // A half-written message cannot be taken back: the connection is finished.
    state_->Drop(peer);
    return false;
  }
  return true;
}

bool GameChannel::IsOpen(uint32_t peer) const {
  MutexLock lock(&state_->mu);
  return state_->connections.count(peer) != 0;
}

uint32_t GameChannel::PeerOfProcess(int32_t pid) const {
  MutexLock lock(&state_->mu);
  for (const auto& [id, connection] : state_->connections) {
    if (connection->pid == pid) return id;
  }
  return 0;
}

uint64_t GameChannel::refused_count() const { return state_->refused.load(); }

}  // namespace platform
