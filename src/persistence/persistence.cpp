#include "persistence/persistence.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "text/text.hpp"

namespace tarnwick {

IoError IoError::from_errno(int err) {
  return from_code(std::error_code(err, std::generic_category()));
}

IoError IoError::from_code(std::error_code code) {
  return IoError{code, fmt::format("{} (os error {})", code.message(), code.value())};
}

IoError IoError::not_regular(const std::filesystem::path& path) {
  return other(fmt::format("{} is not a regular file", text::lossy_utf8(path.native())));
}

IoError IoError::symbolic_link(const std::filesystem::path& path) {
  return IoError{std::error_code(ELOOP, std::generic_category()),
                 fmt::format("{} is a symbolic link", text::lossy_utf8(path.native()))};
}

namespace persistence {
namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's failure (a deferred write error shows up here).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `bytes`, resuming after interruptions and short writes.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

struct Opened {
  int fd;
  off_t size;
};

// Opens `path` and answers it only when it is a regular file: a FIFO, a device, a socket or a
// directory in a session file's place is refused, never read or written. O_NONBLOCK keeps the
// open itself from waiting on a FIFO; on a regular file it changes nothing. With O_NOFOLLOW
// in `flags`, a symbolic link is refused too.
std::expected<Opened, IoError> open_regular(const std::filesystem::path& path, int flags,
                                            mode_t mode = 0) {
  const int fd = open_retrying(path.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) return std::unexpected(IoError::symbolic_link(path));
    return std::unexpected(IoError::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::not_regular(path));
  }
  return Opened{fd, st.st_size};
}

std::expected<void, IoError> create_parents(const std::filesystem::path& parent) {
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return {};
}

}  // namespace

std::expected<void, IoError> write_atomic(const std::filesystem::path& path,
                                          std::string_view bytes) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (auto made = create_parents(parent); !made) return made;

  const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string file_name =
      path.has_filename() ? text::lossy_utf8(path.filename().native()) : std::string("out");
  const std::filesystem::path temp =
      parent / fmt::format(".{}.tmp.{}.{}", file_name, ::getpid(), n);

  const int raw = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (raw < 0) return std::unexpected(IoError::from_errno(errno));
  Fd fd(raw);

  auto fail = [&](int err) -> std::expected<void, IoError> {
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  };
  if (int err = write_all(fd.get(), bytes)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0 && errno != EINTR) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a folder that cannot be synced changes nothing above.
  const int dir = open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, IoError> append_line(const std::filesystem::path& path, std::string_view line) {
  // Read access only to look at the last byte; every write goes to the end (O_APPEND).
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW;
  auto opened = open_regular(path, kFlags, 0666);
  if (!opened && opened.error().not_found()) {
    // Folders are made only when the file cannot be opened for want of them.
    if (auto made = create_parents(path.parent_path()); !made) return made;
    opened = open_regular(path, kFlags, 0666);
  }
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(opened->fd);

  // Appenders take turns, so the look at the last byte never sees another appender's
  // write in progress (which would add a needless empty line). Where locks are not
  // supported, the single O_APPEND write still keeps lines whole.
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);

  std::string buffer;
  buffer.reserve(line.size() + 2);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') buffer.push_back('\n');
  }
  buffer.append(line);
  buffer.push_back('\n');
  if (int err = write_all(fd.get(), buffer)) return std::unexpected(IoError::from_errno(err));
  if (fd.close() != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(opened->fd);
  std::string out;
  if (opened->size > 0) out.reserve(static_cast<std::size_t>(opened->size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<bool, IoError> last_line_complete(const std::filesystem::path& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) {
    if (opened.error().not_found()) return true;
    return std::unexpected(std::move(opened.error()));
  }
  Fd fd(opened->fd);
  if (opened->size == 0) return true;
  char last = 0;
  if (::pread(fd.get(), &last, 1, opened->size - 1) != 1)
    return std::unexpected(IoError::from_errno(errno));
  return last == '\n';
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path output_path(std::string_view task_id, std::string_view name) {
  return std::filesystem::path("tasks") / std::string(task_id) / "outputs" /
         (std::string(name) + ".txt");
}

std::filesystem::path events_path(const std::filesystem::path& dir) {
  return dir / "events.jsonl";
}

}  // namespace persistence

namespace task {
std::filesystem::path task_record_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / "tasks" / std::string(id) / "task.json";
}
std::filesystem::path result_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / "tasks" / std::string(id) / "result.json";
}
std::filesystem::path replies_path(const std::filesystem::path& dir, std::string_view id) {
  return dir / "tasks" / std::string(id) / "replies.jsonl";
}
}  // namespace task

namespace tasks {
std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}
}  // namespace tasks

}  // namespace tarnwick
