// The wire encoding and the function objects, against bytes worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "launcher_web/publisher/qm_objects.h"
#include "launcher_web/publisher/qm_stream.h"
#include "launcher_web/publisher/stream_cryptor.h"

namespace launcher {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the bytes after the frame header, up to the body length; with no frame sealed this is
// exactly what was written after Reserve.
Bytes Body(const StreamBuffer& s) {
  return Bytes(s.Data() + StreamBuffer::kHeaderSize, s.Data() + StreamBuffer::kHeaderSize + s.BodyLength());
}

// Writes low byte first, so 0x666F0101 becomes 01 01 6F 66, the bytes of kFunctionTag.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Joins the parts in the order given, so frames can be assembled from headers, lengths and fields
// that are checked separately.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame with the plain scrambler around body, as the SDK may send it.
Bytes PlainFrame(const Bytes& body, uint32_t end_marker = CStreamCryptor_v0::kEndMarker) {
  // A frame is the scrambler's tag, the body length, the body and an end marker. The marker can be
  // passed in so a test can build a frame whose marker does not match its tag.
  return Cat({Le32(CStreamCryptor_v0::kTag), Le32(static_cast<uint32_t>(body.size())), body, Le32(end_marker)});
}

// Scrambles a copy of body with a fixed seed, so the result is the same on every run.
Bytes ScrambledFrame(const Bytes& body, uint32_t seed) {
  Bytes scrambled = body;
  // Leaves 10 spare bytes, because the scrambled form is longer than the input; in the manager
  // test a 20-byte body becomes 30.
  scrambled.resize(body.size() + 10);
  uint32_t n = static_cast<uint32_t>(body.size());
  // The capacity is the resized length; n goes in as the plain length and comes back as the
  // scrambled length, which becomes the frame's length field. A return of 0 is success.
  EXPECT_EQ(CStreamCryptor_v1::EncodeWithSeed(seed, scrambled.data(), static_cast<uint32_t>(scrambled.size()), &n), 0);
  return Cat({Le32(CStreamCryptor_v1::kTag), Le32(n), scrambled, Le32(CStreamCryptor_v1::kEndMarker)});
}

const Bytes kFunctionTag = {0x01, 0x01, 0x6F, 0x66};  // 0x666F0101: functions, variant 1, version 1

TEST(CompactLength, BoundariesTakeTheirWidths) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  };
  // The low two bits of the first byte give the width and the value sits above them. For example,
  // 63 is 63<<2 = 0xFC in one byte, and 64 is (64<<2)|1 = 0x0101 in two bytes. 16384 is
  // (16384<<2)|2 in four bytes. From 2^30 on, the marker byte 3 is followed by the full 32-bit
  // value.
  const Case kCases[] = {
      {0, {0x00}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {16383, {0xFD, 0xFF}},
      {16384, {0x02, 0x00, 0x01, 0x00}},
      {1073741823, {0xFE, 0xFF, 0xFF, 0xFF}},
      {1073741824, {0x03, 0x00, 0x00, 0x00, 0x40}},
      {0xFFFFFFFF, {0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : kCases) {
    Bytes out;
    AppendCompactLength(c.value, &out);
    EXPECT_EQ(out, c.bytes) << c.value;
    // Read back inside an object that holds exactly these bytes.
    StreamBuffer s;
    // The 12 bytes are the frame's tag, length and end marker; the 8 bytes are the object's tag
    // and length.
    ASSERT_TRUE(s.LoadFrame(PlainFrame(Cat({Le32(0x666F0101), Le32(static_cast<uint32_t>(out.size())), out})).data(),
                            12 + 8 + out.size()));
    // The reader checks that the object's tag is of the function type; Ok() reports whether it was
    // accepted.
    ObjectReader r(&s, kQMTypeFunction);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.ReadCompactLength(), c.value) << c.value;
  }
}

TEST(WideString, ReaderKeepsAtMostNMinusOneUnitsAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::u16string text;
    uint32_t limit;
    std::u16string expected;
  };
  // Strings go out as a compact count of UTF-16 units, then two little-endian bytes per unit. A
  // limit of n keeps at most n-1 units, and the surrogate case shows that a pair takes two of
  // them.
  const Case kCases[] = {
      {"fits", u"abc", 4, u"abc"},
      {"cut to n-1", u"abcde", 3, u"ab"},
      {"limit 1 keeps nothing", u"abc", 1, u""},
      {"empty", u"", 8, u""},
      {"surrogate pair counts as two units", u"\U0001F600x", 3, u"\U0001F600"},
  };
  for (const Case& c : kCases) {
    StreamBuffer w;
    ASSERT_TRUE(w.Reserve(64));
    {
      // The scope writes the object tag and fills in the length when it closes. The inner braces
      // close it before SealFrame.
      ObjectScope scope(&w, 0x666F0101);
      w.WriteWide(c.text);
      w.WriteU32(0xA1B2C3D4);  // a field after the string shows the position moved past it
    }
    // Seals with the cryptor registered under id 0 so LoadFrame can accept the frame.
    ASSERT_TRUE(w.SealFrame(*CryptorRegistry::Instance().Find(0)));
    StreamBuffer s;
    ASSERT_TRUE(s.LoadFrame(w.Data(), w.FrameSize())) << c.name;
    ObjectReader r(&s, kQMTypeFunction);
    // The non-empty start value shows that ReadWide overwrites the output even when the result is
    // empty.
    std::u16string out = u"unchanged";
    r.ReadWide(&out, c.limit);
    EXPECT_EQ(out, c.expected) << c.name;
    // Reading the marker value correctly shows that the units dropped past the limit were skipped,
    // not left in the stream.
    EXPECT_EQ(r.ReadU32(), 0xA1B2C3D4u) << c.name;
  }
  // An empty string is the single byte 0.
  StreamBuffer w;
  ASSERT_TRUE(w.Reserve(16));
  w.WriteWide(u"");
  EXPECT_EQ(Body(w), Bytes{0x00});
}

