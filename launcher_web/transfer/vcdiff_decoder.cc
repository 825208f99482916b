/*
 * Decodes a VCDIFF delta that arrives in chunks, rebuilding the new file from an old one.
 * DecodeChunk appends each chunk to input_ and alternates between ParseHeader (once) and
 * ParseWindow, each of which consumes only a complete unit and otherwise asks for more.
 * DecodeWindow then runs the window's instructions, appending to output_ and copying from
 * dictionary_ (the old file) or from output already written. Fail records the first error and
 * leaves the decoder failed for good. FinishDecoding is called after the last chunk to reject a
 * delta cut off inside a window.
 */
#include "launcher_web/transfer/vcdiff_decoder.h"

#include <algorithm>
#include <cstring>

namespace transfer {
namespace {

using namespace vcdiff;

// Large copies from the old file are mapped and appended in pieces of this size, which bounds
// the memory a single instruction can pin.
constexpr uint32_t kCopyPiece = 4u << 20;

// A cursor over one section of a window.
struct Section {
  const uint8_t* p;
  const uint8_t* end;
  bool Byte(uint8_t* out) {
    if (p >= end) return false;
    *out = *p++;
    return true;
  }
  bool Integer(uint32_t* out) { return ReadInteger(&p, end, out); }
  // The remaining length is compared with n rather than forming p + n, so an oversized n never
  // builds a pointer past the buffer.
  bool Bytes(size_t n, const uint8_t** out) {
    if (static_cast<size_t>(end - p) < n) return false;
    *out = p;
    p += n;
    return true;
  }
};

}  // namespace

// Returns false so callers can write return Fail(...) or x || Fail(...); only the first reason is
// kept, and failed_ makes every later DecodeChunk and FinishDecoding call return false.
bool VcdiffDecoder::Fail(const char* why) {
  failed_ = true;
  if (error_.empty()) error_ = why;
  return false;
}

bool VcdiffDecoder::DecodeChunk(const uint8_t* data, size_t length) {
  if (failed_) return false;
  input_.append(reinterpret_cast<const char*>(data), length);
  while (true) {
    Step step = header_done_ ? ParseWindow() : ParseHeader();
    if (step == Step::kFailed) return false;
    // kNeedMore leaves pos_ unchanged, so the same header or window is parsed again from its start
    // once more data arrives.
    if (step == Step::kNeedMore) break;
  }
  // Drop what was decoded once it is worth the move.
  if (pos_ > (1u << 20) || pos_ == input_.size()) {
    input_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

bool VcdiffDecoder::FinishDecoding() {
  if (failed_) return false;
  if (!header_done_) return Fail("no VCDIFF header");
  if (pos_ != input_.size()) return Fail("the delta ends inside a window");
  return true;
}

VcdiffDecoder::Step VcdiffDecoder::ParseHeader() {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(input_.data()) + pos_;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(input_.data()) + input_.size();
  // The fixed header is 5 bytes: three magic bytes, the version, then the indicator.
  if (end - p < 5) return Step::kNeedMore;
  if (p[0] != kMagic[0] || p[1] != kMagic[1] || p[2] != kMagic[2]) {
    Fail("not a VCDIFF delta");
    return Step::kFailed;
  }
  version_ = p[3];
  if (version_ != kVersionStandard && version_ != kVersionExtended) {
    Fail("unknown VCDIFF version");
    return Step::kFailed;
  }
  uint8_t indicator = p[4];
  if ((indicator & (kHdrDecompress | kHdrCodeTable)) != 0) {
    Fail("secondary compression and custom code tables are not supported");
    return Step::kFailed;
  }
  if ((indicator & ~(kHdrDecompress | kHdrCodeTable | kHdrAppHeader)) != 0) {
    Fail("unknown header bits");
    return Step::kFailed;
  }
  p += 5;
  if ((indicator & kHdrAppHeader) != 0) {
    uint32_t length = 0;
    const uint8_t* q = p;
    if (!ReadInteger(&q, end, &length)) {
      if (end - p >= 5) {
        Fail("bad application header length");
        return Step::kFailed;
      }
      return Step::kNeedMore;
    }
    // The application header is skipped, not kept; its bytes must all be present before pos_ moves
    // past it.
    if (static_cast<size_t>(end - q) < length) return Step::kNeedMore;
    p = q + length;
  }
  pos_ = static_cast<size_t>(p - reinterpret_cast<const uint8_t*>(input_.data()));
  header_done_ = true;
  return Step::kDone;
}

VcdiffDecoder::Step VcdiffDecoder::ParseWindow() {
  const uint8_t* start = reinterpret_cast<const uint8_t*>(input_.data()) + pos_;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(input_.data()) + input_.size();
  if (start == end) return Step::kNeedMore;
  const uint8_t* p = start;
  uint8_t indicator = *p++;
  if ((indicator & ~(kWinSource | kWinTarget | kWinChecksum)) != 0 ||
      (indicator & (kWinSource | kWinTarget)) == (kWinSource | kWinTarget)) {
    Fail("bad window indicator");
    return Step::kFailed;
  }
  // An integer that is cut off by the end of the received data may still complete; one that is
  // broken with 5 bytes at hand never will.
  auto integer = [&](uint32_t* value) -> Step {
    const uint8_t* q = p;
    if (ReadInteger(&q, end, value)) {
      p = q;
      return Step::kDone;
    }
    if (end - p >= 5) {
      Fail("bad integer in a window header");
      return Step::kFailed;
    }
    return Step::kNeedMore;
  };
  uint32_t segment_size = 0, segment_position = 0, delta_length = 0;
  Step step;
  // The segment size and position are present only when the window names a segment.
  if ((indicator & (kWinSource | kWinTarget)) != 0) {
    if ((step = integer(&segment_size)) != Step::kDone) return step;
    if ((step = integer(&segment_position)) != Step::kDone) return step;
  }
  if ((step = integer(&delta_length)) != Step::kDone) return step;
  // A window is decoded only once its whole delta body is present, so nothing is ever decoded from
  // a partial window.
  if (static_cast<size_t>(end - p) < delta_length) return Step::kNeedMore;
  if (!DecodeWindow(indicator, segment_size, segment_position, p, p + delta_length)) {
    return Step::kFailed;
  }
  pos_ += static_cast<size_t>(p + delta_length - start);
  return Step::kDone;
}

bool DeltaDictionary::Read(uint32_t offset, uint32_t length, uint8_t* into) {
  const uint8_t* view = Map(offset, length);
  if (view == nullptr) return false;
  std::memcpy(into, view, length);
  return true;
}

// Pieces keep each mapping bounded; a 10 MiB copy is mapped and appended as 4, 4 and 2 MiB.
bool DeltaOutput::AppendFromDictionary(DeltaDictionary& dictionary, uint32_t offset,
                                       uint32_t length) {
  while (length > 0) {
    uint32_t piece = std::min(length, kCopyPiece);
    const uint8_t* view = dictionary.Map(offset, piece);
    if (view == nullptr || !Append(view, piece)) return false;
    offset += piece;
    length -= piece;
  }
  return true;
}

// Either way the result is false on failure, with the reason recorded by Fail.
bool VcdiffDecoder::CopyFromSource(bool from_target, uint32_t offset, uint32_t length) {
  if (from_target) return output_->CopySegment(offset, length) || Fail("target copy failed");
  return output_->AppendFromDictionary(*dictionary_, offset, length) ||
         Fail("copying from the old file failed");
}

bool VcdiffDecoder::DecodeWindow(uint8_t indicator, uint32_t segment_size,
                                 uint32_t segment_position, const uint8_t* p,
                                 const uint8_t* end) {
  Section header{p, end};
  uint32_t target_length = 0, data_length = 0, inst_length = 0, addr_length = 0;
  uint8_t delta_indicator = 0;
  // The window header fields come in this order: target length, delta indicator, then the data,
  // instruction and address section lengths.
  if (!header.Integer(&target_length) || !header.Byte(&delta_indicator) ||
      !header.Integer(&data_length) || !header.Integer(&inst_length) ||
      !header.Integer(&addr_length)) {
    return Fail("truncated window header");
  }
  if (delta_indicator != 0) return Fail("secondary compression is not supported");
  bool has_checksum = (indicator & kWinChecksum) != 0;
  uint32_t checksum = 0;
  if (has_checksum) {
    if (version_ == kVersionExtended) {
      if (!header.Integer(&checksum)) {
        // The checksum is a full 32-bit value; read it without the 31-bit limit.
        uint64_t v = 0;
        const uint8_t* q = header.p;
        int i = 0;
        for (; i < 5 && q < end; ++i) {
          uint8_t b = *q++;
          v = (v << 7) | (b & 0x7F);
          if ((b & 0x80) == 0) break;
        }
        if (i == 5 || q > end || v > 0xFFFFFFFFull || (q[-1] & 0x80) != 0) {
          return Fail("bad window checksum");
        }
        checksum = static_cast<uint32_t>(v);
        header.p = q;
      }
    } else {
      const uint8_t* bytes;
      if (!header.Bytes(4, &bytes)) return Fail("truncated window checksum");
      // In the standard form the checksum is four big-endian bytes.
      checksum = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    }
  }
  // The sum is taken in 64 bits so three large lengths cannot wrap and match the window by
  // accident; the sections must fill exactly the rest of the body.
  uint64_t sections = uint64_t{data_length} + inst_length + addr_length;
  if (sections != static_cast<uint64_t>(end - header.p)) {
    return Fail("section lengths do not match the window");
  }
  // Both size limits are checked before anything of the window is written.
  if (target_length > max_window_size_) return Fail("window larger than allowed");
  uint64_t window_start = output_->GetSize();
  if (window_start + target_length > max_file_size_) return Fail("new file larger than allowed");

  bool from_target = (indicator & kWinTarget) != 0;
  if ((indicator & (kWinSource | kWinTarget)) != 0) {
    // The segment must lie in bytes that already exist: for the new file, those written before
    // this window; for the old file, its whole size. For example, position 100 with size 50 fails
    // when only 120 bytes are available.
    uint64_t segment_end = uint64_t{segment_position} + segment_size;
    uint64_t available = from_target ? window_start : dictionary_->GetSize();
    if (segment_end > available) return Fail("source segment out of range");
    if (from_target) {
      output_->SetSegmentBase(segment_position);
    } else {
      dictionary_->SetSegmentBase(segment_position);
    }
  }

  Section data{header.p, header.p + data_length};
  Section inst{data.end, data.end + inst_length};
  Section addr{inst.end, inst.end + addr_length};
  // In the interleaved form everything sits in the instruction section, in the order read.
  bool interleaved = version_ == kVersionExtended && data_length == 0 && addr_length == 0;
  Section& data_in = interleaved ? inst : data;
  Section& addr_in = interleaved ? inst : addr;

  output_->PrepareWindow(window_start + target_length, has_checksum);
  // The address cache starts empty in each window.
  cache_.Reset();
  const auto& table = DefaultCodeTable();
  uint64_t produced = 0;
  while (inst.p < inst.end) {
    // Each opcode indexes the default code table and yields up to two instructions; a size of 0
    // means an explicit size follows in the instruction section.
    const CodeEntry& entry = table[*inst.p++];
    for (const Instruction& in : {entry.first, entry.second}) {
      if (in.type == kNoop) continue;
      uint32_t size = in.size;
      if (size == 0 && !inst.Integer(&size)) return Fail("bad instruction size");
      // Checking before executing keeps any instruction from writing past the announced target
      // length.
      if (produced + size > target_length) return Fail("instruction beyond the window");
      switch (in.type) {
        case kAdd: {
          const uint8_t* bytes;
          if (!data_in.Bytes(size, &bytes)) return Fail("ADD beyond the data section");
          if (!output_->Append(bytes, size)) return Fail("writing the new file failed");
          break;
        }
        case kRun: {
          uint8_t byte;
          if (!data_in.Byte(&byte)) return Fail("RUN beyond the data section");
          if (!output_->AppendRun(size, byte)) return Fail("writing the new file failed");
          break;
        }
        case kCopy: {
          // Addresses run over the source segment followed by the part of this window produced so
          // far. With segment_size 1000 and produced 200, here is 1200; a HERE value of 50 gives
          // 1150, which is offset 150 in the window.
          uint64_t here = uint64_t{segment_size} + produced;
          uint64_t address;
          uint32_t value = 0;
          if (in.mode == kModeSelf) {
            if (!addr_in.Integer(&value)) return Fail("bad COPY address");
            address = value;
          } else if (in.mode == kModeHere) {
            if (!addr_in.Integer(&value) || value > here) return Fail("bad COPY address");
            address = here - value;
          } else if (in.mode < 2 + kNearSize) {
            if (!addr_in.Integer(&value)) return Fail("bad COPY address");
            address = uint64_t{cache_.Near(in.mode - 2)} + value;
          } else {
            uint8_t byte;
            if (!addr_in.Byte(&byte)) return Fail("bad COPY address");
            address = cache_.Same((in.mode - (2 + kNearSize)) * 256 + byte);
          }
          if (address >= here) return Fail("COPY address at or past the current position");
          cache_.Update(static_cast<uint32_t>(address));
          uint32_t left = size;
          // A copy may straddle the segment end. With segment_size 1000, address 990 and size 30,
          // 10 bytes come from the segment at 990 and 20 from the window at window_start + 0.
          if (address < segment_size) {
            uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(left, segment_size - address));
            if (!CopyFromSource(from_target, static_cast<uint32_t>(address), part)) return false;
            left -= part;
            address += part;
          }
          if (left > 0) {
            // This copy can overlap the bytes it is producing, which is how runs repeat within the
            // window.
            uint64_t position = window_start + (address - segment_size);
            if (!output_->CopyAbsolute(position, left)) return Fail("target copy failed");
          }
          break;
        }
        default:
          return Fail("bad instruction");
      }
      produced += size;
    }
  }
  // After the last instruction, the window must have produced exactly its announced length and
  // used every data and address byte; when it carries a checksum, that must match too.
  if (produced != target_length) return Fail("window shorter than announced");
  if (data.p != data.end || addr.p != addr.end) return Fail("unused section bytes");
  if (has_checksum && output_->WindowChecksum() != checksum) {
    return Fail("window checksum mismatch");
  }
  return true;
}

}  // namespace transfer
