// The scramblers that frame the body of every login SDK frame. A scrambler is chosen by a one-byte
// identifier; its tag and end marker frame the body on the wire so that the receiver can tell
// which scrambler to apply and that the frame arrived whole.
//
// Scramblers hold no state; the pseudo-random generator used by CStreamCryptor_v1 is process-wide
// and guarded by its own lock, so every operation here is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace launcher {

// Result codes of Encode and Decode.
inline constexpr int kCryptOk = 0;
inline constexpr int kCryptNoMemory = -1;
inline constexpr int kCryptBadCheck = -2;     // check value mismatch, or a block too short
inline constexpr int kCryptForeignId = -3;    // the identifier byte is not this scrambler's
inline constexpr int kCryptTooSmall = -4;     // capacity cannot hold the scrambled form

class CStreamCryptor {
 public:
  virtual ~CStreamCryptor() = default;
  // Scrambles the first *length bytes of buffer in place; *length becomes EncodedSize(*length).
  // On failure the data and *length are left unchanged.
  virtual int Encode(uint8_t* buffer, uint32_t capacity, uint32_t* length) = 0;
  // Undoes Encode in place; *length becomes the plain length. Never reads past *length.
  virtual int Decode(uint8_t* buffer, uint32_t capacity, uint32_t* length) = 0;
  virtual uint8_t Identifier() const = 0;
  virtual uint32_t Tag() const = 0;
  virtual uint32_t EndMarker() const = 0;
  virtual uint32_t EncodedSize(uint32_t length) const = 0;
};

// Identifier 0: the body travels unchanged.
class CStreamCryptor_v0 : public CStreamCryptor {
 public:
  static constexpr uint8_t kIdentifier = 0;
  static constexpr uint32_t kTag = 2083380;
  static constexpr uint32_t kEndMarker = 0x30454D51;  // "QME0"

  int Encode(uint8_t*, uint32_t, uint32_t*) override { return kCryptOk; }
  int Decode(uint8_t*, uint32_t, uint32_t*) override { return kCryptOk; }
  uint8_t Identifier() const override { return kIdentifier; }
  uint32_t Tag() const override { return kTag; }
  uint32_t EndMarker() const override { return kEndMarker; }
  uint32_t EncodedSize(uint32_t length) const override { return length; }
};

// Identifier 1, the default of every request: an 8-byte header with a random key, a chained XOR of
// the body, the whole block reversed, and a 16-bit check value; 10 bytes longer than the body.
class CStreamCryptor_v1 : public CStreamCryptor {
 public:
  static constexpr uint8_t kIdentifier = 1;
  static constexpr uint32_t kTag = 177783594;
  static constexpr uint32_t kEndMarker = 0x31454D51;  // "QME1"
  static constexpr uint32_t kOverhead = 10;

  // Seeds the generator with the millisecond tick count, as every call does.
  int Encode(uint8_t* buffer, uint32_t capacity, uint32_t* length) override;
  int Decode(uint8_t* buffer, uint32_t capacity, uint32_t* length) override;
  uint8_t Identifier() const override { return kIdentifier; }
  uint32_t Tag() const override { return kTag; }
  uint32_t EndMarker() const override { return kEndMarker; }
  uint32_t EncodedSize(uint32_t length) const override { return length + kOverhead; }

  // Encode with a given seed instead of the tick count (tests and the stand-in SDK's replies).
  static int EncodeWithSeed(uint32_t seed, uint8_t* buffer, uint32_t capacity, uint32_t* length);
};

// The 16-bit check value of a block: bits 1 to 8 from the complement of the byte sum, OR-ed with
// the exclusive-or of all bytes in bits 0 to 7.
uint16_t CryptorCheckValue(const uint8_t* data, uint32_t length);

// The runtime's generator as the scrambler uses it: seeded, then values 0 to 32767.
class ScramblerRandom {
 public:
  explicit ScramblerRandom(uint32_t seed) : state_(seed) {}
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t state_;
};

// The process-wide map from identifier to scrambler: v0, then v1; the default is v1.
class CryptorRegistry {
 public:
  static CryptorRegistry& Instance();

  CStreamCryptor* Find(uint8_t identifier) const;
  // Linear search by frame tag; null when no scrambler has it.
  CStreamCryptor* FindByTag(uint32_t tag) const;
  CStreamCryptor* Default() const { return Find(default_identifier_); }

 private:
  CryptorRegistry();
  std::map<uint8_t, std::unique_ptr<CStreamCryptor>> cryptors_;
  uint8_t default_identifier_;
};

}  // namespace launcher
