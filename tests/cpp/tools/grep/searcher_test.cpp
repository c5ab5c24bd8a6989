/*
 * Checks the streaming search of a single file. Test data goes through run, which compiles the
 * pattern and lets run_once push the bytes into a FileSearch, whole and again in several chunk
 * sizes, with and without the literal prefilter. All these runs must give an equal Outcome, so
 * each table row also tests that chunk borders have no effect. After the pushes, finish has to be
 * called before the result is read.
 */
#include "tools/grep/searcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/grep/regex.hpp"

namespace tarnwick::tools::grep {
namespace {

struct Outcome {
  std::string output;
  bool found = false;
  std::uint64_t count = 0;
  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print the fields of both outcomes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{output=\"" << o.output << "\" found=" << o.found << " count=" << o.count << "}";
}

struct Settings {
  SearchMode mode = SearchMode::Content;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool line_numbers = true;
  std::uint64_t line_cap = 0;
};

// Feeds `data` in chunks of `chunk` bytes (0: whole).
Outcome run_once(const RE2& re, std::string_view data, const Settings& s, std::size_t chunk,
                 std::string_view literal = {}) {
  // The search writes through a pointer to this object, so it has to be declared first and outlive
  // the search.
  ContentOutput output;
  output.line_cap = s.line_cap;
  FileSearch search(re, FileSettings{s.mode, s.before, s.after, s.line_numbers, literal}, "f",
                    &output);
  // A chunk of 0 makes the step as long as the data, so the loop pushes once; empty data is never
  // pushed and goes straight to finish.
  std::size_t step = chunk == 0 ? std::max<std::size_t>(data.size(), 1) : chunk;
  for (std::size_t pos = 0; pos < data.size(); pos += step)
    if (!search.push(data.substr(pos, step))) break;
  // Needed even after push asked to stop, and for a last line without a line feed, which no later
  // byte would complete.
  search.finish();
  return Outcome{output.text, search.found(), search.count()};
}

// Runs the search whole and in several chunkings; every chunking must agree.
Outcome run(std::string_view pattern, std::string_view data, Settings s = {}) {
  auto re = build_regex(pattern, false);
  EXPECT_TRUE(re) << pattern;
  if (!re) return {};
  Outcome whole = run_once(**re, data, s, 0);
  // run_once receives only a view of this string, so it has to stay alive through the loop.
  std::string literal = required_literal(pattern);
  // Chunks of one byte split CRLF pairs, UTF-8 sequences, UTF-16 units and byte order marks at
  // each possible place; 64 covers pieces that hold several lines.
  for (std::size_t chunk : {1, 2, 3, 7, 64}) {
    EXPECT_EQ(run_once(**re, data, s, chunk), whole) << "chunk " << chunk << " pattern " << pattern;
    // The literal prefilter changes nothing but the speed.
    if (!literal.empty())
      EXPECT_EQ(run_once(**re, data, s, chunk, literal), whole)
          << "literal " << literal << " chunk " << chunk << " pattern " << pattern;
  }
  return whole;
}

TEST(GrepSearcher, ContentLines) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string data;
    Settings settings;
    std::string want;
  };
  const std::string long_a(300, 'a');
  const std::vector<Case> cases = {
      {"match", "b", "a\nb\nc\n", {}, "f:2:1:b\n"},
      {"no line numbers", "b", "a\nb\nc\n", {.line_numbers = false}, "f:1:b\n"},
      {"first match column", "foo", "  foo bar foo\n", {}, "f:1:3:  foo bar foo\n"},
      {"one line per match", "o", "foo\n", {}, "f:1:2:foo\n"},
      {"last line unterminated", "b", "a\nb", {}, "f:2:1:b\n"},
      {"crlf kept for paging", "b", "a\r\nb\r\n", {}, "f:2:1:b\r\n"},
      {"dollar before cr does not match", "b$", "a\r\nb\r\n", {}, ""},
      {"empty line", "^$", "a\n\nb\n", {}, "f:2:1:\n"},
      {"no empty last line", "^$", "a\n", {}, ""},
      {"empty file", "^", "", {}, ""},
      {"context groups",
       "b",
       "a\nb\nc\nd\ne\nb\n",
       {.before = 1, .after = 1},
       "f-1-a\nf:2:1:b\nf-3-c\n--\nf-5-e\nf:6:1:b\n"},
      {"adjacent groups merge",
       "b",
       "x\nb\ny\nb\nz\n",
       {.before = 1, .after = 1},
       "f-1-x\nf:2:1:b\nf-3-y\nf:4:1:b\nf-5-z\n"},
      {"context without numbers",
       "b",
       "x\nb\ny\n",
       {.before = 1, .after = 1, .line_numbers = false},
       "f-x\nf:1:b\nf-y\n"},
      {"before context at file start", "b", "a\nb\n", {.before = 5}, "f-1-a\nf:2:1:b\n"},
      {"after context at file end", "b", "b\nc", {.after = 5}, "f:1:1:b\nf-2-c\n"},
      {"after context then gap",
       "m",
       "m\n1\n2\n3\nm\n",
       {.after = 1},
       "f:1:1:m\nf-2-1\n--\nf:5:1:m\n"},
      {"match inside after context", "m", "m\nm\nx\n", {.after = 1}, "f:1:1:m\nf:2:1:m\nf-3-x\n"},
      {"long match line, match cut off",
       "X",
       long_a + "X\n",
       {},
       "f:1:301:" + std::string(250, 'a') + " [... 1 more match]\n"},
      {"long match line, match shown",
       "a+",
       long_a + "\n",
       {},
       "f:1:1:" + std::string(250, 'a') + " [... omitted end of long line]\n"},
      {"long match line, several cut off",
       "X",
       long_a + "X X\n",
       {},
       "f:1:301:" + std::string(250, 'a') + " [... 2 more matches]\n"},
      {"long context line",
       "m",
       long_a + "\nm\n",
       {.before = 1},
       "f-1-" + std::string(250, 'a') + " [... omitted end of long line]\nf:2:1:m\n"},
      {"long line cut at a character boundary",
       "m",
       std::string(249, 'a') + "\xc3\xa9" + std::string(10, 'b') + "m\n",
       {},
       "f:1:262:" + std::string(249, 'a') + " [... 1 more match]\n"},
      {"nul stops after the text before it",
       "match",
       std::string("a\nmatch\nb match\0match\n", 23),
       {},
       "f:2:1:match\nf:3:3:b match\n"
       "f: search stopped at a NUL byte (\\0) at offset 15; the rest of the file is not shown\n"},
      {"nul without a match before it", "z", std::string("a\0z\n", 4), {}, ""},
      {"utf-16le", "hi", std::string("\xff\xfeh\0i\0\n\0", 8), {}, "f:1:1:hi\n"},
      {"utf-16be", "h\xc3\xa9", std::string("\xfe\xff\0h\0\xe9", 6), {}, "f:1:1:h\xc3\xa9\n"},
      {"utf-16 surrogate pair",
       "x",
       std::string("\xff\xfe=\xd8\x00\xdex\0", 8),
       {},
       "f:1:5:\xf0\x9f\x98\x80x\n"},
      {"utf-16 unpaired half",
       "x",
       std::string("\xff\xfe\x00\xdcx\0", 6),
       {},
       "f:1:4:\xef\xbf\xbdx\n"},
      {"utf-8 mark stays",
       "^\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a\n",
       {},
       "f:1:1:\xef\xbb\xbf"
       "a\n"},
      {"invalid utf-8 printed as found",
       "a",
       "\xff"
       "a\n",
       {},
       "f:1:2:\xff"
       "a\n"},
      {"line cap", "x", "x\nx\nx\nx\n", {.line_cap = 2}, "f:1:1:x\nf:2:1:x\n"},
  };
  // Columns count bytes of the UTF-8 text from 1. In the character boundary case the match is at
  // 249 + 2 + 10 + 1 = 262, and the cut falls back from 250 to 249 so as not to split the two-byte
  // letter. The surrogate pair becomes four bytes, putting x at column 5, and the unpaired half
  // three, putting it at 4. The reported NUL offset counts bytes from the file start: 2 + 6 + 7 =
  // 15.
  for (const auto& c : cases)
    EXPECT_EQ(run(c.pattern, c.data, c.settings).output, c.want) << c.name;
}

TEST(GrepSearcher, FilesAndCountModes) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string data;
    SearchMode mode;
    bool found;
    std::uint64_t count;
  };
  // Files mode sets only found and Count mode only count. A matching line that is not valid UTF-8
  // ends the search without counting, so a valid match further down is not reported. Text ahead of
  // a NUL still counts, even on the same line, which gives 2 in the last row.
  const std::vector<Case> cases = {
      {"found", "b", "a\nb\n", SearchMode::Files, true, 0},
      {"not found", "z", "a\nb\n", SearchMode::Files, false, 0},
      {"first matching line not utf-8", "a",
       "\xff"
       "a\na\n",
       SearchMode::Files, false, 0},
      {"found before a nul", "a", std::string("a\0b", 3), SearchMode::Files, true, 0},
      {"hidden behind a nul", "b", std::string("a\0b", 3), SearchMode::Files, false, 0},
      {"utf-16 found", "hi", std::string("\xff\xfeh\0i\0", 6), SearchMode::Files, true, 0},
      {"one count per line", "a", "a\naa\nb\na", SearchMode::Count, false, 3},
      {"count stops at a line not utf-8", "a",
       "a\n\xff"
       "a\na\n",
       SearchMode::Count, false, 1},
      {"count before a nul", "a", std::string("a\na\0a\n", 6), SearchMode::Count, false, 2},
  };
  for (const auto& c : cases) {
    Outcome got = run(c.pattern, c.data, Settings{.mode = c.mode});
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(got.count, c.count) << c.name;
    EXPECT_EQ(got.output, "") << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::tools::grep