TEST(StreamBuffer, GrowsByWholePagesKeepingRoomForTheEndMarker) {
  StreamBuffer s;
  // Capacity is rounded up to whole 4096-byte pages, so even a small reservation takes one page.
  ASSERT_TRUE(s.Reserve(1024));
  EXPECT_EQ(s.Capacity(), 4096u);
  Bytes big(5000, 0x5A);
  s.WriteBytes(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(s.Capacity(), 8192u);  // ((8 + 5000 + 4) >> 12) + 1 pages
  EXPECT_EQ(s.BodyLength(), 5000u);
  // Exactly at the edge: position + n + 4 == capacity still fits.
  StreamBuffer edge;
  ASSERT_TRUE(edge.Reserve(0));
  // With 8 bytes of header and 4 bytes of end marker, 4084 bytes of body fill the page exactly.
  Bytes fill(4096 - 8 - 4, 1);
  edge.WriteBytes(fill.data(), static_cast<uint32_t>(fill.size()));
  EXPECT_EQ(edge.Capacity(), 4096u);
  // One more byte would leave no room for the end marker, so the buffer grows to a second page.
  // The byte lands at offset 8 + 4084.
  edge.WriteU8(2);
  EXPECT_EQ(edge.Capacity(), 8192u);
  EXPECT_EQ(edge.Data()[8 + fill.size()], 2);
}

// Each function the launcher calls, written as a request, byte for byte.
TEST(FunctionObjects, RequestsMatchHandWrittenBytes) {
  CQMSetLocaleFunc locale;
  locale.locale = 1;
  locale.region = 0;
  CQMInitializeFunc init;
  init.game_code = 106529;  // 0x0001A021
  init.flags = 0x80000000u;
  CQMSetAuthClosedCallbackFunc callback;
  callback.callback = 0x1122334455667788;
  CQMLoginAuthFunc login;
  login.login_kind = 1;
  login.auth_text = u"QP";
  CQMGetMyInfoFunc my_info;
  CQMGetQuarnPassportFunc passport;
  CQMGetUrlExFunc url;
  url.url_kind = 4;
  url.url = u"a";
  url.flags[0] = 1;
  url.option = 0x10000;
  CQMLogoutAuthFunc logout;
  CQMFinalizeFunc finalize;

  struct Case {
    const CQMFunc* f;
    uint32_t code;
    Bytes body;  // after the tag and the length
  };
  const Bytes zero = {0, 0, 0, 0};
  // Every body begins with the base CQMFunc int32, which is 0 here. For example, game_code 106529
  // is written low byte first as 21 A0 01 00, and flags 0x80000000 as 00 00 00 80. Empty strings
  // and unset fields appear as single 0x00 bytes or zero int32s. "QP" is compact count 2 (0x08),
  // and url.flags take three bytes.
  const Case kCases[] = {
      {&locale, 8452, Cat({zero, {1, 0, 0, 0}, zero})},
      {&init, 4369, Cat({zero, {0x21, 0xA0, 0x01, 0x00}, {0, 0, 0, 0x80}})},
      {&callback, 4376, Cat({zero, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}})},
      {&login, 4367,
       Cat({zero, {1, 0, 0, 0}, {0x08, 'Q', 0, 'P', 0}, {0x00}, {0x00}, zero, zero, {0x00}, zero})},
      {&my_info, 8193, zero},
      {&passport, 8453, Cat({zero, zero})},
      {&url, 32777, Cat({zero, {4, 0, 0, 0}, {0x04, 'a', 0}, zero, {0x00}, {1, 0, 0}, {0x00, 0x00, 0x01, 0x00}})},
      {&logout, 4368, Cat({zero, {0x00}, zero})},
      {&finalize, 4372, zero},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.f->Code(), c.code) << c.f->ClassName();
    StreamBuffer s;
    ASSERT_TRUE(s.Reserve(1024));
    // WriteObject writes only the object, with no frame around it, so Body holds the tag, the
    // length and the fields.
    c.f->WriteObject(s);
    Bytes expected = Cat({kFunctionTag, Le32(static_cast<uint32_t>(c.body.size())), c.body});
    EXPECT_EQ(Body(s), expected) << c.f->ClassName();
  }
}

