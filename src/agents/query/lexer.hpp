// The TQL lexer: a pure function from text to tokens.
//
// White space (Unicode White_Space) separates tokens; `( ) , = ~` stand alone; `<`, `>`
// take a following `=`; `!` must be followed by `=` or `~`; double quotes enclose a text
// taken verbatim; everything else runs as a word up to white space or one of `()=~!,<>"`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agents/query/query.hpp"

namespace tarnwick::query {

struct Token {
  enum class Kind : std::uint8_t {
    Word,
    Quoted,
    Equals,
    NotEquals,
    Contains,
    NotContains,
    Greater,
    GreaterOrEqual,
    Less,
    LessOrEqual,
    Open,
    Close,
    Comma,
  };

  Kind kind;
  std::string text;  // words and quoted texts only

  static Token word(std::string text) { return {Kind::Word, std::move(text)}; }
  static Token quoted(std::string text) { return {Kind::Quoted, std::move(text)}; }
  static Token op(Kind kind) { return {kind, {}}; }

  // As written: a word as it is, a quoted text with its quotes, an operator's characters.
  std::string spelling() const;
  // A word of the keyword's byte length equal to it ASCII-case-insensitively.
  bool is_keyword(std::string_view keyword) const;

  bool operator==(const Token&) const = default;
};

// Lexes the whole text; an empty token list is `QueryError::Blank`.
std::expected<std::vector<Token>, QueryError> lex(std::string_view text);

}  // namespace tarnwick::query
