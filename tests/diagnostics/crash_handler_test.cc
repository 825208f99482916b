// Child processes fail in each way the crash handler catches; their report is read back by
// pattern and their dump by LLVM's obj2yaml and by lldb, readers nobody here wrote.
#include "launcher_web/diagnostics/crash_handler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

// Passed to posix_spawn so children inherit the test's environment.
extern char** environ;

namespace diagnostics {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// pid stays 0 when the pipe or spawn fails. status is what waitpid stored.
struct RunResult {
  int pid = 0;
  int status = 0;
  std::string out;
};

// Runs argv with its standard output captured.
RunResult RunProgram(const std::vector<std::string>& args) {
  // Standard output goes through a pipe, standard input comes from /dev/null, and standard error
  // is inherited.
  RunResult result;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // With standard input at /dev/null, a child that reads stdin gets end of file at once instead of
  // blocking.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] must be a full path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // On spawn failure, result keeps pid 0, status 0 and empty output.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) result.out.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, &result.status, 0);
  result.pid = pid;
  return result;
}

// The fields of a dump as obj2yaml decodes them.
struct DumpView {
  std::string yaml;
  uint64_t exception_code = 0, exception_address = 0, exception_thread = 0;
  std::vector<uint64_t> parameters;
  uint64_t thread_id = 0;
  uint64_t stack_start = 0;
  size_t stack_bytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> modules;  // base, size
  size_t memory_ranges = 0;
};

// Finds key at or after from and parses the hex that follows it. stoull skips spaces and accepts a
// 0x prefix. Returns UINT64_MAX when the key is missing. Lookups depend on the order in which
// obj2yaml prints fields.
uint64_t HexAfter(const std::string& text, const std::string& key, size_t from = 0) {
  size_t at = text.find(key, from);
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(text.substr(at + key.size()), nullptr, 16);
}

DumpView ReadDump(const std::string& path) {
  DumpView view;
  RunResult r = RunProgram({"/usr/bin/obj2yaml", path});
  // Memory contents are megabytes of hex; keep their byte count only, so the text stays small.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t content = line.find("Content:");
    if (content != std::string::npos) {
      size_t digits = line.find_first_not_of(' ', content + 8);
      // An unquoted hex run of 2n digits counts as n bytes, so "Content: 0A0B0C" becomes "Content:
      // 3 bytes". A quoted value counts as 0.
      size_t count = digits == std::string::npos || line[digits] == '\'' ? 0 : (line.size() - digits) / 2;
      line = line.substr(0, content) + "Content: " + std::to_string(count) + " bytes";
    }
    view.yaml += line + "\n";
  }
  const std::string& y = view.yaml;
  // Field lookups start at the exception stream, so they cannot match the same names in earlier
  // streams.
  size_t exception = y.find("Type:            Exception");
  if (exception != std::string::npos) {
    view.exception_thread = HexAfter(y, "Thread ID:", exception);
    view.exception_code = HexAfter(y, "Exception Code:", exception);
    view.exception_address = HexAfter(y, "Exception Address:", exception);
    uint64_t count = HexAfter(y, "Number of Parameters:", exception);
    // Capped at 15, the most exception parameters a minidump record holds.
    for (uint64_t i = 0; i < count && i < 15; ++i) {
      view.parameters.push_back(HexAfter(y, "Parameter " + std::to_string(i) + ":", exception));
    }
  }
  size_t threads = y.find("Type:            ThreadList");
  if (threads != std::string::npos) {
    // The first thread of the list is taken. Its first memory range is that thread's stack.
    view.thread_id = HexAfter(y, "Thread Id:", threads);
    view.stack_start = HexAfter(y, "Start of Memory Range:", threads);
    std::smatch m;
    std::string rest = y.substr(threads);
    // The match depends on the "N bytes" text produced by the rewrite above.
    if (std::regex_search(rest, m, std::regex("Stack:\\s+Start of Memory Range: *0x[0-9A-F]+\\s+Content: *(\\d+) bytes"))) {
      view.stack_bytes = std::stoull(m[1]);
    }
  }
  // Modules are collected from the whole text as base and size pairs, which are used later to
  // place the exception address.
  std::regex module("Base of Image: *0x([0-9A-F]+)\\s+Size of Image: *0x([0-9A-F]+)");
  for (auto it = std::sregex_iterator(y.begin(), y.end(), module); it != std::sregex_iterator(); ++it) {
    view.modules.emplace_back(std::stoull((*it)[1], nullptr, 16), std::stoull((*it)[2], nullptr, 16));
  }
  size_t memory = y.find("Type:            MemoryList");
  if (memory != std::string::npos) {
    std::string rest = y.substr(memory);
    size_t at = 0;
    // Each list entry begins with "- Start of Memory Range:". at is advanced past each match so
    // the search moves on.
    while ((at = rest.find("- Start of Memory Range:", at)) != std::string::npos) {
      ++view.memory_ranges;
      ++at;
    }
  }
  return view;
}

