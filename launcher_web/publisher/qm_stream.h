// The wire encoding of login SDK frames: StreamBuffer (the frame's bytes), the object writer scope
// and the object reader. All integers are little-endian; text travels as UTF-16LE.
//
// A frame is: scrambler tag (4 bytes), body length N (4 bytes), body (N bytes), end marker
// (4 bytes). Writing starts at offset 8; the header is filled when the frame is sealed.
//
// Not thread-safe: one stream belongs to one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

class CStreamCryptor;

// Writes the compact length of v (1, 2, 4 or 5 bytes) to out.
void AppendCompactLength(uint32_t v, std::vector<uint8_t>* out);

class StreamBuffer {
 public:
  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kPage = 4096;

  StreamBuffer() = default;
  ~StreamBuffer();
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // First reserve of n bytes: (((n + 12) >> 12) + 1) pages, the write position at the body start.
  bool Reserve(uint32_t n);

  // Writes; each is ignored once the buffer is invalid. Growth goes by whole pages and always
  // keeps four bytes spare for the end marker.
  void WriteBytes(const void* data, uint32_t n);
  void WriteU8(uint8_t v) { WriteBytes(&v, 1); }
  void WriteU16(uint16_t v);
  void WriteU32(uint32_t v);
  void WriteU64(uint64_t v);
  void WriteI32(int32_t v) { WriteU32(static_cast<uint32_t>(v)); }
  void WriteI64(int64_t v) { WriteU64(static_cast<uint64_t>(v)); }
  void WriteCompactLength(uint32_t v);
  // Compact length of the unit count, then the units; an empty string is the single byte 0.
  void WriteWide(const std::u16string& text);
  void WriteBlock(const std::vector<uint8_t>& bytes);
  // Overwrites four bytes already written (an object's length word).
  void PatchU32(uint32_t offset, uint32_t v);

  // Scrambles the body written so far with cryptor and fills the tag, the body length and the end
  // marker. False (frame unusable) when the buffer is invalid or scrambling fails.
  bool SealFrame(CStreamCryptor& cryptor);

  // Takes in a reply frame of at most available bytes: finds the scrambler by tag, checks the end
  // marker, copies the frame and unscrambles its body. False leaves the stream empty and invalid;
  // an unscrambling failure leaves it valid but with nothing to read (the object read then fails).
  bool LoadFrame(const uint8_t* frame, size_t available);

  // Reading helpers used by ObjectReader: limit is the smaller of the object's and the frame's
  // end. A number that does not fit before limit reads as 0 without moving.
  bool CanRead(uint32_t n, uint32_t limit) const;
  void ReadRaw(void* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) static_cast<uint8_t*>(out)[i] = data_[position_ + i];
    position_ += n;
  }

  const uint8_t* Data() const { return data_; }
  uint8_t* MutableData() { return data_; }
  // Bytes of the whole frame: header, body, end marker (valid after SealFrame or LoadFrame).
  uint32_t FrameSize() const { return kHeaderSize + body_length_ + 4; }
  uint32_t BodyLength() const { return body_length_; }
  uint32_t BodyEnd() const { return kHeaderSize + body_length_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Position() const { return position_; }
  void SetPosition(uint32_t p) { position_ = p; }
  bool Valid() const { return valid_; }
  uint8_t CryptorId() const { return cryptor_id_; }

 private:
  bool Grow(uint32_t n);
  // Replaces the storage by pages x 4096 zeroed bytes, keeping the first keep bytes; on failure
  // the buffer becomes invalid and empty.
  bool Reallocate(uint64_t pages, uint32_t keep);
  void Invalidate();

  uint8_t* data_ = nullptr;
  bool borrowed_ = false;
  uint32_t body_length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
  bool valid_ = true;
  uint8_t cryptor_id_ = 0;
  // No code page: text is always UTF-16 on the wire, and no call of the launcher converts 8-bit
  // text (where one would, UTF-8 is the system code page).
};

// Writes an object's header, lets the caller write the body, and patches the body length when
// closed (or destroyed).
class ObjectScope {
 public:
  ObjectScope(StreamBuffer* stream, uint32_t type_tag);
  ~ObjectScope() { Close(); }
  ObjectScope(const ObjectScope&) = delete;
  ObjectScope& operator=(const ObjectScope&) = delete;
  void Close();

 private:
  StreamBuffer* stream_;
  uint32_t length_at_;
  bool open_ = true;
};

// Reads one object's body. Every read is bounded by both the object's end and the frame's end.
class ObjectReader {
 public:
  // Opens an object of the given type identifier at the stream's position. When the type does not
  // match (or no header fits) the position is restored and Ok() is false.
  ObjectReader(StreamBuffer* stream, uint16_t type_identifier);
  // Opens a body-only member: bounded by the parent's end.
  ObjectReader(StreamBuffer* stream, const ObjectReader& parent);
  ~ObjectReader() { Close(); }
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  bool Ok() const { return ok_; }
  uint8_t Version() const { return version_; }
  StreamBuffer* Stream() const { return stream_; }
  uint32_t End() const { return end_; }

  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  uint64_t ReadU64();
  int16_t ReadI16() { return static_cast<int16_t>(ReadU16()); }
  int32_t ReadI32() { return static_cast<int32_t>(ReadU32()); }
  int64_t ReadI64() { return static_cast<int64_t>(ReadU64()); }
  // A compact length; 0 when it does not fit.
  uint32_t ReadCompactLength();
  // Keeps at most max_units - 1 units and advances past the whole string; when the content would
  // pass the end, *out is left unchanged (the length prefix is consumed).
  void ReadWide(std::u16string* out, uint32_t max_units);
  void ReadBlock(std::vector<uint8_t>* out);

  // Moves to the object's end, clamped to the frame's end, skipping unknown trailing fields.
  void Close();

 private:
  uint32_t Limit() const;

  StreamBuffer* stream_;
  uint32_t end_ = 0;
  uint8_t version_ = 1;
  bool ok_ = false;
  bool closed_ = false;
  bool owns_end_ = true;  // false for body-only members, which end with their parent
};

}  // namespace launcher
