// A process that installs the crash handler and then fails in the way its first argument names.
//   crash_child FOLDER WAY [MEMORY_MB]
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "launcher_web/diagnostics/crash_handler.h"

namespace {

volatile int g_zero = 0;
int* volatile g_null = nullptr;

[[gnu::noinline]] int Recurse(int depth) {
  volatile char buffer[1024];
  buffer[0] = static_cast<char>(depth);
  if (g_zero > 0) return buffer[0];  // never: the recursion only ends in the guard page
  return Recurse(depth + 1) + buffer[0];
}

struct Base {
  Base() { CallIt(); }
  virtual ~Base() = default;
  [[gnu::noinline]] void CallIt() { Pure(); }
  virtual void Pure() = 0;
};
struct Derived : Base {
  void Pure() override {}
};

[[gnu::noinline]] void Fail(const std::string& way) {
  if (way == "null_write") *g_null = 1;
  if (way == "null_read") std::printf("%d\n", *g_null);
  if (way == "abort") std::abort();
  if (way == "divide") std::printf("%d\n", 7 / g_zero);
  if (way == "illegal") __builtin_trap();
  if (way == "breakpoint") __asm__ volatile("int3");
  if (way == "stack_overflow") std::printf("%d\n", Recurse(0));
  if (way == "exception") throw std::runtime_error("nobody catches this");
  if (way == "pure_virtual") Derived derived;
  if (way == "bus") {
    // A mapping past the end of an empty file: reading it is a bus error.
    std::string path = "/tmp/crash_child_bus_" + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ::unlink(path.c_str());
    auto* page = static_cast<volatile int*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    std::printf("%d\n", page[0]);
  }
  if (way == "thread") {
    std::thread worker([] { *g_null = 2; });
    worker.join();
  }
  if (way == "thread_overflow") {
    std::thread worker([] {
      diagnostics::PrepareThreadForCrashes();
      std::printf("%d\n", Recurse(0));
    });
    worker.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  diagnostics::CrashHandlerOptions options;
  options.folder = argv[1];
  if (argc > 3) {
    // A resident heap of this many MiB, for the time and size of a large dump.
    size_t bytes = std::strtoull(argv[3], nullptr, 10) << 20;
    options.memory_limit = bytes + (256u << 20);
    char* heap = static_cast<char*>(std::malloc(bytes));
    for (size_t i = 0; i < bytes; i += 4096) heap[i] = static_cast<char>(i >> 12);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  if (!diagnostics::InstallCrashHandler(options)) return 3;
  if (argc > 3) {
    // Wait for the measuring side's signal to fail, so that it can time from the fault.
    char go;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 4;
  }
  Fail(argv[2]);
  return 0;
}
