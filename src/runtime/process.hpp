// Child processes: started directly (no shell), waited for blocking or on the executor.
//
//   auto out = runtime::run_output({"uname", {"-r"}});                 // blocking
//   if (out && out->status.success()) use(out->out);
//
//   auto child = runtime::spawn_process(command, {.working_dir = dir, .own_group = true});
//   auto captured = co_await runtime::collect_output(*child, {.keep = 10 << 20});   // async
//
// Starting: posix_spawn (posix_spawnp only for a bare name, looked up in PATH), the process's
// environment, standard output and error on pipes. Our pipe ends are close-on-exec and the
// child closes every descriptor above 2 before exec, so no descriptor of the host leaks into
// it. The child starts with no blocked signals and default dispositions (a host that ignores
// SIGPIPE, as CPython does, does not pass that on). A program that cannot be started is an
// error value at once ("{} (os error {})"), never a hang.
//
// Asynchronous waiting uses a pidfd and the pipes as stream descriptors on the awaiting
// coroutine's executor, read concurrently: no thread per child.
//
// Child owns a started process: destroying one that was not reaped kills it (its whole group
// when it leads one) and reaps it, in the background when a pidfd is at hand, so no process
// outlives its owner unnoticed and no zombie is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "os/fd.hpp"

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
  int os_error = 0;        // the errno behind it, when there is one
  bool cancelled = false;  // the wait was abandoned, not failed
  const std::string& message() const { return text; }
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
};

// Where the child's standard input comes from.
enum class StdinMode {
  Null,     // /dev/null
  Inherit,  // the host's
  // The host's, unless it is a terminal: a child outside the terminal's foreground process
  // group would be stopped on its first read and never end, so it gets /dev/null then.
  InheritUnlessTerminal,
};

struct SpawnOptions {
  // The child's current directory; empty keeps the host's. A relative one is taken relative to
  // the host's current directory, like a relative program path.
  std::filesystem::path working_dir;
  StdinMode stdin_mode = StdinMode::Null;
  // The child leads a new process group; killing it kills the group.
  bool own_group = false;
};

class Child {
 public:
  Child(pid_t pid, os::Fd out, os::Fd err, os::Fd pidfd, bool own_group)
      : pid_(pid),
        out_(std::move(out)),
        err_(std::move(err)),
        pidfd_(std::move(pidfd)),
        own_group_(own_group) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool own_group() const { return own_group_; }
  os::Fd& stdout_pipe() { return out_; }
  os::Fd& stderr_pipe() { return err_; }
  // Readable once the child has exited; may be empty when the kernel offers no pidfds.
  os::Fd& pidfd() { return pidfd_; }
  // The status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // SIGKILL to the child, or to its whole group when it leads one. Does nothing once reaped
  // (its id may then belong to someone else).
  void kill();

  // Reaps the child when it has exited; none while it still runs.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();

  // Blocks until the child ends and reaps it; a second call answers the same status.
  std::expected<ExitStatus, ProcessError> wait();

 private:
  pid_t pid_ = -1;
  os::Fd out_;
  os::Fd err_;
  os::Fd pidfd_;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
};

// Starts `command` with standard output and error on pipes.
std::expected<Child, ProcessError> spawn_process(const Command& command,
                                                 const SpawnOptions& options = {});

// Starts `command`, reads standard output and error to their ends (both at once, so a child
// filling one pipe never stalls), and waits for it. A non-zero exit is a status, not an error.
std::expected<ProcessOutput, ProcessError> run_output(const Command& command);

// ---- waiting on the executor ----

// One captured stream: the first bytes kept, the count of those read and dropped after them.
struct CapturedStream {
  std::string bytes;
  std::uint64_t dropped = 0;
};

struct CapturedOutput {
  ExitStatus status;
  CapturedStream out;
  CapturedStream err;
};

struct OutputLimits {
  // Bytes kept of each stream; the rest is read and dropped, so the child never blocks.
  std::size_t keep = std::numeric_limits<std::size_t>::max();
  // After the child exited, the pipes are read this much longer and then closed, so a process
  // it left behind holding them never holds the wait (nor is it killed).
  std::chrono::milliseconds exit_grace{200};
};

// Reads both pipes and waits for the exit, all at once on the awaiting coroutine's executor
// (which must be the strand the caller races on). Takes the pipes out of `child`; reaps it.
// A cancelled wait answers an error marked `cancelled` and leaves the child running for its
// owner to kill.
boost::asio::awaitable<std::expected<CapturedOutput, ProcessError>> collect_output(
    Child& child, OutputLimits limits);

// Kills the child (its group when it leads one) and waits on the executor until it is reaped.
boost::asio::awaitable<void> kill_and_reap(Child& child);

}  // namespace tarnwick::runtime
