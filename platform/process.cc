/*
 * Starts child programs with fork and exec and tracks each one through a Process that owns its pid
 * until the child is reaped. SpawnProcess reports a failed exec back through a close-on-exec pipe,
 * so the failure comes back as an error instead of as a Process. IsRunning, Wait and Release reap
 * the child and keep its decoded exit status.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// Reports the status as a shell does: exit 3 gives 3, and death by signal 9 gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::~Process() { Release(); }

Process::Process(Process&& other) noexcept : pid_(other.pid_), exit_code_(other.exit_code_) {
  other.pid_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = other.pid_;
    exit_code_ = other.exit_code_;
    other.pid_ = 0;
  }
  return *this;
}

bool Process::IsRunning() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  // Any result other than the pid itself, such as an error, leaves -1 and forgets the pid.
  exit_code_ = r == pid_ ? DecodeStatus(status) : -1;
  pid_ = 0;
  return false;
}

int Process::Wait() {
  if (pid_ <= 0) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_code_ = r == pid_ ? DecodeStatus(status) : -1;
  pid_ = 0;
  return exit_code_;
}

void Process::Release() {
  if (pid_ > 0) IsRunning();  // reaps a child that has already ended
  pid_ = 0;
}

int SpawnProcess(const std::vector<std::string>& argv, int exec_fd, Process* out) {
  if (argv.empty()) return EINVAL;
  // Everything the child needs is prepared before fork: after it, in a threaded parent, only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    return saved;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child starts with no blocked signals and default handlers, whatever the parent had set.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // No inherited descriptors: everything above stderr closes at exec (the report pipe too,
    // which tells the parent that exec worked).
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (exec_fd >= 0) {
      fexecve(exec_fd, args.data(), environ);
    } else {
      execv(args[0], args.data());
    }
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof(error));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    // A successful exec closes the write end, so 0 bytes means success, while a full int is the
    // child's errno.
    n = read(report[0], &error, sizeof(error));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(error))) {
    int status;
    // The failed child is reaped here so that it does not linger as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An errno of 0 from the child is still reported as a failure, as EIO.
    return error != 0 ? error : EIO;
  }
  *out = Process();
  out->pid_ = pid;
  out->exit_code_ = -1;
  return 0;
}

}  // namespace platform
