// Publisher services: what a stage report costs the calling thread while the game-log endpoint
// never answers, and a login frame's round trip (encode, scramble, frame, unscramble, decode) with
// a 4,096-unit authentication text. Each figure is a median over many single calls, printed next
// to a reference measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GameLogManager/stagelog.h"
#include "launcher_web/publisher/qm_objects.h"
#include "launcher_web/publisher/qm_stream.h"
#include "launcher_web/publisher/stream_cryptor.h"
#include "support/stalled_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double MedianNs(int calls, F&& body) {
  std::vector<double> ns;
  ns.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    body(i);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
  return ns[ns.size() / 2];
}

volatile int g_sink;

}  // namespace

int main() {
  testing_support::StalledEndpoint endpoint;
  std::string base = "http://" + endpoint.HostPort() + "/106529.html";
  if (InitializeGameLogManagerA("ORNA", base.c_str(), "bench-session") == 0) {
    std::fprintf(stderr, "stagelog did not initialise\n");
    return 1;
  }
  SetQuarnSN(4242, 0);
  // The first calls fill the queue of 8 behind the stalled request; every later call is refused
  // after formatting, which is the steady state of a dead endpoint.
  const int kCalls = 20000;
  int accepted = 0;
  double write_ns = MedianNs(kCalls, [&](int i) { accepted += WriteStageLogW(i & 127, u"launcher stage"); });
  // Reference: formatting the same report URL into a buffer, nothing else.
  char url[1024];
  double format_ns = MedianNs(kCalls, [&](int i) {
    g_sink = std::snprintf(url, sizeof(url),
                           "%s?type=stage&stageTo=%d&stageFrom=%d&comment=%s&_oid=%lld&_sid=%s&_mid=%s&uid=%s",
                           base.c_str(), i & 127, 1, "launcher%20stage", 4242LL, "bench-session", "AAECAwQF", "");
  });
  FinalizeGameLogManager();
  std::printf("WriteStageLogW, endpoint stalled: median %.0f ns per call (%d of %d queued)\n", write_ns, accepted,
              kCalls);
  std::printf("  reference, formatting the report URL with snprintf: median %.0f ns\n", format_ns);

  // The login frame round trip.
  launcher::CQMLoginAuthFunc login;
  login.login_kind = 1;
  login.auth_text = std::u16string(4096, u'Q');
  launcher::CStreamCryptor& scrambler = *launcher::CryptorRegistry::Instance().Default();
  size_t frame_size = 0;
  double frame_ns = MedianNs(2000, [&](int) {
    launcher::StreamBuffer out;
    out.Reserve(1024);
    login.direction = launcher::CQMFunc::kDirectionRequest;
    login.WriteObject(out);
    out.SealFrame(scrambler);
    frame_size = out.FrameSize();
    launcher::StreamBuffer in;
    in.LoadFrame(out.Data(), out.FrameSize());
    launcher::CQMLoginAuthFunc back;
    back.ReadObject(in);
    g_sink = static_cast<int>(back.auth_text.size());
  });
  // Reference: allocating and copying the frame's bytes twice, as the round trip does at least.
  std::vector<uint8_t> bytes(frame_size, 0x5A);
  double copy_ns = MedianNs(2000, [&](int) {
    std::vector<uint8_t> a(bytes);
    std::vector<uint8_t> b(a);
    g_sink = b[b.size() / 2];
  });
  std::printf("CQMLoginAuthFunc with 4096 units: encode+scramble+decode median %.0f ns (frame %zu bytes)\n",
              frame_ns, frame_size);
  std::printf("  reference, two allocations and copies of the frame: median %.0f ns\n", copy_ns);
  return 0;
}