std::string Lldb(const std::string& dump, const std::vector<std::string>& commands) {
  // Debian's lldb-14 looks for its Python module in the wrong place; point it there.
  std::vector<std::string> args = {"/usr/bin/env",
                                   "PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages",
                                   "/usr/bin/timeout", "120", "/usr/bin/lldb-14", "-b", "-x", "-c", dump};
  // Each command is passed with -o and runs in batch mode (-b) against the dump opened as a core
  // (-c), without init files (-x). timeout ends lldb after 120 seconds.
  for (const std::string& c : commands) {
    args.push_back("-o");
    args.push_back(c);
  }
  return RunProgram(args).out;
}

struct Case {
  const char* way;
  uint32_t code;
  const char* access;   // "Write to 0x00000000" etc., or "" when the line has no access part
  const char* stdout_first;  // a line printed before the handler's own, or ""
  // True when the fault happens on a thread other than the main one, whose thread id equals the
  // process id.
  bool other_thread;
};
// Each way crash_child knows, with the code, access text and earlier output the report must show
// for it.
const Case kCases[] = {
    {"null_write", kAccessViolation, "Write to 0x00000000", "", false},
    {"null_read", kAccessViolation, "Read from 0x00000000", "", false},
    {"abort", kFailFast, "", "", false},
    {"divide", kIntDivideByZero, "", "", false},
    {"illegal", kIllegalInstruction, "", "", false},
    {"breakpoint", kBreakpoint, "", "", false},
    {"stack_overflow", kStackOverflow, "", "", false},
    {"exception", kCppException, "", "", false},
    {"pure_virtual", kAccessViolation, "Write to 0x00000000", "Server crashed by PureVirtualCall\n", false},
    {"bus", kInPageError, "", "", false},
    {"thread", kAccessViolation, "Write to 0x00000000", "", true},
    {"thread_overflow", kStackOverflow, "", "", true},
};

