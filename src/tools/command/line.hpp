// Command lines as a command tool reads them: split into words without a shell, argument words
// classified as flags, and byte globs for the allow and deny patterns. Pure functions over
// Unicode scalars; nothing here touches the file system or starts a process.
//
//   auto command = Command::split("git log -5 --format='%s %h'");
//   // command->program == "git", command->args == {"log", "-5", "--format=%s %h"}
//
// There is no expansion of any kind: "$HOME", "~", "*" and "?" reach the program as written.
// Operators a shell would act on are refused instead, so the line always means one program.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tools::command {

// Why a line cannot be split.
struct SplitError {
  enum class Kind { ShellOperator, QuoteUnterminated, ControlCharacter, Missing };
  Kind kind = Kind::Missing;
  char32_t op = 0;  // the offending character of a ShellOperator

  // The directive that explains the refusal to the model.
  std::string_view directive() const;
  bool operator==(const SplitError&) const = default;
};

// A parsed command line.
struct Command {
  std::string program;
  std::vector<std::string> args;

  // Splits `text` one Unicode scalar at a time (ill-formed UTF-8 decodes to U+FFFD); the first
  // offending character decides the error.
  static std::expected<Command, SplitError> split(std::string_view text);

  // The program and every argument joined by single spaces: what patterns are matched against.
  std::string normalized() const;

  // What to execute: the program joined to `working_dir` when it contains "/" (an absolute
  // program stays as it is), otherwise the bare name, looked up in PATH at start.
  std::filesystem::path program_path(const std::filesystem::path& working_dir) const;

  bool operator==(const Command&) const = default;
};

// The splitter's working state.
struct Words {
  std::string word;          // the word being built
  bool quoted_span = false;  // the word holds a quoted span, so even an empty one counts
  std::vector<std::string> finished;

  // Consumes one quoted span of `text` starting after the opening `quote` at `pos`, which it
  // leaves after the closing quote. No escapes inside; a tab is kept, other control characters
  // fail, and so does the end of the text before the closing quote.
  std::expected<void, SplitError> quoted(char32_t quote, std::string_view text, std::size_t& pos);

  // Ends the current word: kept when non-empty or quoted; the next one starts empty.
  void end_word();
};

// The kind of one argument word. `text` is the long name or the short cluster, a view into the
// parsed word.
struct Argument {
  enum class Kind { EndOfOptions, Long, Short, Operand };
  Kind kind = Kind::Operand;
  std::string_view text;

  static Argument parse(std::string_view word);
  bool operator==(const Argument&) const = default;
};

// Whether `pattern` matches the whole of `text`, byte by byte: "?" is one byte, "*" any run of
// bytes ("/" and spaces included), everything else itself. One backtrack point (the last "*"),
// so the time is at most the product of the two lengths, linear in the model's text for the
// tool's fixed pattern; no input makes it explode.
bool glob_match_bytes(std::string_view pattern, std::string_view text);

// Each item in backticks, joined by ", ".
std::string quoted(std::span<const std::string> items);

}  // namespace tarnwick::tools::command
