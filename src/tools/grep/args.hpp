// The grep tool's arguments and the search request built from them.
//
// `GrepArgs` is read from the call's JSON object by key, or from a JSON array holding the values
// in the order of its fields: the first eleven (through `type`, null for an absent optional
// value) must be there, the last five may be left off. A reading failure is one line naming the
// field, in the words of the workspace tools' readers (a null optional value is absent).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "tools/workspace/args.hpp"

namespace tarnwick::tools::grep {

enum class OutputMode { Content, FilesWithMatches, Count };
enum class Syntax { Regex, Code };

std::string_view to_string(OutputMode mode);

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  OutputMode output_mode = OutputMode::FilesWithMatches;
  std::optional<std::uint64_t> before;     // "-B"
  std::optional<std::uint64_t> after;      // "-A"
  std::optional<std::uint64_t> context_c;  // "-C"
  std::optional<std::uint64_t> context;    // "context"
  bool line_numbers = true;                // "-n"
  bool case_insensitive = false;           // "-i"
  std::optional<std::string> file_type;    // "type"
  std::uint64_t head_limit = 250;
  std::uint64_t offset = 0;
  bool multiline = false;
  Syntax syntax = Syntax::Regex;
  Json constraints;  // kept unread; null when absent

  static std::expected<GrepArgs, workspace::ArgsError> from_json(const Json& value);
};

// The search request handed to the worker, context counts resolved: the common count is `-C`,
// else `context`, else 0; `-B` and `-A` override it on their side.
struct Query {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  std::optional<std::string> file_type;
  OutputMode mode = OutputMode::FilesWithMatches;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool line_numbers = true;
  bool case_insensitive = false;
  bool multiline = false;
  Syntax syntax = Syntax::Regex;
  std::uint64_t head_limit = 250;
  std::uint64_t offset = 0;
  Json constraints;

  static Query from_args(GrepArgs args);
};

}  // namespace tarnwick::tools::grep
