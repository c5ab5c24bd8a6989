// Tokens of the structural code matcher: words, punctuation and brackets, plus, in patterns,
// ellipses and metavariables. A token is a position in the scanned text (start byte, byte
// length) and its kind; it owns no text, so a large file's tokens are one flat array.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "codegrep/conf.hpp"

namespace tarnwick::codegrep::token {

enum class Kind : std::uint8_t {
  Ellipsis,           // "..."            (patterns only)
  MultiLineEllipsis,  // "...."           (patterns only)
  Metavariable,       // "$NAME"          (patterns only)
  Span,               // "$...NAME"       (patterns only)
  MultiLineSpan,      // "$....NAME"      (patterns only)
  Word,
  Opener,
  Closer,
  Punctuation,  // one character
};

struct Token {
  std::uint64_t start = 0;
  std::uint32_t len = 0;
  Kind kind = Kind::Punctuation;
  // For openers and closers: the index of their bracket pair in the configuration.
  std::uint8_t pair = 0;

  std::size_t end() const { return static_cast<std::size_t>(start) + len; }
  std::string_view text(std::string_view source) const {
    return source.substr(static_cast<std::size_t>(start), len);
  }
  bool operator==(const Token&) const = default;
};

// Bytes before the name of a metavariable kind ("$", "$...", "$...."); 0 for other kinds.
std::size_t name_offset(Kind kind);
// The name of a metavariable, span or multi-line span token.
std::string_view name_of(const Token& token, std::string_view source);

// The name at the start of `text`: one ASCII letter or "_", then ASCII letters, digits and
// "_". Gives the name and its byte length, or none when `text` does not start with one.
std::optional<std::pair<std::string_view, std::size_t>> read_metavar_name(std::string_view text);

// The tokens of `text`. Spaces, tabs, line feeds and carriage returns separate tokens; every
// other character that is not a word character or a bracket is one punctuation token (an
// ill-formed UTF-8 sequence too, one per maximal subpart). The pattern-only kinds come only
// when `is_pattern`. With a `stop` flag that becomes set the scan ends early (every 64 KiB).
std::vector<Token> scan(std::string_view text, const conf::Conf& conf, bool is_pattern,
                        const std::atomic<bool>* stop = nullptr);

}  // namespace tarnwick::codegrep::token
