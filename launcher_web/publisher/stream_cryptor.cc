/*
 * Implements the v1 scrambler, the check value it appends, and the registry that maps identifiers
 * and frame tags to scramblers. Encoding builds a separate work block of header and chained-XOR
 * body, writes it back reversed and appends the check value. Decoding verifies the check before
 * touching the buffer, then undoes each step in reverse order.
 */
#include "launcher_web/publisher/stream_cryptor.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/sync.h"

namespace launcher {
namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint16_t CryptorCheckValue(const uint8_t* data, uint32_t length) {
  uint8_t sum = 0;
  uint8_t xr = 0;
  for (uint32_t i = 0; i < length; ++i) {
    sum = static_cast<uint8_t>(sum + data[i]);
    xr ^= data[i];
  }
  // Example: bytes 1 and 2 give sum 3, ~sum 0xFC shifted to 0x1F8, OR-ed with xor 3: 0x1FB.
  return static_cast<uint16_t>((static_cast<uint16_t>(static_cast<uint8_t>(~sum)) << 1) | xr);
}

int CStreamCryptor_v1::EncodeWithSeed(uint32_t seed, uint8_t* buffer, uint32_t capacity,
                                      uint32_t* length) {
  const uint32_t n = *length;
  // n > capacity is tested first so capacity - n cannot wrap; every failure returns before any
  // write, leaving the data unchanged.
  if (n > capacity || capacity - n < kOverhead) return kCryptTooSmall;
  ScramblerRandom random(seed);
  std::vector<uint8_t> work;
  try {
    work.resize(static_cast<size_t>(n) + kOverhead);
  } catch (const std::bad_alloc&) {
    return kCryptNoMemory;
  }
  const uint32_t k = static_cast<uint32_t>(random.Next());
  uint8_t* w = work.data();
  w[0] = static_cast<uint8_t>(random.Next());
  w[1] = kIdentifier;
  w[2] = static_cast<uint8_t>(random.Next());
  w[3] = static_cast<uint8_t>(k);
  w[4] = static_cast<uint8_t>(k >> 8);
  w[5] = static_cast<uint8_t>(k >> 16);
  w[6] = static_cast<uint8_t>(k >> 24);
  w[7] = static_cast<uint8_t>(random.Next());
  // Only k's low byte mixes into the body, and each output byte feeds the next: body 0x10 0x10
  // with key byte 0x05 becomes 0x15 0x00.
  uint8_t p = 0;
  for (uint32_t i = 0; i < n; ++i) {
    w[8 + i] = static_cast<uint8_t>(buffer[i] ^ (k & 0xFF) ^ p);
    p = w[8 + i];
  }
  // Reads come only from work, so writing buffer in place loses nothing; buffer[0] gets the last
  // body byte and buffer[n + 7] the header's first.
  for (uint32_t j = 0; j < n + 8; ++j) buffer[j] = w[n + 7 - j];
  const uint16_t check = CryptorCheckValue(buffer, n + 8);
  buffer[n + 8] = static_cast<uint8_t>(check);
  buffer[n + 9] = static_cast<uint8_t>(check >> 8);
  *length = n + kOverhead;
  return kCryptOk;
}

int CStreamCryptor_v1::Encode(uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  return EncodeWithSeed(platform::GetTickCount32(), buffer, capacity, length);
}

int CStreamCryptor_v1::Decode(uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  const uint32_t l = *length;
  // A block shorter than the header and check value cannot be a scrambled body; reading it would
  // run before its start.
  if (l < kOverhead || l > capacity) return kCryptBadCheck;
  const uint32_t m = l - 2;
  const uint16_t stored = static_cast<uint16_t>(buffer[m] | buffer[m + 1] << 8);
  // Checked before any change, so a failed decode leaves the buffer as received.
  if (stored != CryptorCheckValue(buffer, m)) return kCryptBadCheck;
  std::vector<uint8_t> work;
  try {
    work.resize(m);
  } catch (const std::bad_alloc&) {
    return kCryptNoMemory;
  }
  uint8_t* w = work.data();
  // l - 3 - i equals m - 1 - i, undoing the reversal of the m-byte block; a foreign identifier
  // still leaves buffer untouched.
  for (uint32_t i = 0; i < m; ++i) w[i] = buffer[l - 3 - i];
  if (w[1] != kIdentifier) return kCryptForeignId;
  const uint32_t k = ReadLe32(w + 3);
  *length = l - kOverhead;
  uint8_t p = 0;
  // Runs l - 10 times, the plain length; bytes come from work, so buffer can be overwritten.
  for (uint32_t i = 0; i + kOverhead < l; ++i) {
    buffer[i] = static_cast<uint8_t>(w[8 + i] ^ (k & 0xFF) ^ p);
    p = w[8 + i];
  }
  return kCryptOk;
}

CryptorRegistry::CryptorRegistry() : default_identifier_(CStreamCryptor_v1::kIdentifier) {
  cryptors_[CStreamCryptor_v0::kIdentifier] = std::make_unique<CStreamCryptor_v0>();
  cryptors_[CStreamCryptor_v1::kIdentifier] = std::make_unique<CStreamCryptor_v1>();
}

CryptorRegistry& CryptorRegistry::Instance() {
  static CryptorRegistry registry;  // thread-safe lazy creation
  return registry;
}

CStreamCryptor* CryptorRegistry::Find(uint8_t identifier) const {
  auto it = cryptors_.find(identifier);
  return it == cryptors_.end() ? nullptr : it->second.get();
}

CStreamCryptor* CryptorRegistry::FindByTag(uint32_t tag) const {
  // The map iterates by identifier, so v0 is tried before v1 and the first matching tag wins.
  for (const auto& [id, cryptor] : cryptors_) {
    if (cryptor->Tag() == tag) return cryptor.get();
  }
  return nullptr;
}

}  // namespace launcher
