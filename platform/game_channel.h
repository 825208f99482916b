// The launcher's end of the game channel: the stand-in of the window's data-copy messages.
// Programs of this user (the game, the voice program, an external command sender) connect to a
// named socket in the per-user 0700 channel folder; each connection is a peer "window", known by
// a number that is never reused. The sender's process id comes from SO_PEERCRED when it
// connects; a peer of another user id is refused there and then (the folder's mode keeps such
// peers out already; the check keeps them out when the folder is shared or reused).
//
// Threads: the window thread watches the channel's descriptors (WindowThread::WatchFd), accepts
// and reads there and hands every complete message to the handler at once, so that an answer
// needs no thread hop. Send, IsOpen and the listening calls may be made from any thread; the
// handler runs on the window thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/channel_framing.h"
#include "platform/host.h"

namespace platform {

struct ChannelPeer {
  uint32_t id = 0;   // the connection ("window"); 0 is never a peer
  int32_t pid = 0;   // the process that connected (SO_PEERCRED)
};

class GameChannel {
 public:
  using Handler = std::function<void(const ChannelPeer& from, ChannelMessage message)>;

  GameChannel();
  ~GameChannel();  // Stop()
  GameChannel(const GameChannel&) = delete;
  GameChannel& operator=(const GameChannel&) = delete;

  // Starts watching the channel on thread. Messages go to handler on thread. 0 or errno
  // (EALREADY when started). The folder must be the checked channel folder (EnsureChannelFolder).
  int Start(const std::string& folder, WindowThread* thread, Handler handler);
  // Removes every socket file, closes every connection and ends the watch; no handler runs
  // afterwards. Window thread (also from inside the handler), or the thread that started it.
  void Stop();

  // Makes folder/name accept connections (a stale socket file of that name is replaced). 0 or
  // errno. Listening twice on one name is 0.
  int Listen(const std::string& name);
  // Removes folder/name; connections made through it stay.
  void Unlisten(const std::string& name);
  bool IsListening(const std::string& name) const;
  std::string SocketPath(const std::string& name) const;

  // Sends a whole message to a peer. False when the peer is gone or the send failed (the
  // connection is then dropped). A peer that does not read blocks the caller for at most
  // kSendTimeoutMs before it is dropped.
  bool Send(uint32_t peer, uint32_t code, const void* data, size_t size);
  bool Send(uint32_t peer, uint32_t code, const std::string& bytes) {
    return Send(peer, code, bytes.data(), bytes.size());
  }
  // True while the peer's connection is open (the stand-in of IsWindow).
  bool IsOpen(uint32_t peer) const;
  // The first open peer of a process, 0 when it has none.
  uint32_t PeerOfProcess(int32_t pid) const;
  // Connections refused because their user id differed (for tests and diagnostics).
  uint64_t refused_count() const;

  static constexpr int kSendTimeoutMs = 5000;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
