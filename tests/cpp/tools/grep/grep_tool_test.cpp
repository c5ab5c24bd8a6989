/*
 * Checks the grep tool as its caller sees it, by running it over files placed under the test
 * directory and comparing the exact JSON or error text that comes back. The fixture's helpers
 * build on one another: grep makes the call, out takes its text, result parses that text, and
 * names reduces it to a sorted file list. The tests cover the stored description and schema, the
 * three output modes with paging and context, argument reading, which files are searched, refusals
 * and odd encodings. The last two cut a slow search short, then poll the count of active searches
 * until the worker has gone.
 */
#include "tools/grep/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/run.hpp"
#include "json/json.hpp"
#include "tools/workspace/workspace_support.hpp"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::text_of;

// Tests that expect success with fields to inspect go through result or names; those that compare
// whole texts or expect a refusal use out or grep, which make no check of their own.
class GrepToolTest : public testing::WorkspaceToolTest {
 protected:
  Event grep(Json arguments) { return call(GrepTool{}, std::move(arguments)); }
  std::string out(Json arguments) { return text_of(grep(std::move(arguments))); }
  // Records a failure when the call did not finish normally, showing its text. If the text isn't
  // JSON a null value is returned, so the caller's field checks fail as well.
  Json result(Json arguments) {
    Event e = grep(std::move(arguments));
    EXPECT_EQ(e.name(), "tool_call_finished") << text_of(e);
    auto parsed = json::parse(text_of(e));
    return parsed ? *parsed : Json();
  }
  // The result's file names, sorted (the walk gives them in file-system order).
  std::vector<std::string> names(Json arguments) {
    Json r = result(std::move(arguments));
    std::vector<std::string> v;
    for (const Json& n : r["filenames"]) v.push_back(n.get<std::string>());
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Waits (bounded) until no search worker runs any more.
bool workers_end_within(std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (grep::active_searches() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(GrepToolTexts, ToolShape) {
  Tool tool = GrepTool{};
  EXPECT_EQ(tool.name, "grep");
  EXPECT_TRUE(tool.concurrent);
  // The default limit is 180 seconds; the time-limit test further down replaces it on its own tool
  // object.
  EXPECT_EQ(tool.timeout, ToolTimeout::fixed(std::chrono::seconds(180)));
  ASSERT_TRUE(tool.description());
  EXPECT_TRUE(tool.description()->starts_with("Search file contents under the working directory."));
  EXPECT_TRUE(tool.description()->ends_with("- Read a known file: use `read_file`."));
  // The stored text ends in a line feed, while the description carried by the tool, checked just
  // above, ends without one.
  EXPECT_TRUE(grep::tool_description().ends_with("use `read_file`.\n"));
  Json schema = grep::tool_schema_document();
  EXPECT_EQ(schema["required"], Json::array({"pattern"}));
  // The same sixteen members make up the longest positional array that the argument reader takes.
  EXPECT_EQ(schema["properties"].size(), 16u);
  EXPECT_EQ(schema["properties"]["pattern"]["description"],
            "Regular expression over file contents. For a fixed call or code shape, use `syntax: "
            "\"code\"` instead of escaping.");
  EXPECT_EQ(schema["examples"].size(), 4u);
  // An empty pattern breaks the schema's minimum length of 1, so validation must not succeed.
  EXPECT_EQ(tool.schema()->validate(Json{{"pattern", ""}}).has_value(), false);
}

// The description and schema exactly as the model is shown them.
TEST(GrepToolTexts, DescriptionAndSchemaAsStored) {
  const std::vector<std::string> description = {
      "Search file contents under the working directory. `pattern` is a regular expression by "
      "default; set `syntax: \"code\"` to match a call or code shape without escaping. Every file "
      "is searched, including hidden and gitignored ones, so narrow with the `path`, `glob`, or "
      "`type` arguments.",
      "",
      "- Prefer a few narrow parallel searches over one broad one.",
      "- `output_mode`: `files_with_matches` (default) returns file names, `content` returns "
      "`path:line:col: text` lines, `count` returns per-file counts.",
      "- Case-sensitive unless `-i`. Results stop at `head_limit` (default 250); page with "
      "`offset`.",
      "",
      "## Regex vs code",
      "",
      "Regex (default), for text that varies:",
      "- `TODO|FIXME`: either marker",
      "- `v\\d+\\.\\d+\\.\\d+`: a version like `v1.2.3`",
      "",
      "Code (`\"syntax\": \"code\"`), for a call or code shape. No escaping, whitespace ignored; "
      "`...` is any arguments, `$NAME` captures a name, `$...NAME` a multi-token span:",
      "- `console.log(...)`: every call to one method",
      "- `$FN(...)` with `\"constraints\": [{\"metavariable\": \"FN\", \"regex\": "
      "\"^(min|max|abs)$\"}]`: a family of calls, the capture pinned to a set. A capture shows as "
      "`[$FN=value]` in content mode.",
      "",
      "In code mode `[a-z]`, `*`, `.`, and `\\` are literal, and `<word>` is plain text, not a "
      "placeholder. `-A`, `-B`, `-C`, `context`, and `multiline` are regex-only: passing one in "
      "code mode has no effect.",
      "",
      "## When NOT to use",
      "",
      "- Find files by name: use `glob`.",
      "- Read a known file: use `read_file`."};
  // Each entry stands for one line, so empty strings become blank lines and the last line gets its
  // line feed too.
  std::string want;
  for (const std::string& line : description) want += line + "\n";
  EXPECT_EQ(grep::tool_description(), want);

  // The raw string needs a delimiter of its own, because the example pattern $FN(...) is followed
  // by a quote, and that pair would end a plain raw string.
  auto schema = json::parse(R"json({
  "type": "object",
  "properties": {
    "pattern": {
      "type": "string",
      "minLength": 1,
      "description": "Regular expression over file contents. For a fixed call or code shape, use `syntax: \"code\"` instead of escaping."
    },
    "path": {
      "type": "string",
      "description": "File or directory to search under, relative to the working directory. Omit for the whole tree."
    },
    "glob": {
      "type": "string",
      "description": "Glob filter, e.g. `*.rs` or `*.{ts,tsx}`. A `/` makes it match paths, not just file names."
    },
    "output_mode": {
      "type": "string",
      "enum": ["content", "files_with_matches", "count"],
      "description": "`files_with_matches` (default), `content` (lines with path/line/column), or `count` (per-file counts)."
    },
    "-A": {"type": "integer", "description": "Context lines after each match (content mode)."},
    "-B": {"type": "integer", "description": "Context lines before each match (content mode)."},
    "-C": {
      "type": "integer",
      "description": "Context lines before and after each match (content mode). Alias for `context`."
    },
    "context": {
      "type": "integer",
      "description": "Context lines before and after each match (content mode)."
    },
    "-n": {"type": "boolean", "description": "Show line numbers in content mode (default true)."},
    "-i": {"type": "boolean", "description": "Case-insensitive (default false)."},
    "type": {"type": "string", "description": "File-type filter, e.g. `rust`, `py`, `js`."},
    "head_limit": {
      "type": "integer",
      "description": "Max results (default 250; `0` means unlimited)."
    },
    "offset": {
      "type": "integer",
      "description": "Skip the first N results (default 0), to page through more."
    },
    "multiline": {
      "type": "boolean",
      "description": "Let `.` match newlines (default false). Regex mode only."
    },
    "syntax": {
      "type": "string",
      "enum": ["regex", "code"],
      "description": "`regex` (default), or `code` for code-shape matching with `$NAME`, `$...NAME`, and `...` metavariables."
    },
    "constraints": {
      "type": "array",
      "description": "Code mode only: keep a match only when each named capture matches its regex.",
      "items": {
        "type": "object",
        "properties": {
          "metavariable": {
            "type": "string",
            "description": "Capture name to test, e.g. `FUNC` (leading `$` optional)."
          },
          "regex": {
            "type": "string",
            "description": "Regex the capture must match. Anchor with `^...$`."
          }
        },
        "required": ["metavariable", "regex"]
      }
    }
  },
  "required": ["pattern"],
  "examples": [
    {"pattern": "TODO|FIXME"},
    {"pattern": "fn connect", "glob": "*.rs", "output_mode": "content", "-C": 3},
    {"pattern": "import requests", "type": "py", "output_mode": "count"},
    {
      "pattern": "$FN(...)",
      "syntax": "code",
      "constraints": [{"metavariable": "FN", "regex": "^(open|read)$"}]
    }
  ]
})json");
  ASSERT_TRUE(schema);
  // Compares parsed values, not text, so the layout of the literal above doesn't matter. On a
  // mismatch the tool's schema is printed in compact form.
  EXPECT_TRUE(json::equal(grep::tool_schema_document(), *schema))
      << json::compact(grep::tool_schema_document());
  Tool tool = GrepTool{};
  // The examples are shown along with the schema, so each one has to pass the schema that carries
  // it.
  for (const Json& example : (*schema)["examples"])
    EXPECT_TRUE(tool.schema()->validate(example)) << json::compact(example);
}

// Compares whole texts, so key order and the absence of a field count too: appliedLimit and
// appliedOffset appear only in the paged result.
TEST_F(GrepToolTest, ExactResultObjects) {
  put_file(dir_ / "a.txt", "x\nneedle\nneedle again\nneedle\n");
  EXPECT_EQ(out({{"pattern", "absent"}}),
            R"({"filenames":[],"mode":"files_with_matches","numFiles":0})");
  EXPECT_EQ(out({{"pattern", "needle"}}),
            R"({"filenames":["a.txt"],"mode":"files_with_matches","numFiles":1})");
  // Three lines match, so the file has one entry with the count 3, and numMatches is the sum over
  // the entries. The filenames list stays empty in this mode.
  EXPECT_EQ(out({{"pattern", "needle"}, {"output_mode", "count"}}),
            R"({"content":"a.txt:3","filenames":[],"mode":"count","numFiles":1,"numMatches":3})");
  EXPECT_EQ(
      out({{"pattern", "again"}, {"output_mode", "content"}}),
      R"({"content":"a.txt:3:8:needle again","filenames":[],"mode":"content","numFiles":0,"numLines":1})");
  EXPECT_EQ(
      out({{"pattern", "needle"}, {"output_mode", "content"}, {"head_limit", 1}, {"offset", 1}}),
      R"({"appliedLimit":1,"appliedOffset":1,"content":"a.txt:3:1:needle again","filenames":[],"mode":"content","numFiles":0,"numLines":1})");

  put_file(dir_ / "b.txt", "needle\n");
  std::string count = out({{"pattern", "needle"}, {"output_mode", "count"}});
  // Both orders are right, since files come in the order of the directory walk. The totals are the
  // same either way: 3 + 1 = 4 matches in 2 files.
  EXPECT_TRUE(
      count ==
          R"({"content":"a.txt:3\nb.txt:1","filenames":[],"mode":"count","numFiles":2,"numMatches":4})" ||
      count ==
          R"({"content":"b.txt:1\na.txt:3","filenames":[],"mode":"count","numFiles":2,"numMatches":4})")
      << count;
}

// The limit and offset count files in the file and count modes. The 300 files exceed the default
// limit of 250, so one plain search already has to be cut.
TEST_F(GrepToolTest, PagingFilesAndCounts) {
  for (int i = 0; i < 300; ++i) put_file(dir_ / fmt::format("f{:03}.txt", i), "hit\nhit\n");
  Json page = result({{"pattern", "hit"}});
  EXPECT_EQ(page["numFiles"], 250);
  EXPECT_EQ(page["filenames"].size(), 250u);
  // appliedLimit tells the caller that more results remain. It is missing when the page reaches
  // the end, as in the next search, where offset 250 leaves 50 files.
  EXPECT_EQ(page["appliedLimit"], 250);
  EXPECT_FALSE(page.contains("appliedOffset"));

  Json rest = result({{"pattern", "hit"}, {"offset", 250}});
  EXPECT_EQ(rest["numFiles"], 50);
  EXPECT_EQ(rest["appliedOffset"], 250);
  EXPECT_FALSE(rest.contains("appliedLimit"));

  // A limit of 0 lifts the cap instead of asking for no results, so nothing is cut and no limit is
  // reported.
  Json all = result({{"pattern", "hit"}, {"head_limit", 0}});
  EXPECT_EQ(all["numFiles"], 300);
  EXPECT_FALSE(all.contains("appliedLimit"));

  // An offset past the last result is not an error: the page is empty, and the offset is still
  // echoed.
  Json beyond = result({{"pattern", "hit"}, {"offset", 1000}});
  EXPECT_EQ(beyond["numFiles"], 0);
  EXPECT_EQ(beyond["appliedOffset"], 1000);
  EXPECT_FALSE(beyond.contains("appliedLimit"));

  Json counts = result({{"pattern", "hit"}, {"output_mode", "count"}, {"head_limit", 7}});
  EXPECT_EQ(counts["numFiles"], 7);
  EXPECT_EQ(counts["numMatches"], 14);  // the page's counts only
  EXPECT_EQ(counts["appliedLimit"], 7);
}

TEST_F(GrepToolTest, ContentPagingCountsEveryOutputLine) {
  put_file(dir_ / "a.txt", "m\n1\n2\n3\n4\nm\n");
  Json r = result({{"pattern", "m"}, {"output_mode", "content"}, {"-C", 1}});
  // A match line uses colons and has a column; a context line uses dashes and has none. The
  // separator is counted as well, so the total is 2 + 1 + 2 = 5.
  EXPECT_EQ(r["content"], "a.txt:1:1:m\na.txt-2-1\n--\na.txt-5-4\na.txt:6:1:m");
  EXPECT_EQ(r["numLines"], 5);
  EXPECT_EQ(r["numFiles"], 0);
  // Paging cuts the finished output, not the matches: skipping two lines lands on the separator,
  // and the page ends on a context line whose match falls to the next page.
  Json paged = result(
      {{"pattern", "m"}, {"output_mode", "content"}, {"-C", 1}, {"head_limit", 2}, {"offset", 2}});
  EXPECT_EQ(paged["content"], "--\na.txt-5-4");
  EXPECT_EQ(paged["appliedLimit"], 2);
  EXPECT_EQ(paged["appliedOffset"], 2);
}

TEST_F(GrepToolTest, ContextResolution) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += (i == 10 ? "hit" : std::to_string(i)) + "\n";
  put_file(dir_ / "a.txt", text);
  auto lines = [&](Json args) {
    args["pattern"] = "hit";
    args["output_mode"] = "content";
    return result(std::move(args))["numLines"].get<int>();
  };
  // The one-sided option wins on its side: -B gives 5 lines before, while -C still gives the 2
  // after.
  EXPECT_EQ(lines({{"-C", 2}, {"-B", 5}}), 5 + 1 + 2);
  EXPECT_EQ(lines({{"context", 3}}), 3 + 1 + 3);
  // When both are given, -C wins over context, so 3 lines come out and not 7.
  EXPECT_EQ(lines({{"context", 3}, {"-C", 1}}), 1 + 1 + 1);
  EXPECT_EQ(lines({{"-A", 4}}), 1 + 4);
  // An explicit 0 counts as given: it overrides context after the match and leaves the 3 lines
  // before it.
  EXPECT_EQ(lines({{"context", 3}, {"-A", 0}}), 3 + 1);
  // No effect outside content mode.
  EXPECT_EQ(out({{"pattern", "hit"}, {"-C", 3}, {"-n", false}}),
            R"({"filenames":["a.txt"],"mode":"files_with_matches","numFiles":1})");
  EXPECT_EQ(
      out({{"pattern", "hit"}, {"output_mode", "content"}, {"-n", false}}),
      R"({"content":"a.txt:1:hit","filenames":[],"mode":"content","numFiles":0,"numLines":1})");
}

// The arguments go straight to the tool's own reader, whose messages name the member, the value
// found and the kind expected. A failed read ends the call as tool_call_failed.
TEST_F(GrepToolTest, ArgumentReaderRefusals) {
  struct Case {
    Json args;
    std::string reason;
  };
  // Arrays are read by position, in the order of the schema's members. The first eleven, up to
  // type, must be present, and the five from head_limit on may be left off, hence 11 to 16. In the
  // last case the null at the ninth place falls on -n, which has a default and so refuses null,
  // just as in the object form.
  const std::vector<Case> cases = {
      {Json::object(), "missing field `pattern`"},
      {Json{{"pattern", 3}}, "`pattern`: invalid type: integer `3`, expected a string"},
      {Json{{"pattern", "x"}, {"-B", -1}},
       "`-B`: invalid value: integer `-1`, expected a non-negative integer"},
      {Json{{"pattern", "x"}, {"head_limit", 1.5}},
       "`head_limit`: invalid type: floating point `1.5`, expected a non-negative integer"},
      {Json{{"pattern", "x"}, {"-n", "true"}},
       "`-n`: invalid type: string \"true\", expected a boolean"},
      {Json{{"pattern", "x"}, {"output_mode", "lines"}},
       "`output_mode`: unknown variant `lines`, expected one of `content`, `files_with_matches`, "
       "`count`"},
      {Json{{"pattern", "x"}, {"syntax", "pcre"}},
       "`syntax`: unknown variant `pcre`, expected `regex` or `code`"},
      {Json::array(
           {"x", nullptr, nullptr, "content", nullptr, nullptr, nullptr, nullptr, true, false}),
       "invalid length 10, expected 11 to 16 elements"},
      {Json("x"), "invalid type: string \"x\", expected a map or a sequence"},
      // Members with a default are not optional: null is a value of the wrong kind there.
      {Json{{"pattern", "x"}, {"-n", nullptr}}, "`-n`: invalid type: null, expected a boolean"},
      {Json{{"pattern", "x"}, {"head_limit", nullptr}},
       "`head_limit`: invalid type: null, expected a non-negative integer"},
      {Json{{"pattern", "x"}, {"output_mode", nullptr}},
       "`output_mode`: invalid type: null, expected a string"},
      {Json::array({"x", nullptr, nullptr, "content", nullptr, nullptr, nullptr, nullptr, nullptr,
                    false, nullptr}),
       "`-n`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    Event e = grep(c.args);
    EXPECT_EQ(e.name(), "tool_call_failed");
    EXPECT_EQ(text_of(e), "`grep` could not read its arguments: " + c.reason) << c.args.dump();
  }
  // One element more than there are members is refused for its length; the surplus is not dropped.
  Json seventeen = Json::array({"x", nullptr, nullptr, "content", nullptr, nullptr, nullptr,
                                nullptr, true, false, nullptr, 250, 0, false, "regex", nullptr, 1});
  EXPECT_EQ(text_of(grep(seventeen)),
            "`grep` could not read its arguments: invalid length 17, expected 11 to 16 elements");
}

TEST_F(GrepToolTest, PositionalArrayForm) {
  put_file(dir_ / "a.txt", "one\ntwo\n");
  // The shortest array allowed: the ninth element turns line numbers off, so the 1 in the output
  // is the column of the match. The members left off take their defaults.
  Json eleven = Json::array({"two", nullptr, nullptr, "content", nullptr, nullptr, nullptr, nullptr,
                             false, false, nullptr});
  EXPECT_EQ(
      out(eleven),
      R"({"content":"a.txt:1:two","filenames":[],"mode":"content","numFiles":0,"numLines":1})");
  // The full length, with a value that matters at several places: the tenth element ignores case,
  // which lets TWO match two, and the path, glob and type all admit a.txt.
  Json sixteen = Json::array(
      {"TWO", ".", "*.txt", "count", 0, 0, 0, 0, true, true, "txt", 5, 0, false, "regex", nullptr});
  EXPECT_EQ(out(sixteen),
            R"({"content":"a.txt:1","filenames":[],"mode":"count","numFiles":1,"numMatches":1})");
  // Fifteen elements leave off only the constraints, so code mode runs without any. The search
  // finds nothing here, and that is still a normal result.
  Json code = Json::array({"t$X", nullptr, nullptr, "files_with_matches", nullptr, nullptr, nullptr,
                           nullptr, true, false, nullptr, 250, 0, false, "code"});
  EXPECT_EQ(out(code), R"({"filenames":[],"mode":"files_with_matches","numFiles":0})");
}

// The ignore file names two of the files that must still be found. It does not contain the word
// itself, so it stays out of the list.
TEST_F(GrepToolTest, CorpusSearchesHiddenAndIgnoredFilesButNoLinks) {
  put_file(dir_ / "visible.txt", "needle\n");
  put_file(dir_ / ".hidden", "needle\n");
  put_file(dir_ / ".git/config", "needle\n");
  put_file(dir_ / "ignored.log", "needle\n");
  put_file(dir_ / ".gitignore", "ignored.log\n.hidden\n");
  put_file(dir_ / "elsewhere/target.txt", "needle\n");
  // Both links lead to files that match. Following them would add file-link and
  // dir-link/target.txt to the list.
  fs::create_symlink(dir_ / "visible.txt", dir_ / "file-link");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "dir-link");
  // Opening a pipe for reading normally blocks until a writer comes, so a search that treated it
  // as a plain file could hang here.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(names({{"pattern", "needle"}}),
            (std::vector<std::string>{".git/config", ".hidden", "elsewhere/target.txt",
                                      "ignored.log", "visible.txt"}));
}

TEST_F(GrepToolTest, PathGlobAndType) {
  put_file(dir_ / "src/a.rs", "needle\n");
  put_file(dir_ / "src/deep/b.rs", "needle\n");
  put_file(dir_ / "src/c.py", "needle\n");
  put_file(dir_ / "top.rs", "needle\n");
  EXPECT_EQ(names({{"pattern", "needle"}, {"glob", "*.rs"}}),
            (std::vector<std::string>{"src/a.rs", "src/deep/b.rs", "top.rs"}));
  // A slash in the glob ties it to the search root, so src/deep/b.rs is left out, while the
  // slashless glob before it reached all depths.
  EXPECT_EQ(names({{"pattern", "needle"}, {"glob", "src/*.rs"}}),
            (std::vector<std::string>{"src/a.rs"}));
  // Narrowing the path moves the root for the glob, but names are still shown relative to the
  // working directory, with the src/ prefix.
  EXPECT_EQ(names({{"pattern", "needle"}, {"path", "src"}, {"glob", "*.rs"}}),
            (std::vector<std::string>{"src/a.rs", "src/deep/b.rs"}));
  // Rooted at the search root: "deep/*.rs" under "src".
  EXPECT_EQ(names({{"pattern", "needle"}, {"path", "./src"}, {"glob", "deep/*.rs"}}),
            (std::vector<std::string>{"src/deep/b.rs"}));
  EXPECT_EQ(names({{"pattern", "needle"}, {"glob", "*.{py,txt}"}}),
            (std::vector<std::string>{"src/c.py"}));
  EXPECT_EQ(names({{"pattern", "needle"}, {"type", "py"}}), (std::vector<std::string>{"src/c.py"}));
  // A path naming a file bypasses glob and type.
  EXPECT_EQ(
      names({{"pattern", "needle"}, {"path", "src/c.py"}, {"glob", "*.rs"}, {"type", "rust"}}),
      (std::vector<std::string>{"src/c.py"}));
  // An absolute path outside the working directory is shown whole.
  put_file(dir_ / "../outside-grep-test.txt", "needle\n");
  // Resolves the parent step in the path, so that the expected name is the plain absolute form the
  // tool prints.
  fs::path outside = fs::weakly_canonical(dir_ / "../outside-grep-test.txt");
  EXPECT_EQ(names({{"pattern", "needle"}, {"path", outside.string()}}),
            (std::vector<std::string>{outside.string()}));
  // The file lies beside the test directory, not in it, so it is removed by name.
  fs::remove(outside);
}

// Folders `depth` deep under `top`, each named "dd", made relative to open descriptors; the
// innermost one holds `name` with `content`. Its path is returned, whatever its length.
std::string make_deep_file(const fs::path& top, int depth, const std::string& name,
                           const std::string& content) {
  std::string relative;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    ::mkdirat(fd, "dd", 0700);
    int next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    // The parent is closed before moving on, so the depth doesn't use up the process's open
    // descriptors.
    fd = next;
    relative += "dd/";
  }
  EXPECT_GE(fd, 0);
  int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(file);
  ::close(fd);
  return relative + name;
}

