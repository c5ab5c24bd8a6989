#include "codegrep/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codegrep/ast.hpp"
#include "codegrep/token.hpp"

namespace tarnwick::codegrep {
namespace {

using token::Kind;

std::vector<std::string> match_texts(std::string_view pattern, std::string_view text,
                                     bool ci = false) {
  auto parsed = Pattern::parse(pattern, conf::Conf::defaults(ci));
  EXPECT_TRUE(parsed) << pattern << ": " << (parsed ? "" : parsed.error());
  if (!parsed) return {};
  std::vector<std::string> out;
  auto matches = matcher::search(*parsed, text);
  for (const auto& m : matches) out.emplace_back(m.text);
  // Remembering failed choices changes the cost, never the matches or their captures.
  auto plain = matcher::search_plain(*parsed, text, 10'000'000);
  EXPECT_TRUE(plain) << pattern;
  if (plain) {
    EXPECT_EQ(plain->size(), matches.size()) << pattern << " | " << text;
    for (std::size_t i = 0; i < std::min(plain->size(), matches.size()); ++i) {
      EXPECT_EQ((*plain)[i].text, matches[i].text) << pattern << " | " << text;
      EXPECT_EQ((*plain)[i].captures, matches[i].captures) << pattern << " | " << text;
    }
  }
  return out;
}

// Kinds and texts of scanned tokens, as "kind:text".
std::vector<std::string> scanned(std::string_view text, bool is_pattern) {
  auto conf = conf::Conf::defaults();
  std::vector<std::string> out;
  for (const auto& t : token::scan(text, conf, is_pattern)) {
    static const char* kNames[] = {"ell",  "mlell", "meta",  "span", "mlspan",
                                   "word", "open",  "close", "punct"};
    out.push_back(std::string(kNames[static_cast<int>(t.kind)]) + ":" + std::string(t.text(text)));
  }
  return out;
}

TEST(CodegrepConf, WordCharsInOrder) {
  auto chars = conf::word_chars();
  ASSERT_EQ(chars.size(), 63u);
  EXPECT_EQ(chars.front(), U'_');
  EXPECT_EQ(chars[1], U'A');
  EXPECT_EQ(chars[27], U'a');
  EXPECT_EQ(chars.back(), U'9');
}

TEST(CodegrepToken, ScanTable) {
  struct Case {
    std::string text;
    bool pattern;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"foo(a, b)", false, {"word:foo", "open:(", "word:a", "punct:,", "word:b", "close:)"}},
      {"a==b", false, {"word:a", "punct:=", "punct:=", "word:b"}},
      {"$1", true, {"punct:$", "word:1"}},
      {".....", true, {"mlell:....", "punct:."}},
      {"...", false, {"punct:.", "punct:.", "punct:."}},
      {"$X $...ARGS $....BODY", true, {"meta:$X", "span:$...ARGS", "mlspan:$....BODY"}},
      {"$...", true, {"punct:$", "ell:..."}},
      {"$....X", true, {"mlspan:$....X"}},
      {"caf\xc3\xa9", false, {"word:caf", "punct:\xc3\xa9"}},
      {"a\xc2\xa0"
       "b",
       false,
       {"word:a", "punct:\xc2\xa0", "word:b"}},
      {"a\x01\r\n\tb", false, {"word:a", "punct:\x01", "word:b"}},
      {"x\xff", false, {"word:x", "punct:\xff"}},
      {"$_x9", true, {"meta:$_x9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanned(c.text, c.pattern), c.want) << c.text;
}

TEST(CodegrepToken, ReadMetavarName) {
  auto name = token::read_metavar_name("FN(x)");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, "FN");
  EXPECT_EQ(name->second, 2u);
  EXPECT_FALSE(token::read_metavar_name("1x"));
  EXPECT_FALSE(token::read_metavar_name(""));
}

TEST(CodegrepPattern, Refusals) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  \n\t ", "empty pattern: provide at least one literal word, metavariable, or ellipsis"},
      {"", "empty pattern: provide at least one literal word, metavariable, or ellipsis"},
      {"f($X, $...X)", "inconsistent use of metavariable $X"},
      {"g([$...Y], $Y)", "inconsistent use of metavariable $Y"},
  };
  for (const auto& c : cases) {
    auto parsed = Pattern::parse(c.pattern, conf::Conf::defaults());
    ASSERT_FALSE(parsed) << c.pattern;
    EXPECT_EQ(parsed.error(), c.error) << c.pattern;
  }
}

TEST(CodegrepPattern, GroupsAndUnclosedOpeners) {
  auto parens = Pattern::parse("()", conf::Conf::defaults());
  ASSERT_TRUE(parens);
  ASSERT_EQ(parens->nodes().size(), 1u);
  EXPECT_EQ(parens->nodes()[0].kind, ast::Node::Kind::Group);
  EXPECT_TRUE(parens->nodes()[0].children->empty());

  // "f(" : the opener becomes punctuation.
  auto open = Pattern::parse("f(", conf::Conf::defaults());
  ASSERT_TRUE(open);
  ASSERT_EQ(open->nodes().size(), 2u);
  EXPECT_EQ(open->nodes()[1].kind, ast::Node::Kind::Punctuation);
  EXPECT_EQ(open->nodes()[1].text, "(");

  // "( [ a )": the "[" never closes, so it is punctuation inside the group.
  auto mixed = Pattern::parse("( [ a )", conf::Conf::defaults());
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->nodes().size(), 1u);
  const auto& kids = *mixed->nodes()[0].children;
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].text, "[");
  EXPECT_EQ(kids[1].text, "a");

  // A stray closer is punctuation.
  auto stray = Pattern::parse("a ) b", conf::Conf::defaults());
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->nodes().size(), 3u);

  auto names = Pattern::parse("$F($...ARGS, $X) $X", conf::Conf::defaults());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->metavariable_names(), (std::set<std::string, std::less<>>{"ARGS", "F", "X"}));
}

