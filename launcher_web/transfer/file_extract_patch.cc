/*
 * Rebuilds a target file from an old file and an LZMA-packed delta. FileExtractPatch::Run starts a
 * reader thread that unpacks the container into a queue of fixed-size blocks, while the calling
 * thread takes full blocks and feeds them to a VcdiffDecoder that reads the old file through a
 * DictionaryFile and writes through an OutputFile. OutputFile fills one buffer while a writer
 * thread, and a hashing thread when a hash is wanted, consume the other; copies of earlier output
 * come from the buffer or, once flushed, from mapped views of the file itself. Progress reaches
 * FileExtractPatch through OnProgress, under mu_, for other threads to read.
 */
#include "launcher_web/transfer/file_extract_patch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/lzma_container.h"

namespace transfer {
namespace {

// Views of the old and new file cover at least this much, so that neighbouring copies share one
// mapping; they are replaced when a copy falls outside.
constexpr uint64_t kViewSize = 2u << 20;

// Maps [position, position + length) of file (whose usable size is file_size), reusing *view
// when it covers the range.
const uint8_t* MapRange(const platform::File& file, uint64_t file_size, uint64_t position,
                        uint64_t length, platform::MappedView* view, uint64_t* view_start) {
  // Ranges past the usable size fail; for the output that size is what has been flushed, not what
  // the file may hold.
  if (position + length > file_size) return nullptr;
  // The current view is reused when it holds the whole range.
  if (view->valid() && position >= *view_start &&
      position + length <= *view_start + view->size()) {
    return view->data() + (position - *view_start);
  }
  view->Unmap();
  uint64_t granularity = platform::PageSize();
  // Views start on a page boundary: with 4096-byte pages, position 5000 and length 100 give start
  // 4096 and a pointer 904 bytes into the view.
  uint64_t start = position / granularity * granularity;
  // The view reaches at least 2 MiB past its start, or the end of the range when that is further,
  // but never past file_size.
  uint64_t end = std::min(file_size, std::max(position + length, start + kViewSize));
  // Copies walk old files mostly front to back, so the whole view is likely to be read.
  *view = platform::MappedView::Map(file, static_cast<size_t>(end - start),
                                    static_cast<int64_t>(start), /*populate=*/true);
  if (!view->valid()) return nullptr;
  *view_start = start;
  return view->data() + (position - start);
}

}  // namespace

// --- DictionaryFile ------------------------------------------------------------------------------

int DictionaryFile::Open(const std::string& path) {
  file_ = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file_.IsOpen()) return kJobOpenFailed;
  int64_t size = file_.Size();
  // Offsets are 32-bit, so the old file must be under 2 GiB.
  if (size < 0 || size >= (int64_t{1} << 31)) return kJobTooLarge;
  if (size == 0) return kJobOpenFailed;  // an empty file cannot be mapped
  size_ = static_cast<uint32_t>(size);
  return kJobOk;
}

const uint8_t* DictionaryFile::Map(uint32_t offset, uint32_t length) {
  // base_ and offset are added in 64 bits, so their sum cannot wrap.
  return MapRange(file_, size_, uint64_t{base_} + offset, length, &view_, &view_start_);
}

bool DictionaryFile::Read(uint32_t offset, uint32_t length, uint8_t* into) {
  uint64_t position = uint64_t{base_} + offset;
  // Checked against the size seen at Open.
  if (position + length > size_) return false;
  while (length > 0) {
    // ReadAt may return fewer bytes than asked; the loop goes on from where it stopped.
    int64_t n = file_.ReadAt(into, length, static_cast<int64_t>(position));
    if (n <= 0) return false;  // the old file shrank or failed under us
    into += n;
    position += static_cast<uint64_t>(n);
    length -= static_cast<uint32_t>(n);
  }
  return true;
}

// --- OutputFile ----------------------------------------------------------------------------------

OutputFile::~OutputFile() { Close(); }

