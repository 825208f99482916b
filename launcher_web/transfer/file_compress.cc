/*
 * Unpacks a patch package's LZMA container into an output file, and writes such containers.
 * FileCompress holds one job: SetFiles records the paths under mu_ and marks the job set, and Run
 * decodes it block by block through an OutputFile whose own threads write and hash, while other
 * threads poll the total and done sizes. Run always clears the job and marks it done only on
 * success. ContainerEncoder keeps one liblzma stream and output buffer across files, routes
 * liblzma's allocations through large blocks, and patches the exact size into each container's
 * header.
 */
#include "launcher_web/transfer/file_compress.h"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_extract_patch.h"
#include "launcher_web/transfer/lzma_container.h"
#include "platform/debug_log.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace transfer {
namespace {

// Decoded bytes asked for per read from the container, and so the step by which done_size_
// advances.
constexpr size_t kBlock = 65536;
// 2 GiB: sources and containers must be strictly smaller than this.
constexpr int64_t kMaxContainer = int64_t{1} << 31;

}  // namespace

bool FileCompress::SetFiles(const std::string& container, const std::string& output, bool hash) {
  platform::MutexLock lock(&mu_);
  // A job already set (mode_ 1) is refused until Run ends it, even one that has not started
  // running.
  if (mode_ != 0) return false;
  hashing_ = hash;
  done_size_ = 0;
  total_size_ = 0;
  source_ = container;
  output_ = output;
  hash_.SetFile(std::string());
  done_ = false;
  mode_ = 1;
  return true;
}

int FileCompress::Run(platform::Event* cancel) {
  // Unpack holds mu_ only in short sections, so the size getters stay answerable during decoding;
  // the job is cleared afterwards whatever the result, so a failed or cancelled job can be set
  // again.
  int result = Unpack(cancel);
  platform::MutexLock lock(&mu_);
  mode_ = 0;
  if (result == kJobOk) done_ = true;
  return result;
}

int FileCompress::Unpack(platform::Event* cancel) {
  std::string source, output;
  bool hashing = true;
  {
    platform::MutexLock lock(&mu_);
    // Run without SetFiles, or on a job already done, is refused here; Run still clears mode_
    // afterwards.
    if (mode_ == 0 || done_) return kJobWrongState;
    // The job is copied so the rest of the unpack reads no field guarded by mu_.
    source = source_;
    output = output_;
    hashing = hashing_;
  }
  if (!CreateParentFolders(output)) return kJobCreateFailed;

  LzmaContainerReader container;
  int opened = container.Open(source);
  if (opened != kJobOk) return opened;
  // Writing and hashing run on threads of their own beside the decoding.
  OutputFile out;
  if (out.Create(output, hashing ? &hash_ : nullptr, nullptr) != kJobOk) return kJobCreateFailed;
  {
    platform::MutexLock lock(&mu_);
    // Published before decoding, so a poller sees the total while done_size_ counts up to it.
    total_size_ = static_cast<uint32_t>(container.unpacked_size());
  }
  // Closes the output on every exit. A close failure only replaces a success, so a cancel or read
  // error keeps its own code; with no error recorded by the output, a failed close reports
  // kJobDeltaOrClose.
  auto finish = [&](int code) {
    if (!out.Close() && code == kJobOk) {
      return out.error() != 0 ? out.error() : static_cast<int>(kJobDeltaOrClose);
    }
    return code;
  };

  std::vector<uint8_t> buffer(kBlock);
  while (true) {
    // Cancellation is polled once per block, without waiting.
    if (cancel != nullptr && cancel->Wait(0)) return finish(kJobCancelled);
    size_t got = 0;
    bool finished = false;
    int rc = container.Read(buffer.data(), buffer.size(), &got, &finished);
    if (rc != kJobOk) return finish(rc);
    if (finished) break;
    if (!out.Append(buffer.data(), got)) {
      return finish(out.error() != 0 ? out.error() : static_cast<int>(kJobWriteFailed));
    }
    // done_size_ counts bytes handed to the output, which may still be in its buffer or with its
    // writer thread.
    platform::MutexLock lock(&mu_);
    done_size_ += static_cast<uint32_t>(got);
  }
  return finish(kJobOk);
}

bool FileCompress::GetHash(std::string* out, size_t capacity) {
  {
    platform::MutexLock lock(&mu_);
    if (!done_ || !hashing_) return false;
  }
  // The digest comes from hash_, which the output's hashing thread fed during the job.
  return hash_.GetHexDigest(out, capacity);
}

uint32_t FileCompress::GetTotalSize() {
  platform::MutexLock lock(&mu_);
  return total_size_;
}

uint32_t FileCompress::GetDoneSize() {
  platform::MutexLock lock(&mu_);
  return done_size_;
}

bool FileCompress::CompressFile(const std::string& source, const std::string& container, int level) {
  ContainerEncoder encoder;
  return encoder.CompressFile(source, container, level);
}

