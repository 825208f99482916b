/*
 * Implements the download sinks that a transfer writes into: LocalFile on disk and MemoryFile in
 * memory, both built on DownloadFile's state, status and sizes under mu_. CreateDownloadFile picks
 * the kind from the path and creates parent folders. Write is accepted only in QueryingSize or
 * Transferring and advances written_size_. Finish then makes the data durable, and GetData gives
 * the bytes only once the state is Complete. Failures are recorded as negative states rather than
 * thrown.
 */
#include "launcher_web/transfer/download_file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/debug_log.h"
#include "platform/paths.h"

namespace transfer {

bool DownloadFile::Reset() {
  platform::MutexLock lock(&mu_);
  // A sink that has started or failed keeps its written size.
  if (state_ != kStateReady) return false;
  written_size_ = 0;
  return true;
}

bool DownloadFile::SetTotalSize(int64_t size) {
  platform::MutexLock lock(&mu_);
  // The base sink takes any size; MemoryFile overrides this with a limit.
  total_size_ = size;
  return true;
}

void DownloadFile::RestartFromZero() {
  platform::MutexLock lock(&mu_);
  written_size_ = 0;
}

int32_t DownloadFile::GetState() {
  platform::MutexLock lock(&mu_);
  return state_;
}

int64_t DownloadFile::GetTotalSize() {
  platform::MutexLock lock(&mu_);
  return total_size_;
}

int64_t DownloadFile::GetWrittenSize() {
  platform::MutexLock lock(&mu_);
  return written_size_;
}

int32_t DownloadFile::status_code() {
  platform::MutexLock lock(&mu_);
  return status_code_;
}

// --- LocalFile -----------------------------------------------------------------------------------

LocalFile::LocalFile(std::string path) : path_(std::move(path)) {
  // The file is examined before the lock is taken, so progress readers do not wait on the disk.
  platform::FileInfo info = platform::GetFileInfo(path_);
  platform::MutexLock lock(&mu_);
  // An existing file resumes from its length; a directory at the path fails the open, and a
  // missing path or parent starts at 0.
  if (info.exists) {
    written_size_ = info.is_directory ? 0 : info.size;
    state_ = info.is_directory ? kStateOpenFailed : kStateReady;
  } else if (info.error == ENOENT || info.error == ENOTDIR) {
    written_size_ = 0;
    state_ = kStateReady;
  } else {
    state_ = kStateOpenFailed;
  }
}

LocalFile::~LocalFile() {
  view_.Unmap();
  // The view is unmapped before the file it maps is closed.
  bool was_open = file_.IsOpen();
  file_.Close();
  bool complete;
  {
    platform::MutexLock lock(&mu_);
    complete = state_ == kStateComplete;
  }
  if (!complete && was_open) {
    // A transfer that never wrote a byte leaves no empty file behind; partial files stay for a
    // later resume.
    platform::FileInfo info = platform::GetFileInfo(path_);
    if (info.exists && !info.is_directory && info.size == 0) platform::RemoveFile(path_);
  }
}

bool LocalFile::Write(const void* data, size_t length) {
  int64_t position;
  {
    platform::MutexLock lock(&mu_);
    if (state_ != kStateQueryingSize && state_ != kStateTransferring) return false;
    // Only the resume position is read under the lock; the disk work below runs unlocked and the
    // new size is published at the end.
    position = written_size_;
  }
  // The file is opened lazily on the first write, which is also where a resume position is
  // applied.
  if (!file_.IsOpen()) {
    file_ = platform::File::Open(path_, platform::File::Mode::kReadWrite);
    if (!file_.IsOpen()) {
      platform::MutexLock lock(&mu_);
      state_ = kStateOpenFailed;
      return false;
    }
    // Whatever lies behind the resume point (0 included) is stale and must go.
    if (!file_.Seek(position) || !file_.Truncate(position)) {
      platform::MutexLock lock(&mu_);
      state_ = kStateWriteFailed;
      return false;
    }
  }
  if (!file_.WriteAll(data, length)) {
    platform::MutexLock lock(&mu_);
    state_ = kStateWriteFailed;
    return false;
  }
  // Writing back as the data come in keeps the flush at the end short.
  constexpr int64_t kWritebackChunk = int64_t{8} << 20;
  int64_t end = position + static_cast<int64_t>(length);
  // With 8 MiB chunks, a write from 7 MiB to 9 MiB crosses one boundary, giving chunk_end 8 MiB
  // and writeback of [0, 8 MiB). A write from 0 to 20 MiB starts only [8 MiB, 16 MiB).
  if (end / kWritebackChunk != position / kWritebackChunk) {
    int64_t chunk_end = end / kWritebackChunk * kWritebackChunk;
    file_.StartWriteback(chunk_end - kWritebackChunk, kWritebackChunk);
  }
  platform::MutexLock lock(&mu_);
  written_size_ = end;
  return true;
}

void LocalFile::RestartFromZero() {
  // When the file is not open yet, the Seek and Truncate of the next Write do the same at position
  // 0.
  DownloadFile::RestartFromZero();
  if (file_.IsOpen()) {
    file_.Seek(0);
    file_.Truncate(0);
  }
}

bool LocalFile::Finish() {
  // A transfer of an empty body never opened the file; it still has to exist.
  if (!file_.IsOpen()) {
    file_ = platform::File::Open(path_, platform::File::Mode::kReadWrite);
    if (!file_.IsOpen()) {
      platform::MutexLock lock(&mu_);
      state_ = kStateOpenFailed;
      return false;
    }
  }
  if (!file_.Flush()) {
    platform::DebugOutput("FlushFileBuffers error : %d\n", errno);
    platform::MutexLock lock(&mu_);
    state_ = kStateFlushFailed;
    return false;
  }
  // Finish does not set Complete itself; GetData stays null until the state is Complete.
  return true;
}

const uint8_t* LocalFile::GetData() {
  int64_t size;
  {
    platform::MutexLock lock(&mu_);
    if (state_ != kStateComplete || !file_.IsOpen()) return nullptr;
    size = written_size_;
  }
  // The mapping is made once and reused by later calls.
  if (!view_.valid() && size > 0) view_ = platform::MappedView::Map(file_, static_cast<size_t>(size));
  return view_.data();
}

// --- MemoryFile ----------------------------------------------------------------------------------

bool MemoryFile::SetTotalSize(int64_t size) {
  platform::MutexLock lock(&mu_);
  // Any size of 2^32 or more sets TooLarge, e.g. 4294967296 is refused and 4294967295 is accepted.
  // A negative size also lands here, because the cast makes it huge.
  if ((static_cast<uint64_t>(size) >> 32) != 0) {
    state_ = kStateTooLarge;
    return false;
  }
  total_size_ = size;
  return true;
}

bool MemoryFile::Write(const void* data, size_t length) {
  platform::MutexLock lock(&mu_);
  if (state_ != kStateQueryingSize && state_ != kStateTransferring) return false;
  // With a total size of 0, every non-empty write exceeds it and fails.
  if (data == nullptr || length == 0 ||
      written_size_ + static_cast<int64_t>(length) > total_size_) {
    state_ = kStateWriteFailed;
    return false;
  }
  if (!buffer_) {
    // The nothrow allocation turns a failed allocation into the OpenFailed state instead of an
    // exception.
    buffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total_size_)]);
    if (!buffer_) {
      state_ = kStateOpenFailed;
      return false;
    }
  }
  std::memcpy(buffer_.get() + written_size_, data, length);
  written_size_ += static_cast<int64_t>(length);
  return true;
}

