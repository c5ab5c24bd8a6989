// The file tools: `read_file`, `write_file` and `edit_file`.
//
// Each tool value has no settings and converts into a `Tool` with its fixed name, description
// and argument schema (data files compiled in). The handler reads the call's arguments into
// its record and does the file work on the blocking pool, so a large file never holds an
// executor thread; a draining run does not interrupt it. read_file reads only as far as its
// window needs and stops when a time limit set on the tool gives the call up; write_file and
// edit_file read a file whole (bounded by `workspace::memory_for_reads()`) and have no limit.
//
// Paths are joined to the context's working directory (workspace/path.hpp); texts shown to
// the model repeat `path` as the model wrote it. Failures are rendered directives; those of
// write_file and edit_file also carry the directive's name on the event, read_file's never.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "event/event.hpp"
#include "json/value.hpp"
#include "tools/tool.hpp"
#include "tools/workspace/args.hpp"
#include "tools/workspace/file_io.hpp"

namespace tarnwick::tools {

struct ReadFileArgs {
  std::string path;
  std::uint64_t offset = 1;             // 1-based first line
  std::optional<std::uint64_t> limit;   // lines; to the end when absent
  std::optional<std::uint64_t> column;  // 1-based byte where each line's slice starts
  std::optional<std::uint64_t> length;  // most bytes per slice
  static std::expected<ReadFileArgs, workspace::ArgsError> from_json(const Json& value);
};

struct WriteFileArgs {
  std::string path;
  std::string content;
  static std::expected<WriteFileArgs, workspace::ArgsError> from_json(const Json& value);
};

struct EditFileArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  static std::expected<EditFileArgs, workspace::ArgsError> from_json(const Json& value);
};

struct ReadFileTool {
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};
struct WriteFileTool {
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};
struct EditFileTool {
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

namespace files {

// The built-in texts, as stored (descriptions end with a line feed).
std::string_view read_file_description();
std::string_view write_file_description();
std::string_view edit_file_description();
Json read_file_schema_document();
Json write_file_schema_document();
Json edit_file_schema_document();

// The most output one read_file call gives (its note aside): a read stops before the line that
// would pass it, or cuts a first line longer than this, and says where to read on.
inline constexpr std::size_t kReadCeiling = std::size_t{10} << 20;

// read_file's output for the (valid UTF-8) text: the selected lines, numbered, sliced when
// `column` is given, joined by line feeds.
std::string format_lines(std::string_view text, const ReadFileArgs& args);

// Non-overlapping occurrences of `needle` in the (valid UTF-8) `text`, scanned left to right;
// an empty needle occurs at every character boundary, the end included.
std::uint64_t count_occurrences(std::string_view text, std::string_view needle);
// `text` with every occurrence (or only the first) of `needle` replaced.
std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all);

// The tools' blocking work; each answers the outcome event. read_file reads forward only as far
// as its window needs (workspace::read_window); `stop` ends an abandoned read.
Event read_file(const ReadFileArgs& args, const ToolContext& context,
                const std::atomic<bool>* stop = nullptr);
Event write_file(const WriteFileArgs& args, const ToolContext& context,
                 const workspace::Writer& writer = workspace::write_fully);
Event edit_file(const EditFileArgs& args, const ToolContext& context,
                const workspace::Writer& writer = workspace::write_fully);

}  // namespace files
}  // namespace tarnwick::tools