TEST(CodegrepPattern, UnclosedOpenersParseQuickly) {
  std::string pattern(60, '(');
  auto start = std::chrono::steady_clock::now();
  auto parsed = Pattern::parse(pattern, conf::Conf::defaults());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nodes().size(), 60u);
  // Generous bound: an exponential re-parse of 60 openers would never finish.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(match_texts(pattern, "((((").empty());
}

TEST(CodegrepPattern, LimitsRefuseDeepAndLongPatterns) {
  auto deep = Pattern::parse(std::string(100'000, '('), conf::Conf::defaults());
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("more than the 10000"), std::string::npos) << deep.error();

  std::string nested = std::string(300, '[') + "x" + std::string(300, ']');
  auto too_deep = Pattern::parse(nested, conf::Conf::defaults());
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "the pattern nests brackets deeper than 256 levels");

  std::string ok_nesting = std::string(256, '(') + "x" + std::string(256, ')');
  auto fits = Pattern::parse(ok_nesting, conf::Conf::defaults());
  ASSERT_TRUE(fits) << fits.error();
  std::string text = std::string(256, '(') + " x " + std::string(256, ')');
  EXPECT_EQ(match_texts(ok_nesting, text).size(), 1u);
}

TEST(CodegrepMatcher, MatchTable) {
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::string> want;
    bool ci = false;
  };
  const std::vector<Case> cases = {
      {"foo(...)", "foo()", {"foo()"}},
      {"foo(...)", "foo(a, b)", {"foo(a, b)"}},
      {"foo(...)", "foo(a, (b, c), [d])", {"foo(a, (b, c), [d])"}},
      {"foo(...)", "foo (\n  a\n )", {"foo (\n  a\n )"}},
      {"foo(...)", "foo[a]", {}},
      {"foo(...)", "x = foo(1) + foo(2, 3);", {"foo(1)", "foo(2, 3)"}},
      // The ellipsis does not leave its group: the first ")" ends it.
      {"foo(...)", "foo(a)) b)", {"foo(a)"}},
      // An ellipsis swallows a nested group whole, even holding the group's closer.
      {"f(...)", "f((a)))", {"f((a))"}},
      // Unmatched inner opener: only the opener is passed.
      {"f(...)", "f(( a )", {}},
      {"$X == $X", "a == a", {"a == a"}},
      {"$X == $X", "a==a", {"a==a"}},
      {"$X == $X", "a == b", {}},
      {"$X == $X", "A == a", {"A == a"}, true},
      {"$X == $X", "A == a", {}},
      {"f(", "f(x)", {}},
      {"a.b(...)", "x = a.b(1)", {"a.b(1)"}},
      {"()", "f() g(x) h()", {"()", "()"}},
      // Leading ellipsis: from the text's first token, and only when it starts at byte 0.
      {"... foo", "a b foo c foo", {"a b foo"}},
      {"... foo", " a b foo", {}},
      {"foo ...", "x foo a b", {"foo a b"}},
      {"foo ...", "x foo", {"foo"}},
      {"... foo", "foo", {"foo"}},
      {"...", "", {""}},
      {"...", "a b", {"a b"}},
      {"FOO", "foo Foo", {"foo", "Foo"}, true},
      // Only ASCII letters fold.
      {"\xc3\xa9", "\xc3\x89", {}, true},
      {"caf", "caf\xc3\xa9", {"caf"}},
      // Repeated spans compare bytes.
      {"f($...X) g($...X)", "f(a b) g(a b)", {"f(a b) g(a b)"}},
      {"f($...X) g($...X)", "f(a b) g(a  b)", {}},
      {"f($...X) g($...X)", "f(A) g(a)", {}, true},
      // A bound span must end at a token end and on a word boundary.
      {"f($...X) $...X", "f(ab) abc", {}},
      {"f($...X) $...X", "f(ab) ab", {"f(ab) ab"}},
      {"f($...X) $...X + 1", "f(ab) ab + 1", {"f(ab) ab + 1"}},
      // An empty span binds to empty text and still matches later.
      {"f($...X) g($...X)", "f() g()", {"f() g()"}},
      {"$F(...)", "open(p) read(q)", {"open(p)", "read(q)"}},
      {"{ ... }", "{ a; { b; } c; }", {"{ a; { b; } c; }"}},
      // What failed for one group does not decide another group's choices.
      {"(... x)", "((x) y)", {"(x)"}},
      {"[... x]", "[[x] y] [x]", {"[x]", "[x]"}},
      // A choice that failed under one binding is tried again under another.
      {"$X ... $X", "a b a c b", {"a b a"}},
      {"$X ... $X", "c a b a", {"a b a"}},
      {"$X ... $X;", "a b; b a; a;", {"a b; b a;"}},
      {"$X ... $X;", "a b; b; a b a;", {"a b; b; a b a;"}},
      {"$X ... $X", "A x a", {"A x a"}, true},
      // A span used again binds from where it starts: the same end under another start is
      // another binding.
      {"k $...A ; $...A", "k x ; k y ; y", {"k y ; y"}},
      {"f($...A) ... g($...A)", "f(a) f(b) g(b)", {"f(b) g(b)"}},
      {"... x ... y", "x x x x", {}},
      {"... ... x", "", {}},
      {"(... ... x) ...", "", {}},
      {"... x ... x ... y", "x [x (x] x) x", {}},
      {"[... x ... y]", "[x (x] x) y]", {"[x (x] x) y]"}},
      {"a ... b ... c", "a b a b c", {"a b a b c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_texts(c.pattern, c.text, c.ci), c.want)
        << "pattern " << c.pattern << " text " << c.text;
}

TEST(CodegrepMatcher, MatchPositionsAndCaptures) {
  auto pattern = Pattern::parse("$FN($...ARGS)", conf::Conf::defaults());
  ASSERT_TRUE(pattern);
  std::string text = "x = open(path, 1);\n  read()";
  auto matches = matcher::search(*pattern, text);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].text, "open(path, 1)");
  EXPECT_EQ(matches[0].start, 4u);
  EXPECT_EQ(matches[0].len, 13u);
  ASSERT_EQ(matches[0].captures.size(), 2u);
  EXPECT_EQ(matches[0].captures[0].first, (matcher::Metavariable{"FN", false}));
  EXPECT_EQ(matches[0].captures[0].second, (matcher::Loc{"open", 4, 4}));
  EXPECT_EQ(matches[0].captures[1].first, (matcher::Metavariable{"ARGS", true}));
  EXPECT_EQ(matches[0].captures[1].second, (matcher::Loc{"path, 1", 9, 7}));
  // The empty span sits at the start of the token after the opener: the closer.
  ASSERT_EQ(matches[1].captures.size(), 2u);
  EXPECT_EQ(matches[1].captures[1].second, (matcher::Loc{"", 26, 0}));
}

TEST(CodegrepMatcher, EllipsisIsLazy) {
  auto pattern = Pattern::parse("$A + ... $B", conf::Conf::defaults());
  ASSERT_TRUE(pattern);
  auto matches = matcher::search(*pattern, "x + y z");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].text, "x + y");
  ASSERT_EQ(matches[0].captures.size(), 2u);
  EXPECT_EQ(matches[0].captures[0].first.name, "A");
  EXPECT_EQ(matches[0].captures[1].first.name, "B");
  EXPECT_EQ(matches[0].captures[1].second.text, "y");
}