// Removes what `make_deep_file` made: the second folder is moved up to the top, one level at a
// time, until the tree is shallow enough to remove by path.
void remove_deep(const fs::path& top, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i + 1 < depth; ++i) {
    // The move takes the whole subtree in one step, however deep it is. If it fails there is
    // nothing more to lift, and what remains goes to the removal by path.
    if (::renameat(fd, "dd/dd", fd, "up") != 0) break;
    ::unlinkat(fd, "dd", AT_REMOVEDIR);
    ::renameat(fd, "up", fd, "dd");
  }
  ::close(fd);
  std::error_code ec;
  // The error code form reports a failure without throwing, so cleanup can't end the test by an
  // exception.
  fs::remove_all(top / "dd", ec);
}

TEST_F(GrepToolTest, FindsFilesWhosePathsAreLongerThanTheSystemTakes) {
  constexpr int kDepth = 2500;  // 7,500 bytes of folder names
  const std::string deep = make_deep_file(dir_, kDepth, "deep.txt", "needle here\nf(1);\n");
  // Makes sure the case is a real one: 2,500 folders of 3 bytes each plus the file name come to
  // 7,508 bytes, which must exceed the platform's limit.
  ASSERT_GT(deep.size(), std::size_t{PATH_MAX});
  put_file(dir_ / "near.txt", "needle\n");
  // The list is sorted, so the deep path, which starts with d, comes before near.txt.
  EXPECT_EQ(names({{"pattern", "needle"}}), (std::vector<std::string>{deep, "near.txt"}));
  EXPECT_EQ(out({{"pattern", "needle"}, {"output_mode", "count"}, {"glob", "**/deep.txt"}}),
            R"({"content":")" + deep +
                R"(:1","filenames":[],"mode":"count","numFiles":1,"numMatches":1})");
  // Code mode has to reach the deep file too. Only that file holds a call to f, so near.txt drops
  // out.
  EXPECT_EQ(names({{"pattern", "f(...)"}, {"syntax", "code"}}), (std::vector<std::string>{deep}));
  // Taken down level by level, since a path of this length can't be handed to a system call whole.
  remove_deep(dir_, kDepth);
}

