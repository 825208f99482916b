/*
 * Exercises RunPing and LookupErrorCode. RunPing sends a number of echo probes to a host and
 * reports whether it ran, the time in total, how many echoes failed and the last error.
 * LookupErrorCode maps getaddrinfo errors to numeric codes. Malformed or unresolvable hosts fail
 * before any probe with ran false. A non-positive count or an already-set stop flag runs without
 * sending anything.
 */
#include "launcher_web/serverlist/ping_probe.h"

#include <netdb.h>

#include <gtest/gtest.h>

namespace serverlist {
namespace {

// Every probe goes to this machine's loopback address or fails before sending anything.
TEST(PingProbe, LoopbackAnswersEveryEcho) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    PingOutcome outcome = RunPing(host, 3);
    // ASSERT ends the test here, because every later check depends on the probe having started.
    ASSERT_TRUE(outcome.ran) << host << " (no ICMP socket on this machine?)";
    EXPECT_EQ(outcome.failures, 0) << host;
    EXPECT_GE(outcome.total, 0) << host;
    // Loopback answers well inside the echo timeout, so total must stay below it.
    EXPECT_LT(outcome.total, kEchoTimeoutMs) << host;
    EXPECT_EQ(outcome.last_error, 0u) << host;
  }
}

TEST(PingProbe, HostsThatCannotBeProbed) {
  struct Case {
    const char* host;
    int32_t count;
    bool ran;
    uint32_t last_error;
  };
  const Case kCases[] = {
      {"999.1.1.1", 2, false, kBadAddress},
      {"255.255.255.255", 2, false, kBadAddress},  // inet_addr's rule
      {"1.2.3.4x", 2, false, kBadAddress},
      {"no-such-host.invalid", 2, false, kHostNotFound},
      {"127.0.0.1", -3, true, 0},  // nothing sent: average 0, no failures
  };
  // A refused host must report zero time and zero failures, so a bad address counts as no probe at
  // all rather than as failed echoes.
  for (const Case& c : kCases) {
    PingOutcome outcome = RunPing(c.host, c.count);
    EXPECT_EQ(outcome.ran, c.ran) << c.host;
    EXPECT_EQ(outcome.last_error, c.last_error) << c.host;
    EXPECT_EQ(outcome.total, 0) << c.host;
    EXPECT_EQ(outcome.failures, 0) << c.host;
  }
}

TEST(PingProbe, StopEndsALongProbeEarly) {
  // The stop flag is set before the call, so even a million-echo probe must return as run, with
  // nothing timed and nothing failed.
  std::atomic<bool> stop{true};
  PingOutcome outcome = RunPing("127.0.0.1", 1000000, &stop);
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.failures, 0);
  EXPECT_EQ(outcome.total, 0);
}

TEST(PingProbe, LookupErrorCodes) {
  struct Case {
    int eai;
    uint32_t code;
  };
  const Case kCases[] = {{EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003},
                         {EAI_NODATA, 11004}, {EAI_ADDRFAMILY, 11004}, {EAI_MEMORY, 8},
                         {EAI_SYSTEM, 11003}};
  // Several lookup errors share a code: EAI_NODATA and EAI_ADDRFAMILY both give 11004, and
  // EAI_FAIL and EAI_SYSTEM both give 11003.
  for (const Case& c : kCases) EXPECT_EQ(LookupErrorCode(c.eai), c.code) << c.eai;
}

}  // namespace
}  // namespace serverlist
