#include "runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "os/fd.hpp"
#include "runtime/executor.hpp"

extern char** environ;

namespace tarnwick::runtime {

namespace asio = boost::asio;
using os::Fd;

namespace {

ProcessError os_error(int err) {
  return ProcessError{os::error_text(err), err, false};
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// glibc 2.36 declares no pidfd_open with C linkage for C++; the system call is stable.
Fd open_pidfd(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return Fd(fd < 0 ? -1 : static_cast<int>(fd));
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

using asio::posix::stream_descriptor;
using ErrorCode = boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Waits until the pidfd is readable (the process exited). Asio registers descriptors
// edge-triggered and does not remember an edge that came before the wait was queued, and a
// pidfd becomes readable only once; so after queueing the wait, the state is polled, and a
// process already gone completes the wait at once (as a cancellation that the caller tells
// apart by reaping).
template <class Token>
auto async_wait_exit(stream_descriptor& pidfd, Token&& token) {
  auto init = [](auto handler, stream_descriptor* d) {
    d->async_wait(stream_descriptor::wait_read, std::move(handler));
    pollfd probe{d->native_handle(), POLLIN, 0};
    if (::poll(&probe, 1, 0) > 0) {
      ErrorCode ignored;
      d->cancel(ignored);
    }
  };
  return asio::async_initiate<Token, void(ErrorCode)>(init, token, &pidfd);
}

// A descriptor of our own for the child's pidfd (the child keeps its own for reaping later).
std::expected<Fd, ProcessError> duplicate_pidfd(Child& child) {
  if (!child.pidfd())
    return std::unexpected(ProcessError{"waiting for a process needs pidfd support", ENOSYS});
  int fd = ::fcntl(child.pidfd().get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Fd(fd);
}

// Waits on the executor until the child is reaped; an error or a cancellation ends it early.
asio::awaitable<ErrorCode> wait_reaped(Child& child, stream_descriptor& pidfd) {
  for (;;) {
    auto reaped = child.try_wait();
    if (!reaped) co_return ErrorCode(reaped.error().os_error, boost::system::generic_category());
    if (*reaped) co_return ErrorCode{};
    auto [ec] = co_await async_wait_exit(pidfd, kNoThrow);
    if (ec && ec != asio::error::operation_aborted) co_return ec;
    if (ec) {
      // Our own completion for a process already gone, or a real cancellation.
      auto again = child.try_wait();
      if (again && *again) co_return ErrorCode{};
      co_return ec;
    }
  }
}

// The background end of a dropped child that did not die at once: reaps it when it exits.
asio::awaitable<void> reap_when_exited(pid_t pid, int pidfd) {
  Fd owned(pidfd);
  stream_descriptor d(co_await asio::this_coro::executor, owned.release());
  for (;;) {
    int raw = 0;
    if (os::waitpid(pid, &raw, WNOHANG) != 0) co_return;  // reaped, or not ours to reap
    auto [ec] = co_await async_wait_exit(d, kNoThrow);
    if (ec && ec != asio::error::operation_aborted) break;
  }
  // The descriptor failed: block for a process that was sent SIGKILL already.
  int raw = 0;
  (void)os::waitpid(pid, &raw, 0);
}

void reap_in_background(pid_t pid, Fd pidfd) {
  auto fd = pidfd.release();
  auto on_done = [pid](std::exception_ptr error) {
    if (!error) return;
    int raw = 0;
    (void)os::waitpid(pid, &raw, 0);
  };
  asio::co_spawn(make_strand(), reap_when_exited(pid, fd), on_done);
}

// Reads one pipe to its end, keeping the first `keep` bytes.
asio::awaitable<ErrorCode> read_stream(stream_descriptor& pipe, CapturedStream& sink,
                                       std::size_t keep) {
  std::array<char, 32 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      const std::size_t room = keep - std::min(keep, sink.bytes.size());
      const std::size_t kept = std::min(room, n);
      sink.bytes.append(buffer.data(), kept);
      sink.dropped += n - kept;
    }
    if (ec == asio::error::eof) co_return ErrorCode{};
    if (ec) co_return ec;
  }
}

asio::awaitable<std::tuple<ErrorCode, ErrorCode>> read_both(stream_descriptor& out,
                                                            stream_descriptor& err,
                                                            CapturedOutput& output,
                                                            std::size_t keep) {
  using namespace asio::experimental::awaitable_operators;
  auto read_out = read_stream(out, output.out, keep);
  auto read_err = read_stream(err, output.err, keep);
  co_return co_await (std::move(read_out) && std::move(read_err));
}

// Waits for the exit, then lets the readers go on for the grace period.
asio::awaitable<ErrorCode> exit_then_grace(Child& child, stream_descriptor& pidfd,
                                           std::chrono::milliseconds grace) {
  ErrorCode ec = co_await wait_reaped(child, pidfd);
  if (ec) co_return ec;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto [slept] = co_await timer.async_wait(kNoThrow);
  co_return slept;
}

ProcessError wait_error(ErrorCode ec) {
  if (ec == asio::error::operation_aborted)
    return ProcessError{"the wait was cancelled", ECANCELED, true};
  return ProcessError{os::error_text(ec.message(), ec.value()), ec.value()};
}

}  // namespace

std::string ExitStatus::message() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("terminated by signal {}", *signal);
  return "unknown exit status";
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      status_(std::move(other.status_)) {
  other.pid_ = -1;
}

Child::~Child() {
  if (pid_ <= 0 || status_) return;
  kill();
  auto reaped = try_wait();
  if (reaped && *reaped) return;
  if (pidfd_) {
    reap_in_background(pid_, std::move(pidfd_));
    return;
  }
  int raw = 0;
  (void)os::waitpid(pid_, &raw, 0);
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  // The child is not reaped yet, so its id (and the group's) is still ours to signal.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(ProcessError{"no child process to wait for"});
  int raw = 0;
  const pid_t r = os::waitpid(pid_, &raw, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return std::unexpected(os_error(errno));
  status_ = decode_status(raw);
  return status_;
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ProcessError{"no child process to wait for"});
  int raw = 0;
  if (os::waitpid(pid_, &raw, 0) < 0) return std::unexpected(os_error(errno));
  status_ = decode_status(raw);
  return *status_;
}

std::expected<Child, ProcessError> spawn_process(const Command& command,
                                                 const SpawnOptions& options) {
  if (command.program.empty()) return std::unexpected(ProcessError{"program name is empty"});
  if (has_nul(command.program))
    return std::unexpected(ProcessError{"program name contains a NUL byte"});
  for (const auto& arg : command.args)
    if (has_nul(arg))
      return std::unexpected(
          ProcessError{fmt::format("argument of `{}` contains a NUL byte", command.program)});
  if (has_nul(options.working_dir.native()))
    return std::unexpected(ProcessError{"working directory contains a NUL byte"});

  auto out = os::pipe();
  if (!out) return std::unexpected(os_error(out.error()));
  auto err = os::pipe();
  if (!err) return std::unexpected(os_error(err.error()));

  SpawnSetup setup;
  if (int e = posix_spawnattr_init(&setup.attr)) return std::unexpected(os_error(e));
  setup.attr_ok = true;
  if (int e = posix_spawn_file_actions_init(&setup.actions)) return std::unexpected(os_error(e));
  setup.actions_ok = true;

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int e = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (!e && options.own_group) e = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (!e) e = posix_spawnattr_setflags(&setup.attr, flags);

  bool null_stdin = options.stdin_mode == StdinMode::Null;
  if (options.stdin_mode == StdinMode::InheritUnlessTerminal) null_stdin = ::isatty(0) == 1;
  if (!e && null_stdin)
    e = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the child's 1 and 2 without close-on-exec; the originals close below.
  if (!e) e = posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  if (!e) e = posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  // Whatever the host left open without close-on-exec stays with the host.
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!e && !options.working_dir.empty())
    e = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  if (e) return std::unexpected(os_error(e));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (a missing program) as the result of the spawn itself.
  const bool bare = command.program.find('/') == std::string::npos;
  if (bare)
    e = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                     environ);
  else
    e = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                    environ);
  if (e) return std::unexpected(os_error(e));
  return Child(pid, std::move(out->read), std::move(err->read), open_pidfd(pid), options.own_group);
}