// Replies of the functions whose replies carry fields, read from hand-written frames.
TEST(FunctionObjects, RepliesDecodeFromHandWrittenFrames) {
  const Bytes one = {1, 0, 0, 0};
  {
    CQMLoginAuthFunc f;
    // In the reply direction the fields read are different: here the result, auth_result and
    // reply_int instead of the request's kind and text.
    f.direction = CQMFunc::kDirectionReply;
    // 12345 is 0x3039, stored as 39 30 00 00.
    Bytes body = Cat({one, {0x39, 0x30, 0, 0}, {7, 0, 0, 0}});  // result 1, auth 12345, 7
    StreamBuffer s;
    Bytes frame = ScrambledFrame(Cat({kFunctionTag, Le32(12), body}), 99);
    ASSERT_TRUE(s.LoadFrame(frame.data(), frame.size()));
    ASSERT_TRUE(f.ReadObject(s));
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.auth_result, 12345);
    EXPECT_EQ(f.reply_int, 7);
    // StreamVersion reports which scrambler the frame was loaded with: 1 for this scrambled frame
    // and 0 for a plain one.
    EXPECT_EQ(f.StreamVersion(), 1);
  }
  {
    CQMGetQuarnPassportFunc f;
    f.direction = CQMFunc::kDirectionReply;
    // 0x0C is compact count 3. A lone high surrogate is kept as it is, with no check that a pair
    // follows.
    Bytes body = Cat({one, {0x0C, 'p', 0, 0xF6, 0, 0x3D, 0xD8}});  // 3 units: p, U+00F6, a lone high half
    Bytes frame = PlainFrame(Cat({kFunctionTag, Le32(static_cast<uint32_t>(body.size())), body}));
    StreamBuffer s;
    ASSERT_TRUE(s.LoadFrame(frame.data(), frame.size()));
    ASSERT_TRUE(f.ReadObject(s));
    EXPECT_EQ(f.passport, (std::u16string{u'p', u'\u00F6', 0xD83D}));
    EXPECT_EQ(f.StreamVersion(), 0);
  }
  {
    CQMGetUrlExFunc f;
    f.direction = CQMFunc::kDirectionReply;
    Bytes body = Cat({one, {0x08, 'h', 0, '?', 0}});
    Bytes frame = PlainFrame(Cat({kFunctionTag, Le32(static_cast<uint32_t>(body.size())), body}));
    StreamBuffer s;
    ASSERT_TRUE(s.LoadFrame(frame.data(), frame.size()));
    ASSERT_TRUE(f.ReadObject(s));
    EXPECT_EQ(f.result_url, u"h?");
  }
}

