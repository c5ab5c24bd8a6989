#include "runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace tarnwick::runtime {

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

ProcessError start_error(const Command& command, int err) {
  return {fmt::format("failed to start `{}`: {}", command.program, errno_text(err))};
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

}  // namespace

std::string ExitStatus::message() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("terminated by signal {}", *signal);
  return "unknown exit status";
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  // Linux closes the descriptor even when close() reports EINTR: never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::move(other.status_)) {
  other.pid_ = -1;
}

Child::~Child() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ProcessError{"no child process to wait for"});
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) >= 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(
        ProcessError{fmt::format("failed to wait for process {}: {}", pid_, errno_text(errno))});
  }
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  status_ = status;
  return status;
}

std::expected<Child, ProcessError> spawn_process(const Command& command) {
  if (command.program.empty()) return std::unexpected(ProcessError{"program name is empty"});
  if (has_nul(command.program))
    return std::unexpected(ProcessError{"program name contains a NUL byte"});
  for (const auto& arg : command.args)
    if (has_nul(arg))
      return std::unexpected(
          ProcessError{fmt::format("argument of `{}` contains a NUL byte", command.program)});

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(start_error(command, errno));
  Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(start_error(command, errno));
  Fd err_read(err[0]), err_write(err[1]);

  SpawnSetup setup;
  if (int e = posix_spawnattr_init(&setup.attr)) return std::unexpected(start_error(command, e));
  setup.attr_ok = true;
  if (int e = posix_spawn_file_actions_init(&setup.actions))
    return std::unexpected(start_error(command, e));
  setup.actions_ok = true;

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int e = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (!e) e = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the child's 1 and 2 without close-on-exec; the originals close at exec.
  if (!e) e = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  if (!e) e = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  if (e) return std::unexpected(start_error(command, e));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (a missing program) as the result of posix_spawnp itself.
  e = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                   environ);
  if (e) return std::unexpected(start_error(command, e));
  return Child(pid, std::move(out_read), std::move(err_read));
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
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError{fmt::format("failed to read the output of `{}`: {}",
                                                      command.program, errno_text(errno))});
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t n = ::read(pipes[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->reset();  // end of output (or a read error: treat as its end)
      }
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

}  // namespace tarnwick::runtime
