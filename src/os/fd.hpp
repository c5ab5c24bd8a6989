// The operating-system layer: file descriptors that close themselves, the system calls every
// room uses with their EINTR retries in one place, and the one display of an OS error,
// "{text} (os error {n})".
//
// Calls answer as the system call does (a descriptor, a count, 0) or -1 with `errno` set;
// `write_all`, `pwrite_all`, `send_all` and `Fd::close` answer an error number (0 for
// success) instead, since their callers only ever want to know which error ended them. Every
// descriptor is opened with O_CLOEXEC, so none leaks into a child process.
//
// Tests make chosen calls of this layer fail (os/fault.hpp): every open, write, flush,
// rename and folder creation of the rooms above goes through here.
//
// A call that is not here yet: a named wrapper of one line over `retrying`, next to the
// others, never a loop of its own at the caller.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::os {

// "No such file or directory (os error 2)".
std::string error_text(int err);
// The same grammar for an error whose text comes from elsewhere (a `std::error_code`, an
// Asio error): "{message} (os error {code})".
std::string error_text(std::string_view message, int code);

// Calls `call` again for as long as it fails with EINTR (answers -1 with errno EINTR), so a
// signal handler installed without SA_RESTART never shows up as a failure. Answers the last
// result, errno intact.
template <class Call>
auto retrying(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Owns one descriptor; closes it when destroyed. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (errors dropped) and holds `fd`.
  void reset(int fd = -1);
  // Closes now and answers the close's error number, 0 for none (a deferred write error shows
  // up here). EINTR counts as closed: on Linux the descriptor is gone either way, so a close
  // is never retried.
  int close();

 private:
  int fd_ = -1;
};

// Both ends of a pipe, each close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
// pipe2(2) with O_CLOEXEC: the ends, or the error number.
std::expected<Pipe, int> pipe();

// open(2) and openat(2) with O_CLOEXEC added, retried after EINTR.
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir, const char* name, int flags, mode_t mode = 0);
// read(2) and pread(2), retried after EINTR: the count read, 0 at the end, or -1.
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
// Writes all of `bytes`, resuming after interruptions and short writes: 0, or the error (EIO
// for a write that takes nothing).
int write_all(int fd, std::string_view bytes);
// Writes all of `bytes` from `offset` on with pwrite(2), as `write_all` does.
int pwrite_all(int fd, std::string_view bytes, off_t offset);
// Sends all of `bytes` on a socket with send(2) and `flags` (MSG_NOSIGNAL, say), as
// `write_all` does.
int send_all(int fd, std::string_view bytes, int flags);
// fsync(2) and syncfs(2), retried after EINTR: 0, or -1 with errno set.
int fsync(int fd);
int syncfs(int fd);
// rename(2), renameat(2) and mkdirat(2): 0, or -1 with errno set.
int rename(const char* from, const char* to);
int renameat(int from_dir, const char* from, int to_dir, const char* to);
int mkdirat(int dir, const char* name, mode_t mode);
// flock(2), retried after EINTR.
int flock(int fd, int operation);
// fstat(2): 0, or -1 with errno set.
int fstat(int fd, struct stat& out);
// lseek(2): the new offset, or -1 with errno set.
off_t lseek(int fd, off_t offset, int whence);
// waitpid(2), retried after EINTR: the pid, 0 (WNOHANG, still running), or -1.
pid_t waitpid(pid_t pid, int* status, int options);
// poll(2), retried after EINTR with the same timeout (so a retry may wait up to `timeout_ms`
// again): the count of ready descriptors, 0 on timeout, or -1.
int poll(pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace tarnwick::os
