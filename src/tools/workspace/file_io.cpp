#include "tools/workspace/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "os/fd.hpp"
#include "persistence/persistence.hpp"
#include "tools/workspace/path.hpp"

namespace tarnwick::tools::workspace {
namespace {

using os::error_text;
using os::Fd;

// Non-blocking, so a FIFO's open never waits for a writer.
int open_file(const char* path, int flags, mode_t mode = 0) {
  return os::open(path, flags | O_NONBLOCK, mode);
}

// Why the open descriptor is no regular file, or empty when it is one.
std::string not_regular_reason(int fd) {
  struct stat st{};
  if (os::fstat(fd, st) != 0) return error_text(errno);
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return error_text(EISDIR);
  return std::string(kNotRegular);
}

constexpr int kPastLimit = -1;

// Reads `fd` to its end from offset 0 into `out`: 0, an errno, or kPastLimit when the file
// holds more than `limit` bytes (by fstat's size, or by what was read when it grows). The
// buffer starts at the size fstat gives and grows with what was read, never past the limit.
int read_fully(int fd, std::string& out, std::size_t limit) {
  constexpr std::size_t kChunk = 1 << 16;
  const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t target = std::min(kChunk, ceiling);
  struct stat st{};
  if (os::fstat(fd, st) == 0 && st.st_size > 0) {
    // A file already larger than the limit is refused before a byte is read.
    if (static_cast<std::uint64_t>(st.st_size) > limit) return kPastLimit;
    target = std::max(target, static_cast<std::size_t>(st.st_size) + 1);
  }
  while (true) {
    const std::size_t old = out.size();
    if (old > limit) return kPastLimit;
    if (old >= target) target = old > ceiling / 2 ? ceiling : std::max(old * 2, kChunk);
    const std::size_t room = target - old;
    int err = 0;
    ssize_t got = 0;
    out.resize_and_overwrite(target, [&](char* data, std::size_t) {
      const ssize_t n = os::pread(fd, data + old, room, static_cast<off_t>(old));
      if (n < 0) {
        err = errno;
        return old;
      }
      got = n;
      return old + static_cast<std::size_t>(n);
    });
    if (err != 0) return err;
    if (got == 0) return 0;
  }
}

// The former content of an open file, or an error text.
std::expected<std::string, std::string> read_former(int fd, std::size_t limit) {
  try {
    std::string former;
    int err = read_fully(fd, former, limit);
    if (err == kPastLimit) return std::unexpected(std::string(kTooLarge));
    if (err != 0) return std::unexpected(error_text(err));
    return former;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kTooLarge));
  } catch (const std::length_error&) {
    return std::unexpected(std::string(kTooLarge));
  }
}

}  // namespace

std::size_t memory_for_reads() {
  // MemAvailable: what the kernel can give without swapping, page cache it may drop included.
  std::size_t available = 0;
  if (FILE* meminfo = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, meminfo))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        available = static_cast<std::size_t>(std::min<unsigned long long>(kib, SIZE_MAX >> 10))
                    << 10;
        break;
      }
    std::fclose(meminfo);
  }
  if (available == 0) {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
      available = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }
  // Half of it: the content is copied at least once more on its way to an answer.
  return available == 0 ? SIZE_MAX : available / 2;
}

std::expected<WindowRead, FileError> read_window(const std::filesystem::path& path,
                                                 const Window& window, std::size_t ceiling,
                                                 const std::atomic<bool>* stop) {
  const int raw = open_file(path.c_str(), O_RDONLY);
  if (raw < 0) {
    const int err = errno;
    return std::unexpected(FileError{err == ENOENT, error_text(err)});
  }
  Fd fd(raw);
  struct stat st{};
  if (os::fstat(fd.get(), st) != 0) return std::unexpected(FileError{false, error_text(errno)});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        FileError{false, S_ISDIR(st.st_mode) ? error_text(EISDIR) : std::string(kNotRegular)});

  WindowRead out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  LineWindow lines(window, ceiling);
  std::string chunk(kWindowChunk, '\0');
  off_t at = 0;
  do {
    if (stop && stop->load(std::memory_order_relaxed))
      return std::unexpected(FileError{false, error_text(ECANCELED)});
    const ssize_t n = os::pread(fd.get(), chunk.data(), chunk.size(), at);
    if (n < 0) return std::unexpected(FileError{false, error_text(errno)});
    if (n == 0) break;
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (std::memchr(got.data(), '\0', got.size()) != nullptr) {
      out.binary = true;
      return out;
    }
    at += n;
    lines.feed(got);
  } while (!lines.done());
  lines.finish();
  out.stop = lines.stop();
  out.output = lines.take_output();
  return out;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::optional<std::size_t> limit) {
  const int raw = open_file(path.c_str(), O_RDONLY);
  if (raw < 0) {
    const int err = errno;
    return std::unexpected(FileError{err == ENOENT, error_text(err)});
  }
  Fd fd(raw);
  if (std::string reason = not_regular_reason(fd.get()); !reason.empty())
    return std::unexpected(FileError{false, std::move(reason)});
  auto content = read_former(fd.get(), limit ? *limit : memory_for_reads());
  if (!content) return std::unexpected(FileError{false, std::move(content.error())});
  return std::move(*content);
}

