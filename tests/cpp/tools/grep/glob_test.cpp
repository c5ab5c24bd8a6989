/*
 * Checks how glob patterns, file-type names and the grep tool's glob argument decide which paths
 * are searched. The ignore cases come from a JSON data file and run twice: straight through Glob
 * by way of admits, then through the whole tool, where the verdict shows as a file listed or not.
 * The remaining tests hold the matcher to a table of its own rules, to exact error texts, to a
 * time bound, and to the file-type lookup.
 */
#include "tools/grep/glob.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "testdata.hpp"
#include "tools/grep/file_types.hpp"
#include "tools/grep/tool.hpp"
#include "tools/workspace/workspace_support.hpp"


namespace tarnwick::tools::grep {
namespace {

namespace fs = std::filesystem;

struct IgnoreCase {
  std::string name;
  std::string pattern;
  std::string path;
  bool expected;
};

// Flattens the data file to one entry per path, so a pattern tried on three paths gives three
// cases. If the file can't be read as JSON, a failure is recorded and the list comes back empty,
// which the callers' size checks then stop on.
std::vector<IgnoreCase> node_ignore_cases() {
  std::ifstream in(fs::path(TARNWICK_SOURCE_DIR) / "tests/data/node-ignore/cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed) << "tests/data/node-ignore/cases.json";
  std::vector<IgnoreCase> out;
  if (!parsed) return out;
  for (const Json& c : *parsed)
    for (const Json& p : c["paths"])
      out.push_back({c["name"].get<std::string>(), c["pattern"].get<std::string>(),
                     p["path"].get<std::string>(), p["ignored"].get<bool>()});
  return out;
}

// A glob that doesn't compile records a failure with its error and counts as not admitting, so the
// caller's own comparison still runs.
bool admits(std::string_view glob, std::string_view path) {
  auto g = Glob::compile(glob);
  EXPECT_TRUE(g) << glob << ": " << (g ? "" : g.error());
  return g && g->matches(path);
}

TEST(GrepGlob, NodeIgnoreCasesThroughTheMatcher) {
  auto cases = node_ignore_cases();
  // The exact count keeps a shortened or partly read data file from passing with fewer checks.
  ASSERT_EQ(cases.size(), 103u);
  for (const auto& c : cases)
    EXPECT_EQ(admits(c.pattern, c.path), c.expected)
        << c.name << ": glob " << c.pattern << " path " << c.path;
}

class GrepGlobToolTest : public testing::WorkspaceToolTest {};

// Each case in a root of its own: the file is listed exactly when the glob admits it.
TEST_F(GrepGlobToolTest, NodeIgnoreCasesThroughTheTool) {
  auto cases = node_ignore_cases();
  ASSERT_FALSE(cases.empty());
  int n = 0;
  for (const auto& c : cases) {
    fs::path root = dir_ / std::to_string(n++);
    testing::put_file(root / c.path, "needle\n");
    auto event = testing::run_sync(GrepTool{}.to_tool().call(
        Json{{"pattern", "needle"}, {"glob", c.pattern}}, ToolContext(root)));
    // The doubled braces are fmt's escape for single ones. The path goes in without JSON escaping,
    // so this text fits only paths that need none.
    std::string listed =
        fmt::format(R"({{"filenames":["{}"],"mode":"files_with_matches","numFiles":1}})", c.path);
    std::string empty = R"({"filenames":[],"mode":"files_with_matches","numFiles":0})";
    EXPECT_EQ(testing::text_of(event), c.expected ? listed : empty)
        << c.name << ": glob " << c.pattern << " path " << c.path;
  }
}

TEST(GrepGlob, OurDialect) {
  struct Case {
    std::string glob;
    std::string path;
    bool admits;
  };
  const std::vector<Case> cases = {
      {"*.{ts,tsx}", "src/a.ts", true},
      {"*.{ts,tsx}", "b.tsx", true},
      {"*.{ts,tsx}", "c.js", false},
      {"{a,b{c,d}}.x", "bd.x", true},
      {"{a,b{c,d}}.x", "b.x", false},
      {"{,x}y", "y", true},
      {"src/*.rs", "src/a.rs", true},
      {"src/*.rs", "x/src/a.rs", false},
      {"src/*.rs", "src/sub/a.rs", false},
      {"src/**/*.rs", "src/sub/deep/a.rs", true},
      {"src/**/*.rs", "src/a.rs", true},
      {"**/*.rs", "a.rs", true},
      {"**", "any/where", true},
      {"/top.txt", "top.txt", true},
      {"/top.txt", "sub/top.txt", false},
      {"top.txt", "sub/top.txt", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"a[!b]c", "axc", true},
      {"a[!b]c", "abc", false},
      {"a[^b]c", "abc", false},
      {"[[:digit:]]x", "7x", true},
      {"[[:digit:]]x", "ax", false},
      {"a[\\]]b", "a]b", true},
      {"a[]]b", "a]b", true},
      {"a[/]b", "a/b", false},
      {"a[!x]b", "a/b", false},
      {"a?b",
       "a\xc3\xa9"
       "b",
       true},
      {"a*b", "a/b", false},
      {"a**b", "axxb", true},
      {"a,b", "a,b", true},
      {"a}b", "a}b", true},
      {"dir/", "dir/file", false},
      {"a*a*a*a*a*a*a*a*a*b", std::string(60, 'a'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admits(c.glob, c.path), c.admits) << c.glob << " " << c.path;
}

TEST(GrepGlob, Refusals) {
  struct Case {
    std::string glob;
    std::string error;
  };
  // Offsets count bytes from zero and point at the opening bracket, so *.[ch reports byte 2. In
  // {a,{b} the inner brace is closed, and the error names the outer one at byte 0.
  const std::vector<Case> cases = {
      {"*.[ch", "unclosed character class `[` at byte 2"},
      {"[", "unclosed character class `[` at byte 0"},
      {"*.{ts,tsx", "unclosed alternation `{` at byte 2"},
      {"{a,{b}", "unclosed alternation `{` at byte 0"},
      {"a\\", "a trailing `\\` escapes nothing"},
      {"[z-a]", "invalid range in character class at byte 0"},
      {"[[:nope:]]", "unknown character class `[:nope:]`"},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    // Ends the test here if the glob compiled, before an error is read that would not exist.
    ASSERT_FALSE(g) << c.glob;
    EXPECT_EQ(g.error(), c.error) << c.glob;
  }
}

// The text has no b, so the match must fail, and a matcher that retried each way of sharing 500
// letters among 30 stars would not finish in any useful time.
TEST(GrepGlob, NoExponentialBacktracking) {
  std::string glob;
  for (int i = 0; i < 30; ++i) glob += "*a";
  glob += "b";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(admits(glob, std::string(500, 'a')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(GrepFileType, KnownAndUnknown) {
  auto rust = FileType::select("rust");
  ASSERT_TRUE(rust);
  EXPECT_TRUE(rust->matches("src/main.rs"));
  EXPECT_FALSE(rust->matches("main.py"));
  for (std::string_view name : {"rust", "py", "js", "ts", "c", "cpp", "go"})
    EXPECT_TRUE(FileType::select(name)) << name;
  auto make = FileType::select("make");
  ASSERT_TRUE(make);
  EXPECT_TRUE(make->matches("sub/Makefile"));
  // Type names are case-sensitive: rust is known and Rust is not. The refusal lists the known
  // names.
  auto unknown = FileType::select("Rust");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("the known types are asm, c, clojure, cmake, cpp"))
      << unknown.error();
}

}  // namespace
}  // namespace tarnwick::tools::grep
