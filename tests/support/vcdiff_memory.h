// The decoder's old and new file held in memory, for unit tests and the fuzzer.
#pragma once

#include <zlib.h>

#include <string>

#include "launcher_web/transfer/vcdiff_decoder.h"

namespace testing_support {

// A source dictionary over a byte string; Map returns a pointer into it, shifted by the base set
// through SetSegmentBase.
class MemoryDictionary : public transfer::DeltaDictionary {
 public:
  explicit MemoryDictionary(std::string bytes) : bytes_(std::move(bytes)) {}
  uint32_t GetSize() override { return static_cast<uint32_t>(bytes_.size()); }
  void SetSegmentBase(uint32_t position) override { base_ = position; }
  const uint8_t* Map(uint32_t offset, uint32_t length) override {
    // The sum is taken in 64 bits so it cannot wrap: base 10, offset 5, length 3 maps bytes 15 to
    // 17 and needs a size of at least 18, otherwise null.
    uint64_t p = uint64_t{base_} + offset;
    if (p + length > bytes_.size()) return nullptr;
    return reinterpret_cast<const uint8_t*>(bytes_.data()) + p;
  }

 private:
  std::string bytes_;
  uint32_t base_ = 0;
};

// Collects decoded output in the public bytes string, which the tests then compare.
class MemoryOutput : public transfer::DeltaOutput {
 public:
  bool Append(const uint8_t* data, size_t length) override {
    bytes.append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  bool AppendRun(size_t count, uint8_t byte) override {
    bytes.append(count, static_cast<char>(byte));
    return true;
  }
  // Records where the current window starts so WindowChecksum covers only that window's bytes.
  void PrepareWindow(uint64_t, bool) override { window_start_ = bytes.size(); }
  uint64_t GetSize() override { return bytes.size(); }
  void SetSegmentBase(uint32_t position) override { base_ = position; }
  bool CopySegment(uint32_t offset, uint32_t length) override {
    return CopyAbsolute(uint64_t{base_} + offset, length);
  }
  bool CopyAbsolute(uint64_t position, uint32_t length) override {
    if (position >= bytes.size()) return false;
    // Copying byte by byte lets a copy overlap its own output: position 4, length 6 on 6 bytes
    // appends bytes 4 and 5 three times over.
    for (uint32_t i = 0; i < length; ++i) bytes.push_back(bytes[position + i]);
    return true;
  }
  // Adler-32 from zlib over the bytes from window_start_ to the end.
  uint32_t WindowChecksum() override {
    return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0),
                                         reinterpret_cast<const Bytef*>(bytes.data()) + window_start_,
                                         static_cast<uInt>(bytes.size() - window_start_)));
  }

  std::string bytes;

 private:
  uint32_t base_ = 0;
  size_t window_start_ = 0;
};

}  // namespace testing_support