int write_fully(int fd, std::string_view bytes) {
  return os::pwrite_all(fd, bytes, 0);
}

std::expected<void, std::string> replace_in_place(int fd, const std::filesystem::path& path,
                                                  std::string_view bytes, const std::string* former,
                                                  const Writer& writer) {
  if (::ftruncate(fd, 0) != 0) return std::unexpected(error_text(errno));
  const int err = writer(fd, bytes);
  if (err == 0) return {};
  std::string text = error_text(err);
  if (former == nullptr) return std::unexpected(std::move(text));
  if (::ftruncate(fd, 0) == 0 && writer(fd, *former) == 0) return std::unexpected(std::move(text));
  // The descriptor no longer takes the old bytes; a new file in its place still keeps them.
  // It replaces the file the path leads to, not a link on the way.
  std::filesystem::path target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  auto atomic = persistence::write_atomic(target, *former);
  if (atomic)
    return std::unexpected(fmt::format(
        "{}; the original content was put back as a new file, so its links and owner may "
        "have changed",
        text));
  return std::unexpected(fmt::format(
      "{}; the original content could not be put back ({}), so the file may be incomplete", text,
      atomic.error().message()));
}

std::expected<void, std::string> create_directories(std::string_view dir) {
  if (dir.empty()) return {};
  const std::string path(dir);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err != ENOENT) return std::unexpected(error_text(err));
  if (auto up = parent(dir)) {
    if (auto made = create_directories(*up); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int again = errno;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(error_text(again));
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view content, const Writer& writer) {
  const char* name = path.c_str();
  bool created = true;
  int raw = open_file(name, O_RDWR | O_CREAT | O_EXCL, 0666);
  bool readable = true;
  if (raw < 0 && errno == EEXIST) {
    created = false;
    raw = open_file(name, O_RDWR);
    if (raw < 0 && errno == EACCES) {
      readable = false;  // write-only: its former bytes cannot be kept
      raw = open_file(name, O_WRONLY);
    }
    // A link to nothing: the file it names is created, and is empty until written.
    if (raw < 0 && errno == ENOENT) raw = open_file(name, O_RDWR | O_CREAT, 0666);
  }
  if (raw < 0) {
    const int err = errno;
    // A FIFO without a reader, a socket, a device without its driver.
    struct stat st{};
    if (err == ENXIO && ::stat(name, &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(std::string(kNotRegular));
    return std::unexpected(error_text(err));
  }
  Fd fd(raw);
  if (std::string reason = not_regular_reason(fd.get()); !reason.empty())
    return std::unexpected(std::move(reason));

  std::string former;
  if (!created && readable) {
    auto read = read_former(fd.get(), memory_for_reads());
    if (!read) return std::unexpected(std::move(read.error()));
    former = std::move(*read);
  }
  auto written =
      replace_in_place(fd.get(), path, content, created || !readable ? nullptr : &former, writer);
  if (written) return {};
  std::string text = std::move(written.error());
  if (created) {
    fd.reset();
    if (::unlink(name) != 0)
      return std::unexpected(
          fmt::format("{}; the new file could not be removed ({})", text, error_text(errno)));
  } else if (!readable) {
    text += "; the file could not be read beforehand, so its former content is lost";
  }
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> rewrite_file(const std::filesystem::path& path,
                                              std::string_view content, const std::string& former,
                                              const Writer& writer) {
  const int raw = open_file(path.c_str(), O_WRONLY);
  if (raw < 0) {
    const int err = errno;
    struct stat st{};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(std::string(kNotRegular));
    return std::unexpected(error_text(err));
  }
  Fd fd(raw);
  if (std::string reason = not_regular_reason(fd.get()); !reason.empty())
    return std::unexpected(std::move(reason));
  return replace_in_place(fd.get(), path, content, &former, writer);
}

}  // namespace tarnwick::tools::workspace
