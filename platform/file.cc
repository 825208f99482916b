#include "platform/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::Open(const std::string& path, Mode mode, int* error) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kReadWrite: flags |= O_RDWR | O_CREAT; break;
    case Mode::kCreateAlways: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::kCreateReadWrite: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  File file;
  file.fd_ = ::open(path.c_str(), flags, 0644);
  if (file.fd_ < 0 && error != nullptr) *error = errno;
  if (file.fd_ >= 0 && mode == Mode::kRead) {
    // Reading a folder "succeeds" on Linux; make it fail like it does elsewhere.
    struct stat st {};
    if (fstat(file.fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      file.Close();
      if (error != nullptr) *error = EISDIR;
    }
  }
  return file;
}

int64_t File::Size() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

int64_t File::Read(void* buffer, size_t length) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, length);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

int64_t File::ReadAt(void* buffer, size_t length, int64_t offset) const {
  while (true) {
    ssize_t n = ::pread(fd_, buffer, length, offset);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool File::WriteAll(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd_, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool File::Seek(int64_t offset) { return fd_ >= 0 && ::lseek(fd_, offset, SEEK_SET) == offset; }

bool File::Truncate(int64_t length) { return fd_ >= 0 && ::ftruncate(fd_, length) == 0; }

bool File::Flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

void File::StartWriteback(int64_t offset, int64_t length) {
  if (fd_ >= 0) ::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool File::Close() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

MappedView::MappedView(MappedView&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedView MappedView::Map(const File& file, size_t length, int64_t offset, bool populate) {
  MappedView view;
  if (!file.IsOpen() || length == 0) return view;
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), file.fd(),
                   offset);
  if (p == MAP_FAILED) return view;
  view.data_ = p;
  view.size_ = length;
  return view;
}

void MappedView::Unmap() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

FileInfo GetFileInfo(const std::string& path) {
  FileInfo info;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    info.error = errno;
    return info;
  }
  info.exists = true;
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = st.st_size;
  return info;
}

int MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

int RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  return errno;
}

int RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  entries->clear();
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = path + "/" + name;
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back({name, is_dir});
  }
  ::closedir(dir);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* out, int* error) {
  File file = File::Open(path, File::Mode::kRead, error);
  if (!file.IsOpen()) return false;
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    int64_t n = file.Read(buffer, sizeof(buffer));
    if (n < 0) {
      if (error != nullptr) *error = errno;
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace platform