namespace {

// liblzma's allocations through platform::AllocateLargeBlock: the match finder's tables (32 MiB
// of hash heads and up to 128 MiB of tree links at level 5) are read at random, and in 2 MiB
// pages that costs about 15 % less processor time than in 4 KiB ones.
void* AllocateForLzma(void* /*opaque*/, size_t count, size_t size) {
  // count * size would wrap past SIZE_MAX, e.g. size 16 with count above SIZE_MAX / 16; a null
  // result reads to liblzma as out of memory.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return platform::AllocateLargeBlock(count * size);
}
void FreeForLzma(void* /*opaque*/, void* block) { platform::FreeLargeBlock(block); }
// Set on the stream before its first init, so the encoder's tables are taken from and returned to
// large blocks; the null opaque is passed back to both functions.
const lzma_allocator kLzmaAllocator = {AllocateForLzma, FreeForLzma, nullptr};

}  // namespace

struct ContainerEncoder::Stream {
  lzma_stream strm = LZMA_STREAM_INIT;
  Stream() { strm.allocator = &kLzmaAllocator; }
  // lzma_end releases the tables kept across files, through FreeForLzma.
  ~Stream() { lzma_end(&strm); }
};

ContainerEncoder::ContainerEncoder() : stream_(std::make_unique<Stream>()) {}

ContainerEncoder::~ContainerEncoder() = default;

bool ContainerEncoder::CompressFile(const std::string& source, const std::string& container, int level) {
  platform::DebugOutput("compress - src : %s, dst : %s, level : %d\n", source.c_str(),
                        container.c_str(), level);
  platform::File in = platform::File::Open(source, platform::File::Mode::kRead);
  if (!in.IsOpen()) return false;
  int64_t size = in.Size();
  // A negative size is a failed query; 2 GiB or more is refused before anything is mapped.
  if (size < 0 || size >= kMaxContainer) return false;
  platform::MappedView view;
  // An empty file is not mapped; CompressBytes then gets size 0 and writes a container whose size
  // field is 0.
  if (size > 0) {
    view = platform::MappedView::Map(in, static_cast<size_t>(size));
    if (!view.valid()) return false;
  }
  return CompressBytes(view.data(), static_cast<size_t>(size), container, level);
}

bool ContainerEncoder::CompressBytes(const uint8_t* data, size_t size, const std::string& container,
                                     int level) {
  // Checked again here for callers that pass bytes in memory.
  if (static_cast<uint64_t>(size) >= static_cast<uint64_t>(kMaxContainer)) return false;
  if (!CreateParentFolders(container)) return false;
  // Clamped before the preset lookup, so level 12 is packed as level 9 and -1 as level 0.
  level = std::clamp(level, 0, 9);
  platform::File out = platform::File::Open(container, platform::File::Mode::kCreateAlways);
  if (!out.IsOpen()) return false;

  // The LZMA SDK's settings for the level.
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, static_cast<uint32_t>(level)) != 0) return false;
  // Dictionary: 1 << (2 * level + 14) up to level 5, so 16 KiB at 0, 1 MiB at 3 and 16 MiB at 5;
  // then 32 MiB at 6 and 64 MiB at 7 to 9.
  options.dict_size = level <= 5 ? (1u << (2 * level + 14)) : level == 6 ? (32u << 20) : (64u << 20);
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  options.mode = level < 5 ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
  options.nice_len = level < 7 ? 32 : 64;
  options.mf = level < 5 ? LZMA_MF_HC4 : LZMA_MF_BT4;
  // Match finder depth: level 3 has nice_len 32 and gives (16 + 16) >> 1 = 16; level 5 gives 32;
  // level 8 has nice_len 64 and gives 48.
  options.depth = (16 + (options.nice_len >> 1)) >> (level < 5 ? 1 : 0);

  // Initialising a stream that has coded before keeps its allocations when the settings need
  // the same table sizes (liblzma clears them); otherwise it reallocates them.
  lzma_stream* strm = &stream_->strm;
  if (lzma_alone_encoder(strm, &options) != LZMA_OK) return false;  // liblzma ends the stream
  strm->next_in = data;
  strm->avail_in = size;
  // The 1 MiB output buffer is allocated once and kept for every later file of this encoder.
  if (buffer_.empty()) buffer_.resize(1 << 20);
  bool header_patched = false;
  while (true) {
    strm->next_out = buffer_.data();
    strm->avail_out = buffer_.size();
    // With LZMA_FINISH each call codes until the buffer is full or the stream ends; every buffer
    // is written out before the next call reuses it.
    lzma_ret ret = lzma_code(strm, LZMA_FINISH);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) return false;
    size_t got = buffer_.size() - strm->avail_out;
    if (!header_patched) {
      // The encoder writes an unknown size; the container carries the exact one.
      if (got < kContainerHeaderSize) return false;
      // Bytes 5 to 12 of the first output take the size little-endian: 300 bytes become 2C 01
      // followed by six zero bytes.
      for (int i = 0; i < 8; ++i) buffer_[5 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
      header_patched = true;
    }
    if (!out.WriteAll(buffer_.data(), got)) return false;
    if (ret == LZMA_STREAM_END) break;
  }
  // A failed close fails the container, as a failed write does.
  return out.Close();
}

}  // namespace transfer
