/*
 * Client end of the launcher's message channel: it connects a socket in the channel folder, sends
 * messages, and reassembles received packets through decoder_. The decoder keeps a partly received
 * message across calls until Close or Connect resets it.
 */
#include "platform/channel_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "platform/channel_folder.h"
#include "platform/channel_socket.h"

namespace platform {

int ChannelClient::Connect(const std::string& name, const std::string& folder) {
  Close();
  std::string path = (folder.empty() ? ChannelFolderPath() : folder) + "/" + name;
  fd_ = ConnectChannelSocket(path);
  // A new socket has no receive time-out, and -1 records that, so the first bounded Receive sets
  // one.
  receive_timeout_ms_ = -1;
  return fd_ < 0 ? errno : 0;
}

int ChannelClient::Send(uint32_t code, const void* data, size_t size) {
  if (fd_ < 0) return ENOTCONN;
  return WriteChannelMessage(fd_, code, data, size);
}

int ChannelClient::SetReceiveTimeout(int timeout_ms) {
  // The last value set is cached to skip the system call. For example, 2500 ms becomes 2 s and
  // 500000 µs, while a zero or negative value clears the limit.
  if (timeout_ms == receive_timeout_ms_) return 0;
  struct timeval limit {};  // zero: no limit
  if (timeout_ms > 0) limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) return errno;
  receive_timeout_ms_ = timeout_ms;
  return 0;
}

int ChannelClient::Receive(ChannelMessage* out, int timeout_ms) {
  if (fd_ < 0) return ENOTCONN;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  // The packet buffer is allocated on first use and reused by every later call.
  if (!packet_) packet_.reset(new uint8_t[kChannelPacketSize]);
  bool first = true;
  for (;;) {
    size_t length = 0;
    int rc;
    if (first && timeout_ms != 0) {
      // A blocking read bounded by the socket's time-out (zero would mean none, so a zero wait
      // takes the poll below).
      if (int set = SetReceiveTimeout(timeout_ms < 0 ? -1 : timeout_ms); set != 0) return set;
      rc = ReadChannelPacket(fd_, packet_.get(), &length);
      if (rc == EAGAIN || rc == EWOULDBLOCK) return ETIMEDOUT;
    } else {
      // The rest of a message follows its first packet at once; these waits keep the deadline.
      int wait = -1;
      // A negative time-out waits without limit; otherwise the wait is whatever remains until the
      // deadline, never below zero.
      if (timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      struct pollfd p = {fd_, POLLIN, 0};
      int n = poll(&p, 1, wait);
      if (n < 0) {
        // An interrupted wait retries, with the time left recomputed.
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return ETIMEDOUT;
      rc = ReadChannelPacket(fd_, packet_.get(), &length);
    }
    first = false;
    if (rc != 0) return rc;
    switch (decoder_.Feed(packet_.get(), length, out)) {
      case ChannelDecoder::Result::kMessage:
        return 0;
      case ChannelDecoder::Result::kNeedMore:
        continue;
      case ChannelDecoder::Result::kBroken:
        return EPROTO;
    }
  }
}

int ChannelClient::ReceiveCode(uint32_t code, ChannelMessage* out, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    // Each Receive gets only the time left, so skipping other codes cannot stretch the total wait.
    // For example, with 1000 ms and a skipped message after 300 ms, about 700 ms remain.
    int rc = Receive(out, wait);
    if (rc != 0 || out->code == code) return rc;
  }
}

void ChannelClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Resetting the decoder keeps half a message from one connection out of the next.
  decoder_ = ChannelDecoder();
}

}  // namespace platform
