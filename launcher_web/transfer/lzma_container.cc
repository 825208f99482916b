/*
 * Opens a package's LZMA container, takes the unpacked size from its header and hands the stream
 * to LzmaDecoder in caller-sized pieces. Open must come first: it reads the header and records how
 * many stream bytes follow it. The first Read starts the decoder with the properties, that size
 * and a memory limit, and feeds it through a callback that never reads past that count. Decoder
 * statuses are mapped onto job codes.
 */
#include "launcher_web/transfer/lzma_container.h"

#include <algorithm>

#include "launcher_web/transfer/file_job.h"
#include "launcher_web/transfer/lzma_decoder.h"

namespace transfer {

struct LzmaContainerReader::State {
  LzmaDecoder decoder;
  bool started = false;
  uint8_t header[kContainerHeaderSize] = {};
  uint64_t remaining_in = 0;
};

LzmaContainerReader::LzmaContainerReader() : state_(new State) {}

LzmaContainerReader::~LzmaContainerReader() { delete state_; }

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
  // Example: bytes 00 10 00 00 00 00 00 00 at header[5..12] give 0x1000, or 4096; the loop starts
  // at header[12], the highest byte, and shifts each lower byte in.
  for (int i = 7; i >= 0; --i) unpacked_size_ = (unpacked_size_ << 8) | state_->header[5 + i];
  state_->remaining_in = static_cast<uint64_t>(size) - kContainerHeaderSize;
  return kJobOk;
}

int LzmaContainerReader::Read(uint8_t* out, size_t capacity, size_t* produced, bool* finished) {
  State& s = *state_;
  *produced = 0;
  *finished = false;
  if (!s.started) {
    s.started = true;
    // The stream is read only up to the size the file had when it was opened.
    auto input = [this](uint8_t* buffer, size_t want) -> int64_t {
      size_t n = static_cast<size_t>(std::min<uint64_t>(want, state_->remaining_in));
      if (n == 0) return 0;
      int64_t got = file_.Read(buffer, n);
      if (got < 0) return -1;
      if (got == 0) state_->remaining_in = 0;  // the file shrank: the stream is cut short
      // After a zero read the counter was just zeroed, so nothing is subtracted, and later calls
      // return 0 as the end of input.
      state_->remaining_in -= static_cast<uint64_t>(got);
      return got;
    };
    // The stream must carry its end marker; the exact size is checked against what comes out.
    if (unpacked_size_ == UINT64_MAX ||
        !s.decoder.Init(s.header, unpacked_size_, kDecoderMemoryLimit, input)) {
      return kJobDataBroken;
    }
  }
  LzmaDecoder::Status status = s.decoder.Decode(out, capacity, produced);
  switch (status) {
    case LzmaDecoder::Status::kOk:
      return kJobOk;
    case LzmaDecoder::Status::kEnded:
      *finished = *produced == 0;
      return kJobOk;
    case LzmaDecoder::Status::kReadFailed:
      return kJobReadFailed;
    case LzmaDecoder::Status::kBroken:
      break;
  }
  return kJobDataBroken;
}

}  // namespace transfer
