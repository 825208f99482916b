#include "launcher_web/transfer/lzma_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace transfer {
namespace {

constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kProbInit = 1024;  // half of 2^11
constexpr uint32_t kNumStates = 12;
constexpr uint32_t kMinMatch = 2;
constexpr uint32_t kEndMarker = 0xFFFFFFFF;
constexpr size_t kInputSize = 64 * 1024;
// A symbol takes at most 48 bits, each of which reads at most one byte: whenever fewer than this
// are left unread, more are read first (or zeros stand in past the end of the stream).
constexpr size_t kInputMargin = 64;

// The range coder's registers, kept in locals while symbols are decoded.
struct Rc {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;
};

inline void Normalize(Rc& rc) {
  if (rc.range < kTop) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

// For the decisions that usually go the same way (match or literal, kinds of match).
inline uint32_t Bit(Rc& rc, uint16_t* p) {
  uint32_t prob = *p;
  uint32_t bound = (rc.range >> 11) * prob;
  uint32_t bit;
  if (rc.code < bound) {
    rc.range = bound;
    *p = static_cast<uint16_t>(prob + ((2048 - prob) >> 5));
    bit = 0;
  } else {
    rc.range -= bound;
    rc.code -= bound;
    *p = static_cast<uint16_t>(prob - (prob >> 5));
    bit = 1;
  }
  Normalize(rc);
  return bit;
}

// A bit without a branch, for literal and length bits, which are too random for the predictor.
// prob is *p, already loaded; returns all ones for a 1 and 0 for a 0.
inline uint32_t BitMask(Rc& rc, uint16_t* p, uint32_t prob) {
  uint32_t bound = (rc.range >> 11) * prob;
  uint32_t mask = 0u - static_cast<uint32_t>(rc.code >= bound);
  rc.range = bound + ((rc.range - bound - bound) & mask);
  rc.code -= bound & mask;
  // prob -= prob >> 5 for a 1, prob += (2048 - prob) >> 5 for a 0, in one expression.
  *p = static_cast<uint16_t>(prob - (static_cast<int32_t>(prob + (~mask & (31u - 2048u))) >> 5));
  Normalize(rc);
  return mask;
}

inline uint32_t BitFlat(Rc& rc, uint16_t* p) { return BitMask(rc, p, *p) & 1; }

// A bit tree of kBits levels (probs indexed from 1), without branches. Both children's
// probabilities are loaded before the bit is known, so the next bit waits for a select rather
// than for a load.
template <int kBits>
inline uint32_t TreeFlat(Rc& rc, uint16_t* probs) {
  uint32_t m = 1;
  uint32_t prob = probs[1];
#pragma GCC unroll 8
  for (int i = 0; i < kBits - 1; ++i) {
    uint32_t p0 = probs[2 * m], p1 = probs[2 * m + 1];
    uint32_t mask = BitMask(rc, probs + m, prob);
    m = 2 * m - mask;
    prob = p0 ^ ((p0 ^ p1) & mask);
  }
  m = 2 * m - BitMask(rc, probs + m, prob);
  return m - (1u << kBits);
}

inline uint32_t ReverseTree(Rc& rc, uint16_t* probs, uint32_t bits) {
  uint32_t m = 1, symbol = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    uint32_t bit = BitFlat(rc, probs + m);
    m = (m << 1) | bit;
    symbol |= bit << i;
  }
  return symbol;
}

inline uint32_t DirectBits(Rc& rc, uint32_t count) {
  uint32_t result = 0;
  do {
    rc.range >>= 1;
    rc.code -= rc.range;
    uint32_t t = 0u - (rc.code >> 31);  // all ones when the bit is 0
    rc.code += rc.range & t;
    Normalize(rc);
    result = (result << 1) + (t + 1);
  } while (--count != 0);
  return result;
}

struct LenProbs {
  uint16_t choice;
  uint16_t choice2;
  uint16_t low[16][8];
  uint16_t mid[16][8];
  uint16_t high[256];
};

inline uint32_t Length(Rc& rc, LenProbs& p, uint32_t pos_state) {
  if (Bit(rc, &p.choice) == 0) return TreeFlat<3>(rc, p.low[pos_state]);
  if (Bit(rc, &p.choice2) == 0) return 8 + TreeFlat<3>(rc, p.mid[pos_state]);
  return 16 + TreeFlat<8>(rc, p.high);
}

}  // namespace

struct LzmaDecoder::Probabilities {
  uint16_t is_match[kNumStates][16];
  uint16_t is_rep[kNumStates];
  uint16_t is_rep_g0[kNumStates];
  uint16_t is_rep_g1[kNumStates];
  uint16_t is_rep_g2[kNumStates];
  uint16_t is_rep0_long[kNumStates][16];
  uint16_t slot[4][64];
  uint16_t special[1 + 128 - 14];  // distances of slots 4..13, indexed from 1
  uint16_t align[16];
  LenProbs len;
  LenProbs rep_len;
};

LzmaDecoder::LzmaDecoder() = default;
LzmaDecoder::~LzmaDecoder() = default;