TEST(CrashHandler, EveryWayLeavesReportAndDumpThatOutsideReadersOpen) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.way);
    TempDir dir;
    // Each child runs with a fresh folder, so report and dump names carry only its pid.
    RunResult run = RunProgram({CRASH_CHILD, dir.path().string(), c.way});
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    // The handler turns the fault into an exit with status 1 rather than death by a signal.
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    std::string base = "crash_child." + std::to_string(run.pid);
    EXPECT_EQ(run.out, std::string(c.stdout_first) + "Server crashed. Check Dump file " + base + "\n");

    std::string report_path = dir / (base + ".crash");
    std::string dump_path = dir / (base + ".dmp");
    for (const std::string& path : {report_path, dump_path}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      // Both files must be readable by their owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }

    // The report, line by line.
    std::string report = ReadFile(report_path);
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 6u) << report;
    std::string stamp = "\\[\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\]";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\*\\*\\* Crash Report \\*\\*\\* " + stamp))) << lines[0];
    // "*** Crash Report *** " is 21 characters, so the second line must be the bare bracketed
    // timestamp.
    EXPECT_EQ(lines[0].substr(21), lines[1]);
    char code_text[16];
    std::snprintf(code_text, sizeof(code_text), "%08x", c.code);
    // Escapes the regex metacharacters in names such as "Microsoft C++ Exception".
    std::string name = std::regex_replace(ExceptionName(c.code), std::regex("[+().]"), "\\$&");
    std::string exception_line = "Exception: " + name + "\\(" + code_text +
                                 "\\) has occurred at 0x[0-9a-f]{8,16}" +
                                 (c.access[0] != '\0' ? std::string(" - ") + c.access : std::string());
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(exception_line))) << lines[2];
    EXPECT_EQ(lines[3], "*** Module List ***");
    std::regex module_line("Module Name: (\\S+) Image Name: (\\S+) (at [0-9a-f]{16} \\(size \\d+\\))?");
    bool saw_vdso = false;
    // Every line between the header and the final one must be a module line. The report ends with
    // an empty line.
    for (size_t i = 4; i + 1 < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, module_line)) << lines[i];
      if (m[1] == "linux-vdso.so.1") {
        saw_vdso = true;
        // The vDSO has no image file, so its line has no load address.
        EXPECT_FALSE(m[3].matched) << "no image file, so no load address";
      }
    }
    EXPECT_TRUE(saw_vdso);
    EXPECT_EQ(lines.back(), "");
    // The first module listed is the crashing executable itself.
    EXPECT_NE(lines[4].find("Image Name: " CRASH_CHILD " at "), std::string::npos) << lines[4];

    // The dump, decoded by obj2yaml.
    DumpView dump = ReadDump(dump_path);
    EXPECT_NE(dump.yaml.find("--- !minidump"), std::string::npos);
    EXPECT_EQ(dump.exception_code, c.code);
    // The crashing thread is the first one in the thread list.
    EXPECT_EQ(dump.exception_thread, dump.thread_id);
    if (c.other_thread) {
      EXPECT_NE(dump.thread_id, static_cast<uint64_t>(run.pid));
    } else {
      EXPECT_EQ(dump.thread_id, static_cast<uint64_t>(run.pid));
    }
    if (c.access[0] != '\0') {
      ASSERT_EQ(dump.parameters.size(), 2u);
      // For access violations, parameter 0 is 1 for a write and 0 for a read, and parameter 1 is
      // the faulting address, 0.
      EXPECT_EQ(dump.parameters[0], c.access[0] == 'W' ? 1u : 0u);
      EXPECT_EQ(dump.parameters[1], 0u);
    }
    bool inside = false;
    for (auto [module_base, size] : dump.modules) {
      // The exception address must fall inside at least one listed module's range.
      inside |= dump.exception_address >= module_base && dump.exception_address < module_base + size;
    }
    EXPECT_TRUE(inside) << std::hex << dump.exception_address;
    EXPECT_GT(dump.stack_bytes, 128u);
    EXPECT_GT(dump.memory_ranges, 10u);
    EXPECT_GE(dump.modules.size(), 5u);

    // lldb opens it as a core: the same thread, code and instruction pointer, and the stack
    // memory is readable where the thread list puts it, and at the stack pointer unless the stack
    // pointer is in the guard page of an overflowed stack.
    bool overflow = c.code == kStackOverflow;
    char stack_start[32];
    std::snprintf(stack_start, sizeof(stack_start), "0x%llx",
                  static_cast<unsigned long long>(dump.stack_start));
    std::vector<std::string> commands = {"thread list", "register read rip rsp", "image list",
                                         std::string("memory read -c 16 ") + stack_start};
    if (!overflow) commands.push_back("memory read -c 16 $rsp");
    std::string lldb = Lldb(dump_path, commands);
    std::smatch tid;
    // The first tid in lldb's output must be the dump's first thread.
    ASSERT_TRUE(std::regex_search(lldb, tid, std::regex("tid = 0x([0-9a-f]+)"))) << lldb;
    EXPECT_EQ(std::stoull(tid[1].str(), nullptr, 16), dump.thread_id) << lldb;
    char code[64];
    std::snprintf(code, sizeof(code), "Exception 0x%x encountered", c.code);
    EXPECT_NE(lldb.find(code), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("crash_child"), std::string::npos) << lldb;
    EXPECT_NE(lldb.find(std::string(stack_start) + ": "), std::string::npos) << lldb;
    // Any "error:" from lldb means some part of the dump could not be read.
    EXPECT_EQ(lldb.find("error:"), std::string::npos) << lldb;
    std::smatch rsp;
    ASSERT_TRUE(std::regex_search(lldb, rsp, std::regex("rsp = 0x([0-9a-f]+)"))) << lldb;
    if (!overflow) {
      char stack_line[40];
      std::snprintf(stack_line, sizeof(stack_line), "0x%llx: ", std::stoull(rsp[1].str(), nullptr, 16));
      EXPECT_NE(lldb.find(stack_line), std::string::npos) << "stack memory at rsp\n" << lldb;
    }
  }
}

