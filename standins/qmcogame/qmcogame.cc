// A stand-in for the publisher's login SDK, for demos and tests. It speaks the SDK's frames on its
// own (it shares no code with the launcher's bridge), checks the authentication text against
// tokens that the local publisher server signs, and is configured by the file named in
// QMCOGAME_CONFIG:
//
//   user_name=demo                 the user the tokens must be issued for
//   user_code=18446744069414584320 64-bit UserCode; its upper 32 bits are the user serial
//   passport=PASSPORT-TEXT         answer of the passport call
//   token_secret_file=PATH         the secret shared with ornaserver --token-secret
//   url_param=qmsid=abc            added to every decorated URL ("?" or "&" as needed)
//   auth_close_after=N             calls the auth-closed callback with 1 after N seconds
//   sdk_replies=1                  answers in memory of its own (freed by QMCO_MemoryFree)
//   fail.CODE=transport|refuse|badtag|badend|badcheck|short|trailing
//   fail.setlocale=A,B             QMCO_SetLocaleAndRegion fails with these error numbers
//
// The authentication text is a secret: it is never written anywhere.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher_web/publisher/qmco_api.h"
#include "standins/qmcogame/auth_token.h"

namespace {

// The frame constants shared with the launcher.
constexpr uint32_t kTagPlain = 2083380;
constexpr uint32_t kTagScrambled = 177783594;
constexpr uint32_t kEndPlain = 0x30454D51;
constexpr uint32_t kEndScrambled = 0x31454D51;
constexpr uint32_t kFunctionTag = 0x666F0101;

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint16_t Check(const uint8_t* d, size_t n) {
  uint8_t s = 0, x = 0;
  for (size_t i = 0; i < n; ++i) {
    s = static_cast<uint8_t>(s + d[i]);
    x ^= d[i];
  }
  return static_cast<uint16_t>(static_cast<uint8_t>(~s) << 1 | x);
}

// Undoes the scrambling of identifier 1; false when the block is not whole.
bool Unscramble(std::vector<uint8_t>* body) {
  std::vector<uint8_t>& d = *body;
  if (d.size() < 10) return false;
  size_t m = d.size() - 2;
  if ((d[m] | d[m + 1] << 8) != Check(d.data(), m)) return false;
  std::vector<uint8_t> w(m);
  for (size_t i = 0; i < m; ++i) w[i] = d[d.size() - 3 - i];
  if (w[1] != 1) return false;
  uint8_t key = w[3], p = 0;
  std::vector<uint8_t> plain(d.size() - 10);
  for (size_t i = 0; i < plain.size(); ++i) {
    plain[i] = w[8 + i] ^ key ^ p;
    p = w[8 + i];
  }
  d.swap(plain);
  return true;
}

std::vector<uint8_t> Scramble(const std::vector<uint8_t>& plain) {
  static std::atomic<uint32_t> counter{12345};
  uint32_t seed = counter.fetch_add(7919) ^ static_cast<uint32_t>(time(nullptr));
  auto next = [&seed] {
    seed = seed * 214013u + 2531011u;
    return (seed >> 16) & 0x7FFF;
  };
  size_t n = plain.size();
  std::vector<uint8_t> w(n + 8), out(n + 10);
  uint32_t k = next();
  w[0] = static_cast<uint8_t>(next());
  w[1] = 1;
  w[2] = static_cast<uint8_t>(next());
  for (int i = 0; i < 4; ++i) w[3 + i] = static_cast<uint8_t>(k >> (8 * i));
  w[7] = static_cast<uint8_t>(next());
  uint8_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    w[8 + i] = plain[i] ^ static_cast<uint8_t>(k) ^ p;
    p = w[8 + i];
  }
  for (size_t j = 0; j < n + 8; ++j) out[j] = w[n + 7 - j];
  uint16_t c = Check(out.data(), n + 8);
  out[n + 8] = static_cast<uint8_t>(c);
  out[n + 9] = static_cast<uint8_t>(c >> 8);
  return out;
}

// Reads request fields; a read past the end sets failed.
struct Reader {
  const std::vector<uint8_t>& d;
  size_t pos = 0;
  bool failed = false;
  bool Need(size_t n) {
    if (failed || d.size() - pos < n) failed = true;
    return !failed;
  }
  uint64_t Num(int bytes) {
    if (!Need(bytes)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(d[pos + i]) << (8 * i);
    pos += bytes;
    return v;
  }
  uint32_t Compact() {
    if (!Need(1)) return 0;
    switch (d[pos] & 3) {
      case 0: return static_cast<uint32_t>(Num(1) >> 2);
      case 1: return static_cast<uint32_t>(Num(2) >> 2);
      case 2: return static_cast<uint32_t>(Num(4) >> 2);
      default: Num(1); return static_cast<uint32_t>(Num(4));
    }
  }
  std::u16string Wide() {
    uint32_t n = Compact();
    std::u16string s;
    if (!Need(static_cast<size_t>(n) * 2)) return s;
    for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(d[pos + 2 * i] | d[pos + 2 * i + 1] << 8));
    pos += static_cast<size_t>(n) * 2;
    return s;
  }
};

