// The survey tools: `list_directory` (one directory, or its whole subtree, with kinds and
// sizes) and `glob` (files by path pattern, newest first, at most 200).
//
// Both are values without settings that convert into concurrent `Tool`s with fixed texts;
// their walks run on the blocking pool. A call given up on (the run draining, which answers
// "tool call cancelled", or a time limit set on the tool) stops its walk within a directory
// entry. `list_directory` never follows a link; `glob` follows links to directories, cutting a
// cycle where a directory would be entered again below itself, and so reaches every path that
// leads there without a cycle, however many: links can make that number grow exponentially
// with the depth of a tree, so one call visits at most `kGlobMaxEntries` entries and then says
// that it stopped (`list_directory` lists at most `kListMaxEntries`).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.hpp"
#include "json/value.hpp"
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
// Entries one `glob` call visits at most (files, folders and links, through links too), and
// entries one `list_directory` call lists at most.
inline constexpr std::size_t kGlobMaxEntries = 1'000'000;
inline constexpr std::size_t kListMaxEntries = 100'000;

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
// At most `max_entries` entries are listed; `stopped` says the walk ended there.
struct Listing {
  std::vector<EntryInfo> entries;
  bool stopped = false;
};
std::expected<Listing, ListError> list_entries(const std::filesystem::path& dir, bool recursive,
                                               std::size_t max_entries = kListMaxEntries,
                                               const std::atomic<bool>* stop = nullptr);

// Entries sorted by name (bytes, stable), one line each: "{}/", "{}@" or "{}  {} bytes".
std::string format_entries(std::vector<EntryInfo> entries);

struct GlobMatch {
  std::string path;       // relative to the base, as bytes
  struct timespec mtime;  // links followed; the epoch when unreadable
};

// The matching walk: the files below `base` (links to directories followed, cycles cut)
// whose relative path matches `pattern`. Of them it keeps the `keep` newest, equal times in
// walk order, as sorting them all would, so memory follows `keep`, not the tree. A pattern
// that reaches below the base reads the tree on several threads (`walk_parallel`). It visits
// at most `max_entries` entries (`stopped` then says so); `stop` ends it early.
struct GlobWalk {
  std::vector<GlobMatch> matches;  // newest first
  bool stopped = false;
};
GlobWalk collect_matches(const std::filesystem::path& base, std::string_view pattern,
                         std::size_t keep = kGlobLimit, std::size_t max_entries = kGlobMaxEntries,
                         const std::atomic<bool>* stop = nullptr);

// Newest first (stable), cut at 200, one relative path per line in display form.
std::string format_matches(std::vector<GlobMatch> matches);

// The tools' blocking work; `stop` ends an abandoned walk, `max_entries` is the walk's bound
// (tests give a smaller one).
Event list_directory(const ListDirectoryArgs& args, const ToolContext& context,
                     const std::atomic<bool>* stop = nullptr,
                     std::size_t max_entries = kListMaxEntries);
Event glob(const GlobArgs& args, const ToolContext& context,
           const std::atomic<bool>* stop = nullptr, std::size_t max_entries = kGlobMaxEntries);

// Walks of either tool still running, also those whose call was given up on (tests wait for
// it to come back to 0).
std::size_t active_walks();

}  // namespace survey
}  // namespace tarnwick::tools