TEST(CrashHandler, TwoProcessesCrashingTogetherWriteSeparateFiles) {
  TempDir dir;
  // One crash runs from a forked child while the other runs through RunProgram, so the two overlap
  // in time. _exit(99) covers a failed exec.
  pid_t first = fork();
  if (first == 0) {
    execl(CRASH_CHILD, CRASH_CHILD, dir.path().c_str(), "null_write", static_cast<char*>(nullptr));
    _exit(99);
  }
  RunResult second = RunProgram({CRASH_CHILD, dir.path().string(), "divide"});
  int status = 0;
  waitpid(first, &status, 0);
  // Each pid must have its own report and dump.
  for (int pid : {static_cast<int>(first), second.pid}) {
    for (const char* suffix : {".crash", ".dmp"}) {
      std::string path = dir / ("crash_child." + std::to_string(pid) + suffix);
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
  }
}

TEST(CrashHandler, ExceptionNames) {
  struct NameCase {
    uint32_t code;
    const char* name;
  };
  const NameCase kNames[] = {
      {0xC0000005, "access violation"},   {0xC00000FD, "stack overflow"},
      {0xE06D7363, "Microsoft C++ Exception"}, {0x80000003, "EXCEPTION_BREAKPOINT"},
      {0xC0000409, "Unknown Exception"},  {0, "Unknown Exception"},
  };
  for (const NameCase& c : kNames) EXPECT_STREQ(ExceptionName(c.code), c.name) << std::hex << c.code;
}

TEST(CrashHandler, FolderFallsBackToTheStateFolderWhenTheExecutableFolderIsReadOnly) {
  TempDir dir;
  std::string writable = dir / "bin";
  std::filesystem::create_directories(writable);
  // A writable executable folder is used as it is.
  EXPECT_EQ(ChooseCrashFolder(writable, "/state", "/home/u"), writable);
  // root ignores directory permissions, so the read-only case is checked only for other users.
  if (::geteuid() != 0) {  // root writes everywhere
    ::chmod(writable.c_str(), 0555);
    // A read-only executable folder falls back to the state folder plus "/ornalaunch".
    EXPECT_EQ(ChooseCrashFolder(writable, "/state", "/home/u"), "/state/ornalaunch");
    ::chmod(writable.c_str(), 0755);
  }
  EXPECT_EQ(ChooseCrashFolder(dir / "missing", "/state", "/home/u"), "/state/ornalaunch");
  // With no state folder, the fallback is the home folder plus "/.local/state/ornalaunch".
  EXPECT_EQ(ChooseCrashFolder(dir / "missing", "", "/home/u"), "/home/u/.local/state/ornalaunch");
}

}  // namespace
}  // namespace diagnostics
