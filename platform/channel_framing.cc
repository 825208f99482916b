/*
 * Encodes the 8-byte little-endian header and reassembles messages packet by packet: Feed reads a
 * header when no message is pending and appends continuation bytes otherwise, keeping the partial
 * message between calls.
 */
#include "platform/channel_framing.h"

namespace platform {
namespace {

void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string EncodeChannelHeader(uint32_t code, uint32_t byte_count) {
  std::string out;
  out.reserve(kChannelHeaderSize);
  PutLe32(&out, code);
  PutLe32(&out, byte_count);
  return out;
}

ChannelDecoder::Result ChannelDecoder::Feed(const uint8_t* packet, size_t length,
                                            ChannelMessage* out) {
  if (!pending_) {
    if (length < kChannelHeaderSize) return Result::kBroken;
    partial_.code = GetLe32(packet);
    expected_ = GetLe32(packet + 4);
    // Checked before anything is reserved, so an announced size over 16 MiB costs no memory.
    if (expected_ > kChannelMaxMessage) return Result::kBroken;
    packet += kChannelHeaderSize;
    length -= kChannelHeaderSize;
    partial_.bytes.clear();
    // The announced size is trusted only up to one packet ahead; the rest grows as it arrives.
    partial_.bytes.reserve(expected_ < kChannelPacketSize ? expected_ : kChannelPacketSize);
    pending_ = true;
  } else if (length == 0) {
    return Result::kBroken;  // a continuation packet always carries bytes
  }
  // Example: a 100000-byte message arrives as 65528 bytes after the header, then 34472; any bytes
  // beyond the remaining count make the stream broken.
  if (length > expected_ - partial_.bytes.size()) {
    pending_ = false;
    return Result::kBroken;
  }
  partial_.bytes.append(reinterpret_cast<const char*>(packet), length);
  // A zero-byte message completes with its header packet alone.
  if (partial_.bytes.size() < expected_) return Result::kNeedMore;
  pending_ = false;
  *out = std::move(partial_);
  // Leaves partial_ empty and valid after the move, ready for the next message.
  partial_ = ChannelMessage();
  return Result::kMessage;
}

}  // namespace platform