TEST(FunctionObjects, OwnInfoStoppingAfterUserCodeLeavesTheRestEmpty) {
  CQMGetMyInfoFunc f;
  f.direction = CQMFunc::kDirectionReply;
  // The preset 99 must come back as 0, so fields that the object does not reach are reset rather
  // than left over.
  f.reply_a = 99;
  // result 1, then the own-user information: user id "u", UserCode 0x0000002A00000007; the object
  // ends there.
  Bytes body = Cat({{1, 0, 0, 0}, {0x04, 'u', 0}, {7, 0, 0, 0, 0x2A, 0, 0, 0}});
  Bytes frame = PlainFrame(Cat({kFunctionTag, Le32(static_cast<uint32_t>(body.size())), body}));
  StreamBuffer s;
  ASSERT_TRUE(s.LoadFrame(frame.data(), frame.size()));
  ASSERT_TRUE(f.ReadObject(s));
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.info.user_id, u"u");
  EXPECT_EQ(f.info.user_code, 0x0000002A00000007ull);
  EXPECT_EQ(f.info.user_code >> 32, 42u);
  EXPECT_EQ(f.info.default_a, 0);
  EXPECT_EQ(f.reply_a, 0u);
  EXPECT_EQ(f.info.nickname, u"");
}

TEST(FunctionObjects, FullOwnInfoRoundTripsAtVariantTwo) {
  CQMGetMyInfoFunc f;
  f.direction = CQMFunc::kDirectionReply;
  f.result = 1;
  f.info.user_id = u"player";
  f.info.user_code = 0xFFFFFFFF00000001ull;
  f.info.country = u"K";
  f.info.avatar.url = u"http://a/b.png";
  f.info.variant_byte = 9;
  f.info.variant_text = u"v2";
  f.reply_text = u"tail";
  StreamBuffer s;
  ASSERT_TRUE(s.Reserve(64));
  // This write and read use the layout that carries variant_byte and variant_text, and the frame
  // is sealed with the registry's default cryptor.
  f.WriteObject(s);
  ASSERT_TRUE(s.SealFrame(*CryptorRegistry::Instance().Default()));
  CQMGetMyInfoFunc g;
  g.direction = CQMFunc::kDirectionReply;
  StreamBuffer in;
  ASSERT_TRUE(in.LoadFrame(s.Data(), s.FrameSize()));
  ASSERT_TRUE(g.ReadObject(in));
  EXPECT_EQ(g.info.user_id, u"player");
  EXPECT_EQ(g.info.user_code, 0xFFFFFFFF00000001ull);
  EXPECT_EQ(g.info.avatar.url, u"http://a/b.png");
  EXPECT_EQ(g.info.variant_byte, 9);
  EXPECT_EQ(g.info.variant_text, u"v2");
  EXPECT_EQ(g.reply_text, u"tail");
}

TEST(Frames, TrailingFieldsAreSkippedAndTheNextObjectStillReads) {
  // Two objects back to back; the first carries 6 bytes more than the reader knows.
  Bytes first = Cat({{1, 0, 0, 0}, {0x08, 'o', 0, 'k', 0}, {1, 2, 3, 4, 5, 6}});
  Bytes second = {2, 0, 0, 0};
  Bytes body = Cat({kFunctionTag, Le32(static_cast<uint32_t>(first.size())), first, kFunctionTag, Le32(4), second});
  Bytes frame = PlainFrame(body);
  StreamBuffer s;
  ASSERT_TRUE(s.LoadFrame(frame.data(), frame.size()));
  CQMGetUrlExFunc a;
  a.direction = CQMFunc::kDirectionReply;
  ASSERT_TRUE(a.ReadObject(s));
  EXPECT_EQ(a.result_url, u"ok");
  CQMFinalizeFunc b;
  b.direction = CQMFunc::kDirectionReply;
  ASSERT_TRUE(b.ReadObject(s));
  EXPECT_EQ(b.result, 2);
}

TEST(Frames, BrokenRepliesAreRefusedWithoutReadingPastTheirEnd) {
  Bytes body = Cat({kFunctionTag, Le32(4), {1, 0, 0, 0}});
  // The good frame holds a finalize reply with result 1; each case below spoils one part of it.
  Bytes good = PlainFrame(body);
  struct Case {
    const char* name;
    Bytes frame;
    size_t available;
    bool loads;
  };
  Bytes wrong_tag = good;
  wrong_tag[0] ^= 1;
  Bytes long_length = good;
  // The body length becomes 200, while the frame holds only 12 body bytes.
  long_length[4] = 200;  // claims more body than was handed over
  Bytes huge_length = good;
  // Setting the length's top byte makes it at least 0xFF000000, which tests for a size wrap when
  // offsets are added.
  huge_length[7] = 0xFF;
  const Case kCases[] = {
      {"whole", good, good.size(), true},
      {"cut before the end marker", good, good.size() - 1, false},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 7), 7, false},
      {"unknown tag", wrong_tag, wrong_tag.size(), false},
      {"wrong end marker", PlainFrame(body, CStreamCryptor_v1::kEndMarker), good.size(), false},
      {"length past the buffer", long_length, long_length.size(), false},
      {"length near 4 GiB", huge_length, huge_length.size(), false},
  };
  for (const Case& c : kCases) {
    StreamBuffer s;
    EXPECT_EQ(s.LoadFrame(c.frame.data(), c.available), c.loads) << c.name;
    CQMFinalizeFunc f;
    f.direction = CQMFunc::kDirectionReply;
    // After a refused load, ReadObject fails too and result stays at its default of 0.
    EXPECT_EQ(f.ReadObject(s), c.loads) << c.name;
    EXPECT_EQ(f.result, c.loads ? 1 : 0) << c.name;
  }
}

