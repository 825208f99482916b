/*
 * Installs signal and terminate hooks that turn a fatal fault into a minidump and a text report
 * named "<exe>.<pid>", then end the process with status 1. InstallCrashHandler does everything
 * that cannot safely run inside a signal handler ahead of time: it opens the output folder, caches
 * the executable name, the time-zone offset and the CPU and OS facts in globals, sets up an
 * alternate stack and registers OnSignal. At crash time OnSignal lets one thread through and
 * Classify turns the signal into a Windows exception code. Report then re-reads /proc/self/maps
 * and the loaded modules into fixed .bss buffers, and WriteDump and WriteReport format from those
 * buffers without touching the heap. Failures that raise no signal (std::terminate, pure virtual
 * calls) go through RaiseAs, so they are classified on the failing thread with its own registers.
 */
#include "launcher_web/diagnostics/crash_handler.h"

#include <cxxabi.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/paths.h"
#include "platform/system_sources.h"

#ifndef ORNA_CRASH_DUMP_MEMORY_MB
// Dump memory budget in MiB when the build sets none; DefaultDumpMemoryLimit still caps it at
// kMaxDumpMemory.
#define ORNA_CRASH_DUMP_MEMORY_MB 1024
#endif

namespace diagnostics {
namespace {

// 3 GiB. Together with the records and the maps copy, this keeps the dump below the 4 GiB that
// DumpWriter's 32-bit offsets can address.
constexpr uint64_t kMaxDumpMemory = 3ull << 30;
// The handler runs on this stack, so it still has room after the thread's own stack has
// overflowed; Report's locals, such as the 1232-byte context, live here.
constexpr size_t kAltStackSize = 256 * 1024;
// Each of these signals is routed to OnSignal. SIGABRT is included so that abort() and OnTerminate
// are reported too.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// ---- what installation prepares for crash time ----------------------------------------------

int g_folder_fd = -1;
// Stays at this default when ExecutablePath is empty or its last part does not fit; it is the stem
// of both crash file names.
char g_exe_name[256] = "unknown.exe";
// Stands in for the main program's empty name in the module list.
char g_exe_path[1024] = "";
uint64_t g_memory_limit = 0;
// Taken from localtime_r at installation, because the time-zone code cannot run at crash time;
// AppendTime adds it to CLOCK_REALTIME.
long g_utc_offset_seconds = 0;
// Copied into the dump's system-info stream, since reading them needs file and parsing work that
// is unsafe inside a handler.
uint16_t g_cpu_level = 0, g_cpu_revision = 0;
uint8_t g_cpu_count = 0;
uint32_t g_os_major = 0, g_os_minor = 0, g_os_build = 0;
uint32_t g_cpu_vendor[3] = {0, 0, 0};

// Which thread is reporting (0: none). A failure raised by the terminate and pure-call hooks
// leaves its code here for the signal handler of the same thread.
std::atomic<long> g_reporting_thread{0};
// Written by RaiseAs just before it raises its signal, and read by Classify on the same thread.
struct Pending {
  std::atomic<long> thread{0};
  uint32_t code = 0;
  bool has_access = false;  // the two access-violation parameters (write, address 0)
};
// Classify matches thread against the current thread id, so a pending code is used only by the
// thread that set it.
Pending g_pending;

// ---- crash-time buffers (reserved in .bss; touched only when reporting) ---------------------

constexpr size_t kMapsBytes = 2 << 20;
// A 2 MiB copy of /proc/self/maps; a longer file is cut off there, possibly in the middle of a
// line.
char g_maps[kMapsBytes];
size_t g_maps_size = 0;

// One mapping from the maps text; bytes and rva are filled in by ChooseMemory and WriteDump on
// each report.
struct Region {
  uint64_t start, end;  // the mapping
  uint64_t bytes;       // how much of it goes into the dump (from start)
  uint32_t rva;
};
// Mappings beyond this count are not put into the dump.
constexpr size_t kMaxRegions = 16384;
Region g_regions[kMaxRegions];
size_t g_region_count = 0;

// name_rva is set by WriteDump once the module's name string has been written.
struct Module {
  uint64_t base, size;
  bool has_file;
  uint32_t name_rva;
  // Paths are cut to 511 characters plus the terminator.
  char path[512];
};
// dl_iterate_phdr is stopped once this many modules are held.
constexpr size_t kMaxModules = 1024;
Module g_modules[kMaxModules];
size_t g_module_count = 0;

// WriteReport also uses the last 64 bytes of this buffer as scratch for the time stamp.
char g_text[64 * 1024];  // the report and the small dump records are formatted here

// ---- async-signal-safe helpers ---------------------------------------------------------------

long CurrentThreadId() { return syscall(SYS_gettid); }

// Resumes after short writes and EINTR; any other error or a zero-byte write silently ends the
// write.
void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Appends to a fixed buffer; what does not fit is dropped.
class Text {
 public:
  // Never writes a terminator; callers pass size() along with data().
  Text(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  Text& Str(const char* s) {
    while (*s != '\0') Char(*s++);
    return *this;
  }
  Text& Char(char c) {
    if (size_ < capacity_) buffer_[size_++] = c;
    return *this;
  }
  // Collects the digits backwards, then emits them left-padded with zeros to width: Dec(7, 2)
  // gives "07", and Dec(2024, 2) still gives all four digits. 24 slots hold the 20 digits of the
  // largest uint64_t.
  Text& Dec(uint64_t value, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
    return *this;
  }
  // Lowercase and zero-padded the same way: Hex(0x1f, 8) gives "0000001f".
  Text& Hex(uint64_t value, int width) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0);
    for (int i = n; i < width; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
    return *this;
  }
  const char* data() const { return buffer_; }
  size_t size() const { return size_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t size_ = 0;
};

// Civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm; no library calls,
// which may take the time zone lock).
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  // Moves the epoch to 0000-03-01 so that a leap day falls last in its year. Trace for z = 0: z =
  // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 1969 +
  // 1 = 1970.
  z += 719468;
  // Floor division, so days before the shifted epoch fall into the earlier era.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(y + (*month <= 2));
}

// "[YYYY/MM/DD hh:mm:ss.mmm]" in local time (the offset taken at installation).
void AppendTime(Text* text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t seconds = now.tv_sec + g_utc_offset_seconds;
  // Floors toward minus infinity, so that rest stays within 0..86399 even for times before 1970.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  int year, month, day;
  CivilFromDays(days, &year, &month, &day);
  text->Char('[').Dec(year, 4).Char('/').Dec(month, 2).Char('/').Dec(day, 2).Char(' ');
  text->Dec(rest / 3600, 2).Char(':').Dec(rest / 60 % 60, 2).Char(':').Dec(rest % 60, 2);
  text->Char('.').Dec(now.tv_nsec / 1000000, 3).Char(']');
}

bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Reads lowercase hex only, as /proc/self/maps prints it, stops at the first other character and
// leaves *p pointing there.
uint64_t ParseHexField(const char** p) {
  uint64_t value = 0;
  while (true) {
    char c = **p;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return value;
    value = value << 4 | static_cast<uint64_t>(digit);
    ++*p;
  }
}

// Uses raw open/read/close rather than streams, which could allocate or lock inside the handler.
void ReadMaps() {
  g_maps_size = 0;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (g_maps_size < kMapsBytes) {
    ssize_t n = ::read(fd, g_maps + g_maps_size, kMapsBytes - g_maps_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_maps_size += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The readable mappings worth copying: not the kernel's [vvar]/[vsyscall] pages and not device
// memory, whose reads can have side effects.
void CollectRegions() {
  // Each line reads "start-end perms offset dev inode [path]"; only the address range, the read
  // bit and the path are used.
  g_region_count = 0;
  const char* p = g_maps;
  const char* end = g_maps + g_maps_size;
  while (p < end && g_region_count < kMaxRegions) {
    const char* line = p;
    // A last line without a newline ends at end; p then moves past end, and the loop stops after
    // that line.
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (eol == nullptr) eol = end;
    p = eol + 1;
    const char* q = line;
    uint64_t start = ParseHexField(&q);
    if (*q++ != '-') continue;
    uint64_t stop = ParseHexField(&q);
    // q now points at the permissions; q + 4 > eol guards the read of the four permission
    // characters, and only readable mappings go on.
    if (*q++ != ' ' || q + 4 > eol || q[0] != 'r') continue;
    // The path is the text after the fifth field.
    const char* path = q;
    // Skips permissions, offset, device and inode. An anonymous mapping has no path, and the
    // pointer then stops at eol.
    for (int field = 0; field < 4 && path < eol; ++field) {
      while (path < eol && *path != ' ') ++path;
      while (path < eol && *path == ' ') ++path;
    }
    // The prefix matches "[vvar]" as well as longer names that begin with it.
    if (StartsWith(path, "[vvar") || StartsWith(path, "[vsyscall]")) continue;
    // /dev/zero and /dev/shm/ mappings are ordinary memory and are kept.
    if (StartsWith(path, "/dev/") && !StartsWith(path, "/dev/zero") && !StartsWith(path, "/dev/shm/")) {
      continue;
    }
    if (stop <= start) continue;
    g_regions[g_region_count++] = Region{start, stop, 0, 0};
  }
}

// dl_iterate_phdr callback. Returning 1 stops the iteration once the table is full. The image
// spans its PT_LOAD segments from the lowest page: a lowest p_vaddr of 0x1200 gives base dlpi_addr
// + 0x1000 and a size of high - 0x1000.
int CollectModule(dl_phdr_info* info, size_t, void*) {
  if (g_module_count >= kMaxModules) return 1;
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    low = ph.p_vaddr < low ? ph.p_vaddr : low;
    high = ph.p_vaddr + ph.p_memsz > high ? ph.p_vaddr + ph.p_memsz : high;
  }
  // A module without a loadable segment has no range and is skipped.
  if (low == UINT64_MAX) return 0;
  Module& m = g_modules[g_module_count++];
  m.base = info->dlpi_addr + (low & ~uint64_t{4095});
  m.size = high - (low & ~uint64_t{4095});
  const char* name = info->dlpi_name;
  // glibc reports the main program first, with an empty name. Later nameless entries stay empty
  // here and are named below.
  if (name == nullptr || name[0] == '\0') name = g_module_count == 1 ? g_exe_path : "";
  size_t length = std::strlen(name);
  if (length >= sizeof(m.path)) length = sizeof(m.path) - 1;
  std::memcpy(m.path, name, length);
  m.path[length] = '\0';
  // The vDSO and anything else without a readable image file has nothing to load symbols from.
  m.has_file = m.path[0] == '/' && ::access(m.path, R_OK) == 0;
  // Gives nameless modules a fixed name, so no entry in the dump is blank.
  if (m.path[0] == '\0') {
    const char* vdso = "linux-vdso.so.1";
    std::memcpy(m.path, vdso, std::strlen(vdso) + 1);
  }
  return 0;
}

const char* BaseNameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// ---- the failure being reported --------------------------------------------------------------

struct Failure {
  uint32_t code = 0;
  // The instruction pointer of the failing code; Classify moves it back by one for an int3 trap.
  uint64_t address = 0;  // where it happened
  uint32_t parameter_count = 0;
  uint64_t parameters[2] = {0, 0};
  long thread_id = 0;
  // Points into the signal frame and is valid only while the handler runs.
  const ucontext_t* context = nullptr;
};

// The dump then has no address on architectures other than these two.
uint64_t InstructionPointer(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

uint64_t StackPointer(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.sp;
#else
  (void)uc;
  return 0;
#endif
}

// Checks bit 1 of the x86-64 page-fault error code; on other architectures every fault is reported
// as a read.
bool IsWriteFault(const ucontext_t* uc) {
#if defined(__x86_64__)
  return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page fault error code: W/R bit
#else
  (void)uc;
  return false;
#endif
}

// Builds the exception record; a pending code from RaiseAs on this thread wins over whatever the
// signal says.
Failure Classify(int signal, const siginfo_t* info, const ucontext_t* uc) {
  Failure f;
  f.thread_id = CurrentThreadId();
  f.context = uc;
  f.address = uc != nullptr ? InstructionPointer(uc) : 0;
  uint64_t fault = reinterpret_cast<uint64_t>(info != nullptr ? info->si_addr : nullptr);
  // A pure-call failure gets the access-violation parameters "write to 0"; the real fault details
  // of the raised signal are ignored.
  if (g_pending.thread.load() == f.thread_id) {
    f.code = g_pending.code;
    if (g_pending.has_access) {
      f.parameter_count = 2;
      f.parameters[0] = 1;  // a write
      f.parameters[1] = 0;  // to address 0
    }
    return f;
  }
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: {
      uint64_t sp = uc != nullptr ? StackPointer(uc) : 0;
      uint64_t distance = fault > sp ? fault - sp : sp - fault;
      // A fault right at the stack pointer is the guard page below the stack (unmapped for the
      // main thread's stack, a PROT_NONE page for other threads).
      bool overflow = signal == SIGSEGV && fault != 0 && sp != 0 && distance < 65536;
      f.code = signal == SIGBUS ? kInPageError : overflow ? kStackOverflow : kAccessViolation;
      f.parameter_count = 2;
      // The Windows access-violation layout: 1 for a write or 0 for a read, then the faulting
      // address.
      f.parameters[0] = uc != nullptr && IsWriteFault(uc) ? 1 : 0;
      f.parameters[1] = fault;
      break;
    }
    case SIGILL: f.code = kIllegalInstruction; break;
    case SIGFPE:
      // Each floating-point si_code gets the code that ExceptionName lists under the same value;
      // FPE_INTDIV and any unknown si_code read as an integer divide by zero.
      switch (info != nullptr ? info->si_code : 0) {
        case FPE_INTOVF: f.code = kIntOverflow; break;
        case FPE_FLTDIV: f.code = 0xC000008E; break;
        case FPE_FLTOVF: f.code = 0xC0000091; break;
        case FPE_FLTUND: f.code = 0xC0000093; break;
        case FPE_FLTRES: f.code = 0xC000008F; break;
        case FPE_FLTINV: f.code = 0xC0000090; break;
        case FPE_FLTSUB: f.code = 0xC000008C; break;
        default: f.code = kIntDivideByZero; break;
      }
      break;
    case SIGTRAP:
      f.code = kBreakpoint;
#if defined(__x86_64__)
      // int3 leaves the instruction pointer after itself; the breakpoint is the byte before.
      if (f.address != 0 && info != nullptr && info->si_code == SI_KERNEL) f.address -= 1;
#endif
      break;
    // Of the installed signals, only SIGABRT gets here; a plain abort() is reported as fail-fast.
    default: f.code = kFailFast; break;
  }
  return f;
}

// ---- the minidump -----------------------------------------------------------------------------

#pragma pack(push, 4)
struct MdHeader {
  uint32_t signature, version, stream_count, directory_rva, checksum, time_stamp;
  uint64_t flags;
};
struct MdDirectory {
  uint32_t type, size, rva;
};
struct MdMemoryDescriptor {
  uint64_t start;
  uint32_t size, rva;
};
// teb and suspend_count stay zero; only the id, the stack and the context are filled.
struct MdThread {
  uint32_t id, suspend_count, priority_class, priority;
  uint64_t teb;
  MdMemoryDescriptor stack;
  uint32_t context_size, context_rva;
};
// WriteDump fills only base, size and name_rva; the version, CodeView and misc fields stay zero.
struct MdModule {
  uint64_t base;
  uint32_t size, checksum, time_stamp, name_rva;
  uint32_t version_info[13];
  uint32_t cv_size, cv_rva, misc_size, misc_rva;
  uint64_t reserved0, reserved1;
};
struct MdException {
  uint32_t thread_id, alignment;
  uint32_t code, flags;
  uint64_t record, address;
  uint32_t parameter_count, unused;
  uint64_t parameters[15];
  uint32_t context_size, context_rva;
};
struct MdSystemInfo {
  uint16_t architecture, level, revision;
  uint8_t processors, product_type;
  uint32_t major, minor, build, platform, csd_rva;
  uint16_t suite_mask, reserved;
  uint32_t vendor[3], version_information, feature_information, amd_extended;
};
// flags 1 marks process_id as the only valid field.
struct MdMiscInfo {
  uint32_t size, flags, process_id, create_time, user_time, kernel_time;
};
// The AMD64 thread context as the minidump format stores it.
struct MdContextAmd64 {
  uint64_t home[6];
  uint32_t context_flags, mx_csr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr[6];
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15, rip;
  uint8_t fxsave[512];
  uint8_t vector[26 * 16];
  uint64_t vector_control, debug_control, last_branch_to, last_branch_from, last_exception_to,
      last_exception_from;
};
#pragma pack(pop)
// With pack(4) these records must have the sizes that dump readers expect; a changed field would
// break this, and the asserts stop the build instead.
static_assert(sizeof(MdHeader) == 32);
static_assert(sizeof(MdThread) == 48);
static_assert(sizeof(MdModule) == 108);
static_assert(sizeof(MdException) == 168);
static_assert(sizeof(MdSystemInfo) == 56);
static_assert(sizeof(MdContextAmd64) == 1232);

constexpr uint32_t kThreadListStream = 3, kModuleListStream = 4, kMemoryListStream = 5,
                   kExceptionStream = 6, kSystemInfoStream = 7, kMiscInfoStream = 15,
                   kLinuxMapsStream = 0x47670009;
// The platform id says how readers take the exception code. The codes here are the Windows
// exception codes of the report, so the dump says VER_PLATFORM_WIN32_NT: readers that see the
// Linux id (0x8201) take the code for a signal number (lldb then waits for a signal that never
// comes). The kernel's own view stays in the LinuxMaps stream.
constexpr uint32_t kPlatformWin32Nt = 2;
constexpr uint64_t kFullMemory = 2;           // MiniDumpWithFullMemory
// WriteDump adds exactly seven directory entries: system info, misc, maps, modules, exception,
// thread list and memory list.
constexpr size_t kStreamCount = 7;

// Writes at increasing offsets of the dump file; records are small and written at once.
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}
  // Only moves the offset forward; the space is filled later with WriteAt, which lets lists be
  // written after their contents.
  uint32_t Reserve(uint32_t bytes) {
    uint32_t at = offset_;
    offset_ += bytes;
    return at;
  }
  uint32_t Append(const void* data, uint32_t bytes) {
    uint32_t at = Reserve(bytes);
    WriteAt(at, data, bytes);
    return at;
  }
  // pwrite leaves the file position alone, so writes in any order land at their reserved offsets;
  // short writes are continued.
  void WriteAt(uint32_t at, const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
      ssize_t n = ::pwrite(fd_, p, bytes, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // unreadable source memory: the range stays zero in the file
      p += n;
      at += static_cast<uint32_t>(n);
      bytes -= static_cast<size_t>(n);
    }
  }
  // Copies process memory; a range that faults (EFAULT) is left as zeros.
  void CopyMemory(uint32_t at, uint64_t address, uint64_t bytes) {
    constexpr uint64_t kChunk = 1 << 20;
    for (uint64_t done = 0; done < bytes;) {
      uint64_t step = bytes - done < kChunk ? bytes - done : kChunk;
      ssize_t n = ::pwrite(fd_, reinterpret_cast<const void*>(address + done), step, at + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Moves to the next page boundary: a failure at 0x100800 advances done by 0x800, so the
        // next try starts at 0x101000.
        done += 4096 - ((address + done) & 4095);  // skip the page that failed
        continue;
      }
      done += static_cast<uint64_t>(n);
    }
  }
  // A MINIDUMP_STRING: byte length, then UTF-16 code units (here only ASCII file names).
  uint32_t AppendString(const char* text) {
    uint16_t units[600];
    uint32_t count = 0;
    while (text[count] != '\0' && count < 599) {
      // Each byte is zero-extended to one UTF-16 unit, so bytes above 0x7f come out as Latin-1
      // characters.
      units[count] = static_cast<uint8_t>(text[count]);
      ++count;
    }
    units[count] = 0;
    uint32_t length = count * 2;
    uint32_t at = Append(&length, 4);
    Append(units, (count + 1) * 2);
    return at;
  }
  uint32_t offset() const { return offset_; }

 private:
  int fd_;
  uint32_t offset_ = 0;
};

void FillContext(const ucontext_t* uc, MdContextAmd64* c) {
  std::memset(c, 0, sizeof(*c));
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  // Marks which register groups the reader may trust; the debug and vector parts stay zero.
  c->context_flags = 0x0010000F;  // AMD64: control, integer, segments, floating point
  c->rax = g[REG_RAX]; c->rcx = g[REG_RCX]; c->rdx = g[REG_RDX]; c->rbx = g[REG_RBX];
  c->rsp = g[REG_RSP]; c->rbp = g[REG_RBP]; c->rsi = g[REG_RSI]; c->rdi = g[REG_RDI];
  c->r8 = g[REG_R8]; c->r9 = g[REG_R9]; c->r10 = g[REG_R10]; c->r11 = g[REG_R11];
  c->r12 = g[REG_R12]; c->r13 = g[REG_R13]; c->r14 = g[REG_R14]; c->r15 = g[REG_R15];
  c->rip = g[REG_RIP];
  c->eflags = static_cast<uint32_t>(g[REG_EFL]);
  // The kernel packs cs, gs and fs into this one register as 16-bit fields, from the low end up.
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  c->cs = static_cast<uint16_t>(csgsfs);
  c->gs = static_cast<uint16_t>(csgsfs >> 16);
  c->fs = static_cast<uint16_t>(csgsfs >> 32);
  c->ss = 0x2b;
  c->ds = c->es = 0;
  // With no saved FPU state, fxsave and mx_csr stay zero from the memset.
  if (uc->uc_mcontext.fpregs != nullptr) {
    std::memcpy(c->fxsave, uc->uc_mcontext.fpregs, sizeof(c->fxsave));
    c->mx_csr = uc->uc_mcontext.fpregs->mxcsr;
  }
#else
  (void)uc;
#endif
}

// The regions and how much of each goes in: the crashing thread's stack first, then the small
// mappings, then the large ones, until the limit is reached.
void ChooseMemory(uint64_t stack_pointer, size_t* stack_region) {
  uint64_t budget = g_memory_limit;
  *stack_region = SIZE_MAX;
  for (size_t i = 0; i < g_region_count; ++i) {
    Region& r = g_regions[i];
    r.bytes = 0;
    // After a stack overflow the stack pointer is in the guard page just below the stack.
    bool below = stack_pointer < r.start && r.start - stack_pointer <= 65536 &&
                 (i == 0 || g_regions[i - 1].end <= stack_pointer);
    // A region holding sp always wins; a region found through the gap is taken only while none has
    // been found yet.
    if ((stack_pointer >= r.start && stack_pointer < r.end) || (below && *stack_region == SIZE_MAX)) {
      *stack_region = i;
    }
  }
  if (*stack_region != SIZE_MAX) {
    Region& r = g_regions[*stack_region];
    // The stack goes into the dump in full even when it alone exceeds the budget; the budget then
    // becomes 0.
    r.bytes = r.end - r.start;
    budget = budget > r.bytes ? budget - r.bytes : 0;
  }
  constexpr uint64_t kSmall = 64ull << 20;
  // Pass 0 takes mappings of up to 64 MiB and pass 1 the larger ones; each mapping takes as much
  // of its start as the budget still allows.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < g_region_count && budget > 0; ++i) {
      Region& r = g_regions[i];
      uint64_t size = r.end - r.start;
      if (i == *stack_region || (pass == 0) != (size <= kSmall)) continue;
      r.bytes = size < budget ? size : budget;
      budget -= r.bytes;
    }
  }
}

