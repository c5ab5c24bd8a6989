#include "tools/command/line.hpp"

#include "text/text.hpp"

namespace tarnwick::tools::command {

namespace {

bool is_operator(char32_t c) {
  switch (c) {
    case U'\n':
    case U'&':
    case U'(':
    case U')':
    case U';':
    case U'<':
    case U'>':
    case U'|':
    case U'`':
      return true;
    default:
      return false;
  }
}

// White space that separates words: tab, and every White_Space character that is not a
// control character. Line feed is an operator, the other control white space is refused.
bool is_separator(char32_t c) {
  return c == U'\t' || (text::is_white_space(c) && !text::is_control(c));
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Appends the scalar just decoded from text[start, end): the bytes themselves when they were
// well-formed, U+FFFD otherwise.
void append_scalar(std::string& out, std::string_view text, std::size_t start, std::size_t end,
                   char32_t c) {
  if (c == text::kReplacement && text.substr(start, end - start) != "\xEF\xBF\xBD") {
    text::append_utf8(out, c);
    return;
  }
  out.append(text.substr(start, end - start));
}

SplitError error(SplitError::Kind kind, char32_t op = 0) {
  return SplitError{kind, op};
}

}  // namespace

std::string_view SplitError::directive() const {
  switch (kind) {
    case Kind::ShellOperator:
      return "command_shell_operator_found";
    case Kind::QuoteUnterminated:
      return "command_quote_unterminated";
    case Kind::ControlCharacter:
      return "command_control_character_found";
    case Kind::Missing:
      break;
  }
  return "command_missing";
}

void Words::end_word() {
  if (!word.empty() || quoted_span) finished.push_back(std::move(word));
  word.clear();
  quoted_span = false;
}

std::expected<void, SplitError> Words::quoted(char32_t quote, std::string_view text,
                                              std::size_t& pos) {
  quoted_span = true;
  for (;;) {
    // Printable ASCII other than the closing quote joins the word as it is.
    std::size_t run = pos;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F || b == quote) break;
      ++run;
    }
    word.append(text.substr(pos, run - pos));
    pos = run;
    if (pos >= text.size()) return std::unexpected(error(SplitError::Kind::QuoteUnterminated));
    const std::size_t start = pos;
    const char32_t c = text::decode_at(text, pos);
    if (c == quote) return {};
    if (c != U'\t' && text::is_control(c))
      return std::unexpected(error(SplitError::Kind::ControlCharacter));
    append_scalar(word, text, start, pos, c);
  }
}

namespace {

// An ASCII byte that needs no decision of its own: it joins the current word as it is.
bool is_plain_ascii(unsigned char b) {
  if (b < 0x21 || b >= 0x7F) return false;  // controls, space, DEL and non-ASCII
  switch (b) {
    case '&':
    case '(':
    case ')':
    case ';':
    case '<':
    case '>':
    case '|':
    case '`':
    case '$':
    case '"':
    case '\'':
    case '\\':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::expected<Command, SplitError> Command::split(std::string_view text) {
  Words words;
  words.finished.reserve(8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ordinary ASCII join the word at once: the common case of every line.
    std::size_t run = pos;
    while (run < text.size() && is_plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > pos) {
      words.word.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    if (text[pos] == ' ' || text[pos] == '\t') {
      words.end_word();
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = text::decode_at(text, pos);
    if (is_operator(c)) return std::unexpected(error(SplitError::Kind::ShellOperator, c));
    if (c == U'$') {
      if (pos < text.size() && text[pos] == '(')
        return std::unexpected(error(SplitError::Kind::ShellOperator, U'$'));
      words.word.push_back('$');
    } else if (is_separator(c)) {
      words.end_word();
    } else if (text::is_control(c)) {
      return std::unexpected(error(SplitError::Kind::ControlCharacter));
    } else if (c == U'"' || c == U'\'') {
      if (auto r = words.quoted(c, text, pos); !r) return std::unexpected(r.error());
    } else if (c == U'\\') {
      if (pos >= text.size()) return std::unexpected(error(SplitError::Kind::QuoteUnterminated));
      const std::size_t escaped = pos;
      const char32_t next = text::decode_at(text, pos);
      if (next != U'\t' && text::is_control(next))
        return std::unexpected(error(SplitError::Kind::ControlCharacter));
      append_scalar(words.word, text, escaped, pos, next);
    } else {
      append_scalar(words.word, text, start, pos, c);
    }
  }
  words.end_word();
  if (words.finished.empty()) return std::unexpected(error(SplitError::Kind::Missing));

  Command command;
  command.program = std::move(words.finished.front());
  words.finished.erase(words.finished.begin());
  command.args = std::move(words.finished);
  return command;
}

std::string Command::normalized() const {
  std::size_t size = program.size();
  for (const auto& arg : args) size += 1 + arg.size();
  std::string out;
  out.reserve(size);
  out += program;
  for (const auto& arg : args) {
    out += ' ';
    out += arg;
  }
  return out;
}

std::filesystem::path Command::program_path(const std::filesystem::path& working_dir) const {
  if (program.find('/') == std::string::npos) return std::filesystem::path(program);
  return working_dir / program;
}

Argument Argument::parse(std::string_view word) {
  if (word == "--") return {Kind::EndOfOptions, {}};
  if (word.empty()) return {Kind::Operand, {}};
  if (word.starts_with("--")) {
    std::string_view name = word.substr(2);
    return {Kind::Long, name.substr(0, name.find('='))};
  }
  if (word[0] != '-' || word.size() == 1) return {Kind::Operand, {}};

  const std::string_view rest = word.substr(1);
  if (!is_ascii_digit(rest[0])) return {Kind::Short, rest};
  // A negative number: digits with at most one "." that ends the word or precedes a digit.
  bool dot = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (is_ascii_digit(rest[i])) continue;
    const bool dot_ok =
        rest[i] == '.' && !dot && (i + 1 == rest.size() || is_ascii_digit(rest[i + 1]));
    if (!dot_ok) return {Kind::Short, rest};
    dot = true;
  }
  return {Kind::Operand, {}};
}

bool glob_match_bytes(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos;  // the last "*" seen
  std::size_t mark = 0;                       // where the text resumes after it
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last "*" take more bytes and try the rest again from there: up to the next
      // place where the literal byte after it occurs, when there is one.
      p = star + 1;
      ++mark;
      if (p < pattern.size() && pattern[p] != '?' && pattern[p] != '*') {
        const std::size_t next = text.find(pattern[p], mark);
        if (next == std::string_view::npos) return false;
        mark = next;
      }
      t = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string quoted(std::span<const std::string> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += items[i];
    out += '`';
  }
  return out;
}

}  // namespace tarnwick::tools::command