void MemoryFile::RestartFromZero() {
  platform::MutexLock lock(&mu_);
  written_size_ = 0;
  buffer_.reset();  // reallocated at the next write with the new total size
}

const uint8_t* MemoryFile::GetData() {
  platform::MutexLock lock(&mu_);
  return state_ == kStateComplete ? buffer_.get() : nullptr;
}

// --- Helpers -------------------------------------------------------------------------------------

bool CreateParentFolders(const std::string& path) {
  if (path.empty()) return false;
  // E.g. "a/b/c.txt" looks at "a/b". If that is missing, the recursion first handles "a", then
  // creates "a/b". A path without '/' needs no folder.
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return true;
  std::string folder = path.substr(0, cut);
  if (folder.empty()) return true;  // the root
  platform::FileInfo info = platform::GetFileInfo(folder);
  if (info.exists) return info.is_directory;
  if (!CreateParentFolders(folder)) return false;
  int rc = platform::MakeDirectory(folder);
  // EEXIST is accepted when a folder appeared at that path in the meantime.
  return rc == 0 || (rc == EEXIST && platform::GetFileInfo(folder).is_directory);
}

std::unique_ptr<DownloadFile> CreateDownloadFile(const std::string& path) {
  if (path.empty()) return std::make_unique<MemoryFile>();
  if (!CreateParentFolders(path)) return nullptr;
  return std::make_unique<LocalFile>(path);
}

}  // namespace transfer
