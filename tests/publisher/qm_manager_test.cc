// CQMManager against a fake SDK that records the request frame and answers what each test sets.
#include "launcher_web/publisher/qm_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher_web/publisher/stream_cryptor.h"

namespace launcher {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds what the fake SDK records and what it should return. cryptor_id starts at 99 so a test can
// see that a call overwrote it.
struct FakeSdk {
  Bytes request;          // the last frame, whole
  uint32_t code = 0;
  uint32_t cryptor_id = 99;
  // Any value other than 1 is returned at once, without writing a reply.
  int answer = 1;
  Bytes reply;            // the reply frame to hand back
  // When true, the reply is placed in memory the fake allocates and hands back through the reply
  // pointer, which the manager must then pass to FakeFree.
  bool sdk_memory = false;
  size_t reported_size = 0;  // 0: the reply's size
  int frees = 0;
  void* last_sdk_reply = nullptr;
};
// The entry points are plain function pointers with no context argument, so they reach the current
// test's state through this global. SetUp sets it and TearDown clears it.
FakeSdk* g_sdk = nullptr;

// p[3] is cast before the shift because, as a promoted int, a value of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

int FakeCall(uint32_t code, const uint8_t* request, uint32_t cryptor_id, uint8_t** reply, uint32_t* capacity) {
  g_sdk->code = code;
  g_sdk->cryptor_id = cryptor_id;
  uint32_t n = Le32(request + 4);
  // The whole frame is 12 bytes (tag, length and end marker) plus the length read from bytes 4 to
  // 7.
  g_sdk->request.assign(request, request + 12 + n);
  if (g_sdk->answer != 1) return g_sdk->answer;
  uint8_t* target = *reply;
  if (g_sdk->sdk_memory) {
    target = static_cast<uint8_t*>(std::malloc(g_sdk->reply.size() + 1));
    g_sdk->last_sdk_reply = target;
    *reply = target;
  } else if (g_sdk->reply.size() > *capacity) {
    return 0;
  }
  std::memcpy(target, g_sdk->reply.data(), g_sdk->reply.size());
  *capacity = static_cast<uint32_t>(g_sdk->reported_size ? g_sdk->reported_size : g_sdk->reply.size());
  return 1;
}

void FakeFree(void* p) {
  ++g_sdk->frees;
  // Fails the test if the manager frees anything other than the reply the fake handed out.
  EXPECT_EQ(p, g_sdk->last_sdk_reply);
  std::free(p);
}

int FakeLocale(int32_t, int32_t, int32_t*, int32_t*) { return 1; }

Bytes PlainReply(const Bytes& object_body) {
  Bytes out;
  auto put = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(CStreamCryptor_v0::kTag);
  // The outer length covers the object's own 8-byte tag and length as well as its body.
  put(static_cast<uint32_t>(object_body.size() + 8));
  put(0x666F0101);
  put(static_cast<uint32_t>(object_body.size()));
  out.insert(out.end(), object_body.begin(), object_body.end());
  put(CStreamCryptor_v0::kEndMarker);
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sdk = &sdk_;
    // SetEntryPoints returns the entry points it replaces. They are kept so TearDown can put them
    // back on the singleton after each test.
    previous_ = CQMManager::Instance().SetEntryPoints(QmcoEntryPoints{&FakeCall, &FakeFree, &FakeLocale});
  }
  void TearDown() override {
    CQMManager::Instance().SetEntryPoints(previous_);
    g_sdk = nullptr;
  }
  FakeSdk sdk_;
  QmcoEntryPoints previous_{};
};

