// The crash handler on a process of 256 MiB resident memory: time from the fault to the
// process's end with the dump and the report written, and the dump's size, next to the time
// gdb's gcore needs to write a core file of the same kind of process.
//   crash_dump_bench DATA_FOLDER
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "launcher_web/diagnostics/crash_handler.h"

namespace {

constexpr size_t kResident = 256u << 20;
int* volatile g_null = nullptr;

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A child with kResident bytes of touched heap. It reports "ready" on `ready` and then waits for
// one byte on `go`; with crash set it then writes through a null pointer, else it sleeps.
pid_t StartChild(const std::string& folder, bool crash, int* go_fd) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    char* heap = static_cast<char*>(std::malloc(kResident));
    for (size_t i = 0; i < kResident; i += 4096) heap[i] = static_cast<char>(i >> 12);
    diagnostics::CrashHandlerOptions options;
    options.folder = folder;
    options.memory_limit = kResident + (64u << 20);
    if (crash) diagnostics::InstallCrashHandler(options);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(3);
    if (::read(go[0], &byte, 1) != 1) _exit(4);
    if (crash) *g_null = 1;
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) return -1;
  ::close(ready[0]);
  *go_fd = go[1];
  return pid;
}

uint64_t FolderBytes(const std::string& folder, const char* suffix) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().string().find(suffix) != std::string::npos) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = argc > 1 ? argv[1] : "build-bench/data";
  std::string folder = data + "/crash_dump";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const int kRuns = 3;

  double handler_ms = 0;
  for (int run = 0; run < kRuns; ++run) {
    int go = -1;
    pid_t pid = StartChild(folder, true, &go);
    if (pid < 0) return 1;
    auto start = std::chrono::steady_clock::now();
    char byte = 1;
    if (::write(go, &byte, 1) != 1) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    handler_ms += Ms(std::chrono::steady_clock::now() - start);
    ::close(go);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
      std::fprintf(stderr, "crashing child ended with status %d\n", status);
      return 1;
    }
  }
  uint64_t dump_bytes = FolderBytes(folder, ".dmp") / kRuns;

  double gcore_ms = 0;
  for (int run = 0; run < kRuns; ++run) {
    int go = -1;
    pid_t pid = StartChild(folder, false, &go);
    if (pid < 0) return 1;
    std::string command = "gcore -o " + folder + "/core " + std::to_string(pid) + " >/dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    gcore_ms += Ms(std::chrono::steady_clock::now() - start);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(go);
    if (rc != 0) {
      std::fprintf(stderr, "gcore failed (%d)\n", rc);
      return 1;
    }
  }
  uint64_t core_bytes = FolderBytes(folder, "core.") / kRuns;

  std::printf("crash handler, 256 MiB resident: %.1f ms from the fault to the end, dump %.1f MiB\n",
              handler_ms / kRuns, dump_bytes / 1048576.0);
  std::printf("gcore, same process:             %.1f ms, core %.1f MiB\n", gcore_ms / kRuns,
              core_bytes / 1048576.0);
  std::filesystem::remove_all(folder);
  return 0;
}
