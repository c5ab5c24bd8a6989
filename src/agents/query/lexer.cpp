/*
 * Turns query text into tokens in one pass from left to right, and turns tokens back into text for
 * error messages. Each round of lex decodes one character, then emits an operator, takes a quoted
 * text or collects a word. A round must leave pos just after what it consumed, because the next
 * one starts there.
 */
#include "agents/query/lexer.hpp"

#include "text/text.hpp"

namespace tarnwick::query {

std::string Token::spelling() const {
  switch (kind) {
    case Kind::Word:
      return text;
    case Kind::Quoted:
      return "\"" + text + "\"";
    case Kind::Equals:
      return "=";
    case Kind::NotEquals:
      return "!=";
    case Kind::Contains:
      return "~";
    case Kind::NotContains:
      return "!~";
    case Kind::Greater:
      return ">";
    case Kind::GreaterOrEqual:
      return ">=";
    case Kind::Less:
      return "<";
    case Kind::LessOrEqual:
      return "<=";
    case Kind::Open:
      return "(";
    case Kind::Close:
      return ")";
    case Kind::Comma:
      return ",";
  }
  return {};
}

// A quoted token is never a keyword, so a label such as "and" can be written in quotes.
bool Token::is_keyword(std::string_view keyword) const {
  return kind == Kind::Word && text.size() == keyword.size() &&
         text::equals_ascii_ci(text, keyword);
}

namespace {

// These are all ASCII, and no byte of a multi-byte UTF-8 character equals one of them, so lex can
// test single bytes inside a word.
bool ends_word(char c) {
  switch (c) {
    case '(':
    case ')':
    case '=':
    case '~':
    case '!':
    case ',':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<std::vector<Token>, QueryError> lex(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::decode_at(text, pos);  // advances pos past the character
    if (text::is_white_space(c)) continue;
    // Inside this switch, continue starts the next round of the loop; only the first character of
    // a word breaks out to the code below.
    switch (c) {
      case '(':
        tokens.push_back(Token::op(Token::Kind::Open));
        continue;
      case ')':
        tokens.push_back(Token::op(Token::Kind::Close));
        continue;
      case ',':
        tokens.push_back(Token::op(Token::Kind::Comma));
        continue;
      case '=':
        tokens.push_back(Token::op(Token::Kind::Equals));
        continue;
      case '~':
        tokens.push_back(Token::op(Token::Kind::Contains));
        continue;
      case '<':
      case '>': {
        // pos already stands on the byte after the sign. White space in between, as in "< =",
        // gives two tokens.
        const bool with_equals = pos < text.size() && text[pos] == '=';
        if (with_equals) ++pos;
        if (c == '<')
          tokens.push_back(Token::op(with_equals ? Token::Kind::LessOrEqual : Token::Kind::Less));
        else
          tokens.push_back(
              Token::op(with_equals ? Token::Kind::GreaterOrEqual : Token::Kind::Greater));
        continue;
      }
      case '!': {
        if (pos < text.size() && text[pos] == '=') {
          ++pos;
          tokens.push_back(Token::op(Token::Kind::NotEquals));
          continue;
        }
        if (pos < text.size() && text[pos] == '~') {
          ++pos;
          tokens.push_back(Token::op(Token::Kind::NotContains));
          continue;
        }
        return std::unexpected(QueryError::unexpected("!"));
      }
      case '"': {
        // There is no escape character: the text ends at the very next quote, and two quotes in a
        // row give an empty quoted token.
        const std::size_t close = text.find('"', pos);
        if (close == std::string_view::npos) return std::unexpected(QueryError::incomplete());
        tokens.push_back(Token::quoted(std::string(text.substr(pos, close - pos))));
        pos = close + 1;
        continue;
      }
      default:
        break;
    }
    // A word: up to white space or a character that ends words (kept for the next round).
    std::size_t end = pos;
    while (end < text.size()) {
      if (ends_word(text[end])) break;
      // Decodes from a copy of the position, so end stays in front of the white space that closes
      // the word.
      std::size_t next = end;
      if (text::is_white_space(text::decode_at(text, next))) break;
      end = next;
    }
    // For a>=5 this pushes a and leaves pos on the sign; the next rounds give >= and 5.
    tokens.push_back(Token::word(std::string(text.substr(start, end - start))));
    pos = end;
  }
  if (tokens.empty()) return std::unexpected(QueryError::blank());
  return tokens;
}

}  // namespace tarnwick::query
