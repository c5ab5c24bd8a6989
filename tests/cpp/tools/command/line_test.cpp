/*
 * Checks the text side of a command tool, before a process is involved. Tables of lines go through
 * Command::split, which yields a program with its arguments or a SplitError holding a kind and,
 * for shell operators, the offending character. Further tests take what a split leads to: the
 * joined text, the program path, the class of an argument word, byte-wise glob matching and the
 * quoting of lists for messages. The tests share no state and need no order, so a case can be
 * added to a table alone.
 */
#include "tools/command/line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::tools::command {
namespace {

using Kind = SplitError::Kind;
using Words_ = std::vector<std::string>;

TEST(CommandLine, SplitsWordsWithoutAShell) {
  struct Case {
    const char* text;
    Words_ words;  // program first
  };
  const Case cases[] = {
      {"git status", {"git", "status"}},
      {"  git   log\t-5  ", {"git", "log", "-5"}},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
      {"echo pre'mid'post", {"echo", "premidpost"}},
      {"echo '' x", {"echo", "", "x"}},
      {"echo \"\"", {"echo", ""}},
      {"echo a\\ b", {"echo", "a b"}},
      {"echo \\'x\\\" \\\\", {"echo", "'x\"", "\\"}},
      {"echo \\;\\|\\$\\(", {"echo", ";|$("}},
      {"echo \"a\\b\"", {"echo", "a\\b"}},
      {"echo 'say \"hi\"'", {"echo", "say \"hi\""}},
      {"echo \"it's\"", {"echo", "it's"}},
      {"echo ';|$(`&' \"<>()\"", {"echo", ";|$(`&", "<>()"}},
      {"echo $HOME ~ *.txt ?", {"echo", "$HOME", "~", "*.txt", "?"}},
      {"echo a$", {"echo", "a$"}},
      {"echo 'tab\there'", {"echo", "tab\there"}},
      {"echo \\\tx", {"echo", "\tx"}},
      // Every white-space character that is not a control character separates words.
      {"a\u00A0b\u1680c\u2000d\u200Ae\u2028f\u2029g\u202Fh\u205Fi\u3000j",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"\u00e9cho d\u00e9j\u00e0", {"\u00e9cho", "d\u00e9j\u00e0"}},
  };
  for (const auto& c : cases) {
    auto split = Command::split(c.text);
    // The assertion must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(split.has_value()) << c.text;
    Words_ words = {split->program};
    words.insert(words.end(), split->args.begin(), split->args.end());
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST(CommandLine, RefusesWhatAShellWouldActOn) {
  struct Case {
    const char* name;
    std::string text;
    SplitError error;
  };
  // The scan runs left to right and the first problem wins: in a ; b " the semicolon comes before
  // the open quote, but in a "b ; c the semicolon is already quoted text. A bare line feed counts
  // as an operator, while a quoted or escaped one is a control character. A dollar sign offends
  // before a parenthesis, not by itself. The NUL case gives its length, 4, since a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"semicolon", "ls; rm -rf /", {Kind::ShellOperator, U';'}},
      {"pipe", "ls | wc", {Kind::ShellOperator, U'|'}},
      {"and", "a && b", {Kind::ShellOperator, U'&'}},
      {"redirect in", "cat < x", {Kind::ShellOperator, U'<'}},
      {"redirect out", "echo >x", {Kind::ShellOperator, U'>'}},
      {"parenthesis", "(ls)", {Kind::ShellOperator, U'('}},
      {"closing parenthesis", "ls)", {Kind::ShellOperator, U')'}},
      {"backtick", "echo `id`", {Kind::ShellOperator, U'`'}},
      {"substitution", "echo $(id)", {Kind::ShellOperator, U'$'}},
      {"line feed between commands", "ls\nrm x", {Kind::ShellOperator, U'\n'}},
      {"first offender decides", "a ; b \"", {Kind::ShellOperator, U';'}},
      {"quote before operator", "a \"b ; c", {Kind::QuoteUnterminated, 0}},
      {"unclosed single quote", "echo 'abc", {Kind::QuoteUnterminated, 0}},
      {"unclosed double quote", "echo \"abc", {Kind::QuoteUnterminated, 0}},
      {"backslash at the end", "echo abc\\", {Kind::QuoteUnterminated, 0}},
      {"carriage return", "ls\rx", {Kind::ControlCharacter, 0}},
      {"vertical tab", "ls\vx", {Kind::ControlCharacter, 0}},
      {"NUL", std::string("ls\0x", 4), {Kind::ControlCharacter, 0}},
      {"DEL", "ls\x7fx", {Kind::ControlCharacter, 0}},
      {"C1 control (NEL)", "ls\u0085x", {Kind::ControlCharacter, 0}},
      {"line feed inside quotes", "echo 'a\nb'", {Kind::ControlCharacter, 0}},
      {"escaped line feed", "echo a\\\nb", {Kind::ControlCharacter, 0}},
      {"escaped carriage return", "echo a\\\rb", {Kind::ControlCharacter, 0}},
      {"empty", "", {Kind::Missing, 0}},
      {"only white space", " \t \u3000 ", {Kind::Missing, 0}},
  };
  for (const auto& c : cases) {
    auto split = Command::split(c.text);
    ASSERT_FALSE(split.has_value()) << c.name;
    EXPECT_EQ(split.error(), c.error) << c.name;
  }
}

TEST(CommandLine, NamesTheDirectiveOfEachError) {
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro argument.
  EXPECT_EQ((SplitError{Kind::ShellOperator, U';'}.directive()), "command_shell_operator_found");
  EXPECT_EQ(SplitError{Kind::QuoteUnterminated}.directive(), "command_quote_unterminated");
  EXPECT_EQ(SplitError{Kind::ControlCharacter}.directive(), "command_control_character_found");
  EXPECT_EQ(SplitError{Kind::Missing}.directive(), "command_missing");
}

TEST(CommandLine, NormalizesAndResolvesTheProgram) {
  // Words are joined by one space whatever stood between them, and the quotes are not put back, so
  // 'a b' can no longer be told from two words.
  auto split = Command::split("grep  'a b'   ''  c");
  ASSERT_TRUE(split.has_value());
  // The empty argument keeps its place, so the text gains a space.
  EXPECT_EQ(split->normalized(), "grep a b  c");

  // A name without a slash is left for the PATH lookup. One with a slash is joined to the working
  // directory as written, so the ./ stays, and an absolute path ignores the directory.
  const Command bare{"git", {}};
  const Command relative{"bin/tool", {}};
  const Command dotted{"./run", {}};
  const Command absolute{"/usr/bin/env", {}};
  EXPECT_EQ(bare.program_path("/work"), "git");
  EXPECT_EQ(relative.program_path("/work"), "/work/bin/tool");
  EXPECT_EQ(dotted.program_path("/work"), "/work/./run");
  EXPECT_EQ(absolute.program_path("/work"), "/usr/bin/env");
}

TEST(CommandLine, ClassifiesArguments) {
  using A = Argument::Kind;
  struct Case {
    const char* word;
    A kind;
    const char* text;
  };
  // A dash followed by digits with at most one dot is a negative number and so an operand: -1.
  // passes, but -1.5.2 has a second dot and -.5 has no leading digit, so both are short options. A
  // long name ends at the first equals sign, which makes --a=b=c the option a. Short clusters such
  // as -n5 stay whole.
  const Case cases[] = {
      {"--", A::EndOfOptions, ""}, {"", A::Operand, ""},          {"-", A::Operand, ""},
      {"file", A::Operand, ""},    {"--force", A::Long, "force"}, {"--force=yes", A::Long, "force"},
      {"--a=b=c", A::Long, "a"},   {"--=x", A::Long, ""},         {"---x", A::Long, "-x"},
      {"-f", A::Short, "f"},       {"-rf", A::Short, "rf"},       {"-n5", A::Short, "n5"},
      {"-5", A::Operand, ""},      {"-1.5", A::Operand, ""},      {"-1.", A::Operand, ""},
      {"-10.25", A::Operand, ""},  {"-1.5.2", A::Short, "1.5.2"}, {"-1..", A::Short, "1.."},
      {"-1.x", A::Short, "1.x"},   {"-5a", A::Short, "5a"},       {"-.5", A::Short, ".5"},
  };
  for (const auto& c : cases) {
    const Argument a = Argument::parse(c.word);
    EXPECT_EQ(a.kind, c.kind) << c.word;
    EXPECT_EQ(a.text, c.text) << c.word;
  }
}

TEST(CommandLine, GlobsMatchWholeTextsByteByByte) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The pattern must cover the whole text, and a star may match nothing. That is why git * accepts
  // "git " with its trailing space but not git alone.
  const Case cases[] = {
      {"git status", "git status", true},
      {"git status", "git status --short", false},
      {"git *", "git log -5", true},
      {"git *", "git ", true},
      {"git *", "git", false},
      {"git*", "git", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"*/etc/*", "cat /etc/passwd", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"caf?", "caf\u00e9", false},  // one "?" is one byte of the two
      {"caf??", "caf\u00e9", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*.txt", "notes.txt.bak", false},
      {"[ab]", "a", false},  // no classes
      {"[ab]", "[ab]", true},
      {"\\*", "\\x", true},  // no escapes: the backslash is itself, the star a star
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match_bytes(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(CommandLine, GlobsStayFastOnHostileTexts) {
  // Exponential backtracking would never finish here; one backtrack point takes moments.
  const std::string text(200000, 'a');
  // The text holds no b, so the matcher has to exhaust its choices before it can say no; this is
  // the costly direction.
  EXPECT_FALSE(glob_match_bytes("*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(glob_match_bytes("*a*a*a*a*a*a*a*a*", text));
}

TEST(CommandLine, QuotesItems) {
  EXPECT_EQ(quoted(std::vector<std::string>{}), "");
  EXPECT_EQ(quoted(std::vector<std::string>{"git *"}), "`git *`");
  EXPECT_EQ(quoted(std::vector<std::string>{"-n", "--force"}), "`-n`, `--force`");
}

}  // namespace
}  // namespace tarnwick::tools::command
