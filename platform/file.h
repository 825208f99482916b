// Files, folders and mapped views. Errors are errno values (0 = success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class File {
 public:
  enum class Mode {
    kRead,          // read access; the file must exist
    kReadWrite,     // read and write; opened or created, never truncated
    kCreateAlways,  // write access; created or truncated
    kCreateReadWrite,  // read and write access; created or truncated
  };

  File() = default;
  ~File() { Close(); }
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // *error receives errno on failure.
  static File Open(const std::string& path, Mode mode, int* error = nullptr);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int64_t Size() const;  // -1 on failure
  // Reads up to length bytes at the current position: the count, 0 at the end, -1 on failure.
  int64_t Read(void* buffer, size_t length);
  // Reads up to length bytes at offset without moving the position.
  int64_t ReadAt(void* buffer, size_t length, int64_t offset) const;
  // Writes everything (retrying short writes); false on failure.
  bool WriteAll(const void* data, size_t length);
  bool Seek(int64_t offset);
  bool Truncate(int64_t length);
  // Forces the data to the disk (fsync).
  bool Flush();
  // Asks the kernel to start writing a range to the disk now, without waiting, so that a later
  // Flush has little left to do.
  void StartWriteback(int64_t offset, int64_t length);
  // False when closing reported an error (data may be lost).
  bool Close();

 private:
  int fd_ = -1;
};

// A read-only mapping of the first length bytes of an open file.
class MappedView {
 public:
  MappedView() = default;
  ~MappedView() { Unmap(); }
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  // Maps [offset, offset + length) of the file; offset must be a multiple of the page size.
  // populate reads the pages in at once, which is cheaper than faulting them in one by one
  // when the whole view will be read.
  static MappedView Map(const File& file, size_t length, int64_t offset = 0, bool populate = false);
  const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
  size_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }
  void Unmap();

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

size_t PageSize();

struct FileInfo {
  bool exists = false;
  bool is_directory = false;
  int64_t size = 0;
  int error = 0;  // errno when the attributes could not be read (ENOENT for a missing path)
};
FileInfo GetFileInfo(const std::string& path);
// What GetFileInfo answers for each of paths[begin, end), into (*infos)[i] (infos must hold at
// least end members). Each folder is opened once and its files are looked up by name in it,
// which spares the walk of the whole path from the root for every file (most of a look's cost
// when many files are looked at). Meant for a batch over a tree that nothing changes meanwhile:
// a folder renamed, removed or created while this runs may leave some answers older than others.
// An empty path is answered ENOENT without a look. Any thread; one descriptor is open at a time.
void GetFileInfos(const std::vector<std::string>& paths, size_t begin, size_t end,
                  std::vector<FileInfo>* infos);

// 0, or errno (EEXIST when something is already there).
int MakeDirectory(const std::string& path);
// 0, or errno (ENOENT when missing; EISDIR when the path is a folder).
int RemoveFile(const std::string& path);
// 0, or errno.
int RemoveDirectory(const std::string& path);
// Atomically replaces to with from; 0 or errno.
int RenameFile(const std::string& from, const std::string& to);

// Reads a whole file into *out; false (with errno in *error when given) when it cannot be opened
// or read.
bool ReadWholeFile(const std::string& path, std::string* out, int* error = nullptr);

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;
};
// The entries of a folder without "." and ".."; false when it cannot be read.
bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries);

}  // namespace platform
