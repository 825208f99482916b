/*
 * Holds the pieces the VCDIFF encoder and decoder share: the default instruction table, built
 * once, the NEAR/SAME address cache, and base-128 integers written most significant group first,
 * with the continuation bit on every byte but the last.
 */
#include "launcher_web/transfer/vcdiff_format.h"

namespace transfer::vcdiff {

const std::array<CodeEntry, 256>& DefaultCodeTable() {
  // Filled in order, the loops give 2 + 17 + 9×16 + 6×4×3 + 3×4 + 9 = 256 entries, so i ends
  // exactly at the table's size.
  static const std::array<CodeEntry, 256> table = [] {
    std::array<CodeEntry, 256> t{};
    const Instruction none{kNoop, 0, 0};
    size_t i = 0;
    t[i++] = {{kRun, 0, 0}, none};
    t[i++] = {{kAdd, 0, 0}, none};
    for (uint8_t size = 1; size <= 17; ++size) t[i++] = {{kAdd, size, 0}, none};
    for (uint8_t mode = 0; mode < kModeCount; ++mode) {
      t[i++] = {{kCopy, 0, mode}, none};
      for (uint8_t size = 4; size <= 18; ++size) t[i++] = {{kCopy, size, mode}, none};
    }
    for (uint8_t mode = 0; mode <= 5; ++mode) {
      for (uint8_t add = 1; add <= 4; ++add) {
        for (uint8_t copy = 4; copy <= 6; ++copy) t[i++] = {{kAdd, add, 0}, {kCopy, copy, mode}};
      }
    }
    for (uint8_t mode = 6; mode < kModeCount; ++mode) {
      for (uint8_t add = 1; add <= 4; ++add) t[i++] = {{kAdd, add, 0}, {kCopy, 4, mode}};
    }
    for (uint8_t mode = 0; mode < kModeCount; ++mode) t[i++] = {{kCopy, 4, mode}, {kAdd, 1, 0}};
    return t;
  }();
  return table;
}

void AddressCache::Reset() {
  for (uint32_t& n : near_) n = 0;
  next_slot_ = 0;
  for (uint32_t& s : same_) s = 0;
}

void AddressCache::Update(uint32_t address) {
  near_[next_slot_] = address;
  next_slot_ = (next_slot_ + 1) % kNearSize;
  // SAME slots are picked by address modulo 768 (kSameSize × 256), so addresses 5 and 773 share a
  // slot and the later one wins.
  same_[address % (kSameSize * 256)] = address;
}

void AppendInteger(std::string* out, uint32_t value) {
  uint8_t bytes[5];
  int n = 0;
  // Groups are filled from the buffer's end, so 200 gives 0x48 and then 0x81, which are appended
  // as 0x81 0x48.
  bytes[4 - n++] = static_cast<uint8_t>(value & 0x7F);
  value >>= 7;
  while (value != 0) {
    bytes[4 - n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
    value >>= 7;
  }
  out->append(reinterpret_cast<const char*>(bytes + 5 - n), static_cast<size_t>(n));
}

size_t IntegerLength(uint32_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

bool ReadInteger(const uint8_t** p, const uint8_t* end, uint32_t* value) {
  uint64_t v = 0;
  const uint8_t* q = *p;
  for (int i = 0; i < 5; ++i) {
    if (q >= end) return false;
    uint8_t b = *q++;
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      if (v > kMaxInteger) return false;
      *value = static_cast<uint32_t>(v);
      *p = q;
      return true;
    }
  }
  return false;
}

}  // namespace transfer::vcdiff