// Layout: header and directory are reserved at offset 0 but written last, then the small records,
// then the memory list and thread list, then the memory bytes.
void WriteDump(int fd, const Failure& failure) {
  DumpWriter out(fd);
  uint32_t header_rva = out.Reserve(sizeof(MdHeader));
  uint32_t directory_rva = out.Reserve(sizeof(MdDirectory) * kStreamCount);
  MdDirectory directory[kStreamCount] = {};
  size_t streams = 0;

  MdSystemInfo system{};
#if defined(__x86_64__)
  system.architecture = 9;  // AMD64
#elif defined(__aarch64__)
  system.architecture = 12;
#endif
  system.level = g_cpu_level;
  system.revision = g_cpu_revision;
  system.processors = g_cpu_count;
  system.product_type = 1;
  system.major = g_os_major;
  system.minor = g_os_minor;
  system.build = g_os_build;
  system.platform = kPlatformWin32Nt;
  std::memcpy(system.vendor, g_cpu_vendor, sizeof(system.vendor));
  // An empty service-pack string, so that csd_rva points at a valid record.
  system.csd_rva = out.AppendString("");
  directory[streams++] = {kSystemInfoStream, sizeof(system), out.Append(&system, sizeof(system))};

  MdMiscInfo misc{sizeof(MdMiscInfo), 1, static_cast<uint32_t>(::getpid()), 0, 0, 0};
  directory[streams++] = {kMiscInfoStream, sizeof(misc), out.Append(&misc, sizeof(misc))};

  // The raw maps text is stored as a stream, so readers see the kernel's own view of the mappings.
  directory[streams++] = {kLinuxMapsStream, static_cast<uint32_t>(g_maps_size),
                          out.Append(g_maps, static_cast<uint32_t>(g_maps_size))};

  MdContextAmd64 context;
  uint32_t context_size = 0, context_rva = 0;
  // Without a context, the exception and thread records carry size 0 and rva 0.
  if (failure.context != nullptr) {
    FillContext(failure.context, &context);
    context_size = sizeof(context);
    context_rva = out.Append(&context, sizeof(context));
  }

  // The names are written first, so the module records that follow can hold their offsets.
  for (size_t i = 0; i < g_module_count; ++i) g_modules[i].name_rva = out.AppendString(g_modules[i].path);
  uint32_t module_count = static_cast<uint32_t>(g_module_count);
  uint32_t modules_rva = out.Append(&module_count, 4);
  for (size_t i = 0; i < g_module_count; ++i) {
    MdModule m{};
    m.base = g_modules[i].base;
    m.size = static_cast<uint32_t>(g_modules[i].size);
    m.name_rva = g_modules[i].name_rva;
    out.Append(&m, sizeof(m));
  }
  // The stream size is the 4-byte count plus the records.
  directory[streams++] = {kModuleListStream, 4 + module_count * static_cast<uint32_t>(sizeof(MdModule)),
                          modules_rva};

  MdException exception{};
  exception.thread_id = static_cast<uint32_t>(failure.thread_id);
  exception.code = failure.code;
  exception.flags = 1;  // not continuable
  exception.address = failure.address;
  exception.parameter_count = failure.parameter_count;
  exception.parameters[0] = failure.parameters[0];
  exception.parameters[1] = failure.parameters[1];
  exception.context_size = context_size;
  exception.context_rva = context_rva;
  directory[streams++] = {kExceptionStream, sizeof(exception), out.Append(&exception, sizeof(exception))};

  // Memory: the list first, the bytes after it.
  uint64_t sp = failure.context != nullptr ? StackPointer(failure.context) : 0;
  size_t stack_region = SIZE_MAX;
  ChooseMemory(sp, &stack_region);
  uint32_t listed = 0;
  // Counted first, so the list size is known before any region is placed.
  for (size_t i = 0; i < g_region_count; ++i) listed += g_regions[i].bytes > 0 ? 1 : 0;
  uint32_t list_size = 4 + listed * static_cast<uint32_t>(sizeof(MdMemoryDescriptor));
  // Both lists are reserved before the data, so the memory bytes run contiguously from data_rva in
  // region order.
  uint32_t list_rva = out.Reserve(list_size);
  uint32_t threads_rva = out.Reserve(4 + sizeof(MdThread));
  uint32_t data_rva = out.offset();
  uint64_t cursor = data_rva;
  out.WriteAt(list_rva, &listed, 4);
  uint32_t entry_rva = list_rva + 4;
  MdThread thread{};
  thread.id = static_cast<uint32_t>(failure.thread_id);
  thread.context_size = context_size;
  thread.context_rva = context_rva;
  for (size_t i = 0; i < g_region_count; ++i) {
    Region& r = g_regions[i];
    if (r.bytes == 0) continue;
    // Each chosen region gets the next offset; its bytes are copied only after all the lists are
    // written.
    r.rva = static_cast<uint32_t>(cursor);
    MdMemoryDescriptor d{r.start, static_cast<uint32_t>(r.bytes), r.rva};
    out.WriteAt(entry_rva, &d, sizeof(d));
    entry_rva += sizeof(d);
    if (i == stack_region) {
      // The stack from just below the stack pointer (the red zone) to the top of its mapping.
      uint64_t low = sp - 128 >= r.start ? sp - 128 : r.start;
      // The thread's stack descriptor points into the bytes already listed for this region; it is
      // not a second copy.
      thread.stack = {low, static_cast<uint32_t>(r.end - low), static_cast<uint32_t>(r.rva + (low - r.start))};
    }
    cursor += r.bytes;
  }
  // Only the failing thread is recorded; the other threads are parked in OnSignal and are not
  // walked.
  uint32_t thread_count = 1;
  out.WriteAt(threads_rva, &thread_count, 4);
  out.WriteAt(threads_rva + 4, &thread, sizeof(thread));
  directory[streams++] = {kThreadListStream, 4 + static_cast<uint32_t>(sizeof(MdThread)), threads_rva};
  directory[streams++] = {kMemoryListStream, list_size, list_rva};

  for (size_t i = 0; i < g_region_count; ++i) {
    const Region& r = g_regions[i];
    if (r.bytes > 0) out.CopyMemory(r.rva, r.start, r.bytes);
  }
  // Ranges that could not be read are holes; the file still has its full length.
  while (::ftruncate(fd, static_cast<off_t>(cursor)) != 0 && errno == EINTR) {
  }

  // The minidump format's signature and version; time() can be called in a handler.
  MdHeader header{0x504d444d, 0xa793, static_cast<uint32_t>(streams), directory_rva, 0,
                  static_cast<uint32_t>(::time(nullptr)), kFullMemory};
  out.WriteAt(header_rva, &header, sizeof(header));
  // Only the entries actually filled are written; the reserved space is sized for kStreamCount.
  out.WriteAt(directory_rva, directory, sizeof(MdDirectory) * streams);
}

