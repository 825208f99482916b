// Reads the LZMA container of a package: 5 property bytes, the exact unpacked size (64-bit
// little-endian), then an LZMA stream that must end with its end marker and yield exactly that
// size. Containers are smaller than 2 GiB. The decoder's memory is limited, so a hostile header
// cannot make it allocate what it asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace transfer {

inline constexpr size_t kContainerHeaderSize = 13;
inline constexpr uint64_t kDecoderMemoryLimit = uint64_t{256} << 20;

class LzmaContainerReader {
 public:
  LzmaContainerReader();
  ~LzmaContainerReader();
  LzmaContainerReader(const LzmaContainerReader&) = delete;
  LzmaContainerReader& operator=(const LzmaContainerReader&) = delete;

  // Opens the container and reads its header: kJobOk, kJobOpenFailed, kJobTooLarge (2 GiB or
  // more, or the size cannot be read) or kJobReadFailed (shorter than its header).
  int Open(const std::string& path);
  uint64_t unpacked_size() const { return unpacked_size_; }

  // Decodes the next bytes into out: kJobOk with *produced set (and *finished once the stream
  // ended properly with nothing left over), or kJobReadFailed or kJobDataBroken. A stream that
  // is broken, lacks its end marker, yields more or less than the header says, or has bytes
  // after its end marker is kJobDataBroken.
  int Read(uint8_t* out, size_t capacity, size_t* produced, bool* finished);

 private:
  struct State;
  State* state_;
  platform::File file_;
  uint64_t unpacked_size_ = 0;
};

}  // namespace transfer
