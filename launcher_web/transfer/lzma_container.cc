#include "launcher_web/transfer/lzma_container.h"

#include <lzma.h>

#include <cstring>

#include "launcher_web/transfer/file_job.h"

namespace transfer {

struct LzmaContainerReader::State {
  lzma_stream strm = LZMA_STREAM_INIT;
  bool started = false;
  bool ended = false;
  uint8_t header[kContainerHeaderSize] = {};
  std::vector<uint8_t> input = std::vector<uint8_t>(65536);
  uint64_t remaining_in = 0;
  uint64_t produced = 0;
};

LzmaContainerReader::LzmaContainerReader() : state_(new State) {}

LzmaContainerReader::~LzmaContainerReader() {
  lzma_end(&state_->strm);
  delete state_;
}

int LzmaContainerReader::Open(const std::string& path) {
  file_ = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file_.IsOpen()) return kJobOpenFailed;
  int64_t size = file_.Size();
  if (size < 0 || size >= (int64_t{1} << 31)) return kJobTooLarge;
  if (size < static_cast<int64_t>(kContainerHeaderSize) ||
      file_.Read(state_->header, kContainerHeaderSize) != static_cast<int64_t>(kContainerHeaderSize)) {
    return kJobReadFailed;
  }
  unpacked_size_ = 0;
  for (int i = 7; i >= 0; --i) unpacked_size_ = (unpacked_size_ << 8) | state_->header[5 + i];
  state_->remaining_in = static_cast<uint64_t>(size) - kContainerHeaderSize;
  return kJobOk;
}

int LzmaContainerReader::Read(uint8_t* out, size_t capacity, size_t* produced, bool* finished) {
  State& s = *state_;
  *produced = 0;
  *finished = false;
  size_t prefix = 0;
  if (!s.started) {
    s.started = true;
    // The decoder is handed the properties with an unknown size, which makes it insist on the
    // end marker; the exact size is checked here against what comes out.
    if (unpacked_size_ == UINT64_MAX || lzma_alone_decoder(&s.strm, kDecoderMemoryLimit) != LZMA_OK) {
      return kJobDataBroken;
    }
    std::memcpy(s.input.data(), s.header, 5);
    std::memset(s.input.data() + 5, 0xFF, 8);
    prefix = kContainerHeaderSize;
  }
  if (s.ended) {
    *finished = true;
    return kJobOk;
  }
  while (*produced == 0) {
    if (s.strm.avail_in == 0) {
      // The stream stopped before its end marker.
      if (s.remaining_in == 0 && prefix == 0) return kJobDataBroken;
      size_t want = static_cast<size_t>(std::min<uint64_t>(s.input.size() - prefix, s.remaining_in));
      int64_t n = want == 0 ? 0 : file_.Read(s.input.data() + prefix, want);
      if (n < 0) return kJobReadFailed;
      if (n == 0 && prefix == 0) return kJobDataBroken;
      s.remaining_in -= static_cast<uint64_t>(n);
      s.strm.next_in = s.input.data();
      s.strm.avail_in = prefix + static_cast<size_t>(n);
      prefix = 0;
    }
    s.strm.next_out = out;
    s.strm.avail_out = capacity;
    lzma_ret ret = lzma_code(&s.strm, LZMA_RUN);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) return kJobDataBroken;
    *produced = capacity - s.strm.avail_out;
    s.produced += *produced;
    // More than the header promises is broken, and stops a decompression bomb early.
    if (s.produced > unpacked_size_) return kJobDataBroken;
    if (ret == LZMA_STREAM_END) {
      s.ended = true;
      // Bytes after the end marker, or a stream short of the header's size, are broken.
      if (s.strm.avail_in != 0 || s.remaining_in != 0 || s.produced != unpacked_size_) {
        return kJobDataBroken;
      }
      *finished = *produced == 0;
      return kJobOk;
    }
  }
  return kJobOk;
}

}  // namespace transfer
