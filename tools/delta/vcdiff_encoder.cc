/*
 * Builds a VCDIFF delta. It writes the file header and hashes every eighth 16-byte block of the
 * old file into an index shared by all windows, then cuts the new file into windows. In each
 * window a rolling hash looks up candidates in the old file and in the window's own earlier bytes,
 * and extends them both ways. Matches become COPY instructions and the bytes between them become
 * ADD or RUN. WindowWriter collects the data, instruction and address sections, picks address
 * modes through an AddressCache, merges instruction pairs into double opcodes, and serialises the
 * window in Finish.
 */
#include "tools/delta/vcdiff_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "launcher_web/transfer/vcdiff_format.h"

namespace publish {
namespace {

using namespace transfer::vcdiff;

// A candidate counts only when a whole block at an indexed position is equal, so any match found
// is at least this long before it is extended.
constexpr size_t kBlock = 16;         // bytes hashed to find a match
constexpr size_t kMinMatch = 12;      // shorter matches cost more than they save
constexpr size_t kMinRun = 8;
constexpr uint32_t kPrime = 0x01000193;

// kPrime raised to kBlock - 1, wrapping modulo 2^32: the weight of a block's first byte in
// HashBlock, which the rolling update subtracts.
uint32_t PowerOfPrime() {
  uint32_t p = 1;
  for (size_t i = 1; i < kBlock; ++i) p *= kPrime;
  return p;
}

// Polynomial hash with the first byte weighted highest and unsigned wraparound; a hit must still
// be confirmed with memcmp.
uint32_t HashBlock(const uint8_t* p) {
  uint32_t h = 0;
  for (size_t i = 0; i < kBlock; ++i) h = h * kPrime + p[i];
  return h;
}

// Positions of blocks by hash; one position a slot (the later one wins).
class BlockIndex {
 public:
  // The slot count is a power of two, at least 1024 and at least twice the expected count, so
  // mask_ can pick a slot. For example, 700 expected gives 2048 slots and mask 2047; UINT32_MAX
  // marks an empty slot.
  explicit BlockIndex(size_t expected) {
    size_t slots = 1024;
    while (slots < expected * 2) slots <<= 1;
    slots_.assign(slots, UINT32_MAX);
    mask_ = slots - 1;
  }
  void Add(uint32_t hash, uint32_t position) { slots_[Mix(hash) & mask_] = position; }
  uint32_t Find(uint32_t hash) const { return slots_[Mix(hash) & mask_]; }

 private:
  static uint32_t Mix(uint32_t h) { return (h ^ (h >> 15)) * 0x2C1B3C6D; }
  std::vector<uint32_t> slots_;
  size_t mask_;
};

// Collects one window's sections, choosing opcodes and address modes like a decoder reads them.
class WindowWriter {
 public:
  explicit WindowWriter(uint32_t segment_size) : segment_size_(segment_size) {}

  void Add(const uint8_t* data, size_t length) {
    if (length == 0) return;
    data_.append(reinterpret_cast<const char*>(data), length);
    Emit(kAdd, static_cast<uint32_t>(length), 0);
    produced_ += length;
  }
  void Run(uint8_t byte, size_t length) {
    data_.push_back(static_cast<char>(byte));
    Emit(kRun, static_cast<uint32_t>(length), 0);
    produced_ += length;
  }
  // address: in the combined space (old segment, then this window).
  void Copy(uint32_t address, size_t length) {
    // Addresses cover the old file first and then this window, so the next target byte is at
    // segment_size_ plus the bytes produced so far.
    uint32_t here = segment_size_ + static_cast<uint32_t>(produced_);
    // The cheapest address mode.
    int best_mode = kModeSelf;
    uint32_t best_value = address;
    // Mode 0 writes the address itself, and another mode replaces it only when strictly cheaper.
    // For example, with a 5000-byte old file and 200 bytes produced, here is 5200, so address 5150
    // becomes a HERE distance of 50.
    size_t best_cost = IntegerLength(address);
    auto consider = [&](int mode, uint32_t value, size_t cost) {
      if (cost < best_cost) best_mode = mode, best_value = value, best_cost = cost;
    };
    consider(kModeHere, here - address, IntegerLength(here - address));
    for (int i = 0; i < kNearSize; ++i) {
      if (address >= cache_.Near(i)) {
        uint32_t d = address - cache_.Near(i);
        consider(2 + i, d, IntegerLength(d));
      }
    }
    uint32_t slot = address % (kSameSize * 256);
    // A same-cache hit costs one byte: the mode picks the group of 256 slots and the byte picks
    // the slot within it.
    if (cache_.Same(slot) == address) consider(2 + kNearSize + static_cast<int>(slot / 256), slot % 256, 1);
    // The cache is updated after the choice, in the order a decoder follows; otherwise the two
    // caches would no longer agree.
    cache_.Update(address);
    if (best_mode >= 2 + kNearSize) {
      addresses_.push_back(static_cast<char>(best_value));
    } else {
      AppendInteger(&addresses_, best_value);
    }
    Emit(kCopy, static_cast<uint32_t>(length), static_cast<uint8_t>(best_mode));
    produced_ += length;
  }