TEST_F(ManagerTest, RequestFrameIsScrambledWithTheDefaultAndDecodesToTheObject) {
  sdk_.reply = PlainReply({1, 0, 0, 0});
  CQMSetLocaleFunc f;
  f.locale = 1;
  f.region = 0;
  EXPECT_EQ(CQMManager::Instance().Call(&f), 1);
  EXPECT_EQ(sdk_.code, 8452u);
  // Id 1 and the scrambled tag show the request went out with the default cryptor, not the plain
  // one.
  EXPECT_EQ(sdk_.cryptor_id, 1u);
  const Bytes& frame = sdk_.request;
  // The 20-byte object (8 header bytes plus three int32s) grows to 30 bytes when scrambled, plus
  // 12 bytes of frame.
  ASSERT_EQ(frame.size(), 12u + 20u + 10u);
  EXPECT_EQ(Le32(frame.data()), CStreamCryptor_v1::kTag);
  EXPECT_EQ(Le32(frame.data() + 4), 30u);
  EXPECT_EQ(Le32(frame.data() + 8 + 30), CStreamCryptor_v1::kEndMarker);
  Bytes body(frame.begin() + 8, frame.begin() + 38);
  uint32_t n = 30;
  // Decoding in place returns the plain length through n, 20 here.
  ASSERT_EQ(CStreamCryptor_v1().Decode(body.data(), n, &n), kCryptOk);
  body.resize(n);
  const Bytes expected = {0x01, 0x01, 0x6F, 0x66, 12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(body, expected);
}

TEST_F(ManagerTest, TransportFailureKeepsPresetsAndNullIsZero) {
  // A null function returns 0 without reaching the SDK.
  EXPECT_EQ(CQMManager::Instance().Call(nullptr), 0);
  for (int answer : {0, 2, -1}) {
    sdk_.answer = answer;
    CQMLoginAuthFunc login;
    login.auth_text = u"secret";
    EXPECT_EQ(CQMManager::Instance().Call(&login), 0) << answer;
    // Each non-1 answer leaves the preset auth_result of 20000.
    EXPECT_EQ(login.auth_result, 20000) << answer;
  }
}

TEST_F(ManagerTest, RepliesInSdkMemoryAreFreedOnceAndOwnBufferNever) {
  sdk_.reply = PlainReply({1, 0, 0, 0, 0x08, 'o', 0, 'k', 0});
  sdk_.sdk_memory = true;
  CQMGetUrlExFunc f;
  f.url_kind = 4;
  f.url = u"x";
  EXPECT_EQ(CQMManager::Instance().Call(&f), 1);
  EXPECT_EQ(f.result_url, u"ok");
  // The reply in SDK memory is freed exactly once, and the buffer the manager owns is never freed.
  EXPECT_EQ(sdk_.frees, 1);

  sdk_.sdk_memory = false;
  CQMGetUrlExFunc g;
  EXPECT_EQ(CQMManager::Instance().Call(&g), 1);
  EXPECT_EQ(sdk_.frees, 1);
}

TEST_F(ManagerTest, ReplyClaimingMoreThanTheBufferIsNotRead) {
  // A reply written into our buffer whose stated size is larger than the buffer itself.
  sdk_.reply = PlainReply({1, 0, 0, 0});
  // The outer length becomes 0xF0, far more than the frame holds, and the reported size also
  // exceeds the buffer, so Call refuses the reply and returns 0.
  sdk_.reply[4] = 0xF0;  // body length far beyond the frame
  sdk_.reported_size = 0x7FFFFFFF;
  CQMFinalizeFunc f;
  EXPECT_EQ(CQMManager::Instance().Call(&f), 0);
}

TEST_F(ManagerTest, OwnInfoIsCachedInTheClientObject) {
  // The UserCode bytes are a low word of 0 and a high word of 0x3039.
  Bytes body = {1, 0, 0, 0, 0x04, 'u', 0, 0, 0, 0, 0, 0x39, 0x30, 0, 0};  // UserCode 12345 << 32
  sdk_.reply = PlainReply(body);
  CQMGetMyInfoFunc f;
  EXPECT_EQ(CQMManager::Instance().Call(&f), 1);
  EXPECT_EQ(f.info.user_code >> 32, 12345u);
  // A successful own-info call also stores the result in the CQMCOClientObject singleton.
  EXPECT_EQ(CQMCOClientObject::Instance().MyInfo().user_code >> 32, 12345u);
}

TEST_F(ManagerTest, LongRequestGrowsAndArrivesWhole) {
  // The reply is result 1 followed by two zero int32s, so auth_result reads as 0 only if the reply
  // was decoded.
  sdk_.reply = PlainReply({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  CQMLoginAuthFunc login;
  login.auth_text = std::u16string(4096, u'z');
  CQMManager::Instance().Call(&login);
  uint32_t n = Le32(sdk_.request.data() + 4);
  Bytes body(sdk_.request.begin() + 8, sdk_.request.begin() + 8 + n);
  ASSERT_EQ(CStreamCryptor_v1().Decode(body.data(), n, &n), kCryptOk);
  // tag, length, base, kind, compact length 4096 (2 bytes), 8192 bytes of text, the rest.
  EXPECT_EQ(n, 8u + 4 + 4 + 2 + 8192 + 1 + 1 + 4 + 4 + 1 + 4);
  EXPECT_EQ(login.auth_result, 0);
}

}  // namespace
}  // namespace launcher
