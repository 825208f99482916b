// The frame format of the game channel, shared by the launcher and the game-side client: a
// message is its code (uint32 little-endian), its byte count (uint32 little-endian) and the
// bytes, carried over a SOCK_SEQPACKET connection. A message larger than one packet continues in
// the following packets of the same connection (raw bytes, no further header) until the count is
// reached; packets keep their order, and each side sends whole messages under its own lock.
// No POSIX or socket types appear here, so the decoder can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The socket the game finds the launcher by, in the per-user channel folder.
inline constexpr char kLauncherSocketName[] = "LAUNCHER_WINDOW";
inline constexpr size_t kChannelHeaderSize = 8;
// Bytes of one packet, header included. Well below the socket's send buffer, so a packet is
// never refused as too large.
inline constexpr size_t kChannelPacketSize = 64 * 1024;
// The largest message either side accepts; a peer that announces more is cut off, so it cannot
// make the other side allocate without bound.
inline constexpr uint32_t kChannelMaxMessage = 16u << 20;

struct ChannelMessage {
  uint32_t code = 0;
  std::string bytes;
};

// The 8 header bytes of a message.
std::string EncodeChannelHeader(uint32_t code, uint32_t byte_count);

// Reassembles messages from the packets of one connection, in order.
class ChannelDecoder {
 public:
  enum class Result {
    kNeedMore,  // the packet was taken; the message continues in the next packet
    kMessage,   // *out holds a complete message
    kBroken,    // short header, too large, or more bytes than announced: drop the connection
  };
  Result Feed(const uint8_t* packet, size_t length, ChannelMessage* out);

 private:
  bool pending_ = false;
  uint32_t expected_ = 0;
  ChannelMessage partial_;
};

}  // namespace platform
