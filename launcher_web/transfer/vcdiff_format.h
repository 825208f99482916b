// Shared pieces of the VCDIFF format (RFC 3284): integers, the default instruction code table
// and the address caches. Used by the decoder here and by the publishing tool's encoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace transfer::vcdiff {

inline constexpr uint8_t kMagic[3] = {0xD6, 0xC3, 0xC4};
inline constexpr uint8_t kVersionStandard = 0x00;
inline constexpr uint8_t kVersionExtended = 'S';  // interleaved sections and window checksums

// Hdr_Indicator bits.
inline constexpr uint8_t kHdrDecompress = 0x01;
inline constexpr uint8_t kHdrCodeTable = 0x02;
inline constexpr uint8_t kHdrAppHeader = 0x04;
// Win_Indicator bits.
inline constexpr uint8_t kWinSource = 0x01;
inline constexpr uint8_t kWinTarget = 0x02;
inline constexpr uint8_t kWinChecksum = 0x04;

// Integers are limited to 31 bits, as every producer of the format writes them.
inline constexpr uint32_t kMaxInteger = 0x7FFFFFFF;

enum InstType : uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };

struct Instruction {
  uint8_t type;
  uint8_t size;  // 0: the size follows as an integer
  uint8_t mode;
};
struct CodeEntry {
  Instruction first;
  Instruction second;
};

// The default code table of RFC 3284, section 5.6.
const std::array<CodeEntry, 256>& DefaultCodeTable();

inline constexpr int kNearSize = 4;
inline constexpr int kSameSize = 3;
inline constexpr int kModeSelf = 0;
inline constexpr int kModeHere = 1;
inline constexpr int kModeCount = 2 + kNearSize + kSameSize;

// The NEAR and SAME caches; reset at the start of every window.
class AddressCache {
 public:
  AddressCache() { Reset(); }
  void Reset();
  void Update(uint32_t address);
  uint32_t Near(int i) const { return near_[i]; }
  uint32_t Same(int slot) const { return same_[slot]; }

 private:
  uint32_t near_[kNearSize];
  int next_slot_ = 0;
  uint32_t same_[kSameSize * 256];
};

// Appends a base-128 big-endian integer.
void AppendInteger(std::string* out, uint32_t value);
size_t IntegerLength(uint32_t value);

// Reads one integer from [*p, end); false when it is truncated, longer than 5 bytes or beyond
// 31 bits.
bool ReadInteger(const uint8_t** p, const uint8_t* end, uint32_t* value);

}  // namespace transfer::vcdiff
