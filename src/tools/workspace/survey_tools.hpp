// The survey tools: `list_directory` (one directory, or its whole subtree, with kinds and
// sizes) and `glob` (files by path pattern, newest first, at most 200).
//
// Both are values without settings that convert into concurrent `Tool`s with fixed texts;
// their walks run on the blocking pool, uninterrupted by draining, without a timeout.
// `list_directory` never follows a link; `glob` follows links to directories, cutting a cycle
// where a directory would be entered again below itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.hpp"
#include "json/json.hpp"
#include "tools/tool.hpp"
#include "tools/workspace/args.hpp"

namespace tarnwick::tools {

struct ListDirectoryArgs {
  std::string path = ".";
  bool recursive = false;
  static std::expected<ListDirectoryArgs, workspace::ArgsError> from_json(const Json& value);
};

struct GlobArgs {
  std::string pattern;
  std::string path = ".";
  static std::expected<GlobArgs, workspace::ArgsError> from_json(const Json& value);
};

// One listed entry of `list_directory`.
struct EntryInfo {
  enum class Kind { Dir, Symlink, File };
  std::optional<std::uint64_t> size;  // kind File only
  std::string name;                   // display form; relative to the root when recursive
  Kind kind = Kind::File;
};

struct ListDirectoryTool {
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};
struct GlobTool {
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

namespace survey {

// Results past this many are dropped by `glob`.
inline constexpr std::size_t kGlobLimit = 200;
// Threads one `glob` walk of a whole tree uses at most.
inline constexpr std::size_t kGlobThreads = 8;

std::string_view list_directory_description();
std::string_view glob_description();
Json list_directory_schema_document();
Json glob_schema_document();

// The listing walk below `dir`: entries depth first in the order the system lists them,
// each with its own kind (links not followed, never entered); a failure anywhere is the
// walk's failure (its errno and the failing path relative to `dir`).
struct ListError {
  int error = 0;
  std::string path;  // relative to `dir`; "" for `dir` itself
};
std::expected<std::vector<EntryInfo>, ListError> list_entries(const std::filesystem::path& dir,
                                                              bool recursive);

// Entries sorted by name (bytes, stable), one line each: "{}/", "{}@" or "{}  {} bytes".
std::string format_entries(std::vector<EntryInfo> entries);

struct GlobMatch {
  std::string path;       // relative to the base, as bytes
  struct timespec mtime;  // links followed; the epoch when unreadable
};

// The matching walk: every file below `base` (links to directories followed, cycles cut)
// whose relative path matches `pattern`, in walk order. A pattern that reaches below the
// base reads the tree on several threads (`walk_parallel`).
std::vector<GlobMatch> collect_matches(const std::filesystem::path& base, std::string_view pattern);

// Newest first (stable), cut at 200, one relative path per line in display form.
std::string format_matches(std::vector<GlobMatch> matches);

// The tools' blocking work.
Event list_directory(const ListDirectoryArgs& args, const ToolContext& context);
Event glob(const GlobArgs& args, const ToolContext& context);

}  // namespace survey
}  // namespace tarnwick::tools