int OutputFile::Create(const std::string& path, FileHash* hash, OutputFileProgress* progress) {
  // Read access too: copies of earlier target bytes are read back through views.
  file_ = platform::File::Open(path, platform::File::Mode::kCreateReadWrite);
  // Two buffers of kBufferSize: the decoder fills buffer_ while the threads consume the other;
  // nothrow turns a failed allocation into kJobCreateFailed.
  buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  if (!file_.IsOpen() || !buffer_) {
    error_ = kJobCreateFailed;
    return error_;
  }
  spare_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  if (!spare_) {
    error_ = kJobCreateFailed;
    return error_;
  }
  hash_ = hash;
  progress_ = progress;
  error_ = 0;
  // The writer runs until Close; a hashing thread runs beside it only when a FileHash is given.
  writer_ = std::thread([this] { WriterLoop(false); });
  if (hash_ != nullptr) hasher_ = std::thread([this] { WriterLoop(true); });
  return 0;
}

void OutputFile::WriterLoop(bool hashing) {
  uint64_t done = 0;
  writer_mu_.Lock();
  while (true) {
    while ((job_ == nullptr || job_number_ == done) && !writer_quit_) writer_cv_.Wait(&writer_mu_);
    // Quits only with no job pending, so a buffer handed over before Close is still written and
    // hashed.
    if (job_ == nullptr || job_number_ == done) break;
    done = job_number_;
    const uint8_t* data = job_;
    size_t length = job_length_;
    // The lock is released for the slow work; the buffer stays put because Flush waits for job_ to
    // clear before swapping again.
    writer_mu_.Unlock();
    // The MD5 runs beside the writing and the decoding, and sees the bytes in file order.
    bool ok = true;
    if (hashing) {
      hash_->Update(data, length);
    } else {
      ok = file_.WriteAll(data, length);
    }
    writer_mu_.Lock();
    if (!ok) writer_failed_ = true;
    // The last of the one or two threads clears job_ and wakes WaitForWriter.
    if (--job_users_ == 0) {
      job_ = nullptr;
      writer_cv_.SignalAll();
    }
  }
  writer_mu_.Unlock();
}

bool OutputFile::WaitForWriter() {
  platform::MutexLock lock(&writer_mu_);
  while (job_ != nullptr) writer_cv_.Wait(&writer_mu_);
  // A write that failed on the writer thread surfaces here as kJobWriteFailed, unless an earlier
  // error is kept.
  if (writer_failed_ && error_ == 0) error_ = kJobWriteFailed;
  return error_ == 0;
}

void OutputFile::CatchUp() {
  if (processed_ == written_) return;
  if (checksum_) {
    // The bytes since the last catch-up are still in buffer_, at processed_ - flushed_, because
    // Flush catches up before it swaps buffers.
    const uint8_t* start = buffer_.get() + (processed_ - flushed_);
    size_t length = static_cast<size_t>(written_ - processed_);
    adler_ = static_cast<uint32_t>(adler32(adler_, start, static_cast<uInt>(length)));
  }
  processed_ = written_;
  // Progress counts bytes appended, which may not be on disk yet.
  if (progress_ != nullptr) progress_->OnProgress(static_cast<uint32_t>(written_));
}

bool OutputFile::Flush() {
  if (error_ != 0) return false;
  // Must come before the swap, since the checksum reads these bytes from buffer_.
  CatchUp();
  if (buffered_ == 0) return true;
  // spare_ may still be with the threads; waiting keeps it from being overwritten while they read
  // it.
  if (!WaitForWriter()) return false;
  {
    platform::MutexLock lock(&writer_mu_);
    // The full buffer becomes the job and the drained one the next buffer_, so appending goes on
    // at once.
    std::swap(buffer_, spare_);
    job_ = spare_.get();
    job_length_ = buffered_;
    ++job_number_;
    // Both the writer and the hasher must finish this job before job_ clears.
    job_users_ = hash_ != nullptr ? 2 : 1;
  }
  writer_cv_.SignalAll();
  flushed_ += buffered_;
  buffered_ = 0;
  return true;
}

