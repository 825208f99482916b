/*
 * Sends and receives channel messages over a SOCK_SEQPACKET Unix socket, each packet at most
 * kChannelPacketSize bytes. WriteChannelMessage puts the header and as many bytes as fit into the
 * first packet and the rest into raw continuation packets, which the receiver reassembles with
 * ChannelDecoder from what ReadChannelPacket returns.
 */
#include "platform/channel_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

int SendPacket(int fd, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL makes a vanished peer return EPIPE instead of raising SIGPIPE.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return 0;
    if (n >= 0) return EMSGSIZE;  // a packet socket sends all or nothing
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int WriteChannelMessage(int fd, uint32_t code, const void* data, size_t size) {
  // Refused before any packet goes out, which also keeps the cast to uint32_t below exact.
  if (size > kChannelMaxMessage) return EMSGSIZE;
  const char* bytes = static_cast<const char*>(data);
  std::string first = EncodeChannelHeader(code, static_cast<uint32_t>(size));
  // The first packet holds the header plus up to 65528 bytes; each continuation packet carries up
  // to 65536 raw bytes.
  size_t head = size < kChannelPacketSize - kChannelHeaderSize ? size
                                                                : kChannelPacketSize - kChannelHeaderSize;
  first.append(bytes, head);
  if (int rc = SendPacket(fd, first.data(), first.size()); rc != 0) return rc;
  // A failure after the first packet leaves part of the message already sent.
  for (size_t done = head; done < size;) {
    size_t part = size - done < kChannelPacketSize ? size - done : kChannelPacketSize;
    if (int rc = SendPacket(fd, bytes + done, part); rc != 0) return rc;
    done += part;
  }
  return 0;
}

int ReadChannelPacket(int fd, uint8_t* buffer, size_t* length, int flags) {
  for (;;) {
    struct iovec iov = {buffer, kChannelPacketSize};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // MSG_TRUNC: the packet was larger than the buffer and its tail is lost.
    if (msg.msg_flags & MSG_TRUNC) return EMSGSIZE;
    if (n == 0) return ECONNRESET;  // a packet socket reads 0 only at the end of the stream
    *length = static_cast<size_t>(n);
    return 0;
  }
}

int ConnectChannelSocket(const std::string& path) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // One byte must remain for the terminating NUL copied below.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is saved because close may change it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace platform