std::expected<ProcessOutput, ProcessError> run_output(const Command& command) {
  auto child = spawn_process(command);
  if (!child) return std::unexpected(child.error());

  ProcessOutput output;
  Fd* pipes[2] = {&child->stdout_pipe(), &child->stderr_pipe()};
  std::string* sinks[2] = {&output.out, &output.err};
  char buffer[16384];
  while (*pipes[0] || *pipes[1]) {
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!*pipes[i]) continue;
      fds[count] = {pipes[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (os::poll(fds, count, -1) < 0) return std::unexpected(os_error(errno));
    for (nfds_t k = 0; k < count; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      const ssize_t n = os::read(pipes[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        pipes[i]->reset();  // end of output (or a read error: treat as its end)
      }
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

asio::awaitable<std::expected<CapturedOutput, ProcessError>> collect_output(Child& child,
                                                                            OutputLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto exit_fd = duplicate_pidfd(child);
  if (!exit_fd) co_return std::unexpected(exit_fd.error());
  if (!child.stdout_pipe() || !child.stderr_pipe())
    co_return std::unexpected(ProcessError{"the output of this process was already taken"});

  auto ex = co_await asio::this_coro::executor;
  std::optional<stream_descriptor> out, err, exit;
  try {
    out.emplace(ex, child.stdout_pipe().release());
    err.emplace(ex, child.stderr_pipe().release());
    exit.emplace(ex, exit_fd->release());
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(wait_error(e.code()));
  }

  CapturedOutput output;
  auto readers = read_both(*out, *err, output, limits.keep);
  auto exited = exit_then_grace(child, *exit, limits.exit_grace);
  auto raced = co_await (std::move(readers) || std::move(exited));

  ErrorCode failure;
  if (raced.index() == 0) {
    // Both pipes ended; a read error fails the wait, else the exit is awaited.
    auto [out_ec, err_ec] = std::get<0>(raced);
    failure = out_ec ? out_ec : err_ec;
    if (!failure) {
      // A wait cancelled just as the pipes ended throws here instead of waiting.
      try {
        failure = co_await wait_reaped(child, *exit);
      } catch (const boost::system::system_error& e) {
        failure = e.code();
      }
    }
  } else {
    // Exited and the grace is over (or the wait failed): what the pipes gave so far counts.
    failure = std::get<1>(raced);
  }
  if (failure) co_return std::unexpected(wait_error(failure));
  if (!child.status())
    co_return std::unexpected(ProcessError{"the process was not reaped", ECHILD});
  output.status = *child.status();
  co_return output;
}

asio::awaitable<void> kill_and_reap(Child& child) {
  if (child.status()) co_return;
  child.kill();
  auto exit_fd = duplicate_pidfd(child);
  if (!exit_fd) {
    (void)child.wait();
    co_return;
  }
  try {
    stream_descriptor exit(co_await asio::this_coro::executor, exit_fd->release());
    co_await wait_reaped(child, exit);
  } catch (const boost::system::system_error&) {
    // Cancelled or unable to wait here: the child's owner reaps it when dropping it.
  }
}

}  // namespace tarnwick::runtime
