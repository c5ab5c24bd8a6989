/*
 * Pins helpers that join, compare and take apart paths, with expected results that follow from the
 * spelling alone, since no test creates a file. Comparisons go by whole components, and ".." is
 * kept in results, not resolved.
 */
#include "tools/workspace/path.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::tools::workspace {
namespace {

TEST(WorkspacePath, JoinKeepsWhatTheModelWrote) {
  struct Case {
    std::string wd, path, joined;
  };
  // An absolute path replaces the working directory, and an empty working directory adds no slash.
  // Dots stay because dropping "x/.." by text can name another file when "x" is a symlink.
  const Case cases[] = {
      {"/work", "src/a.txt", "/work/src/a.txt"},
      {"/work/", "src", "/work/src"},
      {"/work", "/etc/hosts", "/etc/hosts"},
      {"/work", "../up/./x", "/work/../up/./x"},
      {"/work", ".", "/work/."},
      {"/work", "", "/work/"},
      {"", "rel", "rel"},
      {".", "a//b/", "./a//b/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(join_path(c.wd, c.path).native(), c.joined) << c.wd << " + " << c.path;
}

TEST(WorkspacePath, ComponentRules) {
  struct Case {
    std::string path, base;
    bool starts, within;
    std::optional<std::string> rest;
  };
  // `within` also demands that ".." never climbs above the base, even for a moment: after "/work",
  // "a/../../work/b" goes to depth 1, 0, then -1, so it is out although it ends back inside.
  const Case cases[] = {
      {"/work/src/a", "/work", true, true, "src/a"},
      {"/work//src/./a/", "/work/", true, true, "src/./a"},
      {"/work", "/work", true, true, ""},
      {"/workshop/a", "/work", false, false, std::nullopt},
      {"/work/../etc", "/work", true, false, "../etc"},
      {"/work/src/..", "/work", true, true, "src/.."},
      {"/work/src/../nope/x", "/work", true, true, "src/../nope/x"},
      {"/work/src/./../..", "/work", true, false, "src/./../.."},
      {"/work/a/b/../../c", "/work", true, true, "a/b/../../c"},
      {"/work/a/../../work/b", "/work", true, false, "a/../../work/b"},
      {"/etc/work", "/work", false, false, std::nullopt},
      {"./a/b", ".", true, true, "a/b"},
      {"a/b", "./a", false, false, std::nullopt},
      {"relative/x", "/work", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_with(c.path, c.base), c.starts) << c.path << " vs " << c.base;
    EXPECT_EQ(lies_within(c.path, c.base), c.within) << c.path << " vs " << c.base;
    auto rest = strip_prefix(c.path, c.base);
    // Must stop the test on a mismatch, as the next line dereferences `c.rest` whenever `rest` is
    // set. An equal path gives an empty rest, not none.
    ASSERT_EQ(rest.has_value(), c.rest.has_value()) << c.path << " vs " << c.base;
    if (rest) EXPECT_EQ(std::string(*rest), *c.rest) << c.path << " vs " << c.base;
  }
}

TEST(WorkspacePath, ParentIsLexical) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // The last component is dropped even when it is "..", so "a/b/.." gives "a/b". A lone name gives
  // "", which itself has no parent.
  const Case cases[] = {
      {"/work/a/b", "/work/a"},
      {"/work/a/b/", "/work/a"},
      {"/a", "/"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"a", ""},
      {"./a", "."},
      {"a/b/..", "a/b"},
      {"a/./b", "a"},
  };
  for (const Case& c : cases) {
    auto p = parent(c.path);
    ASSERT_EQ(p.has_value(), c.parent.has_value()) << c.path;
    if (p) EXPECT_EQ(std::string(*p), *c.parent) << c.path;
  }
}

TEST(WorkspacePath, NamesDropRootDotsAndParents) {
  // "b" stays although ".." follows it, so the names are not a resolved path.
  EXPECT_EQ(names("/a/./b/../c/"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(names("./x"), (std::vector<std::string_view>{"x"}));
  EXPECT_TRUE(names("/").empty());
}

TEST(WorkspacePath, Display) {
  // The literal is split so that "b" is not read as another hex digit of the escape. The invalid
  // byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(display(std::string_view("a\xff"
                                     "b")),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace tarnwick::tools::workspace
