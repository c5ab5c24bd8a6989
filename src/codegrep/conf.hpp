// The configuration of the structural code matcher: which characters make words, which pairs
// of characters are brackets, and whether words compare with ASCII case folded.
//
// Line feeds and carriage returns are white space like spaces and tabs, so the line structure
// of a text never matters to a match. A `Conf` answers its character questions from tables
// built once, so scanning a large text asks nothing but an array lookup for ASCII.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick::codegrep::conf {

struct BracketPair {
  char32_t open;
  char32_t close;
  bool operator==(const BracketPair&) const = default;
};

// "_", "A" to "Z", "a" to "z", "0" to "9", in that order (63 characters).
std::vector<char32_t> word_chars();

// ("(", ")"), ("[", "]"), ("{", "}").
std::vector<BracketPair> default_brackets();

class Conf {
 public:
  // At most 255 bracket pairs are kept (a pair's index must fit a token's byte).
  Conf(std::vector<char32_t> word_chars, std::vector<BracketPair> brackets, bool case_insensitive);
  // The default word characters and brackets.
  static Conf defaults(bool case_insensitive = false);

  const std::vector<char32_t>& word_characters() const { return word_chars_; }
  const std::vector<BracketPair>& brackets() const { return brackets_; }
  bool case_insensitive() const { return case_insensitive_; }

  bool is_word(char32_t c) const {
    if (c < 128) return ascii_word_[c];
    return is_word_slow(c);
  }
  // The index of the pair `c` opens, or closes.
  std::optional<std::uint8_t> opener(char32_t c) const {
    if (c < 128) {
      if (ascii_open_[c] == kNone) return std::nullopt;
      return ascii_open_[c];
    }
    return opener_slow(c);
  }
  std::optional<std::uint8_t> closer(char32_t c) const {
    if (c < 128) {
      if (ascii_close_[c] == kNone) return std::nullopt;
      return ascii_close_[c];
    }
    return closer_slow(c);
  }

 private:
  static constexpr std::uint8_t kNone = 0xFF;

  bool is_word_slow(char32_t c) const;
  std::optional<std::uint8_t> opener_slow(char32_t c) const;
  std::optional<std::uint8_t> closer_slow(char32_t c) const;

  std::vector<char32_t> word_chars_;
  std::vector<BracketPair> brackets_;
  bool case_insensitive_ = false;
  std::array<bool, 128> ascii_word_{};
  std::array<std::uint8_t, 128> ascii_open_{};
  std::array<std::uint8_t, 128> ascii_close_{};
};

}  // namespace tarnwick::codegrep::conf
