// The file operations of read_file, write_file and edit_file: a window of lines read forward
// from a regular file, whole regular files read into memory, and contents replaced in place
// without ever leaving a half-written file behind.
//
// Only regular files are read or written. Every open uses O_NONBLOCK | O_CLOEXEC (never
// O_TRUNC) and the descriptor is checked with fstat before a byte moves, so a FIFO, a device
// or a socket fails at once with "not a regular file" instead of blocking or filling memory.
// A directory fails with the system's own "Is a directory" text.
//
// All of it is blocking work: run it through `runtime::blocking`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/workspace/line_window.hpp"

namespace tarnwick::tools::workspace {

inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kTooLarge = "file too large to hold in memory";

struct FileError {
  bool not_found = false;  // nothing exists at the path
  std::string text;        // "{} (os error {})", or one of the texts above
  const std::string& message() const { return text; }
};

// What a window read found.
struct WindowRead {
  bool binary = false;     // a NUL byte among the bytes read
  std::uint64_t size = 0;  // the file's size, as fstat gives it
  std::string output;      // the window's numbered lines (empty when binary)
  std::optional<LineWindow::Stop> stop;
};

// Bytes one read of a window asks for at a time; the first of them are always read.
inline constexpr std::size_t kWindowChunk = 64 * 1024;

// Reads the regular file at `path` (links followed) from its start, one chunk at a time, only
// as far as `window` needs: through the chunk that holds the end of its last line, or until
// its output reaches `ceiling` (see LineWindow), and always the first chunk. Every byte read
// is checked for NUL, and one makes the file binary: a NUL past those chunks goes unseen.
// `stop`, read before each chunk, ends the read with ECANCELED's text.
std::expected<WindowRead, FileError> read_window(const std::filesystem::path& path,
                                                 const Window& window, std::size_t ceiling,
                                                 const std::atomic<bool>* stop = nullptr);

// The whole content of the regular file at `path` (links followed). Memory is taken as bytes
// arrive, never for the size the file claims; past `limit` bytes (by default
// `memory_for_reads()`) the read stops with `kTooLarge`.
std::expected<std::string, FileError> read_regular_file(
    const std::filesystem::path& path, std::optional<std::size_t> limit = std::nullopt);

// The most a whole-file read holds: half the memory the system reports available
// (MemAvailable) at the time of the call.
std::size_t memory_for_reads();

// Writes all of `bytes` at offset 0 of `fd`; 0 or an errno. Tests inject failing ones.
using Writer = std::function<int(int fd, std::string_view bytes)>;
int write_fully(int fd, std::string_view bytes);

// Replaces the content of the regular file open for writing at `fd` (whose path is `path`)
// with `bytes`, in place: inode, mode, owner and links stay. When writing fails, the file is
// truncated and `former` written back; when that fails too, `former` is put back through
// `persistence::write_atomic` (a new inode). Without `former` (a file just created, or one
// that could not be read) nothing is put back. The error text says what happened.
std::expected<void, std::string> replace_in_place(int fd, const std::filesystem::path& path,
                                                  std::string_view bytes, const std::string* former,
                                                  const Writer& writer = write_fully);

// Creates `dir` and every missing ancestor (mode 0777 before the umask); an existing
// directory is no error. The OS error text on failure.
std::expected<void, std::string> create_directories(std::string_view dir);

// write_file's work: creates or overwrites the file at `path` with `content`, in place. On
// failure nothing is left changed: a file it created is removed, an existing one gets its
// former bytes back (see `replace_in_place`).
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view content,
                                                  const Writer& writer = write_fully);

// edit_file's write: replaces the content of the existing regular file at `path`, whose
// current bytes are `former`, with `content`.
std::expected<void, std::string> rewrite_file(const std::filesystem::path& path,
                                              std::string_view content, const std::string& former,
                                              const Writer& writer = write_fully);

}  // namespace tarnwick::tools::workspace
