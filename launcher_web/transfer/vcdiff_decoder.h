// A streaming VCDIFF (RFC 3284) decoder that reaches the old file and the new file through small
// windowed interfaces, so neither is ever held in memory. It takes the delta in chunks of any
// size. Besides the standard format it reads the extensions other encoders write: header version
// 'S' with interleaved sections and Adler-32 window checksums (a base-128 integer after the
// address section's length), xdelta3's 4-byte checksum in version-0 windows, and an application
// header. Secondary compression and application-defined code tables are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher_web/transfer/vcdiff_format.h"

namespace transfer {

// The old file.
class DeltaDictionary {
 public:
  virtual ~DeltaDictionary() = default;
  virtual uint32_t GetSize() = 0;
  // Where the current window's source segment starts.
  virtual void SetSegmentBase(uint32_t position) = 0;
  // A view of [base + offset, base + offset + length), valid until the next Map; null on failure.
  virtual const uint8_t* Map(uint32_t offset, uint32_t length) = 0;
  // Copies the same range into `into`; false on failure. By default through Map.
  virtual bool Read(uint32_t offset, uint32_t length, uint8_t* into);
};

// The new file, written front to back. Every method returns false once writing has failed.
class DeltaOutput {
 public:
  virtual ~DeltaOutput() = default;
  virtual bool Append(const uint8_t* data, size_t length) = 0;
  virtual bool AppendRun(size_t count, uint8_t byte) = 0;
  // Appends [base + offset, +length) of the old file. By default through views and Append; an
  // output with a buffer of its own has the dictionary read straight into it.
  virtual bool AppendFromDictionary(DeltaDictionary& dictionary, uint32_t offset, uint32_t length);
  // A window that ends at end begins; the window checksum restarts. checksum: whether the window
  // carries one, so WindowChecksum will be asked for (an output may skip the sum otherwise).
  virtual void PrepareWindow(uint64_t end, bool checksum) = 0;
  virtual uint64_t GetSize() = 0;
  // Where the current window's source segment starts, for a segment taken from the new file.
  virtual void SetSegmentBase(uint32_t position) = 0;
  // Appends a copy of bytes already written: [base + offset, +length) or [position, +length).
  // The source may run into the bytes this very copy appends (an overlapping copy), which repeats
  // them, as the format defines.
  virtual bool CopySegment(uint32_t offset, uint32_t length) = 0;
  virtual bool CopyAbsolute(uint64_t position, uint32_t length) = 0;
  // Adler-32 of the bytes appended since PrepareWindow.
  virtual uint32_t WindowChecksum() = 0;
};

class VcdiffDecoder {
 public:
  VcdiffDecoder(DeltaDictionary* dictionary, DeltaOutput* output)
      : dictionary_(dictionary), output_(output) {}

  void SetMaximumTargetFileSize(uint64_t size) { max_file_size_ = size; }
  void SetMaximumTargetWindowSize(uint64_t size) { max_window_size_ = size; }

  // Feeds the next chunk; false once the delta is found broken (and for every call after).
  bool DecodeChunk(const uint8_t* data, size_t length);
  // The delta ended: false when it was broken, empty, or ended inside a window.
  bool FinishDecoding();
  // Why decoding failed, for reports and tests.
  const std::string& error() const { return error_; }

 private:
  enum class Step { kDone, kNeedMore, kFailed };
  Step ParseHeader();
  Step ParseWindow();
  bool DecodeWindow(uint8_t indicator, uint32_t segment_size, uint32_t segment_position,
                    const uint8_t* p, const uint8_t* end);
  bool CopyFromSource(bool from_target, uint32_t offset, uint32_t length);
  bool Fail(const char* why);

  DeltaDictionary* dictionary_;
  DeltaOutput* output_;
  uint64_t max_file_size_ = vcdiff::kMaxInteger;
  uint64_t max_window_size_ = vcdiff::kMaxInteger;

  std::string input_;  // received bytes not yet decoded start at pos_
  size_t pos_ = 0;
  bool header_done_ = false;
  bool failed_ = false;
  uint8_t version_ = 0;
  std::string error_;
  vcdiff::AddressCache cache_;
};

}  // namespace transfer
