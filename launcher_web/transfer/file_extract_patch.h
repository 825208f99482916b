// Applies one patch package: an LZMA container holding a VCDIFF delta. A reader thread unpacks
// the container in 64 KiB blocks into a queue of at most 32 blocks; the calling thread feeds
// them to the decoder, which reads the old file through DictionaryFile and writes the new one
// through OutputFile. Memory stays bounded by the queue and a few small views, whatever the
// file sizes. The new file's MD5 is computed on the way.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "launcher_web/transfer/file_hash.h"
#include "launcher_web/transfer/file_job.h"
#include "launcher_web/transfer/vcdiff_decoder.h"
#include "platform/file.h"
#include "platform/sync.h"

namespace transfer {

class OutputFileProgress {
 public:
  virtual ~OutputFileProgress() = default;
  // Target bytes written so far (any thread may read the stored value).
  virtual void OnProgress(uint32_t written) = 0;
};

// The old file, read through views of at most a few MiB that are replaced as the copies move.
class DictionaryFile : public DeltaDictionary {
 public:
  ~DictionaryFile() override = default;
  // kJobOk, kJobOpenFailed (also for an empty file, which cannot be mapped) or kJobTooLarge.
  int Open(const std::string& path);
  uint32_t GetSize() override { return size_; }
  void SetSegmentBase(uint32_t position) override { base_ = position; }
  const uint8_t* Map(uint32_t offset, uint32_t length) override;
  // A plain read: cheaper than mapping, populating and copying out of a view.
  bool Read(uint32_t offset, uint32_t length, uint8_t* into) override;

 private:
  platform::File file_;
  uint32_t size_ = 0;
  uint32_t base_ = 0;
  platform::MappedView view_;
  uint64_t view_start_ = 0;
};

// The new file. Appended bytes collect in a buffer; a full buffer goes to two threads, one that
// hashes it and one that writes it out, while the next one fills. Copies of bytes already written are
// served from the buffer or from views of the file.
class OutputFile : public DeltaOutput {
 public:
  ~OutputFile() override;
  // kJobOk or kJobCreateFailed. hash and progress may be null.
  int Create(const std::string& path, FileHash* hash, OutputFileProgress* progress);
  bool Append(const uint8_t* data, size_t length) override;
  bool AppendRun(size_t count, uint8_t byte) override;
  // Reads the old file's bytes straight into the buffer.
  bool AppendFromDictionary(DeltaDictionary& dictionary, uint32_t offset, uint32_t length) override;
  void PrepareWindow(uint64_t end, bool checksum) override;
  uint64_t GetSize() override { return written_; }
  void SetSegmentBase(uint32_t position) override { base_ = position; }
  bool CopySegment(uint32_t offset, uint32_t length) override;
  bool CopyAbsolute(uint64_t position, uint32_t length) override;
  uint32_t WindowChecksum() override;
  // Views of bytes already written (flushed first); null on failure.
  const uint8_t* MapSegment(uint32_t offset, uint32_t length);
  const uint8_t* MapAbsolute(uint64_t position, uint32_t length);
  // Writes what is buffered and closes; false when any step fails.
  bool Close();
  // 0 while all is well, else the first failure's job code.
  int error() const { return error_; }

 private:
  // Hands the buffer to the writer thread.
  bool Flush();
  // Waits until the writer thread has written everything handed to it.
  bool WaitForWriter();
  // The loop of the writing thread (hashing false) or of the hashing thread.
  void WriterLoop(bool hashing);
  // Checksums and reports the bytes appended since the last call.
  void CatchUp();
  bool Reserve(size_t length);

  static constexpr size_t kBufferSize = 4u << 20;
  platform::File file_;
  FileHash* hash_ = nullptr;
  OutputFileProgress* progress_ = nullptr;
  int error_ = 0;
  uint32_t base_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<uint8_t[]> spare_;  // the buffer the writer thread works on
  size_t buffered_ = 0;   // bytes in the buffer; they start at file position flushed_
  uint64_t flushed_ = 0;
  uint64_t written_ = 0;
  uint64_t processed_ = 0;  // checksummed and reported up to here
  uint32_t adler_ = 1;
  bool checksum_ = true;  // the current window carries a checksum
  platform::MappedView view_;
  uint64_t view_start_ = 0;

  // The writing and hashing threads and their one job, done when both have seen it.
  std::thread writer_;
  std::thread hasher_;
  platform::Mutex writer_mu_;
  platform::CondVar writer_cv_;
  // guarded by writer_mu_
  const uint8_t* job_ GUARDED_BY(writer_mu_) = nullptr;
  size_t job_length_ GUARDED_BY(writer_mu_) = 0;
  uint64_t job_number_ GUARDED_BY(writer_mu_) = 0;
  int job_users_ GUARDED_BY(writer_mu_) = 0;  // threads still working on the job
  bool writer_quit_ GUARDED_BY(writer_mu_) = false;
  bool writer_failed_ GUARDED_BY(writer_mu_) = false;
};

class FileExtractPatch : public OutputFileProgress {
 public:
  FileExtractPatch() = default;
  ~FileExtractPatch() override = default;
  FileExtractPatch(const FileExtractPatch&) = delete;
  FileExtractPatch& operator=(const FileExtractPatch&) = delete;

  void Setup(const std::string& patch, const std::string& dictionary, const std::string& target,
             uint32_t expected_size);
  // A FileJobCode: 0 done; 1 cancelled; 2 used already or could not start; 3 too large; 4 patch
  // or old file cannot be opened (or the old file is empty); 5 target cannot be created; 6 patch
  // read failed; 7 target write failed; 8 container broken; 9 delta broken; 10 target close failed.
  int Run(platform::Event* cancel);
  bool GetTargetHash(std::string* out, size_t capacity = 40);
  uint32_t GetTotalSize();
  uint32_t GetWrittenSize();
  void OnProgress(uint32_t written) override;

  // Blocks waiting in the queue right now (tests check that none is left behind).
  size_t QueuedBlocks();

  static constexpr size_t kBlockSize = 65536;
  static constexpr size_t kMaxQueuedBlocks = 32;

 private:
  struct Block {
    uint32_t filled = 0;
    uint8_t data[kBlockSize];
  };
  int Decode(platform::Event* cancel, platform::Thread* reader);
  int ReadPatch();

  platform::Event stop_{true, false};
  std::string patch_;
  std::string dictionary_;
  std::string target_;
  FileHash hash_;
  bool done_ = false;

  platform::Mutex mu_;
  // guarded by mu_
  uint32_t expected_size_ GUARDED_BY(mu_) = 0;
  uint32_t written_size_ GUARDED_BY(mu_) = 0;
  std::deque<std::unique_ptr<Block>> blocks_ GUARDED_BY(mu_);
};

}  // namespace transfer