  size_t produced() const { return produced_; }

  // The window, Win_Indicator included.
  std::string Finish(bool checksum, uint32_t adler) const {
    // Delta encoding: target length, a zero delta indicator, the three section lengths, the
    // checksum when asked for, then the data, instruction and address sections in that order.
    std::string encoding;
    AppendInteger(&encoding, static_cast<uint32_t>(produced_));
    encoding.push_back(0);  // no secondary compression
    AppendInteger(&encoding, static_cast<uint32_t>(data_.size()));
    AppendInteger(&encoding, static_cast<uint32_t>(instructions_.size()));
    AppendInteger(&encoding, static_cast<uint32_t>(addresses_.size()));
    if (checksum) AppendInteger(&encoding, adler);
    encoding += data_;
    encoding += instructions_;
    encoding += addresses_;
    std::string window;
    // With an empty old file no source segment is declared, and COPY addresses point only into the
    // window; the segment position written below is 0.
    uint8_t indicator = (segment_size_ > 0 ? kWinSource : 0) | (checksum ? kWinChecksum : 0);
    window.push_back(static_cast<char>(indicator));
    if (segment_size_ > 0) {
      AppendInteger(&window, segment_size_);
      AppendInteger(&window, 0);
    }
    AppendInteger(&window, static_cast<uint32_t>(encoding.size()));
    window += encoding;
    return window;
  }

 private:
  // Writes one instruction, merged with the previous opcode when the code table has the pair.
  void Emit(uint8_t type, uint32_t size, uint8_t mode) {
    const auto& table = DefaultCodeTable();
    // An instruction can be the second half of a pair only when its size is at most 255 and the
    // previous opcode had its size implied.
    if (last_opcode_ >= 0 && size <= 255) {
      const CodeEntry& previous = table[static_cast<size_t>(last_opcode_)];
      // Opcodes from 163 on describe pairs; the matching one overwrites the previous opcode byte
      // in place, and last_opcode_ is reset so that no third instruction joins.
      for (int op = 163; op < 256; ++op) {
        const CodeEntry& e = table[static_cast<size_t>(op)];
        if (e.first.type == previous.first.type && e.first.size == previous.first.size &&
            e.first.mode == previous.first.mode && e.second.type == type && e.second.size == size &&
            e.second.mode == mode) {
          instructions_[last_opcode_at_] = static_cast<char>(op);
          last_opcode_ = -1;
          return;
        }
      }
    }
    int opcode = -1;
    int sized = -1;  // the opcode that takes the size as an integer
    // Among single opcodes, an exact size match (never for size 0) is preferred; otherwise the
    // size-0 opcode is used and the size follows it as an integer.
    for (int op = 0; op < 163; ++op) {
      const CodeEntry& e = table[static_cast<size_t>(op)];
      if (e.first.type != type || e.first.mode != mode) continue;
      if (e.first.size == size && size != 0) opcode = op;
      if (e.first.size == 0) sized = op;
    }
    // Recorded before the push so that a later pair can overwrite this byte.
    last_opcode_at_ = instructions_.size();
    if (opcode >= 0) {
      instructions_.push_back(static_cast<char>(opcode));
      last_opcode_ = opcode;  // its size is implied, so a second instruction may join it
    } else {
      instructions_.push_back(static_cast<char>(sized));
      AppendInteger(&instructions_, size);
      last_opcode_ = -1;
    }
  }

