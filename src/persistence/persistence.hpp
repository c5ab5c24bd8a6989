// Writing the files of a session directory and the knowledge store.
//
// Whole files go through `write_atomic` (temporary file, fsync, rename: readers see the old
// or the new content, never a mix); logs grow through `append_line` (one write of the line
// and its "\n" on an O_APPEND descriptor, so concurrent appenders never interleave inside a
// line). Also the session paths and the clock every record is stamped with.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

// Appends `line` and "\n" in one write (parent folders and the file created when missing).
// When the file's last byte is not "\n" (a write torn by a crash), a "\n" is written first so
// the new line never glues onto the fragment. Only a regular file is appended to: a symbolic
// link, FIFO, device or folder at `path` is a write failure, and nothing is written.
std::expected<void, IoError> append_line(const std::filesystem::path& path, std::string_view line);

// False when the file is non-empty and its last byte is not "\n" (a torn append); true for
// a missing or empty file. A path that is not a regular file is an error.
std::expected<bool, IoError> last_line_complete(const std::filesystem::path& path);

// Reads a whole regular file; anything else at `path` (a FIFO, a device, a folder, also
// through a link) is refused at once, so a planted special file never blocks or floods a
// reader.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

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