bool LzmaDecoder::Init(const uint8_t properties[5], uint64_t expected_size, uint64_t memory_limit,
                       Input input) {
  uint32_t d = properties[0];
  if (d >= 9 * 5 * 5) return false;
  uint32_t lc = d % 9, lp = (d / 9) % 5, pb = d / 45;
  if (lc + lp > 4) return false;
  uint32_t window = 0;
  for (int i = 3; i >= 0; --i) window = (window << 8) | properties[1 + i];
  // The window a match may reach back over, as liblzma sizes it.
  dict_size_ = (std::max<uint64_t>(window, 4096) + 15) & ~uint64_t{15};
  size_t literal_count = size_t{0x300} << (lc + lp);
  if (dict_size_ + sizeof(Probabilities) + literal_count * 2 > memory_limit) return false;
  dict_capacity_ = static_cast<size_t>(std::max<uint64_t>(16, std::min(dict_size_, expected_size)));

  probs_.reset(new (std::nothrow) Probabilities);
  dict_.reset(new (std::nothrow) uint8_t[dict_capacity_]);
  in_buf_.reset(new (std::nothrow) uint8_t[kInputSize + kInputMargin]);
  if (!probs_ || !dict_ || !in_buf_) {
    probs_.reset();  // Decode refuses to run without its tables
    return false;
  }
  literal_probs_.assign(literal_count, kProbInit);
  uint16_t* all = reinterpret_cast<uint16_t*>(probs_.get());
  std::fill(all, all + sizeof(Probabilities) / 2, kProbInit);

  lc_ = lc;
  lp_mask_ = (1u << lp) - 1;
  pb_mask_ = (1u << pb) - 1;
  expected_size_ = expected_size;
  input_ = std::move(input);
  return true;
}

LzmaDecoder::Status LzmaDecoder::Refill() {
  size_t left = in_end_ - in_pos_;
  std::memmove(in_buf_.get(), in_buf_.get() + in_pos_, left);
  in_pos_ = 0;
  in_end_ = left;
  while (!input_done_ && in_end_ < kInputSize) {
    int64_t n = input_(in_buf_.get() + in_end_, kInputSize - in_end_);
    if (n < 0) return Status::kReadFailed;
    if (n == 0) input_done_ = true;
    in_end_ += static_cast<size_t>(n);
  }
  // Past the end, zeros: a stream cut short is then caught by reading beyond in_end_.
  std::memset(in_buf_.get() + in_end_, 0, kInputMargin);
  return Status::kOk;
}

LzmaDecoder::Status LzmaDecoder::Decode(uint8_t* out, size_t capacity, size_t* produced) {
  *produced = 0;
  if (!probs_) return Status::kBroken;
  if (ended_) return Status::kEnded;
  if (!started_) {
    Status s = Refill();
    if (s != Status::kOk) return s;
    // The first byte of a range coder's output is always 0.
    if (in_end_ < 5 || in_buf_[0] != 0) return Status::kBroken;
    code_ = (uint32_t{in_buf_[1]} << 24) | (uint32_t{in_buf_[2]} << 16) |
            (uint32_t{in_buf_[3]} << 8) | in_buf_[4];
    range_ = 0xFFFFFFFF;
    in_pos_ = 5;
    started_ = true;
  }
  while (*produced < capacity || total_ == expected_size_) {
    size_t start = dict_pos_;
    size_t limit = dict_pos_ + std::min(capacity - *produced, dict_capacity_ - dict_pos_);
    Status s = Run(limit);
    if (s == Status::kBroken || s == Status::kReadFailed) return s;
    std::memcpy(out + *produced, dict_.get() + start, dict_pos_ - start);
    *produced += dict_pos_ - start;
    if (dict_pos_ == dict_capacity_) dict_pos_ = 0;
    if (s == Status::kEnded) {
      ended_ = true;
      return s;
    }
  }
  return Status::kOk;
}