// When what follows a group fails, the ellipses inside it are tried at their further lengths,
// so a name captured inside a call can be used after it.
TEST(CodegrepMatcher, WhatFollowsAGroupRevisesTheChoicesInsideIt) {
  EXPECT_EQ(match_texts("foo(..., $A, ...); bar($A)", "foo(x, y, z); bar(y)"),
            std::vector<std::string>{"foo(x, y, z); bar(y)"});
  EXPECT_EQ(match_texts("(... $X ...) $X", "(a b) b"), std::vector<std::string>{"(a b) b"});
  EXPECT_TRUE(match_texts("(... $X ...) $X", "(a b) c").empty());
}

TEST(CodegrepMatcher, Helpers) {
  auto conf = conf::Conf::defaults();
  EXPECT_TRUE(matcher::byte_boundary_ok("ab", 0, conf));
  EXPECT_FALSE(matcher::byte_boundary_ok("ab", 1, conf));
  EXPECT_TRUE(matcher::byte_boundary_ok("a b", 1, conf));
  EXPECT_TRUE(matcher::byte_boundary_ok("ab", 2, conf));
  EXPECT_TRUE(
      matcher::byte_boundary_ok("\xc3\xa9"
                                "a",
                                2, conf));
  EXPECT_TRUE(matcher::word_eq("Foo", "fOO", true));
  EXPECT_FALSE(matcher::word_eq("Foo", "fOO", false));
  EXPECT_FALSE(matcher::word_eq("Foo", "Fo", true));
  EXPECT_EQ(matcher::byte_end_of(token::Token{5, 3, Kind::Word, 0}), 8u);
}

