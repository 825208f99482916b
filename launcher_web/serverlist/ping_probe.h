// The ping probe: round-trip times of ICMP echo requests to a host, for the page's "ping".
//
// It uses an ICMP datagram socket (no privileges needed where the user's group is inside
// net.ipv4.ping_group_range) and falls back to a raw ICMP socket (CAP_NET_RAW). When neither can
// be opened the probe does not run, and the reason is written to the debug output, naming the
// sysctl that would allow it; the launcher never asks for root.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace serverlist {

// The echo payload: "_ECHO_TEST_" and its terminating zero.
inline constexpr char kEchoPayload[12] = "_ECHO_TEST_";
inline constexpr int kEchoTimeoutMs = 1000;

// Failure codes in the page's terms (the Windows socket and IP helper codes):
inline constexpr uint32_t kBadAddress = 0xFFFFFFFF;   // not a usable IPv4 address
inline constexpr uint32_t kHostNotFound = 11001;      // WSAHOST_NOT_FOUND  <- EAI_NONAME
inline constexpr uint32_t kTryAgain = 11002;          // WSATRY_AGAIN       <- EAI_AGAIN
inline constexpr uint32_t kNoRecovery = 11003;        // WSANO_RECOVERY     <- EAI_FAIL and others
inline constexpr uint32_t kNoData = 11004;            // WSANO_DATA         <- EAI_NODATA, EAI_ADDRFAMILY
inline constexpr uint32_t kNotEnoughMemory = 8;       // WSA_NOT_ENOUGH_MEMORY <- EAI_MEMORY
inline constexpr uint32_t kDestNetUnreachable = 11002;   // IP_DEST_NET_UNREACHABLE  <- ENETUNREACH
inline constexpr uint32_t kDestHostUnreachable = 11003;  // IP_DEST_HOST_UNREACHABLE <- EHOSTUNREACH
inline constexpr uint32_t kRequestTimedOut = 11010;      // IP_REQ_TIMED_OUT (no reply in 1000 ms)
inline constexpr uint32_t kGeneralFailure = 11050;       // IP_GENERAL_FAILURE <- any other errno

// Maps a getaddrinfo result code to the page's lookup error code.
uint32_t LookupErrorCode(int eai_code);

struct PingOutcome {
  bool ran = false;        // false: the probe did not run (bad host, no ICMP socket)
  int32_t total = 0;       // the average round-trip time in ms once ran
  int32_t failures = 0;    // requests without a reply
  uint32_t last_error = 0;
};

// Runs the probe on the calling thread (a worker): count echo requests, each waiting up to
// 1000 ms, 1 ms apart. A host starting with an ASCII letter is resolved (IPv4 only), anything
// else must be a dotted IPv4 address. A count of 0 or less sends nothing. Blocks for up to
// count seconds; stop_requested (may be null), polled between requests, ends it early with the
// requests so far. Any thread.
PingOutcome RunPing(const std::string& host, int32_t count,
                    const std::atomic<bool>* stop_requested = nullptr);

}  // namespace serverlist
