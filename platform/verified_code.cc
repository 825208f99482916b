#include "platform/verified_code.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool LoadedLibrary::Load(const VerifiedFile& file, LoadedLibrary* out, std::string* error) {
  if (!file.valid()) {
    if (error != nullptr) *error = "no verified file";
    return false;
  }
  // The loader opens this path itself; it names the sealed copy, not the file on disk.
  void* handle = dlopen(file.ProcPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* message = dlerror();
      *error = message != nullptr ? message : "dlopen failed";
    }
    return false;
  }
  out->Close();
  out->handle_ = handle;
  return true;
}

void* LoadedLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name.c_str());
}

void LoadedLibrary::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

int StartVerifiedProcess(const VerifiedFile& file, const std::vector<std::string>& argv,
                         pid_t* pid) {
  if (!file.valid() || argv.empty()) return EINVAL;
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return e;
  }
  if (child == 0) {
    fexecve(file.fd(), args.data(), environ);
    int e = errno;
    ssize_t ignored = write(report[1], &e, sizeof(e));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_error, sizeof(child_error));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(child_error))) {
    waitpid(child, nullptr, 0);
    return child_error != 0 ? child_error : ENOEXEC;
  }
  *pid = child;
  return 0;
}

}  // namespace platform
