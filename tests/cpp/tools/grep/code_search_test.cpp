/*
 * Runs the grep tool in its code syntax over small files in a workspace directory and compares the
 * answers word for word. Each test writes its files and then calls code(), which returns the
 * tool's raw text, or content(), which unpacks the matches from the JSON around it. Successful
 * answers are JSON, while refusals are plain sentences, so the two helpers are not
 * interchangeable. Three limits on a search are covered as well: a NUL byte, the size bound and
 * the step budget, each with the note it leaves. The last test calls the rendering functions
 * directly.
 */
#include "tools/code/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tools/grep/tool.hpp"
#include "tools/workspace/workspace_support.hpp"

namespace tarnwick::tools {
namespace {

using testing::put_file;
using testing::text_of;

// The base class supplies dir_, where the files go, and call(), which runs a tool.
class CodeSearchTest : public testing::WorkspaceToolTest {
 protected:
  // Sets `syntax` last, so it holds whatever the caller passed. `args` is taken by value, which
  // leaves the caller's object untouched.
  std::string code(Json args) {
    args["syntax"] = "code";
    return text_of(call(GrepTool{}, std::move(args)));
  }
  std::string content(Json args) {
    args["output_mode"] = "content";
    auto parsed = json::parse(code(std::move(args)));
    // A refusal is not JSON and the other modes may lack the key, so both come back as "<no
    // result>". That differs from "", the answer of a search that found nothing.
    if (!parsed || !parsed->contains("content")) return "<no result>";
    return (*parsed)["content"].get<std::string>();
  }
};

TEST_F(CodeSearchTest, ContentLinesWithCaptures) {
  // Lines and columns count from 1: in "x = open(path)" the call begins in column 5. close(f) fits
  // the pattern as well, and only the constraint on $FN keeps it out.
  put_file(dir_ / "a.py", "import os\n\nx = open(path)\n    read(f, 1)\nclose(f)\n");
  EXPECT_EQ(content({{"pattern", "$FN(...)"},
                     {"constraints",
                      Json::array({{{"metavariable", "$FN"}, {"regex", "^(open|read)$"}}})}}),
            "a.py:3:5: open(path) [$FN=open]\na.py:4:5: read(f, 1) [$FN=read]");
  // Unanchored: "open" also keeps reopen.
  put_file(dir_ / "b.py", "reopen(x)\nopen(y)\nclose(z)\n");
  // `path` leaves a.py out of the answer. The name is given here without its "$", which is
  // accepted just like "$FN" above.
  EXPECT_EQ(content({{"pattern", "$FN(...)"},
                     {"path", "b.py"},
                     {"constraints", Json::array({{{"metavariable", "FN"}, {"regex", "open"}}})}}),
            "b.py:1:1: reopen(x) [$FN=reopen]\nb.py:2:1: open(y) [$FN=open]");
  // $$FN names FN too; a span may be constrained.
  EXPECT_EQ(
      content({{"pattern", "close($...ARGS)"},
               {"path", "a.py"},
               {"constraints", Json::array({{{"metavariable", "$$ARGS"}, {"regex", "^f$"}}})}}),
      "a.py:5:1: close(f) [$ARGS=f]");
}

TEST_F(CodeSearchTest, ContextAndNumbersHaveNoEffect) {
  put_file(dir_ / "a.c", "a;\nb;\nfoo(1);\nc;\n");
  // One match gives one line, with no neighbours from -A or -C, and the line number stays although
  // -n is false.
  EXPECT_EQ(content({{"pattern", "foo(...)"}, {"-A", 3}, {"-C", 2}, {"-n", false}}),
            "a.c:3:1: foo(1)");
}

TEST_F(CodeSearchTest, ConstraintsThatAreNotAListAreIgnored) {
  put_file(dir_ / "a.c", "f(1);\ng(2);\n");
  // With any of these values the search behaves as if no constraint was given, so both calls are
  // found. A list with a bad entry is another matter and is refused, see Refusals.
  for (Json constraints : {Json::object(), Json("FN"), Json::array(), Json(nullptr)})
    EXPECT_EQ(content({{"pattern", "$F(...)"}, {"constraints", constraints}}),
              "a.c:1:1: f(1) [$F=f]\na.c:2:1: g(2) [$F=g]")
        << constraints.dump();
}

TEST_F(CodeSearchTest, MultiLineMatchesAndSummaries) {
  put_file(dir_ / "a.rs", "let v = call(\n\ta,\r\n\tb);\n");
  // Line breaks, tabs and carriage returns inside a match are written as escapes, so a match that
  // spans three lines still takes one line of the answer.
  EXPECT_EQ(content({{"pattern", "call(...)"}}), "a.rs:1:9: call(\\n\\ta,\\r\\n\\tb)");
  // The call is 299 characters long, and a summary keeps 250: "f(" and 248 of the 296 x's,
  // followed by "...".
  std::string long_args(296, 'x');
  put_file(dir_ / "b.rs", "f(" + long_args + ")\n");
  EXPECT_EQ(content({{"pattern", "f(...)"}, {"path", "b.rs"}}),
            "b.rs:1:1: f(" + std::string(248, 'x') + "...");
}

TEST_F(CodeSearchTest, CountsMatchesAndSkipsInvalidUtf8) {
  put_file(dir_ / "a.js", "foo(1); foo(2)\nfoo()\n");
  // The byte 0xFF cannot occur in UTF-8, so the whole file is left out, including the valid foo(1)
  // on its first line. The count of 3 comes from a.js alone, where two matches share a line:
  // matches are counted, not lines.
  put_file(dir_ / "bad.js", "foo(1)\n\xff\n");
  EXPECT_EQ(code({{"pattern", "foo(...)"}, {"output_mode", "count"}}),
            R"({"content":"a.js:3","filenames":[],"mode":"count","numFiles":1,"numMatches":3})");
  EXPECT_EQ(code({{"pattern", "foo(...)"}}),
            R"({"filenames":["a.js"],"mode":"files_with_matches","numFiles":1})");
  EXPECT_EQ(code({{"pattern", "FOO(...)"}, {"-i", true}, {"output_mode", "count"}}),
            R"({"content":"a.js:3","filenames":[],"mode":"count","numFiles":1,"numMatches":3})");
}

// The lines of a content answer, sorted: the walk meets files in directory order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // "<=" lets the loop run once more when pos equals the size, so empty text gives one empty line
  // and a trailing newline gives a last empty one. For "a\nb" pos goes from 0 to 2 to 4 and the
  // loop ends after "b".
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line has no newline after it, so the end of the text stands in for one.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// As in the regular-expression search, the first NUL byte ends a file: what follows it is
// never searched or shown, and a file that matched before it says where its search stopped.
TEST_F(CodeSearchTest, TheFirstNulByteEndsAFile) {
  // The lengths are explicit because a string built from the bare literal would end at its first
  // NUL. Offsets in the notes count from 0: three bytes precede the NUL in a.env and five in b.c.
  put_file(dir_ / "a.env", std::string("A=1\0KEY=secret\0", 16));
  put_file(dir_ / "b.c", std::string("f(1);\0f(2);", 11));
  EXPECT_EQ(content({{"pattern", "KEY=$V"}}), "");
  EXPECT_EQ(code({{"pattern", "KEY=$V"}}),
            R"({"filenames":[],"mode":"files_with_matches","numFiles":0})");
  EXPECT_EQ(content({{"pattern", "f(...)"}}),
            "b.c:1:1: f(1)\n"
            "b.c: search stopped at a NUL byte (\\0) at offset 5; the rest of the file is not "
            "shown");
  EXPECT_EQ(code({{"pattern", "f(...)"}, {"output_mode", "count"}}),
            R"({"content":"b.c:1","filenames":[],"mode":"count","numFiles":1,"numMatches":1})");
  EXPECT_EQ(content({{"pattern", "A=$V"}, {"path", "a.env"}}),
            "a.env:1:1: A=1 [$V=1]\n"
            "a.env: search stopped at a NUL byte (\\0) at offset 3; the rest of the file is not "
            "shown");
  // Nothing matched before the NUL: nothing to note.
  EXPECT_EQ(content({{"pattern", "g(...)"}}), "");
}

// A file past the bound is searched only up to it, and says so; the other files' matches are
// answered as ever.
TEST_F(CodeSearchTest, AFilePastTheBoundIsCut) {
  // Five bytes of call and kMaxFileBytes - 6 spaces leave exactly one byte before the bound, which
  // the first half of the "é" takes. The half character left at the cut must not make the file
  // count as invalid UTF-8, or it would be skipped and f(1) lost.
  std::string big = "f(1);" + std::string(code::kMaxFileBytes - 6, ' ');
  big += "\xc3\xa9 f(9);";  // the bound splits the "é"; the second call lies past it
  put_file(dir_ / "big.c", big);
  put_file(dir_ / "small.c", "f(2);\n");
  // In sorted order the note comes before the match of the same file, because the space after
  // "big.c:" sorts before the digit 1.
  EXPECT_EQ(sorted_lines(content({{"pattern", "f(...)"}})),
            (std::vector<std::string>{
                "big.c: search stopped after the first 8 MiB; the rest of the file is not shown",
                "big.c:1:1: f(1)",
                "small.c:1:1: f(2)",
            }));
  // Count mode has no lines of text to put a note among, so the note goes into a separate `notes`
  // list.
  EXPECT_EQ(code({{"pattern", "f(...)"}, {"path", "big.c"}, {"output_mode", "count"}}),
            R"({"content":"big.c:1","filenames":[],"mode":"count","notes":["big.c: search stopped )"
            R"(after the first 8 MiB; the rest of the file is not shown"],"numFiles":1,)"
            R"("numMatches":1})");
}

