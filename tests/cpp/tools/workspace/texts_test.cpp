// The fixed texts of the workspace tools: names, flags, descriptions and schemas, checked
// line by line against the texts the tools are meant to carry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "text/text.hpp"
#include "tools/workspace/file_tools.hpp"
#include "tools/workspace/survey_tools.hpp"

namespace tarnwick::tools {
namespace {

// Builds one row per workspace tool, pairing the texts and schema the code hands out with a second
// copy typed out here, then compares the two. Each text is checked at two stages: as returned by
// its `*_description` or `*_schema_document` function, and as carried by the constructed `Tool`,
// so a mismatch shows whether the source text or the tool's construction changed. The expected
// copies are written by hand, so a deliberate change of wording has to be made in both places. The
// helpers only shorten the table, and no tool is run.
std::string lines(const std::vector<std::string>& all) {
  std::string out;
  // Each element gets a newline, the last one included, and an empty element gives a blank line:
  // {"a", "", "b"} becomes "a\n\nb\n". The stored descriptions must therefore end in a newline
  // too.
  for (const auto& l : all) out += l + "\n";
  return out;
}

// Builds the two-member object that describes one argument. Defaults and limits have no member of
// their own in these schemas; they appear in the description text alone, as in "(default: 1)".
Json prop(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// One row of the table. Rows are filled by position, so the order of the fields matters: the two
// schemas share a type, and swapping them would still compile.
struct Case {
  // Made by converting the tool's own type, such as `GlobTool{}`, so the test sees the values that
  // conversion produces.
  Tool tool;
  // Also labels the row in failure output. The descriptions mention other tools by name, so
  // renaming `glob`, for instance, also changes the texts of `read_file` and `list_directory`.
  std::string name;
  // True for the rows that read, list or search, false for the two that change files.
  bool concurrent;
  // A view, not a copy: the characters must outlive the call to `cases()`, because the test reads
  // them after it has returned.
  std::string_view stored_description;
  // The untrimmed form, with its final newline. The test trims it before comparing it with what
  // the tool carries.
  std::string description;
  Json stored_schema;
  // The expected document. The test also loops over its "examples" member through a const
  // reference, where a missing key is not inserted, so each row has to supply one.
  Json schema;
};

// Builds the table afresh and returns it by value. In the nested braces, a list made up of pairs
// that start with a string becomes an object and other lists become arrays: {"path"} under
// "required" is ["path"], and each example is an object inside an array.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      {ReadFileTool{}, "read_file", true, files::read_file_description(),
       lines({"Read a file's contents, returning line-numbered text so you can cite `file:line` "
              "and target edits. Output is `<line_no>\\t<line>` from line 1; the path resolves "
              "against the working directory.",
              "", "- For large files, pass `offset` and `limit` to read only the slice you need.",
              "- To read around a `grep` hit, set `column`/`length` (e.g. `column = hit_col - "
              "50`); output then becomes `<line_no>:<col>\\t<slice>`.",
              "- A directory `path` returns its entries instead of file lines: read one of them "
              "next.",
              "- ALWAYS read a file before editing it; `edit_file` refuses otherwise.", "",
              "## When NOT to use", "", "- List a directory: use `list_directory`.",
              "- Find files by name: use `glob`.", "- Search many files: use `grep`."}),
       files::read_file_schema_document(),
       Json{
           {"type", "object"},
           {"properties",
            {{"path", prop("string", "Path to the file to read.")},
             {"offset", prop("integer", "1-based line number to start reading from (default: 1).")},
             {"limit", prop("integer",
                            "Number of lines to read (default: to end of file). Combine with "
                            "`offset` to read a slice.")},
             {"column",
              prop("integer",
                   "1-based byte offset within each line to start reading from (default: full "
                   "line). Compatible with the column reported by `grep` in content mode. To "
                   "see context around a match, subtract a margin (e.g. `column = hit_column - "
                   "50`).")},
             {"length", prop("integer",
                             "Max bytes to read per line from `column` (default: to end of "
                             "line).")}}},
           {"required", {"path"}},
           {"examples",
            {{{"path", "src/main.rs"}},
             {{"path", "src/main.rs"}, {"offset", 120}, {"limit", 40}},
             {{"path", "src/main.rs"},
              {"offset", 120},
              {"limit", 1},
              {"column", 30},
              {"length", 120}}}}}});
  // Both arguments are required, so even an empty file needs an explicit `content`. The example's
  // `\n` escapes are real newlines in the value, unlike the doubled backslashes in the `read_file`
  // text.
  out.push_back(
      {WriteFileTool{}, "write_file", false, files::write_file_description(),
       lines({"Create a new file or overwrite an existing one in one shot (no append mode); "
              "parent directories are created automatically. `path` resolves against the "
              "working directory. Returns a one-line confirmation.",
              "",
              "- ALWAYS `read_file` an existing file before overwriting it, or you are guessing "
              "what you destroy. The overwrite is recoverable only from version control or a "
              "backup.",
              "- Prefer `edit_file` for changes to an existing file: it sends only the diff and "
              "is much cheaper. Reach here only to create or fully rewrite.",
              "", "## When NOT to use", "", "- Modify part of an existing file: use `edit_file`."}),
       files::write_file_schema_document(),
       Json{{"type", "object"},
            {"properties",
             {{"path", prop("string",
                            "Path to the file to write, relative to the working directory. "
                            "Parent directories are created automatically.")},
              {"content", prop("string",
                               "Full file content. Replaces any existing content at `path` "
                               "byte-for-byte.")}}},
            {"required", {"path", "content"}},
            {"examples",
             {{{"path", "notes/findings.md"}, {"content", "# Findings\n\nOne per line.\n"}}}}}});
  // `new_string` is required although it may be empty: a deletion is asked for with an explicit
  // empty string, not by leaving the argument out. `replace_all` is optional, and the two examples
  // cover a call without it and a call that sets it.
  out.push_back(
      {EditFileTool{}, "edit_file", false, files::edit_file_description(),
       lines({"Replace one or more occurrences of a string inside an existing file, preserving "
              "the rest byte-for-byte. `old_string` must match exactly, including indentation "
              "and whitespace. Returns how many occurrences were replaced.",
              "",
              "- ALWAYS `read_file` first; otherwise `old_string` is a guess, likely absent or "
              "ambiguous.",
              "- Default mode replaces one occurrence and fails if `old_string` is not unique: "
              "widen it with surrounding context or set `replace_all`. It also fails when "
              "`old_string` is not found at all.",
              "- The overwrite is in place; recovery needs version control or a prior backup. "
              "`path` resolves against the working directory.",
              "", "## When NOT to use", "",
              "- Create a new file or fully rewrite one: use `write_file`."}),
       files::edit_file_schema_document(),
       Json{{"type", "object"},
            {"properties",
             {{"path",
               prop("string", "Path to the file to edit, relative to the working directory.")},
              {"old_string", prop("string",
                                  "Exact text to find. Must appear verbatim in the file, "
                                  "including indentation and trailing whitespace.")},
              {"new_string", prop("string", "Replacement text. May be empty to delete the match.")},
              {"replace_all", prop("boolean",
                                   "Replace every occurrence (default: false). When false, the "
                                   "tool fails if `old_string` matches more than once.")}}},
            {"required", {"path", "old_string", "new_string"}},
            {"examples",
             {{{"path", "src/config.rs"},
               {"old_string", "const LIMIT: usize = 10;"},
               {"new_string", "const LIMIT: usize = 25;"}},
              {{"path", "src/config.rs"},
               {"old_string", "old_name"},
               {"new_string", "new_name"},
               {"replace_all", true}}}}}});
  // This schema has no "required" member, so an empty object is a valid call and lists `.` without
  // recursion. Adding an empty "required" array here would make the document differ from the
  // stored one.
  out.push_back(
      {ListDirectoryTool{}, "list_directory", true, survey::list_directory_description(),
       lines({"List a directory's entries to survey an unfamiliar layout. Output is one entry "
              "per line, sorted alphabetically: a directory ends in `/`, a symlink ends in `@`, "
              "a file shows its size as `<name>  <size_bytes> bytes`.",
              "",
              "- The suffix marks the type and is not part of the name: listing or reading "
              "`foo/` as a path fails.",
              "- In recursive mode `<name>` is relative to `path`. The path resolves against the "
              "working directory.",
              "", "## When NOT to use", "", "- Find files by pattern across the tree: use `glob`.",
              "- Search file contents: use `grep`.", "- Read one file: use `read_file`."}),
       survey::list_directory_schema_document(),
       Json{{"type", "object"},
            {"properties",
             {{"path", prop("string", "Directory to list (default: `.`).")},
              {"recursive",
               prop("boolean",
                    "Walk subdirectories and list every entry beneath `path` (default: false). "
                    "Use sparingly: on a large tree `glob` with a pattern returns far less.")}}},
            {"examples", {{{"path", "src"}}, {{"path", "src"}, {"recursive", true}}}}}});
  // Only `pattern` is required; the second example shows `path` moving the base of the search. The
  // cap of 200 is spelled out in the text twice, as "capped at 200" and "past the 200th", so
  // changing the limit means changing both.
  out.push_back(
      {GlobTool{}, "glob", true, survey::glob_description(),
       lines({"Find files in the working directory tree by glob pattern. Returns paths relative "
              "to the base, one per line, newest-modified first, capped at 200.",
              "",
              "- Narrow the pattern rather than paginating: results past the 200th are dropped, "
              "not queued.",
              "- An absolute path in `path` escapes the working directory.", "",
              "## When NOT to use", "", "- Search file contents: use `grep`.",
              "- List one directory non-recursively: use `list_directory`."}),
       survey::glob_schema_document(),
       Json{{"type", "object"},
            {"properties",
             {{"pattern", prop("string",
                               "Glob pattern, evaluated relative to `path` (e.g. `**/*.rs`, "
                               "`src/*.toml`). Required.")},
              {"path", prop("string",
                            "Base directory to search under (default: `.`, i.e. the agent's "
                            "working directory).")}}},
            {"required", {"pattern"}},
            {"examples",
             {{{"pattern", "**/*.rs"}}, {{"pattern", "*.toml"}, {"path", "crates/core"}}}}}});
  return out;
}

