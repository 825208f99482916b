// The game side of the game channel: what the game (and the voice program, and the stand-ins of
// both) link to find the launcher and talk to it. One connection is one "window" of the sender;
// the launcher answers on the same connection. Not thread-safe: one thread uses a client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/channel_framing.h"

namespace platform {

class ChannelClient {
 public:
  ChannelClient() = default;
  ~ChannelClient() { Close(); }
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  // Connects to the launcher's socket name (default "LAUNCHER_WINDOW") in folder (default: this
  // user's channel folder). 0 or errno (ENOENT when no launcher window has that name).
  int Connect(const std::string& name = kLauncherSocketName, const std::string& folder = "");
  bool connected() const { return fd_ >= 0; }
  // 0 or errno.
  int Send(uint32_t code, const void* data, size_t size);
  int Send(uint32_t code, const std::string& bytes) { return Send(code, bytes.data(), bytes.size()); }
  // Waits up to timeout_ms (-1: without limit) for the next message. 0, ETIMEDOUT, ECONNRESET
  // when the launcher closed the connection, EPROTO for a broken frame, or errno. The first
  // packet is awaited in the read itself (the socket's receive time-out is set to timeout_ms),
  // so that an answer costs one system call.
  int Receive(ChannelMessage* out, int timeout_ms);
  // Receives until a message with the code arrives (others are dropped). Same codes.
  int ReceiveCode(uint32_t code, ChannelMessage* out, int timeout_ms);
  void Close();
  int fd() const { return fd_; }

 private:
  // Sets the socket's receive time-out unless it is already timeout_ms (> 0, or -1: none).
  int SetReceiveTimeout(int timeout_ms);

  int fd_ = -1;
  int receive_timeout_ms_ = -1;  // what the socket has now
  ChannelDecoder decoder_;
  std::unique_ptr<uint8_t[]> packet_;
};

}  // namespace platform
