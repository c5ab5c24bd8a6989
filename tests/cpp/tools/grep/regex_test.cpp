/*
 * Pins the contract of two pattern helpers. build_regex takes a pattern and a case-insensitivity
 * flag and yields either a compiled RE2 behind a pointer, hence the double dereference in the
 * matches, or an error text. required_literal works on the raw pattern and returns a substring
 * that a match has to contain, or an empty string when it finds none.
 */
#include "tools/grep/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::tools::grep {
namespace {

constexpr std::string_view kLineFeed =
    "a literal line feed is not allowed: the search goes line by line";

TEST(GrepRegex, LiteralLineFeedsAreRefused) {
  const std::vector<std::string> refused = {
      "a\nb",   R"(a\nb)", R"(\x0A)",  R"(\x0a)",       R"(\x{A})",   R"(\x{000a})", R"(\012)",
      R"(\12)", R"([\n])", R"([^\n])", R"([a\x{0A}z])", "\\Qa\nb\\E", R"(x|(y\n))"};
  for (const auto& p : refused) {
    auto built = build_regex(p, false);
    ASSERT_FALSE(built) << p;
    EXPECT_EQ(built.error(), kLineFeed) << p;
  }
  // The first pattern is an escaped backslash and the letter n, \0012 is octal 001 followed by the
  // digit 2, and \13 is octal for 11, so none of them writes a line feed. The range from tab to
  // carriage return does cover it, yet is accepted.
  const std::vector<std::string> accepted = {R"(\\n)",     R"(\0012)",  R"(\x{AB})", R"(\r)",
                                             R"([\t-\r])", R"(\Q\n\E)", R"(\x0B)",   R"(\13)"};
  for (const auto& p : accepted) EXPECT_TRUE(build_regex(p, false)) << p;
}

TEST(GrepRegex, NestingPast250IsRefused) {
  std::string deep = std::string(251, '(') + "a" + std::string(251, ')');
  auto built = build_regex(deep, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the pattern nests groups deeper than 250 levels");
  std::string fits = std::string(250, '(') + "a" + std::string(250, ')');
  EXPECT_TRUE(build_regex(fits, false));
  // Parentheses inside a class or escaped do not nest.
  std::string flat;
  // Each round adds two parentheses that open no group, 600 in all, far past the limit if they
  // were counted.
  for (int i = 0; i < 300; ++i) flat += "[(]\\(";
  EXPECT_TRUE(build_regex(flat, false));
}

TEST(GrepRegex, SyntaxErrorsReadAgainstThePatternAsWritten) {
  auto built = build_regex(R"(\w(abc)", false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), R"(missing ): \w(abc)");
}

TEST(GrepRegex, PerlClassesAreUnicode) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  // RE2 by itself keeps \w, \d and \s to ASCII, so the non-ASCII rows hold only if build_regex
  // widens them, inside brackets and negated too. In the last two rows \w must stay a literal
  // backslash and w.
  const std::vector<Case> cases = {
      {R"(^\w+$)", "caf\xc3\xa9", true},
      {R"(^\w$)", "_", true},
      {R"(^\d$)", "\xd9\xa3", true},  // ARABIC-INDIC DIGIT THREE
      {R"(^\s$)", "\xc2\xa0", true},  // NO-BREAK SPACE
      {R"(^\s$)", "\xe3\x80\x80", true},
      {R"(^\S$)", "\xe3\x80\x80", false},
      {R"(^\S$)", "x", true},
      {R"(^\W$)", "\xc3\xa9", false},
      {R"(^\W$)", "-", true},
      {R"(^\D$)", "\xd9\xa3", false},
      {R"(^[\w-]+$)", "\xc3\xa9-a", true},
      {R"(^[\s]$)", "\xc2\xa0", true},
      {R"(^[\S]+$)", "ab\xc3\xa9", true},
      {R"(^[\S]$)", " ", false},
      {R"(^[^\w]$)", "\xc3\xa9", false},
      {R"(^\\w$)", "\\w", true},
      {R"(^\Q\w\E$)", "\\w", true},
  };
  for (const auto& c : cases) {
    auto built = build_regex(c.pattern, false);
    ASSERT_TRUE(built) << c.pattern << ": " << built.error();
    EXPECT_EQ(RE2::PartialMatch(c.text, **built), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(GrepRegex, CaseInsensitiveAndLineAnchors) {
  auto ci = build_regex("FOO", true);
  ASSERT_TRUE(ci);
  EXPECT_TRUE(RE2::PartialMatch("a foo", **ci));
  auto anchored = build_regex("^b$", false);
  ASSERT_TRUE(anchored);
  EXPECT_TRUE(RE2::PartialMatch("a\nb\nc", **anchored));
  // Classes lose the line feed: no match spans two lines.
  auto any = build_regex("a[^x]b", false);
  ASSERT_TRUE(any);
  EXPECT_FALSE(RE2::PartialMatch("a\nb", **any));
}

TEST(GrepRegex, RequiredLiteral) {
  struct Case {
    std::string pattern;
    std::string literal;
  };
  // The longest plain run wins, and the first one on a tie: ab{2,3}c leaves a and c, so a. A
  // character that may be absent or repeated leaves its run, as in abc?d, where ab beats d; for
  // the accented letter both bytes go.
  const std::vector<Case> cases = {
      {"PTHREAD_MUTEX", "PTHREAD_MUTEX"},
      {"[a-z]+_mutex_[a-z]+lock", "_mutex_"},
      {"fn connect", "fn connect"},
      {"ab+cd", "cd"},
      {"abc+", "ab"},
      {"abc?d", "ab"},
      {"ab{2}cdef", "cdef"},
      {"ab{2,3}c", "a"},
      {"TODO|FIXME", ""},
      {"(TODO|FIXME): x", ": x"},
      {"(?i)abc", ""},
      {"(?:ab)cd", "cd"},
      {R"(a\.b)", "a.b"},
      {R"(v\d+\.\d+)", "v"},
      {R"(\x41BC)", "BC"},
      {R"(\x{41}BC)", "BC"},
      {R"(\p{Greek}xyz)", "xyz"},
      {R"(\QLIT\Eabc)", "abc"},
      {"[abc]def[ghi]", "def"},
      {"[]x]yz", "yz"},
      {"caf\xc3\xa9+", "caf"},
      {"^start", "start"},
      {"end$", "end"},
      {"a.b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(required_literal(c.pattern), c.literal) << c.pattern;
}

}  // namespace
}  // namespace tarnwick::tools::grep