// A path that doesn't exist is treated as a search with no hits, not as a failure. Each mode keeps
// its usual shape: content is an empty string in the count and content modes and absent in the
// file mode.
TEST_F(GrepToolTest, MissingPathGivesAnEmptyResult) {
  EXPECT_EQ(out({{"pattern", "x"}, {"path", "nope"}}),
            R"({"filenames":[],"mode":"files_with_matches","numFiles":0})");
  EXPECT_EQ(out({{"pattern", "x"}, {"path", "nope"}, {"output_mode", "count"}}),
            R"({"content":"","filenames":[],"mode":"count","numFiles":0,"numMatches":0})");
  EXPECT_EQ(out({{"pattern", "x"}, {"path", "nope"}, {"output_mode", "content"}}),
            R"({"content":"","filenames":[],"mode":"content","numFiles":0,"numLines":0})");
}

TEST_F(GrepToolTest, Refusals) {
  put_file(dir_ / "a.txt", "x\n");
  // The compiler's own message, with its byte offset, is wrapped in text that names the argument
  // and shows a valid form.
  EXPECT_EQ(
      out({{"pattern", "x"}, {"glob", "*.[ch"}}),
      "`glob` is not a valid glob: unclosed character class `[` at byte 2. Write it as a path "
      "pattern such as `**/*.rs`.");
  // Only the start and end are compared, so the list of known types in between can grow without
  // breaking the test.
  std::string type = out({{"pattern", "x"}, {"type", "rustt"}});
  EXPECT_TRUE(type.starts_with("No file type named `rustt`: the known types are asm, c,")) << type;
  EXPECT_TRUE(type.ends_with(". Drop `file_type` and narrow with `glob` instead.")) << type;
  // The advice that follows each pattern error, whatever its cause, so the three checks below
  // differ only in the reason.
  const std::string tail =
      ". `pattern` is a regular expression. To find a call or code shape, use `syntax: \"code\"` "
      "(`Name(...)`); otherwise escape the metacharacters.";
  // The pattern holds a backslash and an n, not a real line feed. The regex escape stands for one
  // all the same, and a search that goes line by line could not match it.
  EXPECT_EQ(
      out({{"pattern", "a\\nb"}}),
      "Search failed: a literal line feed is not allowed: the search goes line by line" + tail);
  EXPECT_EQ(out({{"pattern", "(x"}}), "Search failed: missing ): (x" + tail);
  // The parentheses are balanced, so it is the depth of 300, over the limit of 250, that is
  // refused and not the syntax.
  EXPECT_EQ(out({{"pattern", std::string(300, '(') + std::string(300, ')')}}),
            "Search failed: the pattern nests groups deeper than 250 levels" + tail);
  Event e = grep({{"pattern", "(x"}});
  EXPECT_FALSE(e.directive());  // only cancellation and worker failure are tagged
}