bool OutputFile::Reserve(size_t length) {
  (void)length;
  if (error_ != 0) return false;
  if (!file_.IsOpen()) {
    error_ = kJobWrongState;
    return false;
  }
  // Flushes only a full buffer; a partly filled one keeps filling.
  return buffered_ < kBufferSize || Flush();
}

bool OutputFile::Append(const uint8_t* data, size_t length) {
  while (length > 0) {
    if (!Reserve(length)) return false;
    // Example: 70000 bytes into a buffer with 10000 free go as 10000 now and the rest after
    // flushes.
    size_t piece = std::min(length, kBufferSize - buffered_);
    std::memcpy(buffer_.get() + buffered_, data, piece);
    buffered_ += piece;
    written_ += piece;
    data += piece;
    length -= piece;
  }
  return error_ == 0;
}

bool OutputFile::AppendFromDictionary(DeltaDictionary& dictionary, uint32_t offset,
                                      uint32_t length) {
  while (length > 0) {
    if (!Reserve(length)) return false;
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length, kBufferSize - buffered_));
    // A range outside the old file is the delta's fault, not the output's.
    if (!dictionary.Read(offset, piece, buffer_.get() + buffered_)) return false;
    buffered_ += piece;
    written_ += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

bool OutputFile::AppendRun(size_t count, uint8_t byte) {
  while (count > 0) {
    if (!Reserve(count)) return false;
    size_t piece = std::min(count, kBufferSize - buffered_);
    std::memset(buffer_.get() + buffered_, byte, piece);
    buffered_ += piece;
    written_ += piece;
    count -= piece;
  }
  return error_ == 0;
}

void OutputFile::PrepareWindow(uint64_t end, bool checksum) {
  (void)end;
  CatchUp();
  // Most encoders write no window checksums; the sum would then be a pass over every byte for
  // nothing, on the decoding thread that the whole application waits for.
  checksum_ = checksum;
  // Each window's sum starts from adler32's initial value.
  adler_ = static_cast<uint32_t>(adler32(0L, Z_NULL, 0));
}

uint32_t OutputFile::WindowChecksum() {
  CatchUp();
  return adler_;
}

bool OutputFile::CopySegment(uint32_t offset, uint32_t length) {
  return CopyAbsolute(uint64_t{base_} + offset, length);
}

bool OutputFile::CopyAbsolute(uint64_t position, uint32_t length) {
  if (error_ != 0) return false;
  // A copy must start inside output already produced.
  if (position >= written_) return false;
  uint64_t source = position;
  size_t left = length;
  while (left > 0) {
    if (!Reserve(left)) return false;
    size_t piece;
    if (source >= flushed_) {
      // Still in the buffer. Copying forward byte by byte repeats what an overlapping copy
      // has just written, as the format wants.
      piece = std::min(left, kBufferSize - buffered_);
      uint8_t* to = buffer_.get() + buffered_;
      const uint8_t* from = buffer_.get() + (source - flushed_);
      // to - from is the distance back, written_ - source; when it covers the whole piece the two
      // ranges do not overlap.
      if (static_cast<size_t>(to - from) >= piece) {
        std::memcpy(to, from, piece);
      } else {
        // Overlap repeats the pattern: distance 2 and length 6 from bytes A B yield A B A B A B.
        for (size_t i = 0; i < piece; ++i) to[i] = from[i];
      }
      buffered_ += piece;
      written_ += piece;
    } else {
      // Flushed bytes are read back from the file in pieces of at most 2 MiB, stopping at flushed_
      // where the buffer takes over.
      piece = static_cast<size_t>(std::min<uint64_t>({left, flushed_ - source, kViewSize}));
      const uint8_t* view = MapAbsolute(source, static_cast<uint32_t>(piece));
      if (view == nullptr || !Append(view, piece)) return false;
    }
    source += piece;
    left -= piece;
  }
  return true;
}