// Ellipses that cannot all settle used to be retried at every combination of lengths: a
// walk exponential in their number. A failed choice is now never retried at the same end, so
// the steps stay within a small multiple of (pattern nodes) x (text tokens).
TEST(CodegrepMatcher, FailingEllipsesCostPolynomialSteps) {
  struct Case {
    std::string pattern, text;
    std::size_t nodes, tokens;
  };
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::vector<Case> cases = {
      // Four ellipses: about four million steps without the memory of failures.
      {repeat("... ", 4) + "zzz", repeat("a ", 100), 5, 100},
      {"a ... a ... a ... a ... a ... a ... a ... a ... zzz", repeat("a ", 2000), 17, 2000},
      // Six multi-line ellipses and an unclosed opener against dots.
      {repeat(".", 24) + "(", repeat(".", 200), 7, 200},
      {repeat(".", 2400) + "(", repeat(".", 5000), 601, 5000},
      // Inside a group, with a name bound before the ellipses and used after them.
      {"f($X, " + repeat("... ", 6) + "$X, zzz)", "f(" + repeat("a, ", 300) + ")", 12, 602},
  };
  for (const auto& c : cases) {
    auto parsed = Pattern::parse(c.pattern, conf::Conf::defaults());
    ASSERT_TRUE(parsed) << c.pattern;
    matcher::SearchStats stats;
    auto matches = matcher::search(*parsed, c.text, nullptr, &stats);
    EXPECT_TRUE(matches.empty()) << c.pattern.substr(0, 40);
    EXPECT_LE(stats.steps, 8 * c.nodes * c.tokens + 1000) << c.pattern.substr(0, 40);
    EXPECT_FALSE(stats.over_budget);
  }
}

// A name used again can make the walk quadratic in the text; a step limit ends it there, with
// the matches found so far, and says so.
TEST(CodegrepMatcher, AStepLimitEndsTheSearch) {
  std::string text = "a a ;";
  for (int i = 0; i < 3000; ++i) text += " w" + std::to_string(i);
  auto parsed = Pattern::parse("$X ... $X ;", conf::Conf::defaults());
  ASSERT_TRUE(parsed);
  matcher::SearchStats stats;
  auto matches = matcher::search(*parsed, text, nullptr, &stats, 100'000);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].text, "a a ;");
  EXPECT_TRUE(stats.over_budget);
  EXPECT_EQ(stats.steps, 100'000u);
  auto unlimited = matcher::search(*parsed, text, nullptr, &stats);
  EXPECT_EQ(unlimited.size(), 1u);
  EXPECT_FALSE(stats.over_budget);
  EXPECT_GT(stats.steps, 1'000'000u);
  EXPECT_EQ(matcher::step_budget(1000), matcher::kBudgetBase + 32'000);
}

TEST(CodegrepMatcher, StopFlagEndsALongBacktrack) {
  // Many ellipses over a long text without the final word backtrack for a very long time.
  std::string pattern = "a ... a ... a ... a ... a ... a ... a ... a ... zzz";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "a ";
  auto parsed = Pattern::parse(pattern, conf::Conf::defaults());
  ASSERT_TRUE(parsed);
  std::atomic<bool> stop{false};
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto matches = matcher::search(*parsed, text, &stop);
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_TRUE(matches.empty());
  // The flag is read every few thousand steps; the bound only catches a search that ignores it.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarnwick::codegrep
