#include "tools/fetch/html.hpp"

#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/text.hpp"

namespace tarnwick::tools::fetch {

namespace {

// Eight bytes at a time: the lowest byte of `word` equal to one of `stops`, marked in the
// result (a set high bit per matching byte; only the lowest mark is exact, which is all the
// scan needs). Little-endian words, so the lowest mark is the first byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

template <char... Stops>
std::uint64_t marks(std::uint64_t word) {
  auto equal = [word](char c) {
    const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & kHighs;
  };
  return (equal(Stops) | ...);
}

// The first position at or after `i` holding one of `Stops`, or the end.
template <char... Stops>
std::size_t scan(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has SSE2 (every x86-64 one).
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hits = (_mm_cmpeq_epi8(block, _mm_set1_epi8(Stops)) | ...);
    if (const int mask = _mm_movemask_epi8(hits))
      return i + std::countr_zero(static_cast<unsigned>(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (const std::uint64_t m = marks<Stops...>(word)) return i + (std::countr_zero(m) >> 3);
    i += 8;
  }
  while (i < n && ((s[i] != Stops) && ...)) ++i;
  return i;
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether the text at `pos` begins with `word` (lower-case ASCII), ignoring ASCII case. No other
// character lowercases to one of these letters alone, so this is the lowercased comparison.
bool begins_with(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower_ascii(s[pos + k]) != word[k]) return false;
  return true;
}

bool is_ascii_space(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// Unicode White_Space trimmed from both ends, ASCII quickly.
std::string_view trim_line(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_ascii_space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && is_ascii_space(static_cast<unsigned char>(s[b - 1]))) --b;
  s = s.substr(a, b - a);
  if (s.empty()) return s;
  if (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)
    return text::trim(s);
  return s;
}

bool is_name_char(char32_t c) {
  return c == U'#' || u_isalnum(static_cast<UChar32>(c));
}

// The character of a numeric entity's name ("#65", "#x41", "#X+41"), or none.
std::optional<char32_t> numeric_entity(std::string_view name) {
  if (name.empty() || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned radix = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    radix = 16;
    digits.remove_prefix(1);
  }
  // A sign may lead the digits, though "+" is no name character, so a name never holds one.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFu) return std::nullopt;  // beyond a 32-bit code
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<char32_t> named_entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return U' ';
  return std::nullopt;
}

class Stripper {
 public:
  std::string run(std::string_view html) {
    out_.reserve(html.size() / 2);
    const std::size_t n = html.size();
    std::size_t i = 0;
    bool in_tag = false;
    while (i < n) {
      if (in_tag) {
        const std::size_t j = scan<'<', '>'>(html, i);
        if (j == n) break;  // an unclosed tag drops the rest
        if (html[j] == '>') {
          in_tag = false;
        } else {
          examine(html, j + 1);
        }
        i = j + 1;
        continue;
      }
      if (script_) {
        const std::size_t j = html.find('<', i);
        if (j == std::string_view::npos) break;
        examine(html, j + 1);
        in_tag = true;
        i = j + 1;
        continue;
      }
      const std::size_t j = scan<'<', '&', '>', '\n'>(html, i);
      line_.append(html.substr(i, j - i));
      if (j == n) break;
      switch (html[j]) {
        case '<':
          examine(html, j + 1);
          in_tag = true;
          i = j + 1;
          break;
        case '>':
          i = j + 1;  // a stray ">" is dropped
          break;
        case '\n':
          end_line();
          i = j + 1;
          break;
        default:
          i = entity(html, j);
      }
    }
    end_line();
    return std::move(out_);
  }

 private:
  // At each "<": the start of a script or style block, or its end.
  void examine(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return;
    const char first = lower_ascii(s[pos]);
    if (first == 's') {
      if (begins_with(s, pos, "script") || begins_with(s, pos, "style")) script_ = true;
    } else if (first == '/' && pos + 1 < s.size() && lower_ascii(s[pos + 1]) == 's') {
      if (begins_with(s, pos, "/script") || begins_with(s, pos, "/style")) script_ = false;
    }
  }

  // The entity starting with the "&" at `amp`; answers where the text goes on.
  std::size_t entity(std::string_view s, std::size_t amp) {
    std::size_t k = amp + 1;
    std::size_t count = 0;
    while (k < s.size()) {
      if (s[k] == ';') {
        const std::string_view name = s.substr(amp + 1, k - amp - 1);
        std::optional<char32_t> c = named_entity(name);
        if (!c) c = numeric_entity(name);
        if (c)
          emit(*c);
        else
          line_.append(s.substr(amp, k + 1 - amp));  // kept as written
        return k + 1;
      }
      if (count == 10) break;
      const auto b = static_cast<unsigned char>(s[k]);
      if (b < 0x80) {
        if (!(std::isalnum(b) || b == '#')) break;
        ++k;
      } else {
        std::size_t next = k;
        if (!is_name_char(text::decode_at(s, next))) break;
        k = next;
      }
      ++count;
    }
    // No ";": the "&" and the name stay, and what ended the name is read as usual.
    line_.append(s.substr(amp, k - amp));
    return k;
  }

  void emit(char32_t c) {
    if (c == U'\n')
      end_line();
    else if (c < 0x80)
      line_.push_back(static_cast<char>(c));
    else
      text::append_utf8(line_, c);
  }

  void end_line() {
    const std::string_view t = trim_line(line_);
    if (t.empty()) {
      blank_ = !out_.empty();
    } else {
      if (!out_.empty()) out_.append(blank_ ? "\n\n" : "\n");
      out_.append(t);
      blank_ = false;
    }
    line_.clear();
  }

  std::string out_;
  std::string line_;
  bool blank_ = false;  // an empty line came since the last line written
  bool script_ = false;
};

}  // namespace

std::string strip_html(std::string_view html) {
  return Stripper().run(html);
}

}  // namespace tarnwick::tools::fetch
