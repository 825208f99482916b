// Download sinks: a file on disk (LocalFile) or a memory buffer (MemoryFile). A sink's state,
// status and sizes are guarded by its own lock, so other threads may read progress while the
// transfer thread writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/sync.h"

namespace transfer {

enum DownloadState : int32_t {
  kStateReady = 1,
  kStateQueryingSize = 2,
  kStateTransferring = 3,
  kStateComplete = 4,
  kStateHttpError = 0,
  kStateCancelled = -1,
  kStateTimedOut = -2,
  kStateConnectionLost = -3,
  kStateOpenFailed = -4,
  kStateWriteFailed = -5,
  kStateTooLarge = -6,
  kStateSizeMismatch = -7,
  kStateFlushFailed = -8,
  // Other transfer failures are -(10 + libcurl result code).
};

class DownloadFile {
 public:
  virtual ~DownloadFile() = default;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // While Ready: forgets what the sink holds (the next transfer starts from 0).
  virtual bool Reset();
  // Transfer thread only; in states QueryingSize and Transferring.
  virtual bool Write(const void* data, size_t length) = 0;
  // The transfer ended: makes the data durable.
  virtual bool Finish() = 0;
  // The received bytes once Complete (null otherwise, and for an empty body).
  virtual const uint8_t* GetData() = 0;
  virtual bool SetTotalSize(int64_t size);

  int32_t GetState();
  int64_t GetTotalSize();
  int64_t GetWrittenSize();
  int32_t status_code();

 protected:
  DownloadFile() = default;
  friend class FileDownloader;

  // Starts the body again from byte 0 (a server that ignored the range). Transfer thread only.
  virtual void RestartFromZero();

  platform::Mutex mu_;
  // guarded by mu_
  int32_t state_ GUARDED_BY(mu_) = kStateReady;
  int32_t status_code_ GUARDED_BY(mu_) = 0;
  int64_t total_size_ GUARDED_BY(mu_) = 0;
  int64_t written_size_ GUARDED_BY(mu_) = 0;
};

// A sink on a file. An existing file is resumed from its length.
class LocalFile : public DownloadFile {
 public:
  explicit LocalFile(std::string path);
  ~LocalFile() override;

  bool Write(const void* data, size_t length) override;
  bool Finish() override;
  const uint8_t* GetData() override;

  const std::string& path() const { return path_; }

 protected:
  void RestartFromZero() override;

 private:
  const std::string path_;
  platform::File file_;
  platform::MappedView view_;
};

// A sink in memory; the buffer is allocated once, with exactly the announced size.
class MemoryFile : public DownloadFile {
 public:
  MemoryFile() = default;

  bool Write(const void* data, size_t length) override;
  bool Finish() override { return true; }
  const uint8_t* GetData() override;
  // 4 GiB or more is refused (TooLarge).
  bool SetTotalSize(int64_t size) override;

 protected:
  void RestartFromZero() override;

 private:
  std::unique_ptr<uint8_t[]> buffer_;
};

// Creates the folders above a file path. True when they exist as folders.
bool CreateParentFolders(const std::string& path);

// An empty path gives a MemoryFile; otherwise the parent folders are created and a LocalFile made
// (null when the folders cannot be made). The caller checks that the sink is Ready.
std::unique_ptr<DownloadFile> CreateDownloadFile(const std::string& path);

}  // namespace transfer