TEST_F(GrepToolTest, Utf8NulAndUtf16Files) {
  // The first byte is not valid UTF-8. The file mode leaves the whole file out, even though its
  // second line is plain text, while content mode still shows its lines.
  put_file(dir_ / "bad.txt", "\xff needle\nneedle\n");
  EXPECT_EQ(out({{"pattern", "needle"}}),
            R"({"filenames":[],"mode":"files_with_matches","numFiles":0})");
  // The bad byte is printed as the three-byte replacement character, but the column counts it as
  // one place: the byte, a space, then the match at 3. The second line also matches, so the limit
  // of 1 is reported.
  EXPECT_EQ(out({{"pattern", "needle"}, {"output_mode", "content"}, {"head_limit", 1}}),
            "{\"appliedLimit\":1,\"content\":\"bad.txt:1:3:\xef\xbf\xbd needle\",\"filenames\":[],"
            "\"mode\":\"content\",\"numFiles\":0,\"numLines\":1}");
  // Each search covers the whole directory, so the file is removed to keep it out of the next
  // results.
  fs::remove(dir_ / "bad.txt");

  // The length is passed because a NUL would otherwise end the literal. The 15 bytes are 7 for the
  // first line, the NUL at offset 7, and 7 for the second line.
  put_file(dir_ / "bin.dat", std::string("needle\n\0needle\n", 15));
  Json r = result({{"pattern", "needle"}, {"output_mode", "content"}});
  EXPECT_EQ(r["content"],
            "bin.dat:1:1:needle\nbin.dat: search stopped at a NUL byte (\\0) at offset 7; the rest "
            "of the file is not shown");
  // Only the match before the NUL is counted; the one after it is never reached.
  EXPECT_EQ(result({{"pattern", "needle"}, {"output_mode", "count"}})["numMatches"], 1);
  fs::remove(dir_ / "bin.dat");

  // Ten bytes of little-endian UTF-16: a two-byte order mark, then h, i, carriage return and line
  // feed at two bytes each. The output has the text as hi at column 1, with neither the mark nor
  // the carriage return in it.
  put_file(dir_ / "wide.txt", std::string("\xff\xfeh\0i\0\r\0\n\0", 10));
  EXPECT_EQ(
      out({{"pattern", "hi"}, {"output_mode", "content"}}),
      R"({"content":"wide.txt:1:1:hi","filenames":[],"mode":"content","numFiles":0,"numLines":1})");
}

