/*
 * Checks the version-1 stream scrambler and the cryptor registry against hand-worked blocks, round
 * trips and tampered input. The Encode helper makes room for the 10 framing bytes and runs
 * EncodeWithSeed so the output is deterministic. It then trims the buffer to the reported length.
 * The Decode helper runs a temporary CStreamCryptor_v1 over a block in place and shrinks the block
 * only on success, so a refused block keeps its size. The tests flip bytes, forge identifiers and
 * shrink buffers to see which result code comes back. The registry test compares the two
 * registered scramblers' lookups, end markers and size growth.
 */
#include "launcher_web/publisher/stream_cryptor.h"

#include <gtest/gtest.h>

#include <vector>

namespace launcher {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(uint32_t seed, const Bytes& body) {
  Bytes buffer = body;
  // Encoding grows the block by 10 bytes: the expected blocks show 8 header bytes and a two-byte
  // check value after the body. The buffer is enlarged before the call, while length still holds
  // only the body size.
  buffer.resize(body.size() + 10);
  uint32_t length = static_cast<uint32_t>(body.size());
  EXPECT_EQ(CStreamCryptor_v1::EncodeWithSeed(seed, buffer.data(), static_cast<uint32_t>(buffer.size()), &length),
            kCryptOk);
  // length comes back as the encoded size, which is body plus 10 in both hand-worked cases, and
  // the unused capacity is cut off.
  buffer.resize(length);
  return buffer;
}

int Decode(Bytes* block) {
  uint32_t length = static_cast<uint32_t>(block->size());
  // Decode reads and writes the same buffer, and on success length becomes the body size.
  int rc = CStreamCryptor_v1().Decode(block->data(), length, &length);
  // Only a success shrinks the block, so the failure tests can inspect their input at full size.
  if (rc == kCryptOk) block->resize(length);
  return rc;
}

// Seed 1 gives the runtime generator's well-known sequence 41, 18467, 6334, 26500: key 41 (0x29),
// header bytes 0x23, 0xBE, 0x84. The expected blocks were worked out by hand from the algorithm.
TEST(StreamCryptorV1, EncodesKnownBytes) {
  struct Case {
    const char* name;
    Bytes body;
    Bytes scrambled;
  };
  const Case kCases[] = {
      {"empty body", {}, {0x84, 0x00, 0x00, 0x00, 0x29, 0xBE, 0x01, 0x23, 0xF1, 0x00}},
      {"AB", {0x41, 0x42}, {0x03, 0x68, 0x84, 0x00, 0x00, 0x00, 0x29, 0xBE, 0x01, 0x23, 0x5A, 0x00}},
  };
  for (const Case& c : kCases) {
    Bytes out = Encode(1, c.body);
    EXPECT_EQ(out, c.scrambled) << c.name;
    // The identifier sits right after the n scrambled body bytes and six header bytes. That is
    // index 6 for the empty body and index 8 for "AB", the 0x01 in both expected blocks.
    EXPECT_EQ(out[c.body.size() + 6], 1) << c.name << ": identifier byte at n + 6";
    Bytes back = out;
    ASSERT_EQ(Decode(&back), kCryptOk) << c.name;
    EXPECT_EQ(back, c.body) << c.name;
  }
}

TEST(StreamCryptorV1, CheckValueOverlapsSumAndXor) {
  // Sum 0xFA -> complement 0x05, shifted 0x0A; xor 0x5A; the two overlap in bits 1..7.
  const uint8_t block[] = {0x03, 0x68, 0x84, 0x00, 0x00, 0x00, 0x29, 0xBE, 0x01, 0x23};
  EXPECT_EQ(CryptorCheckValue(block, sizeof(block)), 0x5A);
  // With no bytes the sum is 0, its complement 0xFF shifted left gives 0x1FE, and the xor of
  // nothing is 0, so the check value is 0x1FE.
  EXPECT_EQ(CryptorCheckValue(nullptr, 0), 0x1FE);
}

TEST(StreamCryptorV1, DifferentSeedsDifferAndBothDecode) {
  Bytes body = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 0xFF};
  // Seeds 100 and 101 must scramble differently, yet Decode takes no seed, so each block must hold
  // whatever is needed to undo it.
  Bytes a = Encode(100, body), b = Encode(101, body);
  EXPECT_NE(a, b);
  ASSERT_EQ(Decode(&a), kCryptOk);
  ASSERT_EQ(Decode(&b), kCryptOk);
  EXPECT_EQ(a, body);
  EXPECT_EQ(b, body);
}

TEST(StreamCryptorV1, EveryFlippedByteIsRefused) {
  Bytes body(40);
  // The body bytes are i*7, which wrap past 0xFF from i = 37 on, so many distinct values are
  // covered.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  const Bytes good = Encode(7, body);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // Flipping the low bit of any byte, header and check value included, must be caught as a bad
    // check rather than give a wrong body or another code.
    bad[i] ^= 0x01;
    EXPECT_EQ(Decode(&bad), kCryptBadCheck) << "flipped byte " << i;
  }
}

TEST(StreamCryptorV1, RefusesShortBlocksForeignIdentifierAndSmallBuffers) {
  // Blocks shorter than the 10 bytes of header and check value are refused without reading.
  for (size_t n = 0; n < 10; ++n) {
    Bytes block(n, 0);
    EXPECT_EQ(Decode(&block), kCryptBadCheck) << n << " bytes";
  }
  // A block with a valid check value but another identifier.
  Bytes foreign = Encode(1, {0x41, 0x42});
  // Changing the identifier alone would fail the check. So the check value is recomputed over the
  // first 10 bytes and stored low byte first at indices 10 and 11, leaving only the identifier
  // wrong.
  foreign[8] = 2;  // identifier byte
  uint16_t check = CryptorCheckValue(foreign.data(), 10);
  foreign[10] = static_cast<uint8_t>(check);
  foreign[11] = static_cast<uint8_t>(check >> 8);
  EXPECT_EQ(Decode(&foreign), kCryptForeignId);

  // An 11-byte buffer holding 2 bytes has room for 9 more, one short of the 10 the frame needs.
  uint8_t small[11] = {1, 2};
  uint32_t length = 2;
  EXPECT_EQ(CStreamCryptor_v1().Encode(small, sizeof(small), &length), kCryptTooSmall);
  // A refused encode leaves both the length and the data as they were.
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(small[0], 1);
}

TEST(CryptorRegistry, HoldsBothScramblersWithDistinctFrames) {
  CryptorRegistry& registry = CryptorRegistry::Instance();
  ASSERT_NE(registry.Default(), nullptr);
  EXPECT_EQ(registry.Default()->Identifier(), 1);
  EXPECT_EQ(registry.FindByTag(2083380u), registry.Find(0));
  EXPECT_EQ(registry.FindByTag(177783594u), registry.Find(1));
  // Tag 0 matches neither registered scrambler.
  EXPECT_EQ(registry.FindByTag(0), nullptr);
  EXPECT_NE(registry.Find(0)->EndMarker(), registry.Find(1)->EndMarker());
  // Slot 0 leaves the size unchanged, while slot 1 turns 5 bytes into 15, the same 10 extra bytes
  // the v1 blocks above carry.
  EXPECT_EQ(registry.Find(0)->EncodedSize(5), 5u);
  EXPECT_EQ(registry.Find(1)->EncodedSize(5), 15u);
}

}  // namespace
}  // namespace launcher
