#include "platform/game_channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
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
  ChannelDecoder decoder;  // window thread only
};

struct Listener {
  Listener(int fd, std::string path) : socket(fd), path(std::move(path)) {}
  Fd socket;
  const std::string path;
};

// What an epoll event names: a listening socket by its descriptor, a connection by its id (ids
// are never reused, so an event of a connection dropped meanwhile finds nothing).
constexpr uint64_t kListenerTag = uint64_t{1} << 32;

}  // namespace

struct GameChannel::State {
  std::string folder;
  WindowThread* thread = nullptr;
  Handler handler;  // window thread
  // Every listening socket and connection is in this epoll set; the window thread watches its
  // descriptor, so a message is read and handled there without another thread in between.
  Fd epoll{epoll_create1(EPOLL_CLOEXEC)};
  const int epoll_error = errno;  // why epoll is -1
  int watch = 0;  // the window thread's watch of epoll while started
  std::atomic<bool> alive{false};
  std::atomic<uint64_t> refused{0};
  std::unique_ptr<uint8_t[]> packet_{new uint8_t[kChannelPacketSize]};  // window thread only

  mutable Mutex mu;
  // guarded by mu
  std::map<std::string, std::shared_ptr<Listener>> listeners GUARDED_BY(mu);
  std::map<uint32_t, std::shared_ptr<Connection>> connections GUARDED_BY(mu);
  uint32_t next_id GUARDED_BY(mu) = 1;
  uint64_t generation GUARDED_BY(mu) = 0;  // counts Start calls

  // The set changes under mu, together with the maps, so that an event always matches them.
  void AddToSet(int fd, uint64_t key) REQUIRES(mu) {
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = key;
    epoll_ctl(epoll.fd, EPOLL_CTL_ADD, fd, &event);
  }
  void RemoveFromSet(int fd) REQUIRES(mu) { epoll_ctl(epoll.fd, EPOLL_CTL_DEL, fd, nullptr); }

  void Drop(uint32_t id) {
    std::shared_ptr<Connection> gone;
    {
      MutexLock lock(&mu);
      auto it = connections.find(id);
      if (it == connections.end()) return;
      gone = std::move(it->second);
      connections.erase(it);
      // Before the shutdown: a shut-down socket is always readable.
      RemoveFromSet(gone->socket.fd);
    }
    // The peer learns at once that its "window" is gone; the descriptor closes with the last user.
    shutdown(gone->socket.fd, SHUT_RDWR);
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
    AddToSet(fd, id);
    return true;
  }

  // Reads one message of a connection (its packets are sent together) and hands it to the
  // handler. More messages of that peer wait for the next wake-up (the watch is level-triggered),
  // so that a chatty peer cannot hold the window thread and a lone message costs no extra read.
  // False when the channel stopped or restarted meanwhile (a handler may do either).
  bool Read(uint32_t id, uint64_t started) {
    std::shared_ptr<Connection> connection;
    {
      MutexLock lock(&mu);
      if (generation != started) return false;
      auto it = connections.find(id);
      if (it == connections.end()) return true;
      connection = it->second;
    }
    for (;;) {
      size_t length = 0;
      int rc = ReadChannelPacket(connection->socket.fd, packet_.get(), &length, MSG_DONTWAIT);
      if (rc == EAGAIN || rc == EWOULDBLOCK) return true;
      ChannelMessage message;
      ChannelDecoder::Result result = ChannelDecoder::Result::kBroken;
      if (rc == 0) result = connection->decoder.Feed(packet_.get(), length, &message);
      if (result == ChannelDecoder::Result::kBroken) {
        Drop(id);
        return true;
      }
      if (result == ChannelDecoder::Result::kNeedMore) continue;
      if (!alive.load()) return false;
      handler(ChannelPeer{id, connection->pid}, std::move(message));
      return true;
    }
  }

  // The watch callback: handles what the epoll set reports, without waiting.
  void Dispatch() {
    uint64_t started;
    {
      MutexLock lock(&mu);
      started = generation;
    }
    struct epoll_event events[16];
    int count = epoll_wait(epoll.fd, events, 16, 0);
    for (int i = 0; i < count; ++i) {
      if (!alive.load()) return;
      const uint64_t key = events[i].data.u64;
      if (key & kListenerTag) {
        const int fd = static_cast<int>(key & 0xFFFFFFFFu);
        bool listening = false;
        {
          MutexLock lock(&mu);
          if (generation != started) return;
          for (const auto& [name, listener] : listeners) listening |= listener->socket.fd == fd;
        }
        if (listening) Accept(fd);
      } else if (!Read(static_cast<uint32_t>(key), started)) {
        return;
      }
    }
  }
};

GameChannel::GameChannel() : state_(std::make_shared<State>()) {}

GameChannel::~GameChannel() { Stop(); }

int GameChannel::Start(const std::string& folder, WindowThread* thread, Handler handler) {
  if (state_->watch != 0) return EALREADY;
  if (state_->epoll.fd < 0) return state_->epoll_error != 0 ? state_->epoll_error : EMFILE;
  {
    MutexLock lock(&state_->mu);
    ++state_->generation;
  }
  state_->folder = folder;
  state_->thread = thread;
  state_->handler = std::move(handler);
  state_->alive = true;
  std::weak_ptr<State> weak = state_;
  state_->watch = thread->WatchFd(state_->epoll.fd, [weak] {
    if (std::shared_ptr<State> state = weak.lock()) state->Dispatch();
  });
  if (state_->watch == 0) {
    state_->alive = false;
    return ENOMEM;
  }
  return 0;
}

void GameChannel::Stop() {
  state_->alive = false;
  if (state_->watch == 0) return;
  state_->thread->UnwatchFd(state_->watch);
  state_->watch = 0;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  std::map<uint32_t, std::shared_ptr<Connection>> connections;
  {
    MutexLock lock(&state_->mu);
    ++state_->generation;
    listeners.swap(state_->listeners);
    connections.swap(state_->connections);
    for (const auto& [name, listener] : listeners) state_->RemoveFromSet(listener->socket.fd);
    for (const auto& [id, connection] : connections) state_->RemoveFromSet(connection->socket.fd);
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
    state_->AddToSet(fd, kListenerTag | static_cast<uint32_t>(fd));
    state_->listeners[name] = std::move(listener);
  }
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
    state_->RemoveFromSet(gone->socket.fd);
  }
  unlink(gone->path.c_str());
  // Peers that connected before the name went away but were not accepted yet are taken now,
  // rather than reset with the listening socket.
  while (state_->Accept(gone->socket.fd)) {
  }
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