struct Writer {
  std::vector<uint8_t> d;
  void Num(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Wide(const std::u16string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    if (n < 64) Num(n << 2, 1);
    else if (n < 16384) Num((n << 2) | 1, 2);
    else if (n < (1u << 30)) Num((n << 2) | 2, 4);
    else { Num(3, 1); Num(n, 4); }
    for (char16_t c : s) Num(c, 2);
  }
};

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);  // configuration values are ASCII
  return out;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

struct Config {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = std::string()) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
};

Config LoadConfig() {
  Config config;
  const char* path = std::getenv("QMCOGAME_CONFIG");
  if (path == nullptr) return config;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    config.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return config;
}

std::mutex g_mu;
bool g_attached = false;
QMCO_AuthClosedCallback g_callback = nullptr;

// The result code of a failed attach, by reason.
int32_t AuthFailure(qmco::TokenCheck check) { return 1000 + static_cast<int32_t>(check); }

void ScheduleAuthClose(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    QMCO_AuthClosedCallback callback;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      callback = g_callback;
    }
    if (callback != nullptr) callback(1);
  }).detach();
}

// Builds the reply body of one call; false for a code this stand-in does not serve.
void Serve(uint32_t code, Reader& in, const Config& config, Writer& out) {
  const uint64_t user_code = std::strtoull(config.Get("user_code", "0").c_str(), nullptr, 10);
  const bool refuse = config.Get("fail." + std::to_string(code)) == "refuse";
  int32_t result = refuse ? 0 : 1;
  std::lock_guard<std::mutex> lock(g_mu);
  switch (code) {
    case 8452:  // set locale: locale, region
    case 4369:  // initialise: game code, flags
      in.Num(4);
      in.Num(4);
      out.Num(result, 4);
      return;
    case 4376: {  // auth-closed callback address
      uint64_t address = in.Num(8);
      if (!in.failed && !refuse) g_callback = reinterpret_cast<QMCO_AuthClosedCallback>(address);
      out.Num(result, 4);
      return;
    }
    case 4367: {  // attach: kind, the authentication text, ...
      in.Num(4);
      std::u16string text = in.Wide();
      int32_t auth = AuthFailure(qmco::TokenCheck::kMalformed);
      if (!in.failed && !refuse) {
        qmco::TokenCheck check =
            qmco::CheckToken(qmco::ReadSecretFile(config.Get("token_secret_file")), Narrow(text),
                             static_cast<int64_t>(time(nullptr)), config.Get("user_name"),
                             static_cast<uint32_t>(user_code >> 32));
        auth = check == qmco::TokenCheck::kValid ? 0 : AuthFailure(check);
      }
      std::fill(text.begin(), text.end(), u'\0');
      g_attached = auth == 0;
      out.Num(1, 4);
      out.Num(static_cast<uint32_t>(auth), 4);
      out.Num(0, 4);
      int close_after = std::atoi(config.Get("auth_close_after", "0").c_str());
      if (g_attached && close_after > 0) ScheduleAuthClose(close_after);
      return;
    }
    case 8193: {  // own information
      if (!g_attached) result = 0;
      out.Num(result, 4);
      out.Wide(Widen(config.Get("user_name")));
      out.Num(user_code, 8);
      if (config.Get("fail.8193") == "short") return;  // the object ends after UserCode
      out.Num(0, 4);
      out.Wide(Widen(config.Get("user_name")));
      for (int i = 0; i < 3; ++i) out.Num(0, 4);
      out.Num(0, 2);
      out.Wide(u"");
      out.Wide(u"");
      out.Num(0, 4);
      out.Num(0, 1);
      out.Num(0, 4);
      out.Num(0, 4);
      out.Wide(u"KR");
      out.Num(0, 4);
      out.Wide(u"KR");
      out.Num(0, 4);
      out.Num(0, 1);
      out.Num(0, 1);
      out.Num(0, 4);  // avatar: kind
      out.Wide(u"");  // avatar: url
      out.Num(0, 4);  // four bytes
      out.Num(0, 1);  // variant 2: byte and text
      out.Wide(u"");
      out.Num(0, 8);
      out.Num(0, 8);
      out.Num(0, 4);
      out.Num(0, 4);
      out.Wide(u"");
      return;
    }
    case 8453:  // passport
      in.Num(4);
      if (!g_attached) result = 0;
      out.Num(result, 4);
      out.Wide(result ? Widen(config.Get("passport")) : u"");
      return;
    case 32777: {  // decorated URL
      int32_t kind = static_cast<int32_t>(in.Num(4));
      std::u16string url;
      if (kind == 4) url = in.Wide();
      if (!g_attached || kind != 4 || in.failed) result = 0;
      std::string decorated = Narrow(url);
      std::string param = config.Get("url_param");
      if (!param.empty()) decorated += (decorated.find('?') == std::string::npos ? "?" : "&") + param;
      out.Num(result, 4);
      out.Wide(result ? Widen(decorated) : u"");
      return;
    }
    case 4368:  // log out
      g_attached = false;
      out.Num(result, 4);
      return;
    case 4372:  // finalise
      g_callback = nullptr;
      out.Num(result, 4);
      return;
    default:
      out.Num(0, 4);
      return;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int QMCO_CallQMFunction(uint32_t code, const uint8_t* request,
                                                               uint32_t cryptor_id, uint8_t** reply,
                                                               uint32_t* reply_capacity) {
  if (request == nullptr || reply == nullptr || reply_capacity == nullptr) return 0;
  Config config = LoadConfig();
  const std::string fail = config.Get("fail." + std::to_string(code));
  if (fail == "transport") return 0;
  const uint32_t tag = Get32(request);
  const uint32_t n = Get32(request + 4);
  const bool scrambled = tag == kTagScrambled;
  if ((!scrambled && tag != kTagPlain) || cryptor_id != (scrambled ? 1u : 0u)) return 0;
  if (Get32(request + 8 + n) != (scrambled ? kEndScrambled : kEndPlain)) return 0;
  std::vector<uint8_t> body(request + 8, request + 8 + n);
  if (scrambled && !Unscramble(&body)) return 0;
  // The function object: its tag, its length, the base int32, then the request fields.
  if (body.size() < 12 || Get32(body.data()) != kFunctionTag || Get32(body.data() + 4) != body.size() - 8) {
    return 0;
  }
  Reader in{body};
  in.pos = 12;
  Writer fields;
  Serve(code, in, config, fields);
  if (fail == "trailing") fields.Num(0xDEADBEEF, 4);

  Writer object;
  object.Num(kFunctionTag, 4);
  object.Num(fields.d.size(), 4);
  object.d.insert(object.d.end(), fields.d.begin(), fields.d.end());
  std::vector<uint8_t> payload = scrambled ? Scramble(object.d) : object.d;
  if (fail == "badcheck") payload[0] ^= 0x55;
  Writer frame;
  frame.Num(fail == "badtag" ? 0x12345678u : tag, 4);
  frame.Num(payload.size(), 4);
  frame.d.insert(frame.d.end(), payload.begin(), payload.end());
  frame.Num(fail == "badend" ? 0u : (scrambled ? kEndScrambled : kEndPlain), 4);

  if (config.Get("sdk_replies") == "1" || frame.d.size() > *reply_capacity) {
    auto* own = static_cast<uint8_t*>(std::malloc(frame.d.size()));
    if (own == nullptr) return 0;
    std::memcpy(own, frame.d.data(), frame.d.size());
    *reply = own;
  } else {
    std::memcpy(*reply, frame.d.data(), frame.d.size());
  }
  *reply_capacity = static_cast<uint32_t>(frame.d.size());
  return 1;
}

__attribute__((visibility("default"))) void QMCO_MemoryFree(void* reply) { std::free(reply); }

__attribute__((visibility("default"))) int QMCO_SetLocaleAndRegion(int32_t, int32_t, int32_t* error_a,
                                                                   int32_t* error_b) {
  std::string fail = LoadConfig().Get("fail.setlocale");
  if (fail.empty()) return 1;
  if (error_a != nullptr) *error_a = std::atoi(fail.c_str());
  size_t comma = fail.find(',');
  if (error_b != nullptr && comma != std::string::npos) *error_b = std::atoi(fail.c_str() + comma + 1);
  return 0;
}

__attribute__((visibility("default"))) int QMCO_SetPatchOption(int32_t) { return 1; }
__attribute__((visibility("default"))) int QMCO_SetVersionFileUrlW(const char16_t*) { return 1; }

}  // extern "C"