const uint8_t* OutputFile::MapSegment(uint32_t offset, uint32_t length) {
  return MapAbsolute(uint64_t{base_} + offset, length);
}

const uint8_t* OutputFile::MapAbsolute(uint64_t position, uint32_t length) {
  // Bytes still buffered are flushed so that the file will hold them.
  if (position + length > flushed_ && !Flush()) return nullptr;
  // The bytes must be in the file, not still with the writer.
  if (!WaitForWriter()) return nullptr;
  const uint8_t* view = MapRange(file_, flushed_, position, length, &view_, &view_start_);
  // A failed map is recorded, so later calls stop too.
  if (view == nullptr && error_ == 0) error_ = kJobDeltaOrClose;
  return view;
}

bool OutputFile::Close() {
  bool ok = true;
  // Pending bytes are flushed and written before the threads are stopped.
  if (file_.IsOpen() && (!Flush() || !WaitForWriter())) ok = false;
  if (writer_.joinable()) {
    {
      platform::MutexLock lock(&writer_mu_);
      // Set under the lock so a thread waiting on writer_cv_ sees it on waking.
      writer_quit_ = true;
    }
    writer_cv_.SignalAll();
    writer_.join();
    if (hasher_.joinable()) hasher_.join();
  }
  view_.Unmap();
  if (!file_.Close()) ok = false;
  return ok;
}

// --- FileExtractPatch ----------------------------------------------------------------------------

void FileExtractPatch::Setup(const std::string& patch, const std::string& dictionary,
                             const std::string& target, uint32_t expected_size) {
  {
    // The sizes are read by other threads through the getters, so they change under mu_.
    platform::MutexLock lock(&mu_);
    expected_size_ = expected_size;
    written_size_ = 0;
  }
  patch_ = patch;
  dictionary_ = dictionary;
  target_ = target;
  hash_.SetFile(std::string());
  done_ = false;
}

// Called from OutputFile::CatchUp on the decoding thread.
void FileExtractPatch::OnProgress(uint32_t written) {
  platform::MutexLock lock(&mu_);
  written_size_ = written;
}

uint32_t FileExtractPatch::GetTotalSize() {
  platform::MutexLock lock(&mu_);
  return expected_size_;
}

uint32_t FileExtractPatch::GetWrittenSize() {
  platform::MutexLock lock(&mu_);
  return written_size_;
}

size_t FileExtractPatch::QueuedBlocks() {
  platform::MutexLock lock(&mu_);
  return blocks_.size();
}

bool FileExtractPatch::GetTargetHash(std::string* out, size_t capacity) {
  // done_ is set only after the output was closed, so the hash has seen every byte by then.
  if (!done_) return false;
  return hash_.GetHexDigest(out, capacity);
}

int FileExtractPatch::Run(platform::Event* cancel) {
  if (done_) return kJobWrongState;
  if (!CreateParentFolders(target_)) return kJobCreateFailed;
  // Cleared before the reader starts, so a stop from an earlier run does not end it at once.
  stop_.Reset();
  platform::Thread reader;
  // A reader that cannot start ends the run before the old file or the target is opened.
  if (!reader.Start([this] { return ReadPatch(); })) return kJobWrongState;
  int result = Decode(cancel, &reader);
  // Stops the reader also when decoding ended early, so the join cannot wait on a reader held by a
  // full queue.
  stop_.Set();
  reader.Join();
  platform::MutexLock lock(&mu_);
  // Blocks left by a failed or cancelled run are dropped so the next run starts with an empty
  // queue.
  blocks_.clear();
  return result;
}

