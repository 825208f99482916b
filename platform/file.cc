/*
 * Thin wrappers over POSIX descriptors for files, read-only mappings and folder queries, reporting
 * errors as errno values. File owns one descriptor, closed by its destructor or by move
 * assignment; MappedView owns one mapping of an open File and releases it the same way, and
 * neither can be copied. The read and write loops retry calls interrupted by a signal.
 * GetFileInfos answers like GetFileInfo but groups the paths by folder, opening each folder once
 * and looking its files up relative to it.
 */
#include "platform/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <unordered_map>

namespace platform {

// Closes the descriptor held so far before taking over the other's, and leaves the other one
// closed.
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
  // The 0644 mode applies only when the call creates the file.
  file.fd_ = ::open(path.c_str(), flags, 0644);
  if (file.fd_ < 0 && error != nullptr) *error = errno;
  if (file.fd_ >= 0 && mode == Mode::kRead) {
    // Reading a folder "succeeds" on Linux; make it fail like it does elsewhere.
    struct stat st {};
    // On a folder the result is a closed File with EISDIR, so IsOpen reports false.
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
    // A write of zero bytes would repeat forever, so it counts as failure.
    if (n == 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// lseek returns the new position, so any other value, including -1, fails.
bool File::Seek(int64_t offset) { return fd_ >= 0 && ::lseek(fd_, offset, SEEK_SET) == offset; }

bool File::Truncate(int64_t length) { return fd_ >= 0 && ::ftruncate(fd_, length) == 0; }

bool File::Flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

void File::StartWriteback(int64_t offset, int64_t length) {
  // The result is ignored because this is only a hint; Flush still does the real sync.
  if (fd_ >= 0) ::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool File::Close() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  // The descriptor is forgotten even when close fails, so it is never closed twice.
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
  // MAP_SHARED with PROT_READ: the view shows the file's contents and cannot change them.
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
  // Asked once; later calls return the cached value.
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

namespace {

// One stat's answer (result the call's return value, errno read right after it).
FileInfo InfoFromStat(int result, const struct stat& st) {
  FileInfo info;
  if (result != 0) {
    info.error = errno;
    return info;
  }
  info.exists = true;
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = st.st_size;
  return info;
}

}  // namespace

FileInfo GetFileInfo(const std::string& path) {
  struct stat st {};
  int result = ::stat(path.c_str(), &st);
  return InfoFromStat(result, st);
}

void GetFileInfos(const std::vector<std::string>& paths, size_t begin, size_t end,
                  std::vector<FileInfo>* infos) {
  constexpr size_t kNone = SIZE_MAX;
  // The files of each folder, chained from the last one met back to the first.
  std::unordered_map<std::string_view, size_t> last_of_folder;
  // previous[i - begin] holds the index of the prior path in the same folder, or kNone for the
  // first one.
  std::vector<size_t> previous(end > begin ? end - begin : 0, kNone);
  for (size_t i = begin; i < end; ++i) {
    const std::string& path = paths[i];
    if (path.empty()) {
      (*infos)[i] = FileInfo{false, false, 0, ENOENT};  // what a look at "" answers, without one
      continue;
    }
    // Example: "a/b/c" splits at the last slash into folder "a/b" and name "c"; "/c" and "a/" are
    // looked at whole.
    const size_t slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
    // Only "folder/name" with a plain name is split: a lookup of "", "." or ".." by name answers
    // differently from the whole path, and a NUL would cut the folder's text short.
    if (slash == std::string::npos || slash == 0 || name.empty() || name == "." || name == ".." ||
        path.find('\0') != std::string::npos) {
      (*infos)[i] = GetFileInfo(path);
      continue;
    }
    // The key views the caller's string, so paths must stay unchanged until the walk below ends; a
    // folder seen again keeps its newest index and links the older one.
    auto [it, added] = last_of_folder.try_emplace(std::string_view(path.data(), slash), i);
    if (!added) {
      previous[i - begin] = it->second;
      it->second = i;
    }
  }
  std::string folder;
  // Folders come in no set order, but each answer still lands at its own index.
  for (const auto& [text, last] : last_of_folder) {
    folder.assign(text);
    // A folder that cannot be opened is left to the whole-path look, for its exact answer.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Walks a folder's chain from its newest path back to its oldest, whose previous is kNone.
    for (size_t i = last; i != kNone; i = previous[i - begin]) {
      if (fd < 0) {
        (*infos)[i] = GetFileInfo(paths[i]);
        continue;
      }
      struct stat st {};
      // Skipping the folder's text and its slash leaves the plain name; flags 0 follows symbolic
      // links as stat does.
      int result = ::fstatat(fd, paths[i].c_str() + text.size() + 1, &st, 0);
      (*infos)[i] = InfoFromStat(result, st);
    }
    if (fd >= 0) ::close(fd);
  }
}

// New folders get mode 0755, narrowed by the umask.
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
    // Some file systems leave d_type unknown; lstat then decides, so a link to a folder is not
    // counted as a folder.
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
  // Reads 64 KiB at a time into a stack buffer until end of file, without asking the size first.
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
