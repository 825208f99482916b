/*
 * Measures ICMP echo round trips to an IPv4 host and maps failures onto the page's numeric codes.
 * RunPing resolves or parses the host, then opens an ICMP datagram socket, falling back to a raw
 * one. For each request it builds an echo packet with Checksum, sends it and lets WaitForReply
 * match the reply by sequence number, and also by identifier on a raw socket. Sequence numbers
 * come from one process-wide atomic counter, so probes running on several threads never wait for
 * the same number at once.
 */
#include "launcher_web/serverlist/ping_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/debug_log.h"

namespace serverlist {
namespace {

// Owns one descriptor and closes it when its scope ends; copying is deleted so the descriptor is
// closed once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Computes the one's complement sum of big-endian 16-bit words, pads an odd last byte with zero,
// folds carries back in and inverts the result. Bytes 08 00 00 01 sum to 0x0801 and give 0xF7FE.
uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Only the two unreachable errors have their own codes; every other errno maps to the general
// failure.
uint32_t SendErrorCode(int error) {
  if (error == ENETUNREACH) return kDestNetUnreachable;
  if (error == EHOSTUNREACH) return kDestHostUnreachable;
  return kGeneralFailure;
}

void ReportIcmpUnavailable(int datagram_error, int raw_error) {
  char range[64] = "";
  // The range is read only for the message; it stays empty when the file cannot be read.
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ping_group_range", "r")) {
    if (std::fgets(range, sizeof(range), f) == nullptr) range[0] = '\0';
    std::fclose(f);
    // Cutting the newline keeps the range inside its quotes in the message.
    range[std::strcspn(range, "\n")] = '\0';
  }
  platform::DebugOutput(
      "ping: no ICMP socket (datagram: %s, raw: %s); group %u is outside "
      "net.ipv4.ping_group_range \"%s\"; allow it with sysctl -w net.ipv4.ping_group_range=\"%u %u\"",
      std::strerror(datagram_error), std::strerror(raw_error), static_cast<unsigned>(::getgid()),
      range, static_cast<unsigned>(::getgid()), static_cast<unsigned>(::getgid()));
}

// Waits for the reply to sequence number seq. Returns the round trip in ms, or -1 on timeout.
int WaitForReply(int fd, bool raw, uint16_t id, uint16_t seq,
                 std::chrono::steady_clock::time_point sent) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = sent + std::chrono::milliseconds(kEchoTimeoutMs);
  uint8_t buffer[1500];
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) return -1;
    // The extra millisecond stops a sub-millisecond remainder, truncated to 0, from turning poll
    // into a busy loop: 0.4 ms left polls for 1 ms.
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check ends it
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // A failed receive is retried until the deadline.
    if (n < 0) continue;
    const uint8_t* icmp = buffer;
    size_t size = static_cast<size_t>(n);
    if (raw) {
      // A raw socket hands over the IP header too, and every ICMP message of the host.
      if (size < 20) continue;
      // The header length is the low nibble counted in 32-bit words, so 0x45 gives 20 bytes.
      size_t header = (buffer[0] & 0x0F) * 4u;
      if (size < header) continue;
      icmp += header;
      size -= header;
    }
    // The 8-byte ICMP header plus the whole payload must be present, and any ICMP type other than
    // an echo reply is skipped.
    if (size < 8 + sizeof(kEchoPayload) || icmp[0] != ICMP_ECHOREPLY) continue;
    uint16_t reply_id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    uint16_t reply_seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    // The kernel sets the identifier of a datagram socket's echoes itself.
    if ((raw && reply_id != id) || reply_seq != seq) continue;
    // A reply whose payload differs from the one sent is ignored.
    if (std::memcmp(icmp + 8, kEchoPayload, sizeof(kEchoPayload)) != 0) continue;
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
  }
}

// Starts at 1 and, being 16 bits, wraps from 65535 to 0.
std::atomic<uint16_t> g_sequence{1};

}  // namespace

uint32_t LookupErrorCode(int eai_code) {
  switch (eai_code) {
    case EAI_NONAME: return kHostNotFound;
    case EAI_AGAIN: return kTryAgain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return kNoData;
    case EAI_MEMORY: return kNotEnoughMemory;
    default: return kNoRecovery;
  }
}

PingOutcome RunPing(const std::string& host, int32_t count, const std::atomic<bool>* stop_requested) {
  PingOutcome outcome;
  in_addr address{};
  bool letter = !host.empty() && ((host[0] >= 'A' && host[0] <= 'Z') || (host[0] >= 'a' && host[0] <= 'z'));
  if (letter) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // The socket type only narrows the results; the first one is used.
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
      outcome.last_error = LookupErrorCode(rc);
      return outcome;
    }
    if (found == nullptr || found->ai_family != AF_INET || found->ai_addr == nullptr) {
      if (found != nullptr) ::freeaddrinfo(found);
      outcome.last_error = kBadAddress;
      return outcome;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  } else {
    // inet_addr's rule, including its quirk that "255.255.255.255" counts as invalid.
    in_addr_t parsed = ::inet_addr(host.c_str());
    if (parsed == INADDR_NONE) {
      outcome.last_error = kBadAddress;
      return outcome;
    }
    address.s_addr = parsed;
  }

  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  // The datagram socket's errno is kept so that the report can name both failures.
  int datagram_error = fd < 0 ? errno : 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = fd >= 0;
    if (fd < 0) {
      ReportIcmpUnavailable(datagram_error, errno);
      // This return leaves ran false and last_error 0.
      return outcome;  // last error 0: ICMP unavailable
    }
  }
  Socket socket(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  // The low 16 bits of the process id; replies are checked against it only on a raw socket.
  const uint16_t id = static_cast<uint16_t>(::getpid());

  int64_t total = 0;
  int32_t failures = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (stop_requested != nullptr && stop_requested->load()) {
      // Shrinking count to the requests already made makes the average below count only those.
      count = i;
      break;
    }
    uint16_t seq = g_sequence.fetch_add(1);
    // Type ECHO and code 0, with the checksum bytes left zero until Checksum has covered the whole
    // packet.
    uint8_t packet[8 + sizeof(kEchoPayload)] = {ICMP_ECHO, 0, 0, 0};
    packet[4] = static_cast<uint8_t>(id >> 8);
    packet[5] = static_cast<uint8_t>(id);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    std::memcpy(packet + 8, kEchoPayload, sizeof(kEchoPayload));
    uint16_t sum = Checksum(packet, sizeof(packet));
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    auto sent = std::chrono::steady_clock::now();
    int rtt = -1;
    if (::sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
      // last_error holds the latest failure's code; a later reply does not clear it.
      outcome.last_error = SendErrorCode(errno);
    } else {
      rtt = WaitForReply(fd, raw, id, seq, sent);
      if (rtt < 0) outcome.last_error = kRequestTimedOut;
    }
    if (rtt >= 0) {
      total += rtt;
    } else {
      ++failures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Averages over the replies: 10 ms and 20 ms with one timeout give 30 / 2 = 15. With no replies,
  // total stays 0.
  if (failures < count) total /= (count - failures);
  outcome.ran = true;
  outcome.total = static_cast<int32_t>(total);
  outcome.failures = failures;
  return outcome;
}

}  // namespace serverlist