int FileExtractPatch::Decode(platform::Event* cancel, platform::Thread* reader) {
  DictionaryFile dictionary;
  OutputFile output;
  VcdiffDecoder decoder(&dictionary, &output);
  decoder.SetMaximumTargetFileSize(0x7FFFFFFF);
  decoder.SetMaximumTargetWindowSize(0x7FFFFFFF);
  int rc = dictionary.Open(dictionary_);
  if (rc != kJobOk) return rc;
  rc = output.Create(target_, &hash_, this);
  if (rc != kJobOk) return rc;

  while (true) {
    if (cancel != nullptr && cancel->Wait(0)) return kJobCancelled;
    // Sampled before the queue, so a partial block is taken only once the reader had already
    // ended.
    bool ended = !reader->IsRunning();
    // A reader failure ends decoding at once, even with blocks still queued.
    if (ended && reader->ExitCode() != kJobOk) return reader->ExitCode();
    std::unique_ptr<Block> block;
    bool queue_empty;
    {
      platform::MutexLock lock(&mu_);
      // While the reader runs only full blocks are taken, because it may still be copying into a
      // partly filled back block; after it ends the last partial block is taken too.
      if (!blocks_.empty() && (blocks_.front()->filled == kBlockSize || ended)) {
        block = std::move(blocks_.front());
        blocks_.pop_front();
      }
      queue_empty = blocks_.empty();
    }
    if (!block) {
      if (!queue_empty || !ended) {
        // Polls every millisecond rather than waiting on a signal.
        platform::SleepMs(1);
        continue;
      }
      // Reached with the reader ended and the queue drained.
      if (!decoder.FinishDecoding()) return kJobDeltaOrClose;
      // A write that failed is reported as such, even when only the close finds out.
      if (!output.Close()) return output.error() != 0 ? output.error() : kJobTargetClose;
      done_ = true;
      return kJobOk;
    }
    if (!decoder.DecodeChunk(block->data, block->filled)) {
      return output.error() != 0 ? output.error() : kJobDeltaOrClose;
    }
    // Writer failures arrive from another thread, so they are checked after every chunk.
    if (output.error() != 0) return output.error();
  }
}

int FileExtractPatch::ReadPatch() {
  LzmaContainerReader container;
  int rc = container.Open(patch_);
  if (rc != kJobOk) return rc;
  std::vector<uint8_t> buffer(kBlockSize);
  while (true) {
    if (stop_.Wait(0)) return kJobCancelled;
    size_t got = 0;
    bool finished = false;
    rc = container.Read(buffer.data(), buffer.size(), &got, &finished);
    if (rc != kJobOk) return rc;
    if (finished) return kJobOk;
    // At most kMaxQueuedBlocks are held before the reader waits, still answering a stop.
    while (QueuedBlocks() >= kMaxQueuedBlocks) {
      if (stop_.Wait(0)) return kJobCancelled;
      platform::SleepMs(1);
    }
    size_t offset = 0;
    while (offset < got) {
      Block* back;
      {
        platform::MutexLock lock(&mu_);
        back = blocks_.empty() ? nullptr : blocks_.back().get();
        // A new block is queued when the back one is full or the queue is empty.
        if (back == nullptr || back->filled == kBlockSize) {
          auto fresh = std::unique_ptr<Block>(new (std::nothrow) Block);
          // A failed allocation ends the reader with kJobWrongState, which Decode then returns.
          if (!fresh) return kJobWrongState;
          back = fresh.get();
          blocks_.push_back(std::move(fresh));
        }
      }
      // Only the reader writes into the back block; the decoder takes a block once it is full.
      size_t room = kBlockSize - back->filled;
      size_t piece = std::min(room, got - offset);
      // The copy runs outside mu_; filled is raised under it, so the decoder sees a block full
      // only once its bytes are in place.
      std::memcpy(back->data + back->filled, buffer.data() + offset, piece);
      platform::MutexLock lock(&mu_);
      back->filled += static_cast<uint32_t>(piece);
      offset += piece;
    }
  }
}

}  // namespace transfer