// Uses EXPECT for independent checks, so one run reports several differences, and ASSERT where a
// later line dereferences the result. A failed ASSERT leaves the whole test, so the remaining
// tools go unchecked.
TEST(WorkspaceTexts, ToolsCarryTheirFixedTexts) {
  // The vector returned by `cases()` is a temporary that the range-for keeps alive until the loop
  // ends, so `c` stays valid throughout the body.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tool.name, c.name);
    EXPECT_EQ(c.tool.concurrent, c.concurrent);
    // These tools start without a time limit; a caller who wants one sets `timeout` on its own
    // `Tool`.
    EXPECT_EQ(c.tool.timeout, ToolTimeout::none());
    EXPECT_TRUE(c.tool.handler());
    // Compared exactly, so a difference in trailing whitespace or the final newline fails here
    // even though the trimmed comparison below would accept it.
    EXPECT_EQ(c.stored_description, c.description);
    ASSERT_TRUE(c.tool.description());
    // The tool carries the trimmed text: the newline that `lines` adds after the last bullet is
    // gone, while blank lines between sections stay.
    EXPECT_EQ(*c.tool.description(), text::trim(c.description));
    // Compares parsed values, not text, and prints the stored document in compact form when they
    // differ.
    EXPECT_TRUE(json::equal(c.stored_schema, c.schema)) << json::compact(c.stored_schema);
    ASSERT_TRUE(c.tool.schema());
    // `source()` gives back the document the schema was made from, so this catches a tool built
    // from a different document than the one checked above.
    EXPECT_TRUE(json::equal(c.tool.schema()->source(), c.schema));
    // Every example satisfies the schema it illustrates.
    for (const Json& example : c.schema["examples"])
      EXPECT_TRUE(c.tool.schema()->validate(example)) << json::compact(example);
  }
}

}  // namespace
}  // namespace tarnwick::tools
