// The TQL parser: recursive descent over the lexer's tokens, pure but for "now".
//
//   query  := ORDER BY sort | any [ORDER BY sort]
//   any    := all {OR all}
//   all    := unary {AND unary}      (two `=` on one field in a group are refused)
//   unary  := NOT unary | "(" any ")" | field-term | bare-term
//
// NOT binds tighter than AND, AND tighter than OR. Keywords are ASCII-case-insensitive and
// recognised only where the grammar expects them; field names are case-sensitive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/query/lexer.hpp"
#include "agents/query/query.hpp"

namespace tarnwick::query {

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::uint64_t now_millis)
      : tokens_(std::move(tokens)), now_(now_millis) {}

  // The whole query; a token left over is refused.
  std::expected<Query, QueryError> parse();

 private:
  using Result = std::expected<Condition, QueryError>;

  Result any();
  Result all();
  Result unary();
  Result field_term_rest();  // after `unary` saw a field name and an operator
  std::expected<Field, QueryError> field();
  std::expected<std::string, QueryError> value(Field field);
  std::expected<std::vector<std::string>, QueryError> values(Field field);
  std::expected<std::uint64_t, QueryError> time(Field field);
  bool at_order_by() const;
  bool take_keyword(std::string_view keyword);
  std::optional<Token> next();
  const Token* peek(std::size_t ahead = 0) const;

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  QueryOrigin origin_ = QueryOrigin::Unset;
  std::size_t depth_ = 0;  // parentheses and NOTs open around the current term
  std::uint64_t now_;
};

// Reads the bound of a time comparison: an offset back from `now_millis` ("-30m", "-2h",
// "-7d", "-1w"), milliseconds since the epoch, or a calendar date (00:00 UTC). None when
// the text is none of these or its value cannot be represented.
std::optional<std::uint64_t> read_time(std::string_view text, std::uint64_t now_millis);

}  // namespace tarnwick::query
