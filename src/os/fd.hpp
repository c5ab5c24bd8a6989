// The operating-system layer: file descriptors that close themselves, the system calls every
// room uses with their EINTR retries in one place, and the one display of an OS error,
// "{text} (os error {n})".
//
// Calls answer as the system call does (a descriptor, a count, 0) or -1 with `errno` set;
// `write_all` and `Fd::close` answer an error number (0 for success) instead, since their
// callers only ever want to know which error ended them. Every descriptor is opened with
// O_CLOEXEC, so none leaks into a child process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::os {

// "No such file or directory (os error 2)".
std::string error_text(int err);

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
  // up here). EINTR counts as closed: on Linux the descriptor is gone either way.
  int close();

 private:
  int fd_ = -1;
};

// open(2) and openat(2) with O_CLOEXEC added, retried after EINTR.
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir, const char* name, int flags, mode_t mode = 0);
// read(2) and pread(2), retried after EINTR: the count read, 0 at the end, or -1.
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
// Writes all of `bytes`, resuming after interruptions and short writes: 0, or the error.
int write_all(int fd, std::string_view bytes);
// flock(2), retried after EINTR.
int flock(int fd, int operation);
// fstat(2): 0, or -1 with errno set.
int fstat(int fd, struct stat& out);

}  // namespace tarnwick::os
