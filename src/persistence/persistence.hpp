// Writing the files of a session directory and the knowledge store.
//
// Whole files go through `write_atomic` (temporary file, its data flushed, rename: readers
// see the old or the new content, never a mix); logs grow through `AppendFile` (one write of
// whole lines on an O_APPEND descriptor, so concurrent appenders never interleave inside a
// line). Only regular files are read or written, never through a planted link where a file
// of the session's own belongs. Also the session paths and the clock every record is stamped
// with.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "os/fd.hpp"

namespace tarnwick {

// An I/O failure: an OS error (with its code) or a catch-all text, such as a JSON reader's
// message for a record that does not read.
struct IoError {
  std::error_code code;  // empty for the catch-all kind
  std::string text;

  static IoError from_errno(int err);
  static IoError from_code(std::error_code code);
  static IoError other(std::string text) { return IoError{{}, std::move(text)}; }
  // "{path} is not a regular file": a FIFO, device, socket or folder where a file belongs.
  static IoError not_regular(const std::filesystem::path& path);
  // "{path} is a symbolic link" (ELOOP): a link where only a file of its own is written.
  static IoError symbolic_link(const std::filesystem::path& path);

  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  const std::string& message() const { return text; }
};

namespace persistence {

// Numbers temporary files, process-wide; the first file gets 0.
inline std::atomic<std::uint64_t> temp_counter{0};

// Replaces the file at `path` with `bytes` as a whole. Parent folders are created. The
// temporary file ".<name>.tmp.<pid>.<counter>" in the same folder is fsynced and renamed
// over the target, and removed whenever a step fails.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path,
                                          std::string_view bytes);

// A regular file open for appending whole lines, one write per append on an O_APPEND
// descriptor (so lines of concurrent appenders, in this process or another, never mix).
// Opening creates a missing file and its folders, refuses a symbolic link, FIFO, device or
// folder at the path, and notes whether the file ends in a torn line (a last line without
// its "\n", left by a crash): the first append then starts with "\n", so the new line never
// glues onto the fragment. Not synchronised: one user at a time.
class AppendFile {
 public:
  AppendFile() = default;  // not open
  // With `keep_locked` the file's lock (flock) is held until it is closed, for a one-off
  // append: other appenders that open meanwhile then never take the write in progress for a
  // torn line. A file kept open across appends (the event log) releases it after the look.
  static std::expected<AppendFile, IoError> open(const std::filesystem::path& path,
                                                 bool keep_locked = false);
  bool is_open() const { return fd_.valid(); }
  // The file ended in a torn line when opened, and nothing was appended since.
  bool ends_torn() const { return torn_; }
  // Appends `lines`: whole lines, each ending in "\n".
  std::expected<void, IoError> append(std::string_view lines);
  // Whether `path` still names the file open here (it was not removed or replaced).
  bool still_at(const std::filesystem::path& path) const;
  void close();

 private:
  os::Fd fd_;
  bool torn_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Appends `line` and "\n" to the file at `path` through an `AppendFile` opened for it: only
// a regular file is appended to, and a torn last line is ended first.
std::expected<void, IoError> append_line(const std::filesystem::path& path, std::string_view line);

// Reads a whole regular file; anything else at `path` (a FIFO, a device, a folder, also
// through a link) is refused at once, so a planted special file never blocks or floods a
// reader.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Bytes readable after every line `for_each_line` hands out, for parsers that read ahead.
inline constexpr std::size_t kLinePadding = 64;

// Reads a regular file (refused as `read_file` refuses) block by block, never whole, and
// calls `line` with each line without its "\n" (a "\r" before it is kept), the last piece
// too when it does not end in "\n". `line` answers false to stop. A view is valid during its
// call only, and `kLinePadding` readable bytes follow it.
std::expected<void, IoError> for_each_line(const std::filesystem::path& path,
                                           const std::function<bool(std::string_view)>& line);

// Removes the temporary files ".<name>.tmp.<pid>.<n>" that `write_atomic` or the session
// writer left in `folder` when their process died before the rename (a process that is
// still alive keeps its own). Answers how many were removed; a folder that cannot be read
// removes none.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// A log that ends in a piece of a line (a write cut short by a crash) is made whole again,
// under the file's lock so that no appender's write in progress is taken for one: the piece
// gets its "\n" when `reads(piece)` accepts it as a whole line, and is cut off otherwise.
// A file that ends in "\n", or is missing, is left alone; a link or special file is
// refused. Answers whether the file was changed.
std::expected<bool, IoError> repair_torn_tail(const std::filesystem::path& path,
                                              const std::function<bool(std::string_view)>& reads);

// True when the file's metadata can be read (it exists and can be looked at).
bool metadata_readable(const std::filesystem::path& path);

// The relative path "tasks/<task_id>/outputs/<name>.txt" of an offloaded tool output; the
// name is used as given.
std::filesystem::path output_path(std::string_view task_id, std::string_view name);

// <dir>/events.jsonl
std::filesystem::path events_path(const std::filesystem::path& dir);

}  // namespace persistence

namespace task {
// <dir>/tasks/<id>/task.json, result.json, replies.jsonl
std::filesystem::path task_record_path(const std::filesystem::path& dir, std::string_view id);
std::filesystem::path result_path(const std::filesystem::path& dir, std::string_view id);
std::filesystem::path replies_path(const std::filesystem::path& dir, std::string_view id);
}  // namespace task

namespace tasks {
// Milliseconds since the Unix epoch (rounded down); 0 before the epoch.
std::uint64_t now_millis();
}  // namespace tasks

}  // namespace tarnwick
