// Child processes, blocking form.
//
//   auto out = runtime::run_output({"uname", {"-r"}});
//   if (out && out->status.success()) use(out->out);
//
// A program is started directly (no shell) with posix_spawnp: a name without '/' is looked up
// in PATH, the process's environment and working directory are inherited, standard input is
// /dev/null, standard output and error are pipes. Our pipe ends are close-on-exec, so other
// children started at the same time never hold them open. The child starts with no blocked
// signals and default dispositions (a host that ignores SIGPIPE does not pass that on). A
// program that cannot be started is an error value at once, never a hang.
//
// Child owns a started process: destroying one that was not waited for kills and reaps it, so
// no process outlives its owner. Async forms (pidfd waits, process groups) build on Fd, Child
// and spawn_process.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::runtime {

struct Command {
  std::string program;            // a name looked up in PATH, or a path containing '/'
  std::vector<std::string> args;  // the arguments after the program name
};

struct ExitStatus {
  std::optional<int> code;    // set when the program exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit status {}" or "terminated by signal {}".
  std::string message() const;
};

struct ProcessError {
  std::string text;
  const std::string& message() const { return text; }
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
};

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

class Child {
 public:
  Child(pid_t pid, Fd out, Fd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // Blocks until the child ends and reaps it; a second call answers the same status.
  std::expected<ExitStatus, ProcessError> wait();

 private:
  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  std::optional<ExitStatus> status_;
};

// Starts `command` with standard output and error on pipes.
std::expected<Child, ProcessError> spawn_process(const Command& command);

// Starts `command`, reads standard output and error to their ends (both at once, so a child
// filling one pipe never stalls), and waits for it. A non-zero exit is a status, not an error.
std::expected<ProcessOutput, ProcessError> run_output(const Command& command);

}  // namespace tarnwick::runtime
