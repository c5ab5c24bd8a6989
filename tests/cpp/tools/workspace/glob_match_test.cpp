/*
 * Holds tables of patterns against `seg_match`, `Matcher::matches` and `Matcher::may_match_below`,
 * which decide whether one segment fits, whether a whole path fits and whether anything under a
 * directory still could. Paths go through `split_segments` before a matcher sees them. The last
 * test bounds the time on inputs that would make plain backtracking explode.
 */
#include "tools/workspace/glob_match.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::tools::workspace::glob {
namespace {

bool path_matches(std::string_view pattern, std::string_view path) {
  Matcher m(pattern);
  auto segments = split_segments(path);
  return m.matches(segments);
}

TEST(WorkspaceGlob, SegmentMatching) {
  struct Case {
    std::string pattern, segment;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.rs", "main.rs", true},
      {"*.rs", "main.rsx", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "\xC3\xA9", false},
      {"??", "\xC3\xA9", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"**", "anything", true},
      {"*a*", "bab", true},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"\\*", "\\x", true},
      {"", "", true},
      {"", "x", false},
      {"x*", "x", true},
      {"*x", "xx", true},
      {"*?*", "", false},
      {"a", "A", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(seg_match(c.pattern, c.segment), c.match) << c.pattern << " vs " << c.segment;
}

TEST(WorkspaceGlob, PathMatching) {
  struct Case {
    std::string pattern, path;
    bool match;
  };
  const Case cases[] = {
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "a/b/c.rs", true},
      {"*.toml", "a/Cargo.toml", false},
      {"src/*.toml", "src/a.toml", true},
      {"src/*.toml", "x/src/a.toml", false},
      {"**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a", true},
      {"**/**/x", "x", true},
      {"/abs", "abs", false},
      {"dir/", "dir", false},
      {"a//b", "a/b", false},
      {"./a", "a", false},
      {"", "a", false},
      {"*", "a/b", false},
      {"**/a/**/b/**/c", "a/b/c", true},
      {"**/a/**/b/**/c", "x/a/y/b/z/d", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

TEST(WorkspaceGlob, DescentOnlyWhereSomethingBelowCanMatch) {
  struct Case {
    std::string pattern, dir;
    bool below;
  };
  // Below means strictly deeper: "a/b" is used up at "a/b", so nothing under it can match.
  const Case cases[] = {
      {"*.toml", "src", false},      {"src/*.toml", "src", true},
      {"src/*.toml", "docs", false}, {"src/*.toml", "src/deeper", false},
      {"**/*.rs", "a/b/c", true},    {"a/**", "a/x", true},
      {"a/b", "a/b", false},         {"x//y", "x", false},
  };
  for (const Case& c : cases) {
    Matcher m(c.pattern);
    auto segments = split_segments(c.dir);
    EXPECT_EQ(m.may_match_below(segments), c.below) << c.pattern << " below " << c.dir;
  }
}

TEST(WorkspaceGlob, NoPatternTakesExponentialTime) {
  const std::string text(60, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(seg_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", text + "b"));
  // Many "**" segments against a deep path.
  std::string pattern, path;
  // Thirty groups can be spread over sixty "aa" segments in a huge number of ways, and all fail
  // because the path ends in "c", not "b".
  for (int i = 0; i < 30; ++i) pattern += "**/a*/";
  pattern += "b";
  for (int i = 0; i < 60; ++i) path += "aa/";
  path += "c";
  EXPECT_FALSE(path_matches(pattern, path));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarnwick::tools::workspace::glob