TEST(Frames, BadScramblingOrForeignTypeKeepsPresetResults) {
  Bytes body = Cat({kFunctionTag, Le32(12), {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  Bytes frame = ScrambledFrame(body, 5);
  // Offset 8 is the start of the scrambled body, so this changes its second byte.
  frame[9] ^= 0x10;  // a scrambled byte: the check value no longer matches
  StreamBuffer s;
  ASSERT_TRUE(s.LoadFrame(frame.data(), frame.size()));
  CQMLoginAuthFunc login;
  login.direction = CQMFunc::kDirectionReply;
  EXPECT_FALSE(login.ReadObject(s));
  // A check failure leaves auth_result at its preset transport-failure value.
  EXPECT_EQ(login.auth_result, CQMLoginAuthFunc::kTransportFailed);

  // An event object where a function was expected.
  Bytes event = PlainFrame(Cat({{0x01, 0x01, 0x6F, 0x65}, Le32(4), {1, 0, 0, 0}}));
  StreamBuffer e;
  ASSERT_TRUE(e.LoadFrame(event.data(), event.size()));
  CQMLoginAuthFunc other;
  other.direction = CQMFunc::kDirectionReply;
  EXPECT_FALSE(other.ReadObject(e));
  EXPECT_EQ(other.result, 0);
  // The refused object does not move the position off the start of the body.
  EXPECT_EQ(e.Position(), StreamBuffer::kHeaderSize);

  // A reply that ends before the authentication result does not read as a successful attach.
  Bytes short_reply = PlainFrame(Cat({kFunctionTag, Le32(4), {1, 0, 0, 0}}));
  StreamBuffer r;
  ASSERT_TRUE(r.LoadFrame(short_reply.data(), short_reply.size()));
  CQMLoginAuthFunc cut;
  cut.direction = CQMFunc::kDirectionReply;
  ASSERT_TRUE(cut.ReadObject(r));
  EXPECT_EQ(cut.result, 1);
  // Only 4 bytes follow, so the result is read but auth_result keeps its failure preset instead of
  // reading as 0.
  EXPECT_EQ(cut.auth_result, CQMLoginAuthFunc::kTransportFailed);
}

TEST(Frames, ObjectLengthPastTheFrameIsClampedToTheFrame) {
  // The object claims 1000 body bytes, the frame holds 8.
  Bytes body = Cat({kFunctionTag, Le32(1000), {1, 0, 0, 0}, {0x08, 'x', 0}});
  Bytes frame = PlainFrame(body);
  StreamBuffer s;
  ASSERT_TRUE(s.LoadFrame(frame.data(), frame.size()));
  CQMGetUrlExFunc f;
  f.direction = CQMFunc::kDirectionReply;
  f.result_url = u"stale";
  ASSERT_TRUE(f.ReadObject(s));
  EXPECT_EQ(f.result, 1);
  // Count 2 (0x08) needs 4 bytes, but only 'x' and 0 remain. ReadWide therefore leaves the field
  // unchanged, and the object's end is clamped to the frame's body end.
  EXPECT_EQ(f.result_url, u"stale");  // the string's content would pass the frame's end
  EXPECT_EQ(s.Position(), s.BodyEnd());
}

TEST(Serializable, VersionTwoNestsTheBasePartAndAssignCopies) {
  struct V2Func : CQMFinalizeFunc {
    // Version 2 sets the tag's low byte to 2 and writes the base part as a complete nested
    // version-1 object. The outer length 12 is that object's 8-byte header plus its 4-byte int32.
    V2Func() { version_ = 2; }
  };
  V2Func f;
  f.request_value = 5;
  StreamBuffer s;
  ASSERT_TRUE(s.Reserve(0));
  f.WriteObject(s);
  // tag (version 2), length 12, then a whole CQMFunc object holding the int32.
  EXPECT_EQ(Body(s), Cat({{0x02, 0x01, 0x6F, 0x66}, Le32(12), kFunctionTag, Le32(4), {5, 0, 0, 0}}));

  CQMGetUrlExFunc a;
  a.url_kind = 4;
  a.url = u"http://x/";
  a.option = 7;
  CQMGetUrlExFunc b;
  // Assign copies the request fields from another object of the same class.
  ASSERT_TRUE(b.Assign(a));
  EXPECT_EQ(b.url, u"http://x/");
  EXPECT_EQ(b.option, 7);
}

TEST(Serializable, ListsAndByteBlocksRoundTripAndStopAtTheFrameEnd) {
  std::vector<QMAvatarInfo> avatars(2);
  avatars[0].kind = 3;
  avatars[1].url = u"u";
  StreamBuffer s;
  ASSERT_TRUE(s.Reserve(0));
  {
    ObjectScope scope(&s, 0x666F0101);
    s.WriteBlock({0xDE, 0xAD});
    WriteList(s, avatars);
  }
  // block: compact length 2, bytes; list: count 2, then two avatar objects (type 0x6169).
  EXPECT_EQ(Body(s), Cat({kFunctionTag, Le32(35), {0x08, 0xDE, 0xAD}, {2, 0, 0, 0}, {0x01, 0x01, 0x69, 0x61},
                          Le32(5), {3, 0, 0, 0, 0x00}, {0x01, 0x01, 0x69, 0x61}, Le32(7),
                          {0, 0, 0, 0, 0x04, 'u', 0}}));
  ASSERT_TRUE(s.SealFrame(*CryptorRegistry::Instance().Find(0)));
  StreamBuffer in;
  ASSERT_TRUE(in.LoadFrame(s.Data(), s.FrameSize()));
  ObjectReader r(&in, kQMTypeFunction);
  std::vector<uint8_t> block;
  r.ReadBlock(&block);
  EXPECT_EQ(block, (Bytes{0xDE, 0xAD}));
  std::vector<QMAvatarInfo> back;
  ReadList(r, &back);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].kind, 3);
  EXPECT_EQ(back[1].url, u"u");

  // A count far beyond what the frame holds, and a block longer than the frame.
  Bytes lying = PlainFrame(Cat({kFunctionTag, Le32(8), {0x40}, {0xFF, 0xFF, 0xFF, 0x7F}, {0, 0, 0}}));
  StreamBuffer l;
  ASSERT_TRUE(l.LoadFrame(lying.data(), lying.size()));
  ObjectReader lr(&l, kQMTypeFunction);
  std::vector<uint8_t> kept = {7};
  lr.ReadBlock(&kept);
  // A block that would pass the end of the frame leaves the vector as it was.
  EXPECT_EQ(kept, Bytes{7});
  ReadList(lr, &back);
  // back held 2 elements before this call and ends empty, so ReadList clears the vector and adds
  // nothing when the count cannot fit.
  EXPECT_TRUE(back.empty());
}

TEST(Catalogue, FactoryMakesEveryCataloguedCodeButTwo) {
  EXPECT_EQ(QMFunctionCount(), 178u);
  struct Case {
    uint32_t code;
    const char* name;
    bool made;
  };
  // The two Ex session codes have catalogue names but the factory returns null for them. An
  // unknown code has neither a name nor an object.
  const Case kCases[] = {
      {4367, "CQMLoginAuthFunc", true},       {8193, "CQMGetMyInfoFunc", true},
      {32777, "CQMGetUrlExFunc", true},       {4098, "CQMRegisterCallbackFunc", true},
      {61460, "CQMGameLogGetSessionIDFunc", true}, {40972, "CQMRequestMultiChatSessionExFunc", false},
      {40974, "CQMRequestWBSessionExFunc", false}, {12345, nullptr, false},
  };
  for (const Case& c : kCases) {
    const char* name = QMFunctionName(c.code);
    EXPECT_STREQ(name, c.name) << c.code;
    std::unique_ptr<CQMFunc> f = CreateQMFunction(c.code);
    EXPECT_EQ(f != nullptr, c.made) << c.code;
    if (f) {
      EXPECT_EQ(f->Code(), c.code);
      EXPECT_STREQ(f->ClassName(), c.name);
    }
  }
  // Event names come from a table separate from the function names.
  EXPECT_STREQ(QMEventName(4119), "CQMAuthConnectionClosedEvent");
}

}  // namespace
}  // namespace launcher
