// The crash handler: when the launcher fails (a fatal signal, an uncaught C++ exception, a pure
// virtual call), it leaves a minidump "<exe>.<pid>.dmp" and a text report "<exe>.<pid>.crash"
// and ends the process with exit code 1.
//
// Installed first in main, before any window or configuration exists. It catches SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP on any thread (on an alternate stack on the
// thread that installed it and on threads that call PrepareThreadForCrashes, so a stack
// overflow there is reported too), std::terminate and __cxa_pure_virtual.
//
// The work at crash time is async-signal-safe: no allocation, no stdio, no locks of our own; it
// uses buffers reserved at installation and the time zone offset taken then. The one exception
// is the module list of the report, which comes from dl_iterate_phdr (it takes the dynamic
// loader's lock; a crash while another thread is inside dlopen can hang there). A second fault
// inside the handler ends the process at once (exit code 1); a fault on another thread while one
// is being reported waits until the process ends.
//
// Both files are created with mode 0600: the dump holds the process memory and with it the
// player's login token.
#pragma once

#include <cstdint>
#include <string>

namespace diagnostics {

// Exception codes the report and the dump use for the Linux failures.
inline constexpr uint32_t kAccessViolation = 0xC0000005;
inline constexpr uint32_t kInPageError = 0xC0000006;
inline constexpr uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kIntOverflow = 0xC0000095;
inline constexpr uint32_t kStackOverflow = 0xC00000FD;
inline constexpr uint32_t kBreakpoint = 0x80000003;
inline constexpr uint32_t kCppException = 0xE06D7363;
// abort() (also what the C library's fortify checks call): the code of a fail-fast exit.
inline constexpr uint32_t kFailFast = 0xC0000409;

// Default upper bound of process memory copied into a dump (build setting
// ORNA_CRASH_DUMP_MEMORY_MB): the crashing thread's stack always goes in, then the other
// readable mappings until the bound is reached, so a process of several GiB does not write
// several GiB. At most 3 GiB, since the dump's offsets are 32-bit.
uint64_t DefaultDumpMemoryLimit();

struct CrashHandlerOptions {
  // Folder of the two files; empty: the executable's folder, or, when that is not writable,
  // the launcher's state folder (ChooseCrashFolder).
  std::string folder;
  uint64_t memory_limit = DefaultDumpMemoryLimit();
};

// Installs the handlers; call once, from the main thread, first thing in main. False when the
// folder cannot be opened or a handler cannot be installed (the others stay installed).
// Main thread only; not thread-safe against itself.
bool InstallCrashHandler(const CrashHandlerOptions& options = {});

// Gives the calling thread an alternate signal stack (allocated once per thread and kept for
// the thread's life), so that a stack overflow on it is reported. Any thread.
bool PrepareThreadForCrashes();

// The executable's folder when it is writable; otherwise state_home (XDG_STATE_HOME) +
// "/ornalaunch", or home + "/.local/state/ornalaunch" when state_home is empty.
std::string ChooseCrashFolder(const std::string& executable_folder, const std::string& state_home,
                              const std::string& home);

// The report's name of an exception code ("access violation", "Unknown Exception", ...).
const char* ExceptionName(uint32_t code);

}  // namespace diagnostics