LzmaDecoder::Status LzmaDecoder::Run(size_t limit) {
  Probabilities& p = *probs_;
  uint16_t* const literals = literal_probs_.data();
  uint8_t* const dict = dict_.get();
  const size_t capacity = dict_capacity_;
  const uint64_t expected = expected_size_;
  // total_ counts what has been decoded; within one run the position does not wrap.
  const uint64_t base = total_ - dict_pos_;
  size_t pos = dict_pos_;
  uint32_t state = state_, rep0 = rep0_, rep1 = rep1_, rep2 = rep2_, rep3 = rep3_;
  uint32_t prev = prev_byte_;
  Rc rc{range_, code_, in_buf_.get() + in_pos_};
  Status status = Status::kOk;

  // The bytes behind position pos at distance rep + 1, wrapping round the window.
  auto source = [&](uint32_t rep) -> size_t {
    size_t back = size_t{rep} + 1;
    return pos >= back ? pos - back : pos + capacity - back;
  };
  // Copies count bytes of the match at distance rep0 + 1; count fits before limit.
  auto copy = [&](uint32_t count) {
    if (count == 0) return;
    size_t from = source(rep0);
    uint8_t* to = dict + pos;
    if (from < pos && pos - from >= count) {
      std::memcpy(to, dict + from, count);
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        to[i] = dict[from];
        if (++from == capacity) from = 0;
      }
    }
    pos += count;
    prev = dict[pos - 1];
  };

  if (pending_ != 0) {
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(pending_, limit - pos));
    copy(count);
    pending_ -= count;
  }

  while (pos < limit || (base + pos == expected && pending_ == 0)) {
    // Keep a symbol's worth of input ahead.
    size_t unread = static_cast<size_t>(in_buf_.get() + in_end_ - rc.in);
    if (unread < kInputMargin && !input_done_) {
      in_pos_ = static_cast<size_t>(rc.in - in_buf_.get());
      status = Refill();
      if (status != Status::kOk) break;
      rc.in = in_buf_.get() + in_pos_;
    }
    const uint64_t total = base + pos;
    const uint32_t pos_state = static_cast<uint32_t>(total) & pb_mask_;

    if (Bit(rc, &p.is_match[state][pos_state]) == 0) {
      if (total == expected) {
        status = Status::kBroken;  // more bytes than the header promises
        break;
      }
      uint16_t* probs = literals + 0x300 * (((static_cast<uint32_t>(total) & lp_mask_) << lc_) +
                                             (prev >> (8 - lc_)));
      uint32_t symbol = 1;
      if (state < 7) {
        symbol = 0x100 | TreeFlat<8>(rc, probs);
      } else {
        // After a match, the byte at rep0 steers the model while the bits agree with it.
        uint32_t match_byte = dict[source(rep0)];
        uint32_t offset = 0x100;
        for (int i = 0; i < 8; ++i) {
          match_byte <<= 1;
          uint32_t match_bit = match_byte & offset;
          uint32_t bit = BitFlat(rc, probs + offset + match_bit + symbol);
          symbol = (symbol << 1) | bit;
          offset &= ~((bit << 8) ^ match_bit);
        }
      }
      prev = symbol & 0xFF;
      dict[pos++] = static_cast<uint8_t>(prev);
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
    } else {
      uint32_t len;
      if (Bit(rc, &p.is_rep[state]) == 0) {
        len = Length(rc, p.len, pos_state);
        uint32_t slot = TreeFlat<6>(rc, p.slot[len < 4 ? len : 3]);
        len += kMinMatch;
        state = state < 7 ? 7 : 10;
        uint32_t distance = slot;
        if (slot >= 4) {
          uint32_t direct = (slot >> 1) - 1;
          distance = (2 | (slot & 1)) << direct;
          if (slot < 14) {
            distance += ReverseTree(rc, p.special + distance - slot, direct);
          } else {
            distance += DirectBits(rc, direct - 4) << 4;
            distance += ReverseTree(rc, p.align, 4);
          }
        }
        if (distance == kEndMarker) {
          // A clean finish leaves the coder's code at 0, after exactly the promised bytes.
          status = rc.code == 0 && total == expected ? Status::kEnded : Status::kBroken;
          break;
        }
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        rep0 = distance;
      } else if (Bit(rc, &p.is_rep_g0[state]) == 0) {
        if (Bit(rc, &p.is_rep0_long[state][pos_state]) == 0) {
          len = 1;  // one byte from rep0
          state = state < 7 ? 9 : 11;
        } else {
          len = Length(rc, p.rep_len, pos_state) + kMinMatch;
          state = state < 7 ? 8 : 11;
        }
      } else {
        uint32_t distance;
        if (Bit(rc, &p.is_rep_g1[state]) == 0) {
          distance = rep1;
        } else {
          if (Bit(rc, &p.is_rep_g2[state]) == 0) {
            distance = rep2;
          } else {
            distance = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = distance;
        len = Length(rc, p.rep_len, pos_state) + kMinMatch;
        state = state < 7 ? 8 : 11;
      }
      // A match reaches back only over what was decoded, within the window, and never past
      // the promised size.
      if (rep0 >= std::min<uint64_t>(total, dict_size_) || len > expected - total) {
        status = Status::kBroken;
        break;
      }
      uint32_t count = static_cast<uint32_t>(std::min<size_t>(len, limit - pos));
      copy(count);
      pending_ = len - count;
    }
    // Zeros past the end of the stream were read: it was cut short.
    if (rc.in > in_buf_.get() + in_end_) {
      status = Status::kBroken;
      break;
    }
  }

  in_pos_ = static_cast<size_t>(rc.in - in_buf_.get());
  if (status == Status::kEnded) {
    // Nothing may follow the end marker.
    if (in_pos_ != in_end_) {
      status = Status::kBroken;
    } else if (!input_done_) {
      Status more = Refill();
      status = more != Status::kOk ? more : in_end_ != 0 ? Status::kBroken : Status::kEnded;
    }
  }
  total_ = base + pos;
  dict_pos_ = pos;
  state_ = state;
  rep0_ = rep0;
  rep1_ = rep1;
  rep2_ = rep2;
  rep3_ = rep3;
  prev_byte_ = prev;
  range_ = rc.range;
  code_ = rc.code;
  return status;
}

}  // namespace transfer
