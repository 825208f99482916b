// Running and loading verified code. Both take a VerifiedFile (platform/signed_file.h), never a
// path: a library is loaded and a process is started from the sealed copy whose signature was
// checked, so nothing unsigned is ever loaded or run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/signed_file.h"

namespace platform {

// A shared library loaded from a verified file (dlopen of /proc/self/fd/N). The library stays
// loaded until the object is destroyed or Close is called. Move-only; any thread.
class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  ~LoadedLibrary() { Close(); }
  LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // False with *error (may be null) set to the loader's message when the file is not a library
  // that can be loaded here.
  static bool Load(const VerifiedFile& file, LoadedLibrary* out, std::string* error = nullptr);

  bool valid() const { return handle_ != nullptr; }
  // The address of an export, null when there is none.
  void* Symbol(const std::string& name) const;
  void Close();

 private:
  void* handle_ = nullptr;
};

// Starts the verified executable with argv (argv[0] included) and the current environment and
// folder; no shell, no inherited descriptors beyond 0-2. 0 with *pid set, or the errno of the
// failed fork or exec.
int StartVerifiedProcess(const VerifiedFile& file, const std::vector<std::string>& argv,
                         pid_t* pid);

}  // namespace platform