// ---- the report -------------------------------------------------------------------------------

void WriteReport(int fd, const Failure& failure) {
  Text text(g_text, sizeof(g_text));
  // The stamp, at most 25 characters, is copied into stamp before text could grow over these last
  // 64 bytes.
  Text time_text(g_text + sizeof(g_text) - 64, 64);
  AppendTime(&time_text);
  char stamp[64];
  size_t stamp_size = time_text.size();
  std::memcpy(stamp, time_text.data(), stamp_size);
  stamp[stamp_size] = '\0';

  text.Str("*** Crash Report *** ").Str(stamp).Char('\n');
  text.Str(stamp).Char('\n');
  // Addresses are written with all their digits: 64-bit addresses do not fit eight.
  text.Str("Exception: ").Str(ExceptionName(failure.code)).Char('(').Hex(failure.code, 8);
  text.Str(") has occurred at 0x").Hex(failure.address, 8);
  // Only access violations get the read or write line; for a stack overflow the parameters are
  // left out.
  if (failure.code == kAccessViolation && failure.parameter_count >= 2) {
    text.Str(" - ").Str(failure.parameters[0] == 1 ? "Write to" : "Read from").Str(" 0x");
    text.Hex(failure.parameters[1], 8);
  }
  text.Char('\n');
  if (g_module_count == 0) {
    text.Str("Invalid Module Count\n");
  } else {
    text.Str("*** Module List ***\n");
    for (size_t i = 0; i < g_module_count; ++i) {
      const Module& m = g_modules[i];
      text.Str("Module Name: ").Str(BaseNameOf(m.path)).Str(" Image Name: ").Str(m.path).Char(' ');
      // Base and size are printed only for modules with a readable file; the others show just
      // their names.
      if (m.has_file) text.Str("at ").Hex(m.base, 16).Str(" (size ").Dec(m.size).Char(')');
      text.Char('\n');
    }
    text.Char('\n');
  }
  // One write at the end; text beyond the buffer's capacity was already dropped by Text.
  WriteAll(fd, text.data(), text.size());
}

