/*
 * Puts system calls behind thin wrappers, with `retrying` around those a signal may interrupt and
 * `put_all` around those that may take only part of their bytes. The open, write, flush, rename
 * and mkdir wrappers ask the fault rules first and return a chosen error without reaching the
 * kernel. That question comes once per wrapper call, outside the retry loop, so rules count calls
 * rather than attempts and a made EINTR reaches the caller.
 */
#include "os/fd.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "os/fault.hpp"

namespace tarnwick::os {

std::string error_text(int err) {
  return error_text(std::error_code(err, std::generic_category()).message(), err);
}

std::string error_text(std::string_view message, int code) {
  return fmt::format("{} (os error {})", message, code);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  // The field is emptied before the close, so a later `close` or the destructor cannot close a
  // number that the kernel has since given to another open.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return 0;
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

namespace {

// A call failed by a fault rule answers as the system call does.
int failing(int err) {
  errno = err;
  return -1;
}

}  // namespace

std::expected<Pipe, int> pipe() {
  int ends[2];
  // The flag is set as the pipe is made; setting it afterwards would leave a gap in which another
  // thread could fork and exec with the ends inherited.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

int open(const char* path, int flags, mode_t mode) {
  if (const int err = fault::at(fault::kOpen, AT_FDCWD, path)) return failing(err);
  return retrying([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int openat(int dir, const char* name, int flags, mode_t mode) {
  if (const int err = fault::at(fault::kOpen, dir, name)) return failing(err);
  return retrying([&] { return ::openat(dir, name, flags | O_CLOEXEC, mode); });
}

ssize_t read(int fd, void* buffer, std::size_t size) {
  return retrying([&] { return ::read(fd, buffer, size); });
}

ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return retrying([&] { return ::pread(fd, buffer, size, offset); });
}

namespace {

// Hands `bytes` to `put` (a write-like call: a count, or -1 with errno) until all are taken.
// A call that takes nothing of what is left would be repeated forever: EIO.
template <class Put>
int put_all(std::string_view bytes, Put&& put) {
  while (!bytes.empty()) {
    const ssize_t n = retrying([&] { return put(bytes); });
    // Earlier rounds may already have taken part of the bytes, and the answer does not say how
    // many, so a caller cannot resume from it.
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  if (const int err = fault::on(fault::kWrite, fd)) return err;
  return put_all(bytes,
                 [&](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

int pwrite_all(int fd, std::string_view bytes, off_t offset) {
  if (const int err = fault::on(fault::kWrite, fd)) return err;
  const std::size_t total = bytes.size();
  return put_all(bytes, [&](std::string_view rest) {
    // The offset moves on by what was taken: 10 bytes at offset 100, of which the first call takes
    // 4, leave 6, so the next call writes at 100 + (10 - 6) = 104.
    return ::pwrite(fd, rest.data(), rest.size(), offset + static_cast<off_t>(total - rest.size()));
  });
}

int send_all(int fd, std::string_view bytes, int flags) {
  return put_all(
      bytes, [&](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), flags); });
}

int fsync(int fd) {
  if (const int err = fault::on(fault::kFlush, fd)) return failing(err);
  return retrying([&] { return ::fsync(fd); });
}

int syncfs(int fd) {
  if (const int err = fault::on(fault::kFlush, fd)) return failing(err);
  return retrying([&] { return ::syncfs(fd); });
}

int rename(const char* from, const char* to) {
  // Rules are matched against the destination path; one that names only the source does not fail
  // the rename.
  if (const int err = fault::at(fault::kRename, AT_FDCWD, to)) return failing(err);
  return ::rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (const int err = fault::at(fault::kRename, to_dir, to)) return failing(err);
  return ::renameat(from_dir, from, to_dir, to);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  if (const int err = fault::at(fault::kMkdir, dir, name)) return failing(err);
  return ::mkdirat(dir, name, mode);
}

int flock(int fd, int operation) {
  // A blocking wait for the lock resumes after a signal, so a caller cannot use an alarm to give
  // up on it; LOCK_NB in `operation` answers at once instead.
  return retrying([&] { return ::flock(fd, operation); });
}

int fstat(int fd, struct stat& out) {
  return ::fstat(fd, &out);
}

off_t lseek(int fd, off_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  return retrying([&] { return ::waitpid(pid, status, options); });
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return retrying([&] { return ::poll(fds, count, timeout_ms); });
}

}  // namespace tarnwick::os