// About 10^9 matcher steps: 500 pattern words compared at each of 400,000 starts.
std::string busy_text() {
  std::string text;
  for (int i = 0; i < 400'000; ++i) text += "a ";
  return text;
}
// The closing zzz does not occur in the text, so no start can succeed and a search can't finish
// early on a match.
std::string busy_pattern() {
  std::string pattern;
  for (int i = 0; i < 500; ++i) pattern += "a ";
  return pattern + "zzz";
}

TEST_F(GrepToolTest, DrainMidSearchCancelsAndStopsTheWorker) {
  // A long code pattern compared at every start of a long text keeps the worker busy.
  put_file(dir_ / "a.txt", busy_text());
  ToolContext ctx = context();
  // The tool watches this run for its end. The thread and the second call below share the same
  // run, so draining it once affects both.
  ctx.run = std::make_shared<agents::Run>();
  std::shared_ptr<agents::Run> run = ctx.run;
  std::thread drainer([run] {
    // The delay lets the search get under way first, so that the cancellation meets a busy worker
    // and not a call that has yet to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run->set_draining(agents::FinishReason::drained());
  });
  Tool tool = GrepTool{};
  Event e =
      testing::run_sync(tool.call(Json{{"pattern", busy_pattern()}, {"syntax", "code"}}, ctx));
  drainer.join();
  EXPECT_EQ(text_of(e), "Search cancelled: the run is ending.");
  // The directive lets the caller tell a cancelled search from an ordinary failure such as a bad
  // pattern, which carries none.
  EXPECT_EQ(e.directive(), std::optional<std::string>("grep_cancelled"));
  // The reply comes back without proof that the worker has stopped, so its end is checked
  // separately.
  EXPECT_TRUE(workers_end_within(std::chrono::seconds(10)));

  // Already draining: cancelled before any work.
  Event early = testing::run_sync(tool.call(Json{{"pattern", "a"}}, ctx));
  EXPECT_EQ(early.directive(), std::optional<std::string>("grep_cancelled"));
}

TEST_F(GrepToolTest, TimeLimitAbandonsAndStopsTheWorker) {
  put_file(dir_ / "a.txt", busy_text());
  Tool tool = GrepTool{};
  // Shortens the limit on this tool object alone, far below what the busy search needs.
  tool.timeout = ToolTimeout::fixed(std::chrono::milliseconds(50));
  Json args{{"pattern", busy_pattern()}, {"syntax", "code"}};
  // Goes through call_limited, so that the limit set above cuts the call off; no run is drained in
  // this test.
  Event e = testing::run_sync(tool.call_limited(args, context()));
  EXPECT_EQ(e.name(), "tool_call_failed");
  // Looks only for the number of milliseconds in the message, leaving its wording free.
  EXPECT_NE(text_of(e).find("50"), std::string::npos) << text_of(e);
  // The abandoned handler set the stop flag on its way out; the worker ends at its next look.
  EXPECT_TRUE(workers_end_within(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarnwick::tools
