// Path patterns of the `glob` tool, without any file-system access.
//
// A pattern is split at every "/" into segments, empty ones kept. A segment that is exactly
// "**" matches zero or more whole path segments; any other segment matches exactly one path
// segment, whole, byte by byte: "*" any run of bytes (also none), "?" exactly one byte, every
// other byte itself. No classes, braces or escapes.
//
// Matching is linear per segment (one backtrack point for "*") and polynomial per path (the
// states (pattern segment, path segment) are each visited once), so no pattern takes
// exponential time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tools::workspace::glob {

// `text` split at every "/"; empty pieces kept ("" gives one empty piece).
std::vector<std::string_view> split_segments(std::string_view text);

// One pattern segment (not "**") against one path segment.
bool seg_match(std::string_view pattern, std::string_view segment);

class Matcher {
 public:
  explicit Matcher(std::string_view pattern);

  // True when the whole pattern matches the whole path.
  bool matches(std::span<const std::string_view> path) const;

  // True when some path strictly below the directory `dir` could match, so the walk has to
  // look inside it.
  bool may_match_below(std::span<const std::string_view> dir) const;

  // True when the pattern can reach below the base at all: it has a "**" segment or more
  // than one segment.
  bool walks_tree() const { return walks_tree_; }

 private:
  // Marks in `next` the pattern positions reachable from those in `current` by consuming
  // the path segment `segment`.
  void step(const std::vector<char>& current, std::string_view segment,
            std::vector<char>& next) const;
  // Adds to `states` every position reachable by letting "**" segments match nothing.
  void close_over_globstars(std::vector<char>& states) const;

  std::string pattern_;
  std::vector<std::string_view> segments_;  // views into `pattern_`
  std::vector<char> globstar_;              // per segment: is it "**"
  std::vector<std::size_t> fixed_after_;    // per position: segments left, when no "**" is left
  std::vector<char> globstar_after_;        // per position: is there a "**" at or after it
  bool walks_tree_ = false;
  bool never_matches_ = false;  // an empty segment matches no name
};

}  // namespace tarnwick::tools::workspace::glob
