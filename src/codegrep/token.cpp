/*
 * Cuts text into tokens in one left-to-right pass. scan sorts the ASCII characters into classes
 * once from the configuration, then at each position tries the pattern-only forms (in patterns), a
 * one-character token and last a word run. Characters beyond ASCII are decoded and looked up in
 * the configuration as they occur. Tokens hold only offsets, so name_of needs the same source text
 * that was scanned.
 */
#include "codegrep/token.hpp"

#include <array>
#include <limits>

#include "text/text.hpp"

namespace tarnwick::codegrep::token {

namespace {

bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

constexpr std::size_t kStopPollBytes = 64 * 1024;
constexpr std::size_t kMaxTokenLen = std::numeric_limits<std::uint32_t>::max();

// The pattern-only form at `pos`, when one starts there.
std::optional<Token> pattern_form(std::string_view text, std::size_t pos) {
  std::string_view rest = text.substr(pos);
  // The longer run has to be tested first, since "...." also starts with "...". Five dots give
  // "...." and leave the fifth to the next round of scan.
  if (rest.starts_with("....")) return Token{pos, 4, Kind::MultiLineEllipsis, 0};
  if (rest.starts_with("...")) return Token{pos, 3, Kind::Ellipsis, 0};
  if (!rest.starts_with('$')) return std::nullopt;
  struct Form {
    std::string_view prefix;
    Kind kind;
  };
  static constexpr Form kForms[] = {
      {"$....", Kind::MultiLineSpan}, {"$...", Kind::Span}, {"$", Kind::Metavariable}};
  for (const Form& form : kForms) {
    if (!rest.starts_with(form.prefix)) continue;
    // A prefix counts only with a name right after it. For "$...ARGS" the prefix "$..." is 4 bytes
    // and the name 4, so len is 8. A bare "$" or "$1" fits no form, and its "$" is scanned like an
    // ordinary character.
    auto name = read_metavar_name(rest.substr(form.prefix.size()));
    if (!name) continue;
    std::size_t len = form.prefix.size() + name->second;
    // Token::len has 32 bits, so the cast below would cut a longer form short.
    if (len > kMaxTokenLen) return std::nullopt;
    return Token{pos, static_cast<std::uint32_t>(len), form.kind, 0};
  }
  return std::nullopt;
}

}  // namespace

std::size_t name_offset(Kind kind) {
  switch (kind) {
    case Kind::Metavariable:
      return 1;
    case Kind::Span:
      return 4;
    case Kind::MultiLineSpan:
      return 5;
    default:
      return 0;
  }
}

std::string_view name_of(const Token& token, std::string_view source) {
  std::string_view all = token.text(source);
  // The clamp keeps substr from throwing when the text is shorter than the prefix.
  return all.substr(std::min(name_offset(token.kind), all.size()));
}

std::optional<std::pair<std::string_view, std::size_t>> read_metavar_name(std::string_view text) {
  if (text.empty() || !is_name_start(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::size_t n = 1;
  while (n < text.size() && is_name_char(static_cast<unsigned char>(text[n]))) ++n;
  return std::pair{text.substr(0, n), n};
}

std::vector<Token> scan(std::string_view text, const conf::Conf& conf, bool is_pattern,
                        const std::atomic<bool>* stop) {
  // What each ASCII byte is, looked up once per byte.
  enum : std::uint8_t { kPunct, kWord, kSpace, kOpen, kClose };
  std::array<std::uint8_t, 128> cls{};
  std::array<std::uint8_t, 128> pair{};
  for (char32_t c = 0; c < 128; ++c) {
    // The order settles characters with several roles: these four separate tokens even if the
    // configuration calls them word characters, word comes before bracket, and opener before
    // closer. A character that matches no branch keeps the zero the array started with, which is
    // kPunct.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      cls[c] = kSpace;
    } else if (conf.is_word(c)) {
      cls[c] = kWord;
    } else if (auto open = conf.opener(c)) {
      cls[c] = kOpen;
      pair[c] = *open;
    } else if (auto close = conf.closer(c)) {
      cls[c] = kClose;
      pair[c] = *close;
    }
  }
  auto is_word_at = [&](std::size_t& at) {
    auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      if (cls[b] != kWord) return false;
      ++at;
      return true;
    }
    std::size_t next = at;
    if (!conf.is_word(text::decode_at(text, next))) return false;
    at = next;
    return true;
  };

  std::vector<Token> tokens;
  // Source text holds about one token in four bytes; reserving spares the regrowth.
  tokens.reserve(text.size() / 4 + 8);
  std::size_t pos = 0;
  std::size_t next_poll = kStopPollBytes;
  while (pos < text.size()) {
    if (stop && pos >= next_poll) {
      // A stopped scan returns the tokens found so far, and nothing in the result marks it as
      // partial; the caller has to look at the flag itself.
      if (stop->load(std::memory_order_relaxed)) break;
      next_poll = pos + kStopPollBytes;
    }
    auto byte = static_cast<unsigned char>(text[pos]);
    // Tried before the class table, so "..." in a pattern is an ellipsis even where the
    // configuration makes "." a word character. This happens only at a token start, not inside a
    // word run.
    if (is_pattern && (byte == '.' || byte == '$')) {
      if (auto form = pattern_form(text, pos)) {
        tokens.push_back(*form);
        pos += form->len;
        continue;
      }
    }
    std::size_t start = pos;
    if (byte < 0x80) {
      switch (cls[byte]) {
        case kSpace:
          ++pos;
          continue;
        case kOpen:
          tokens.push_back(Token{start, 1, Kind::Opener, pair[byte]});
          ++pos;
          continue;
        case kClose:
          tokens.push_back(Token{start, 1, Kind::Closer, pair[byte]});
          ++pos;
          continue;
        case kPunct:
          tokens.push_back(Token{start, 1, Kind::Punctuation, 0});
          ++pos;
          continue;
        // kWord goes on to the run below, which starts again at this same character and so takes
        // at least one.
        default:
          break;
      }
    } else {
      // An ill-formed sequence decodes to U+FFFD, which is never a word character or bracket
      // unless the configuration says so; it stays one punctuation token of its own bytes.
      std::size_t at = pos;
      char32_t c = text::decode_at(text, at);
      if (!conf.is_word(c)) {
        auto len = static_cast<std::uint32_t>(at - start);
        if (auto open = conf.opener(c)) {
          tokens.push_back(Token{start, len, Kind::Opener, *open});
        } else if (auto close = conf.closer(c)) {
          tokens.push_back(Token{start, len, Kind::Closer, *close});
        } else {
          tokens.push_back(Token{start, len, Kind::Punctuation, 0});
        }
        pos = at;
        continue;
      }
    }
    // A word: the longest run of word characters.
    while (pos < text.size() && pos - start < kMaxTokenLen && is_word_at(pos)) {
    }
    tokens.push_back(Token{start, static_cast<std::uint32_t>(pos - start), Kind::Word, 0});
  }
  return tokens;
}

}  // namespace tarnwick::codegrep::token
