// Decodes the LZMA stream inside a package container. Packages are mostly deltas whose added
// bytes do not compress, so nearly every decoded symbol is a literal made of eight bits that are
// close to coin flips; a decoder that branches on each of them loses most of its time to
// mispredicted branches. This one decodes literal, length and slot bits without branches.
//
// The stream must end with its end marker, after exactly the expected number of bytes, and the
// range coder must finish clean (code 0): the same acceptance as liblzma's .lzma decoder given an
// unknown size, with the exact size checked here. lc + lp above 4 is refused, as liblzma does.
//
// Memory: the dictionary (the header's size, but no more than the expected output) and the
// probability tables, checked against a limit before anything is allocated; plus one 64 KiB
// input buffer. Not thread-safe; one decoder per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace transfer {

class LzmaDecoder {
 public:
  enum class Status {
    kOk,          // out filled as far as the stream allows; call again for more
    kEnded,       // the end marker came after exactly the expected size; nothing more follows
    kBroken,      // the stream or its properties are invalid, or it is cut short
    kReadFailed,  // the input callback failed
  };
  // Reads up to capacity bytes of the stream into buffer: the count, 0 at its end, -1 on failure.
  using Input = std::function<int64_t(uint8_t* buffer, size_t capacity)>;

  LzmaDecoder();
  ~LzmaDecoder();
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // properties: the five header bytes (lc/lp/pb, then the dictionary size, little-endian).
  // False when they are invalid or the decoder would need more than memory_limit bytes.
  bool Init(const uint8_t properties[5], uint64_t expected_size, uint64_t memory_limit, Input input);

  // Decodes up to capacity bytes into out and sets *produced. kEnded is returned with the last
  // bytes (or none) once the end marker is read and everything after it checks out; the input
  // must then be exhausted, or the stream is kBroken.
  Status Decode(uint8_t* out, size_t capacity, size_t* produced);

 private:
  struct Probabilities;
  // Decodes symbols into the dictionary until dict_pos_ reaches limit (or the stream ends).
  Status Run(size_t limit);
  // Moves the unread input to the front and reads more; pads the end of the stream with zeros.
  Status Refill();

  std::unique_ptr<Probabilities> probs_;
  std::vector<uint16_t> literal_probs_;
  std::unique_ptr<uint8_t[]> dict_;
  size_t dict_capacity_ = 0;     // bytes allocated: the window, or the whole output if smaller
  uint64_t dict_size_ = 0;       // the stream's window: no match reaches further back
  size_t dict_pos_ = 0;
  uint64_t total_ = 0;           // bytes decoded so far
  uint64_t expected_size_ = 0;
  uint32_t lc_ = 0, lp_mask_ = 0, pb_mask_ = 0;

  // Range coder and model state between calls.
  uint32_t range_ = 0, code_ = 0;
  uint32_t state_ = 0;
  uint32_t rep0_ = 0, rep1_ = 0, rep2_ = 0, rep3_ = 0;
  uint32_t pending_ = 0;         // bytes of a match still to copy
  uint32_t prev_byte_ = 0;
  bool started_ = false;
  bool ended_ = false;

  Input input_;
  std::unique_ptr<uint8_t[]> in_buf_;
  size_t in_pos_ = 0, in_end_ = 0;  // unread input is [in_pos_, in_end_)
  bool input_done_ = false;         // in_end_ is the end of the stream, zeros follow it
};

}  // namespace transfer
