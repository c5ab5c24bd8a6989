#include "persistence/persistence.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/fd.hpp"
#include "text/text.hpp"

namespace tarnwick {

IoError IoError::from_errno(int err) {
  return from_code(std::error_code(err, std::generic_category()));
}

IoError IoError::from_code(std::error_code code) {
  return IoError{code, os::error_text(code.message(), code.value())};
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

using os::Fd;

struct Opened {
  Fd fd;
  off_t size;
  dev_t dev;
  ino_t ino;
};

// Opens `path` and answers it only when it is a regular file: a FIFO, a device, a socket or a
// directory in a session file's place is refused, never read or written. O_NONBLOCK keeps the
// open itself from waiting on a FIFO; on a regular file it changes nothing. With O_NOFOLLOW
// in `flags`, a symbolic link is refused too.
std::expected<Opened, IoError> open_regular(const std::filesystem::path& path, int flags,
                                            mode_t mode = 0) {
  Fd fd(os::open(path.c_str(), flags | O_NONBLOCK, mode));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) return std::unexpected(IoError::symbolic_link(path));
    return std::unexpected(IoError::from_errno(err));
  }
  struct stat st {};
  if (os::fstat(fd.get(), st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::not_regular(path));
  return Opened{std::move(fd), st.st_size, st.st_dev, st.st_ino};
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

  const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string temp_name = parent.native();
  temp_name += '/';
  temp_name += '.';
  temp_name += path.has_filename() ? text::lossy_utf8(path.filename().native()) : "out";
  fmt::format_to(std::back_inserter(temp_name), ".tmp.{}.{}", ::getpid(), n);

  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
  Fd fd(os::open(temp_name.c_str(), kFlags, 0666));
  if (!fd && errno == ENOENT) {
    // Folders are made only when the file cannot be created for want of them.
    if (auto made = create_parents(parent); !made) return made;
    fd.reset(os::open(temp_name.c_str(), kFlags, 0666));
  }
  if (!fd) return std::unexpected(IoError::from_errno(errno));

  auto fail = [&](int err) -> std::expected<void, IoError> {
    ::unlink(temp_name.c_str());
    return std::unexpected(IoError::from_errno(err));
  };
  if (int err = os::write_all(fd.get(), bytes)) return fail(err);
  // The data reaches the disk before the name does: after a crash the target is the old
  // file or the whole new one.
  if (os::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.close()) return fail(err);
  if (os::rename(temp_name.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a folder that cannot be synced changes nothing above.
  if (const Fd dir(os::open(parent.c_str(), O_RDONLY | O_DIRECTORY)); dir) (void)::fsync(dir.get());
  return {};
}

void AppendFile::close() {
  fd_.reset();
}

std::expected<AppendFile, IoError> AppendFile::open(const std::filesystem::path& path,
                                                    bool keep_locked) {
  // Read access only to look at the last byte; every write goes to the end (O_APPEND).
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW;
  auto opened = open_regular(path, kFlags, 0666);
  if (!opened && opened.error().not_found()) {
    // Folders are made only when the file cannot be opened for want of them.
    if (auto made = create_parents(path.parent_path()); !made)
      return std::unexpected(std::move(made.error()));
    opened = open_regular(path, kFlags, 0666);
  }
  if (!opened) return std::unexpected(std::move(opened.error()));
  AppendFile file;
  file.fd_ = std::move(opened->fd);
  file.dev_ = opened->dev;
  file.ino_ = opened->ino;
  const int fd = file.fd_.get();
  // Appenders that hold the lock while they write take turns with this look at the last
  // byte, so it never sees another one's write half done (a write grows the file as it
  // goes). Where locks are not supported the look goes on unlocked.
  const int locked = os::flock(fd, LOCK_EX);
  struct stat st {};
  if (os::fstat(fd, st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (os::pread(fd, &last, 1, st.st_size - 1) == 1) file.torn_ = last != '\n';
  }
  if (!keep_locked && locked == 0) (void)os::flock(fd, LOCK_UN);
  return file;
}

std::expected<void, IoError> AppendFile::append(std::string_view lines) {
  if (!fd_) return std::unexpected(IoError::from_errno(EBADF));
  int err = 0;
  if (torn_) {
    // One write still: the "\n" that ends the fragment goes with the first lines.
    std::string joined;
    joined.reserve(lines.size() + 1);
    joined.push_back('\n');
    joined.append(lines);
    err = os::write_all(fd_.get(), joined);
  } else {
    err = os::write_all(fd_.get(), lines);
  }
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  torn_ = false;
  return {};
}

bool AppendFile::still_at(const std::filesystem::path& path) const {
  struct stat st {};
  if (!fd_ || ::lstat(path.c_str(), &st) != 0) return false;
  return st.st_dev == dev_ && st.st_ino == ino_;
}

std::expected<void, IoError> append_line(const std::filesystem::path& path, std::string_view line) {
  auto file = AppendFile::open(path, true);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  return file->append(buffer);
}

std::expected<void, IoError> for_each_line(const std::filesystem::path& path,
                                           const std::function<bool(std::string_view)>& line) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd& fd = opened->fd;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<char> buffer(kBlock + kLinePadding);
  std::size_t have = 0;     // bytes in the buffer
  std::size_t scanned = 0;  // bytes of them known to hold no "\n"
  while (true) {
    if (have + kLinePadding == buffer.size()) buffer.resize(buffer.size() * 2);  // a long line
    const ssize_t n = os::read(fd.get(), buffer.data() + have, buffer.size() - kLinePadding - have);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (const void* found = std::memchr(buffer.data() + scanned, '\n', have - scanned)) {
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      if (!line(std::string_view(buffer.data() + start, nl - start))) return {};
      start = nl + 1;
      scanned = start;
    }
    // The unfinished last line moves to the front.
    std::memmove(buffer.data(), buffer.data() + start, have - start);
    have -= start;
    scanned = have;
  }
  if (have > 0) (void)line(std::string_view(buffer.data(), have));
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd& fd = opened->fd;
  std::string out;
  if (opened->size > 0) out.reserve(static_cast<std::size_t>(opened->size));
  char buf[65536];
  while (true) {
    const ssize_t n = os::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  const pid_t self = ::getpid();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    // ".<name>.tmp.<pid>.<n>": the pid and the counter are the last two dotted parts.
    if (name.size() < 2 || name[0] != '.') continue;
    const auto tmp = name.rfind(".tmp.");
    if (tmp == std::string::npos || tmp == 0) continue;
    const std::string_view rest = std::string_view(name).substr(tmp + 5);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) continue;
    const std::string_view pid_text = rest.substr(0, dot);
    const std::string_view counter = rest.substr(dot + 1);
    auto digits = [](std::string_view t) {
      return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(pid_text) || !digits(counter) || pid_text.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    if (pid == self || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<bool, IoError> repair_torn_tail(const std::filesystem::path& path,
                                              const std::function<bool(std::string_view)>& reads) {
  auto opened = open_regular(path, O_RDWR | O_NOFOLLOW);
  if (!opened) {
    if (opened.error().not_found()) return false;
    return std::unexpected(std::move(opened.error()));
  }
  const Fd& fd = opened->fd;
  const bool locked = os::flock(fd.get(), LOCK_EX) == 0;
  struct stat st {};
  if (os::fstat(fd.get(), st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (st.st_size == 0) return false;
  char last = '\n';
  if (os::pread(fd.get(), &last, 1, st.st_size - 1) != 1 || last == '\n') return false;
  // The start of the piece: just after the last "\n", looked for from the end block by block.
  std::string piece;
  off_t end = st.st_size;
  off_t start = 0;
  constexpr off_t kBlock = 1 << 16;
  while (end > 0) {
    const off_t from = end > kBlock ? end - kBlock : 0;
    std::string block(static_cast<std::size_t>(end - from), '\0');
    const ssize_t n = os::pread(fd.get(), block.data(), block.size(), from);
    if (n != static_cast<ssize_t>(block.size())) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
    const auto nl = block.rfind('\n');
    if (nl != std::string::npos) {
      start = from + static_cast<off_t>(nl) + 1;
      piece.insert(0, block.substr(nl + 1));
      break;
    }
    piece.insert(0, block);
    end = from;
  }
  int err = 0;
  if (reads(piece)) {
    err = os::pwrite_all(fd.get(), "\n", st.st_size);
  } else if (::ftruncate(fd.get(), start) != 0) {
    err = errno;
  }
  if (locked) (void)os::flock(fd.get(), LOCK_UN);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return true;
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
