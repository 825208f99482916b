// Socket plumbing of the game channel shared by the launcher's server and the game-side client:
// whole messages written as packets, packets read one at a time. Errors are errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/channel_framing.h"

namespace platform {

// Writes one message (header, then the bytes in as many packets as needed). The caller holds the
// connection's send lock, so that messages of two threads never interleave. 0 or errno (EPIPE
// when the peer has gone, EAGAIN when a send time-out set on the socket expired).
int WriteChannelMessage(int fd, uint32_t code, const void* data, size_t size);

// Reads one packet into buffer (kChannelPacketSize bytes), *length receiving its size. 0,
// ECONNRESET at the end of the connection, EMSGSIZE for a larger packet, or errno (EAGAIN when
// flags has MSG_DONTWAIT and nothing is there). flags are recvmsg's.
int ReadChannelPacket(int fd, uint8_t* buffer, size_t* length, int flags = 0);

// A SOCK_SEQPACKET connection to folder/name; -1 with errno set on failure. Close-on-exec.
int ConnectChannelSocket(const std::string& path);

}  // namespace platform
