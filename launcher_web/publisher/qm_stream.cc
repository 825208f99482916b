/*
 * Builds and parses login SDK frames in one growable byte buffer. A writer appends little-endian
 * fields, often inside ObjectScope, which back-patches each object's length word. SealFrame then
 * scrambles the body and fills the header and end marker. LoadFrame checks and copies a received
 * frame and unscrambles its body. ObjectReader instances then share the stream's position, each
 * bounded by its object's end and the body's end, and read zeros instead of failing.
 */
#include "launcher_web/publisher/qm_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "launcher_web/publisher/stream_cryptor.h"

namespace launcher {
namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// The low two bits of the first byte select the form: 00 one byte, 01 two, 10 four (each holding v
// << 2), 11 a marker byte then v itself. Example: v = 100 gives w = 401 = 0x191, written as 0x91
// 0x01.
void AppendCompactLength(uint32_t v, std::vector<uint8_t>* out) {
  if (v < 64u) {
    out->push_back(static_cast<uint8_t>(v << 2));
  } else if (v < 16384u) {
    uint32_t w = (v << 2) + 1;
    out->push_back(static_cast<uint8_t>(w));
    out->push_back(static_cast<uint8_t>(w >> 8));
  } else if (v < 1073741824u) {
    uint32_t w = (v << 2) + 2;
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(w >> (8 * i)));
  } else {
    out->push_back(3);
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

StreamBuffer::~StreamBuffer() {
  if (!borrowed_) std::free(data_);
}

// valid_ becomes false, so every later write and seal is ignored.
void StreamBuffer::Invalidate() {
  if (!borrowed_) std::free(data_);
  data_ = nullptr;
  borrowed_ = false;
  capacity_ = 0;
  position_ = 0;
  body_length_ = 0;
  valid_ = false;
}

// Fails above 0xFFFFFFFF bytes because capacity_ is 32-bit; calloc zero-fills the new pages.
bool StreamBuffer::Reallocate(uint64_t pages, uint32_t keep) {
  const uint64_t bytes = pages * kPage;
  auto* fresh = bytes > 0xFFFFFFFFull ? nullptr : static_cast<uint8_t*>(std::calloc(1, bytes));
  if (fresh == nullptr) {
    Invalidate();
    return false;
  }
  if (keep > 0) std::memcpy(fresh, data_, keep);
  if (!borrowed_) std::free(data_);
  data_ = fresh;
  borrowed_ = false;
  capacity_ = static_cast<uint32_t>(bytes);
  return true;
}

bool StreamBuffer::Reserve(uint32_t n) {
  // Discards earlier contents (keep is 0). Example: n = 0 gives one 4096-byte page; n = 5000 gives
  // (5012 >> 12) + 1 = 2 pages.
  if (!valid_ || !Reallocate(((static_cast<uint64_t>(n) + 12) >> 12) + 1, 0)) return false;
  position_ = kHeaderSize;
  body_length_ = 0;
  return true;
}

bool StreamBuffer::Grow(uint32_t n) {
  if (!valid_) return false;
  if (data_ == nullptr && !Reserve(0)) return false;
  const uint64_t needed = static_cast<uint64_t>(position_) + n;
  if (needed + 4 <= capacity_) return true;
  // Example: position 4090 and n 10 need 4104 bytes with the spare four, so (4104 >> 12) + 1 = 2
  // pages, and the first position_ bytes are carried over.
  return Reallocate(((needed + 4) >> 12) + 1, position_);
}

void StreamBuffer::WriteBytes(const void* data, uint32_t n) {
  if (!Grow(n)) return;
  if (n > 0) std::memcpy(data_ + position_, data, n);
  position_ += n;
  // Body length only grows, so rewriting earlier bytes after SetPosition does not cut off what
  // lies beyond.
  body_length_ = std::max(body_length_, position_ - kHeaderSize);
}

void StreamBuffer::WriteU16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  WriteBytes(b, 2);
}

void StreamBuffer::WriteU32(uint32_t v) {
  uint8_t b[4];
  PutLe32(b, v);
  WriteBytes(b, 4);
}

void StreamBuffer::WriteU64(uint64_t v) {
  WriteU32(static_cast<uint32_t>(v));
  WriteU32(static_cast<uint32_t>(v >> 32));
}

void StreamBuffer::WriteCompactLength(uint32_t v) {
  std::vector<uint8_t> bytes;
  AppendCompactLength(v, &bytes);
  WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void StreamBuffer::WriteWide(const std::u16string& text) {
  // The prefix counts UTF-16 units, not bytes: u"ab" becomes 0x08, then 'a' 0 'b' 0.
  WriteCompactLength(static_cast<uint32_t>(text.size()));
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (!bytes.empty()) WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void StreamBuffer::WriteBlock(const std::vector<uint8_t>& bytes) {
  WriteCompactLength(static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void StreamBuffer::PatchU32(uint32_t offset, uint32_t v) {
  // Bounded by capacity rather than body length; skipped silently once the buffer is invalid.
  if (!valid_ || data_ == nullptr || offset + 4 > capacity_) return;
  PutLe32(data_ + offset, v);
}

bool StreamBuffer::SealFrame(CStreamCryptor& cryptor) {
  if (!valid_) return false;
  if (data_ == nullptr && !Reserve(0)) return false;
  const uint32_t plain = body_length_;
  const uint32_t scrambled = cryptor.EncodedSize(plain);
  // Room for the scrambled body and the end marker after it.
  position_ = kHeaderSize + plain;
  // Grow measures from position_, hence the reset above; for v1 a 100-byte body needs 8 + 110 + 4
  // = 122 bytes of capacity.
  if (scrambled > plain && !Grow(scrambled - plain)) return false;
  uint32_t length = plain;
  // The capacity passed leaves out the header and the four marker bytes. On failure the header
  // stays unfilled.
  if (cryptor.Encode(data_ + kHeaderSize, capacity_ - kHeaderSize - 4, &length) != kCryptOk) return false;
  body_length_ = length;
  PutLe32(data_, cryptor.Tag());
  PutLe32(data_ + 4, length);
  PutLe32(data_ + kHeaderSize + length, cryptor.EndMarker());
  position_ = kHeaderSize + length;
  cryptor_id_ = cryptor.Identifier();
  return true;
}

bool StreamBuffer::LoadFrame(const uint8_t* frame, size_t available) {
  Invalidate();
  // Twelve bytes is the smallest frame: the header plus the end marker around an empty body.
  // Because of Invalidate above, every false return leaves the stream invalid and empty.
  if (frame == nullptr || available < 12) return false;
  CStreamCryptor* cryptor = CryptorRegistry::Instance().FindByTag(Le32(frame));
  if (cryptor == nullptr) return false;
  const uint32_t n = Le32(frame + 4);
  // The frame must lie wholly inside what the sender handed over.
  if (n > available - 12) return false;
  // The marker must sit right after the declared body, so a wrong length or a cut-off frame fails
  // here.
  if (Le32(frame + kHeaderSize + n) != cryptor->EndMarker()) return false;
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + 12));
  if (copy == nullptr) return false;
  std::memcpy(copy, frame, static_cast<size_t>(n) + 12);
  data_ = copy;
  borrowed_ = false;
  capacity_ = n + 12;
  valid_ = true;
  body_length_ = n;
  position_ = kHeaderSize;
  cryptor_id_ = cryptor->Identifier();
  // Identifier 0 travels unchanged, so only other scramblers decode. A shorter plain length leaves
  // stale bytes past BodyEnd that reads never reach.
  if (cryptor_id_ != 0) {
    uint32_t length = n;
    if (cryptor->Decode(data_ + kHeaderSize, n, &length) != kCryptOk) {
      // Nothing readable: the object read that follows fails.
      body_length_ = 0;
    } else {
      body_length_ = length;
    }
  }
  return true;
}

bool StreamBuffer::CanRead(uint32_t n, uint32_t limit) const {
  if (data_ == nullptr) return false;
  // Written as n <= end - position to avoid wrap-around; example: position 20, end 22, n 4 fails
  // since 4 > 2.
  uint32_t end = std::min(limit, BodyEnd());
  return position_ <= end && n <= end - position_;
}

ObjectScope::ObjectScope(StreamBuffer* stream, uint32_t type_tag) : stream_(stream) {
  stream_->WriteU32(type_tag);
  length_at_ = stream_->Position();
  stream_->WriteU32(0);
}

void ObjectScope::Close() {
  if (!open_) return;
  open_ = false;
  // Counts the bytes after the length word: placeholder at 12, position 30 gives 30 - 16 = 14.
  // open_ makes the destructor's later Close a no-op.
  stream_->PatchU32(length_at_, stream_->Position() - (length_at_ + 4));
}

ObjectReader::ObjectReader(StreamBuffer* stream, uint16_t type_identifier) : stream_(stream) {
  const uint32_t start = stream_->Position();
  const uint32_t frame_end = stream_->BodyEnd();
  uint8_t tag_bytes[4] = {0, 0, 0, 0}, length_bytes[4] = {0, 0, 0, 0};
  // Each half is read only if it fits, so a cut-short header leaves the position below start + 8
  // and the check below rejects it.
  if (stream_->CanRead(4, frame_end)) stream_->ReadRaw(tag_bytes, 4);
  if (stream_->CanRead(4, frame_end)) stream_->ReadRaw(length_bytes, 4);
  const uint32_t tag = Le32(tag_bytes);
  const uint32_t length = Le32(length_bytes);
  // High 16 bits of the tag are the type identifier, the low byte the version: 0x00050002 is type
  // 5, version 2. On rejection closed_ keeps Close still and ok_ stays false, so reads return
  // zero.
  if ((tag >> 16) != type_identifier || stream_->Position() != start + 8) {
    stream_->SetPosition(start);
    closed_ = true;
    return;
  }
  ok_ = true;
  version_ = static_cast<uint8_t>(tag & 0xFF);
  uint64_t end = static_cast<uint64_t>(stream_->Position()) + length;
  end_ = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFull));
}

// Shares the parent's position and limit; owns_end_ false keeps Close from jumping, so the parent
// continues where this member stopped.
ObjectReader::ObjectReader(StreamBuffer* stream, const ObjectReader& parent)
    : stream_(stream), end_(parent.Limit()), version_(parent.version_), ok_(parent.ok_),
      owns_end_(false) {}

uint32_t ObjectReader::Limit() const { return std::min(end_, stream_->BodyEnd()); }

uint8_t ObjectReader::ReadU8() {
  uint8_t v = 0;
  if (ok_ && stream_->CanRead(1, Limit())) stream_->ReadRaw(&v, 1);
  return v;
}

uint16_t ObjectReader::ReadU16() {
  uint8_t b[2] = {0, 0};
  if (ok_ && stream_->CanRead(2, Limit())) stream_->ReadRaw(b, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t ObjectReader::ReadU32() {
  uint8_t b[4] = {0, 0, 0, 0};
  if (ok_ && stream_->CanRead(4, Limit())) stream_->ReadRaw(b, 4);
  return Le32(b);
}

uint64_t ObjectReader::ReadU64() {
  uint8_t b[8] = {0};
  if (ok_ && stream_->CanRead(8, Limit())) stream_->ReadRaw(b, 8);
  return static_cast<uint64_t>(Le32(b)) | static_cast<uint64_t>(Le32(b + 4)) << 32;
}

uint32_t ObjectReader::ReadCompactLength() {
  if (!ok_ || !stream_->CanRead(1, Limit())) return 0;
  // Peeks without moving, since the low two bits decide how many bytes the whole length takes.
  const uint8_t first = stream_->Data()[stream_->Position()];
  switch (first & 3) {
    case 0:
      return ReadU8() >> 2;
    case 1:
      return ReadU16() >> 2;
    case 2:
      return ReadU32() >> 2;
    default:
      // All five bytes are checked before the marker is consumed, so a truncated form does not
      // leave the position halfway.
      if (!stream_->CanRead(5, Limit())) return 0;
      ReadU8();
      return ReadU32();
  }
}

void ObjectReader::ReadWide(std::u16string* out, uint32_t max_units) {
  const uint32_t units = ReadCompactLength();
  if (!ok_) return;
  // The cap keeps units * 2 within 32 bits.
  if (units > 0x7FFFFFFFu || !stream_->CanRead(units * 2, Limit())) return;
  const uint8_t* p = stream_->Data() + stream_->Position();
  // One unit is held back as for a terminated buffer: 10 units with max_units 4 keeps 3, yet the
  // position still moves past all 20 bytes; max_units 0 keeps none.
  uint32_t keep = max_units == 0 ? 0 : std::min(units, max_units - 1);
  std::u16string text(keep, u'\0');
  for (uint32_t i = 0; i < keep; ++i) text[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  stream_->SetPosition(stream_->Position() + units * 2);
  *out = std::move(text);
}

void ObjectReader::ReadBlock(std::vector<uint8_t>* out) {
  const uint32_t n = ReadCompactLength();
  if (!ok_ || !stream_->CanRead(n, Limit())) return;
  const uint8_t* p = stream_->Data() + stream_->Position();
  out->assign(p, p + n);
  stream_->SetPosition(stream_->Position() + n);
}

void ObjectReader::Close() {
  if (closed_) return;
  closed_ = true;
  // Only objects opened from a header jump to their end; a failed open set closed_ and leaves the
  // restored position.
  if (ok_ && owns_end_) stream_->SetPosition(std::min(end_, stream_->BodyEnd()));
}

}  // namespace launcher
