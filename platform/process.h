// Starting programs without a shell, and watching them. The one home of process start: every
// program the launcher runs (the game, the voice tool, an installer) goes through SpawnProcess.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A started child process. Not copyable; the owner polls it on its own thread.
class Process {
 public:
  Process() = default;
  ~Process();  // reaps the child if it has ended; a running child is left running
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const { return pid_ > 0; }
  int32_t pid() const { return pid_; }
  // waitpid with WNOHANG: true while the child has not ended. Once it has, its exit status is
  // kept and the child reaped.
  bool IsRunning();
  // The exit code (0-255), or 128 + signal for a child ended by a signal; -1 while running.
  int ExitCode() const { return exit_code_; }
  // Waits for the end without limit (tests and shutdown paths).
  int Wait();
  // Forgets the child without waiting (the handle is "closed"); it is reaped later if it ends
  // while the object lives, never killed.
  void Release();

 private:
  friend int SpawnProcess(const std::vector<std::string>&, int, Process*);
  int32_t pid_ = 0;
  int exit_code_ = -1;
};

// Starts argv[0] with the arguments argv[1...], with the caller's environment and current folder,
// no shell and no descriptor of the caller but 0, 1 and 2. With exec_fd >= 0 the program is run
// from that open descriptor (fexecve) and argv[0] is only its name, so that the bytes a caller
// checked through the descriptor are the bytes that run, whatever happens to the path meanwhile.
// Returns 0 with *out set, or the errno of the failed start (ENOENT for a missing program, EACCES,
// ENOEXEC, ...): a failed exec is reported back, never left as a child that exits at once.
int SpawnProcess(const std::vector<std::string>& argv, int exec_fd, Process* out);

}  // namespace platform