// "<exe>.<pid>" + suffix.
void CrashFileName(const char* suffix, char* out, size_t capacity) {
  // One byte is held back for the terminator: an executable named "launcher", pid 1234 and ".dmp"
  // give "launcher.1234.dmp".
  Text text(out, capacity - 1);
  text.Str(g_exe_name).Char('.').Dec(static_cast<uint64_t>(::getpid())).Str(suffix);
  out[text.size()] = '\0';
}

// Maps and modules are read again here, so the dump describes the process as it is when it fails,
// not at installation.
[[noreturn]] void Report(const Failure& failure) {
  static const char kStart[] = "Server crashed. Check Dump file ";
  WriteAll(STDOUT_FILENO, kStart, sizeof(kStart) - 1);
  ReadMaps();
  CollectRegions();
  g_module_count = 0;
  dl_iterate_phdr(CollectModule, nullptr);

  char name[300];
  CrashFileName(".dmp", name, sizeof(name));
  // O_EXCL leaves an existing dump of the same name untouched and writes no dump; the report below
  // uses O_TRUNC and overwrites.
  int dump = ::openat(g_folder_fd, name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  // The name without a suffix completes the line that was started on stdout.
  CrashFileName("", name, sizeof(name));
  WriteAll(STDOUT_FILENO, name, std::strlen(name));
  WriteAll(STDOUT_FILENO, "\n", 1);
  if (dump >= 0) {
    WriteDump(dump, failure);
    ::close(dump);
  }
  CrashFileName(".crash", name, sizeof(name));
  int report = ::openat(g_folder_fd, name, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (report >= 0) {
    WriteReport(report, failure);
    ::close(report);
  }
  ::_exit(1);
}

// The first thread to swap its id into g_reporting_thread reports; the thread id is used as the
// key because a handler can run in any thread.
void OnSignal(int signal, siginfo_t* info, void* context) {
  long self = CurrentThreadId();
  long expected = 0;
  if (!g_reporting_thread.compare_exchange_strong(expected, self)) {
    // A fault inside the handler ends at once; another thread's failure waits for the end.
    if (expected == self) ::_exit(1);
    while (true) ::pause();
  }
  Report(Classify(signal, info, static_cast<const ucontext_t*>(context)));
}

// Turns a failure without a signal into one, so that it is reported with the thread's real
// registers.
[[noreturn]] void RaiseAs(uint32_t code, bool access, int signal) {
  g_pending.code = code;
  g_pending.has_access = access;
  // The thread id is stored last, so Classify can match it only after code and has_access are in
  // place.
  g_pending.thread.store(CurrentThreadId());
  ::raise(signal);
  ::_exit(1);  // only when the handler is not installed
}

// An uncaught C++ exception is reported as the Microsoft C++ exception code, through SIGABRT.
[[noreturn]] void OnTerminate() { RaiseAs(kCppException, false, SIGABRT); }

// sigaltstack applies only to the calling thread; the mapping is never released, because the stack
// must outlive any later fault.
bool InstallAltStack() {
  void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  return ::sigaltstack(&stack, nullptr) == 0;
}

}  // namespace

// With the default 1024 MiB this gives 1 GiB; a build setting of 4096 MiB is capped at 3 GiB.
uint64_t DefaultDumpMemoryLimit() {
  uint64_t limit = static_cast<uint64_t>(ORNA_CRASH_DUMP_MEMORY_MB) << 20;
  return limit < kMaxDumpMemory ? limit : kMaxDumpMemory;
}

const char* ExceptionName(uint32_t code) {
  switch (code) {
    case 0x80000001: return "EXCEPTION_GUARD_PAGE";
    case 0x80000002: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003: return "EXCEPTION_BREAKPOINT";
    case 0x80000004: return "EXCEPTION_SINGLE_STEP";
    case 0xC0000005: return "access violation";
    case 0xC0000006: return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC0000008: return "EXCEPTION_INVALID_HANDLE";
    case 0xC000001D: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000025: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000026: return "EXCEPTION_INVALID_DISPOSITION";
    case 0xC000008C: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008D: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xC000008E: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC000008F: return "EXCEPTION_FLT_INEXACT_RESULT";
    case 0xC0000090: return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091: return "EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092: return "EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000093: return "EXCEPTION_FLT_UNDERFLOW";
    case 0xC0000094: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095: return "EXCEPTION_INT_OVERFLOW";
    case 0xC0000096: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FD: return "stack overflow";
    case 0xE06D7363: return "Microsoft C++ Exception";
    default: return "Unknown Exception";
  }
}

// Uses the executable's folder when it is writable and searchable, otherwise state_home +
// "/ornalaunch", otherwise home + "/.local/state/ornalaunch".
std::string ChooseCrashFolder(const std::string& executable_folder, const std::string& state_home,
                              const std::string& home) {
  if (!executable_folder.empty() && ::access(executable_folder.c_str(), W_OK | X_OK) == 0) {
    return executable_folder;
  }
  if (!state_home.empty()) return state_home + "/ornalaunch";
  return home + "/.local/state/ornalaunch";
}

// Each additional thread must call this before it can fail, or a stack overflow there leaves the
// handler no stack to run on.
bool PrepareThreadForCrashes() { return InstallAltStack(); }

// Can be called again: the previous folder descriptor is closed and every cached value is read
// afresh.
bool InstallCrashHandler(const CrashHandlerOptions& options) {
  std::string exe = platform::ExecutablePath();
  if (!exe.empty()) {
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string becomes
    // the name.
    std::string name = exe.substr(exe.find_last_of('/') + 1);
    if (!name.empty() && name.size() < sizeof(g_exe_name)) {
      std::memcpy(g_exe_name, name.c_str(), name.size() + 1);
    }
    if (exe.size() < sizeof(g_exe_path)) std::memcpy(g_exe_path, exe.c_str(), exe.size() + 1);
  }
  std::string folder = options.folder;
  if (folder.empty()) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    folder = ChooseCrashFolder(platform::ParentFolder(exe), state != nullptr ? state : "",
                               home != nullptr ? home : "");
    // The state folder is made on demand, private to the user.
    for (size_t at = 1; at <= folder.size(); ++at) {
      if (at == folder.size() || folder[at] == '/') ::mkdir(folder.substr(0, at).c_str(), 0700);
    }
  }
  if (g_folder_fd >= 0) ::close(g_folder_fd);
  // The folder is opened once, so crash-time code only needs openat with a bare file name.
  g_folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_memory_limit = options.memory_limit < kMaxDumpMemory ? options.memory_limit : kMaxDumpMemory;

  // What the crash-time code may not compute itself.
  time_t now = ::time(nullptr);
  struct tm local {};
  // tm_gmtoff includes daylight saving as at installation; a change after that is not seen by the
  // report.
  if (localtime_r(&now, &local) != nullptr) g_utc_offset_seconds = local.tm_gmtoff;
  platform::SystemSources machine;
  platform::CpuInfo cpu = machine.ReadCpu();
  g_cpu_level = cpu.level;
  g_cpu_revision = cpu.revision;
  // Clamped to 255 to fit the dump's 8-bit processor count.
  g_cpu_count = static_cast<uint8_t>(cpu.count > 255 ? 255 : cpu.count);
  char vendor[12] = {};
  // Up to 12 vendor bytes, zero-padded when shorter.
  std::memcpy(vendor, cpu.vendor.data(), cpu.vendor.size() < 12 ? cpu.vendor.size() : 12);
  std::memcpy(g_cpu_vendor, vendor, sizeof(vendor));
  platform::OsVersion os = machine.ReadOsVersion();
  g_os_major = os.major;
  g_os_minor = os.minor;
  g_os_build = os.build;

  // false when the folder cannot be opened or the stack cannot be set up; the handlers are still
  // installed below.
  bool ok = g_folder_fd >= 0 && InstallAltStack();
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  // SA_NODEFER lets a fault inside the handler reach it again (and end the process) instead of
  // being fatal to the kernel's default action without our exit code.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  // sigaction comes first in the expression, so every signal is still installed after an earlier
  // failure.
  for (int signal : kSignals) ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
  std::set_terminate(OnTerminate);
  return ok;
}

}  // namespace diagnostics

// The runtime calls this for a call of a pure virtual function (through an object under
// construction or destruction); it replaces the C++ library's own, which would abort.
extern "C" __attribute__((noreturn)) void __cxa_pure_virtual() {
  // Printed before the report, because this failure raises no signal by itself.
  static const char kMessage[] = "Server crashed by PureVirtualCall\n";
  diagnostics::WriteAll(STDOUT_FILENO, kMessage, sizeof(kMessage) - 1);
  // A pure virtual call is reported as a write to address 0 on this thread.
  diagnostics::RaiseAs(diagnostics::kAccessViolation, true, SIGSEGV);
}