  const uint32_t segment_size_;
  AddressCache cache_;
  std::string data_, instructions_, addresses_;
  size_t produced_ = 0;
  int last_opcode_ = -1;
  size_t last_opcode_at_ = 0;
};

// Writes literal bytes, turning long runs of one byte into RUN instructions.
void AddLiterals(WindowWriter* writer, const uint8_t* p, size_t length) {
  // For example, "ab", ten 'x', "c" gives an ADD of "ab", one RUN of ten 'x', and a final ADD of
  // "c"; runs shorter than kMinRun stay inside the surrounding ADD.
  size_t start = 0, i = 0;
  while (i < length) {
    size_t j = i + 1;
    while (j < length && p[j] == p[i]) ++j;
    if (j - i >= kMinRun) {
      writer->Add(p + start, i - start);
      writer->Run(p[i], j - i);
      start = j;
    }
    i = j;
  }
  writer->Add(p + start, length - start);
}

}  // namespace

void EncodeVcdiff(std::string_view old_view, std::string_view new_view,
                  const VcdiffEncoderOptions& options, std::string* delta) {
  const auto* old_file = reinterpret_cast<const uint8_t*>(old_view.data());
  const auto* new_file = reinterpret_cast<const uint8_t*>(new_view.data());
  const size_t old_size = old_view.size();
  const size_t new_size = new_view.size();

  // File header: magic, a version byte that marks checksummed windows, and a zero indicator (no
  // secondary compressor, no custom code table).
  delta->append(reinterpret_cast<const char*>(kMagic), 3);
  delta->push_back(static_cast<char>(options.checksum ? kVersionExtended : kVersionStandard));
  delta->push_back(0);

  // Every eighth block of the old file is indexed; matches are then extended both ways.
  constexpr size_t kStep = 8;
  // Built once for every window, since each window's source segment is the whole old file.
  BlockIndex old_index(old_size / kStep + 1);
  for (size_t p = 0; p + kBlock <= old_size; p += kStep) {
    old_index.Add(HashBlock(old_file + p), static_cast<uint32_t>(p));
  }
  const uint32_t power = PowerOfPrime();
  // Windows are at least 1024 bytes; an empty new file yields the header alone.
  const size_t window_size = std::max<size_t>(options.window_size, 1024);

  for (size_t window_start = 0; window_start < new_size; window_start += window_size) {
    const size_t window_end = std::min(new_size, window_start + window_size);
    const uint8_t* w = new_file + window_start;
    const size_t w_size = window_end - window_start;
    WindowWriter writer(static_cast<uint32_t>(old_size));
    BlockIndex self_index(w_size / kStep + 1);
    size_t literal_start = 0;  // window offset of the bytes not yet written
    size_t i = 0;
    uint32_t hash = w_size >= kBlock ? HashBlock(w) : 0;
    // Offset the current hash belongs to; a jump past a match makes it differ from i and forces a
    // full rehash.
    size_t hashed_at = 0;

    while (i + kBlock <= w_size) {
      if (hashed_at != i) {
        hash = HashBlock(w + i);
        hashed_at = i;
      }
      size_t best_length = 0;
      size_t best_back = 0;
      uint64_t best_address = 0;
      auto try_candidate = [&](const uint8_t* base, size_t base_size, size_t candidate,
                               uint64_t address_of_zero, size_t limit_for_candidate) {
        // A slot may hold a colliding block or, for the window, a block that overlaps position i;
        // both are rejected.
        if (candidate == UINT32_MAX || candidate + kBlock > base_size) return;
        if (std::memcmp(base + candidate, w + i, kBlock) != 0) return;
        size_t forward = kBlock;
        size_t max_forward = std::min(w_size - i, limit_for_candidate - candidate);
        while (forward < max_forward && base[candidate + forward] == w[i + forward]) ++forward;
        size_t back = 0;
        // Backward growth stays within the literals not yet written and at or after the candidate
        // base's start, so bytes already emitted are not taken back.
        while (back < i - literal_start && back < candidate &&
               base[candidate - back - 1] == w[i - back - 1]) {
          ++back;
        }
        // Only a strictly longer match replaces the best one, so on a tie the old-file candidate,
        // tried first, is kept.
        if (forward + back > best_length) {
          best_length = forward + back;
          best_back = back;
          best_address = address_of_zero + candidate - back;
        }
      };
      try_candidate(old_file, old_size, old_index.Find(hash), 0, old_size);
      // Earlier bytes of this window; a match may run into the bytes it produces.
      try_candidate(w, i, self_index.Find(hash), old_size, w_size);

      if (best_length >= kMinMatch) {
        size_t match_start = i - best_back;
        AddLiterals(&writer, w + literal_start, match_start - literal_start);
        writer.Copy(static_cast<uint32_t>(best_address), best_length);
        // Window blocks inside the match are indexed from the first multiple of kStep at or after
        // i, because earlier ones were added while scanning. For example, i 21 with a match from
        // 18 of length 40 adds positions 24, 32 and 40.
        for (size_t p = (i + kStep - 1) / kStep * kStep; p + kBlock <= match_start + best_length &&
                                                         p + kBlock <= w_size;
             p += kStep) {
          self_index.Add(HashBlock(w + p), static_cast<uint32_t>(p));
        }
        i = match_start + best_length;
        literal_start = i;
        continue;
      }
      // Indexed after the lookup, so a block is never offered as its own match.
      if (i % kStep == 0) self_index.Add(hash, static_cast<uint32_t>(i));
      // Roll the hash one byte on.
      if (i + kBlock < w_size) {
        // Removes the first byte's weight, shifts, and adds the next byte, giving the value
        // HashBlock(w + i + 1) would give.
        hash = (hash - w[i] * power) * kPrime + w[i + kBlock];
        hashed_at = i + 1;
      }
      ++i;
    }
    AddLiterals(&writer, w + literal_start, w_size - literal_start);
    uint32_t adler = 0;
    if (options.checksum) {
      adler = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), w, static_cast<uInt>(w_size)));
    }
    *delta += writer.Finish(options.checksum, adler);
  }
}

}  // namespace publish