// A search cut short (the size bound, the step budget) says so in every mode, with the words
// content mode uses: counts and lists never come back short without saying why.
TEST_F(CodeSearchTest, EveryModeSaysWhereASearchWasCut) {
  // The padding alone is as long as the bound, so the cut falls among the spaces and f(2) lies
  // wholly beyond it.
  std::string big = "f(1);" + std::string(code::kMaxFileBytes, ' ') + "f(2);";
  put_file(dir_ / "big.c", big);
  std::string words = "a a ;\n";
  // Every word is different, so a search that takes one of them as $X looks for a second
  // occurrence that does not come. With 12000 such words the steps outgrow what the file's size
  // allows, while the file itself stays small.
  for (int i = 0; i < 12'000; ++i) words += "w" + std::to_string(i) + "\n";
  put_file(dir_ / "words.txt", words);
  put_file(dir_ / "small.c", "f(3);\n");
  const std::string size_note =
      "big.c: search stopped after the first 8 MiB; the rest of the file is not shown";
  // Only the tail of the note: the number of steps before it is deliberately not fixed, so the
  // start and the end are checked apart.
  const std::string steps_note =
      " matcher steps, the most this file's size allows; the rest of "
      "the file is not shown";
  struct Case {
    std::string pattern, path, mode;
    std::string note_start, note_end;  // the one note expected
  };
  // The zzz rows matter because a cut by size or steps is noted even when nothing matched: an
  // empty answer would otherwise read as a complete one. A NUL byte is treated differently and
  // leaves a note only after a match.
  const Case cases[] = {
      {"f(...)", "big.c", "files_with_matches", size_note, ""},
      {"f(...)", "big.c", "count", size_note, ""},
      {"f(...)", "big.c", "content", size_note, ""},
      {"zzz(...)", "big.c", "files_with_matches", size_note, ""},  // nothing found in the part
      {"zzz(...)", "big.c", "count", size_note, ""},
      {"$X ... $X ;", "words.txt", "files_with_matches", "words.txt: search stopped after ",
       steps_note},
      {"$X ... $X ;", "words.txt", "count", "words.txt: search stopped after ", steps_note},
      {"$X ... $X ;", "words.txt", "content", "words.txt: search stopped after ", steps_note},
  };
  for (const Case& c : cases) {
    auto result =
        json::parse(code({{"pattern", c.pattern}, {"path", c.path}, {"output_mode", c.mode}}));
    ASSERT_TRUE(result) << c.pattern;
    std::vector<std::string> notes;
    // Content mode mixes its notes with the matches, so they are picked out by their wording; the
    // other modes list them under `notes`.
    if (c.mode == "content") {
      for (const auto& line : sorted_lines((*result)["content"].get<std::string>()))
        if (line.find(": search stopped ") != std::string::npos) notes.push_back(line);
    } else if (result->contains("notes")) {
      for (const auto& n : (*result)["notes"]) notes.push_back(n.get<std::string>());
    }
    // Exactly one note is required, and the assertion is fatal because notes[0] is read next.
    ASSERT_EQ(notes.size(), 1u) << c.pattern << " " << c.mode << ": " << result->dump();
    EXPECT_TRUE(notes[0].starts_with(c.note_start)) << notes[0];
    EXPECT_TRUE(notes[0].ends_with(c.note_end)) << notes[0];
  }
  // Files searched whole carry no notes.
  auto whole =
      json::parse(code({{"pattern", "f(...)"}, {"path", "small.c"}, {"output_mode", "count"}}));
  ASSERT_TRUE(whole);
  // The key is missing altogether when there is nothing to say, rather than present with an empty
  // list.
  EXPECT_FALSE(whole->contains("notes")) << whole->dump();
}

// A pattern whose cost outgrows the file (a name used again over many distinct words) is cut
// at the file's step budget: the call answers, and content mode says where it stopped.
TEST_F(CodeSearchTest, AFileWhoseSearchOutgrowsItsBudgetIsCut) {
  std::string text = "a a ;\n";
  for (int i = 0; i < 12'000; ++i) text += "w" + std::to_string(i) + "\n";
  put_file(dir_ / "words.txt", text);
  put_file(dir_ / "small.txt", "b b ;\n");
  // The match found before the budget ran out is kept and stands beside the note, and small.txt is
  // answered in full: one costly file does not use up the search of the others.
  const auto lines = sorted_lines(content({{"pattern", "$X ... $X ;"}}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "small.txt:1:1: b b ; [$X=b]");
  EXPECT_TRUE(lines[1].starts_with("words.txt: search stopped after ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(
      " matcher steps, the most this file's size allows; the rest of the file is not shown"))
      << lines[1];
  EXPECT_EQ(lines[2], "words.txt:1:1: a a ; [$X=a]");
}

TEST_F(CodeSearchTest, Refusals) {
  put_file(dir_ / "a.c", "f(1);\n");
  // These go through code(), since content() would turn every refusal into "<no result>".
  EXPECT_EQ(code({{"pattern", "   "}}),
            "`pattern` is not a valid code pattern: empty pattern: provide at least one literal "
            "word, metavariable, or ellipsis. Write it as source, with `$NAME` where the code "
            "varies.");
  // X is written once as a single metavariable and once as a span, and one name cannot be both.
  EXPECT_EQ(code({{"pattern", "f($X, $...X)"}}),
            "`pattern` is not a valid code pattern: inconsistent use of metavariable $X. Write it "
            "as source, with `$NAME` where the code varies.");
  EXPECT_EQ(code({{"pattern", std::string(300, '(')}}),
            "`pattern` is not a valid code pattern: the pattern nests brackets deeper than 256 "
            "levels. Write it as source, with `$NAME` where the code varies.");
  std::string many;
  // One word more than the 10000 allowed. Only part of the message is compared.
  for (int i = 0; i < 10'001; ++i) many += "a ";
  EXPECT_NE(code({{"pattern", many}}).find("more than the 10000 a code pattern may have"),
            std::string::npos);
  const std::string incomplete =
      "Each entry in `constraints` needs a `metavariable` and a `regex`. Give both, or drop the "
      "entry.";
  // In order: an entry that is no object, one without a regex, one without a metavariable, a name
  // with nothing left after its "$" signs, an empty regex and a name that is not a string. All get
  // the same sentence.
  for (Json item :
       {Json("FN"), Json{{"metavariable", "F"}}, Json{{"regex", "x"}},
        Json{{"metavariable", "$$"}, {"regex", "x"}}, Json{{"metavariable", "F"}, {"regex", ""}},
        Json{{"metavariable", 1}, {"regex", "x"}}})
    EXPECT_EQ(code({{"pattern", "$F(...)"}, {"constraints", Json::array({item})}}), incomplete)
        << item.dump();
  EXPECT_EQ(code({{"pattern", "$F(...)"},
                  {"constraints", Json::array({{{"metavariable", "G"}, {"regex", "x"}}})}}),
            "`constraints` names $G, which `pattern` does not declare. Constrain a metavariable "
            "the pattern writes.");
  // The expression itself is checked too, and the refusal repeats the parser's complaint together
  // with the text that caused it.
  EXPECT_EQ(code({{"pattern", "$F(...)"},
                  {"constraints", Json::array({{{"metavariable", "F"}, {"regex", "(x"}}})}}),
            "The `regex` for $F is not a valid regular expression: missing ): (x. Escape the "
            "metacharacters and call again.");
  // The first failing element decides.
  EXPECT_EQ(code({{"pattern", "$F(...)"},
                  {"constraints", Json::array({{{"metavariable", "G"}, {"regex", "x"}}, "bad"})}}),
            "`constraints` names $G, which `pattern` does not declare. Constrain a metavariable "
            "the pattern writes.");
}

TEST(CodeSearchRender, SummaryAndCaptures) {
  EXPECT_EQ(code::render_summary("a\tb\nc\rd"), "a\\tb\\nc\\rd");
  // The limit counts characters, not bytes: 300 two-byte letters are cut to 250, which is 500
  // bytes, and no letter is split.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 250; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(code::render_summary(accented), cut + "...");
  // Exactly 250 characters still fit and get no "...".
  EXPECT_EQ(code::render_summary(std::string(250, 'x')), std::string(250, 'x'));
  using codegrep::matcher::Loc;
  using codegrep::matcher::Metavariable;
  // The flag marks a span, yet both kinds are shown with a single "$", and the newline in the
  // captured text is escaped just as in a summary.
  std::vector<std::pair<Metavariable, Loc>> captures = {{{"FN", false}, {"open", 0, 4}},
                                                        {{"ARGS", true}, {"a,\nb", 5, 4}}};
  EXPECT_EQ(code::render_captures(captures),
            (std::vector<std::string>{"$FN=open", "$ARGS=a,\\nb"}));
}

}  // namespace
}  // namespace tarnwick::tools
