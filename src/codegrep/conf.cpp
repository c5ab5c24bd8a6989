/*
 * Builds the lookup data for a matcher configuration. The constructor keeps both lists and copies
 * their ASCII entries into 128-slot tables, which the header's inline lookups read; characters
 * from 128 up fall through to the linear searches here.
 */
#include "codegrep/conf.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::codegrep::conf {

std::vector<char32_t> word_chars() {
  std::vector<char32_t> chars;
  chars.reserve(63);
  chars.push_back(U'_');
  for (char32_t c = U'A'; c <= U'Z'; ++c) chars.push_back(c);
  for (char32_t c = U'a'; c <= U'z'; ++c) chars.push_back(c);
  for (char32_t c = U'0'; c <= U'9'; ++c) chars.push_back(c);
  return chars;
}

// A pair's position is the index the lookups return: '[' gives 1.
std::vector<BracketPair> default_brackets() {
  return {{U'(', U')'}, {U'[', U']'}, {U'{', U'}'}};
}

Conf::Conf(std::vector<char32_t> word_chars, std::vector<BracketPair> brackets,
           bool case_insensitive)
    : word_chars_(std::move(word_chars)),
      brackets_(std::move(brackets)),
      case_insensitive_(case_insensitive) {
  // Must precede the table loop: index 255 would read as kNone, and 256 would wrap to 0.
  if (brackets_.size() > kNone) brackets_.resize(kNone);
  ascii_open_.fill(kNone);
  ascii_close_.fill(kNone);
  // The parameters are already moved from, so the body reads the members.
  for (char32_t c : word_chars_)
    if (c < 128) ascii_word_[c] = true;
  // The first pair naming a character wins, as the lookups of non-ASCII characters do.
  for (std::size_t i = brackets_.size(); i-- > 0;) {
    // Counting down lets the lowest index overwrite last: if pairs 0 and 2 share an opener, 0
    // stays.
    if (brackets_[i].open < 128) ascii_open_[brackets_[i].open] = static_cast<std::uint8_t>(i);
    if (brackets_[i].close < 128) ascii_close_[brackets_[i].close] = static_cast<std::uint8_t>(i);
  }
}

Conf Conf::defaults(bool case_insensitive) {
  return Conf(word_chars(), default_brackets(), case_insensitive);
}

bool Conf::is_word_slow(char32_t c) const {
  return std::find(word_chars_.begin(), word_chars_.end(), c) != word_chars_.end();
}

// Searches from the front, so duplicates resolve as in the ASCII table.
std::optional<std::uint8_t> Conf::opener_slow(char32_t c) const {
  for (std::size_t i = 0; i < brackets_.size(); ++i)
    if (brackets_[i].open == c) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

std::optional<std::uint8_t> Conf::closer_slow(char32_t c) const {
  for (std::size_t i = 0; i < brackets_.size(); ++i)
    if (brackets_[i].close == c) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

}  // namespace tarnwick::codegrep::conf
