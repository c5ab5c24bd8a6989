#include "tools/grep/regex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace tarnwick::tools::grep {

namespace {

constexpr std::string_view kLineFeed =
    "a literal line feed is not allowed: the search goes line by line";

// Unicode forms of the Perl classes, as bracket contents (inside a class) and as classes.
constexpr std::string_view kWordMembers = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";
constexpr std::string_view kSpaceMembers = R"(\t-\r\x{85}\p{Z})";
// The complement of Unicode White_Space, as ranges (RE2 cannot negate one member of a class).
constexpr std::string_view kNonSpaceMembers =
    R"(\x00-\x08\x0E-\x1F\x21-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF})"
    R"(\x{200B}-\x{2027}\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

class PreScan {
 public:
  explicit PreScan(std::string_view p) : p_(p) { out_.reserve(p.size() + 16); }

  std::expected<std::string, std::string> run() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\n') return std::unexpected(std::string(kLineFeed));
      if (c == '\\') {
        if (auto err = escape(false)) return std::unexpected(*err);
        continue;
      }
      if (c == '[') {
        if (auto err = bracket_class()) return std::unexpected(*err);
        continue;
      }
      if (c == '(') {
        if (++depth_ > kMaxRegexNesting)
          return std::unexpected(
              fmt::format("the pattern nests groups deeper than {} levels", kMaxRegexNesting));
      } else if (c == ')' && depth_ > 0) {
        --depth_;
      }
      out_.push_back(c);
      ++i_;
    }
    return std::move(out_);
  }

 private:
  // At a backslash: copies or rewrites the escape, or says why it is refused.
  std::optional<std::string> escape(bool in_class) {
    if (i_ + 1 >= p_.size()) {  // a trailing backslash: RE2 reports it
      out_.push_back('\\');
      ++i_;
      return std::nullopt;
    }
    char d = p_[i_ + 1];
    switch (d) {
      case 'n':
        return std::string(kLineFeed);
      case 'Q': {
        std::size_t end = p_.find("\\E", i_ + 2);
        std::size_t stop = end == std::string_view::npos ? p_.size() : end + 2;
        std::string_view quoted = p_.substr(i_, stop - i_);
        if (quoted.find('\n') != std::string_view::npos) return std::string(kLineFeed);
        out_.append(quoted);
        i_ = stop;
        return std::nullopt;
      }
      case 'x':
        return hex_escape();
      case 'w':
      case 'W':
      case 'd':
      case 'D':
      case 's':
      case 'S':
        perl_class(d, in_class);
        i_ += 2;
        return std::nullopt;
      default:
        break;
    }
    if (is_octal(d)) return octal_escape();
    out_.push_back('\\');
    out_.push_back(d);
    i_ += 2;
    return std::nullopt;
  }

  std::optional<std::string> hex_escape() {
    std::size_t j = i_ + 2;
    std::optional<std::uint32_t> value;
    if (j < p_.size() && p_[j] == '{') {
      std::size_t k = j + 1;
      std::uint32_t v = 0;
      bool any = false;
      while (k < p_.size() && is_hex(p_[k])) {
        if (v <= 0x10FFFF) v = v * 16 + hex_value(p_[k]);
        any = true;
        ++k;
      }
      if (any && k < p_.size() && p_[k] == '}') {
        value = v;
        j = k + 1;
      }
    } else if (j + 1 < p_.size() && is_hex(p_[j]) && is_hex(p_[j + 1])) {
      value = hex_value(p_[j]) * 16 + hex_value(p_[j + 1]);
      j += 2;
    }
    if (value && *value == 0x0A) return std::string(kLineFeed);
    if (!value) j = i_ + 2;  // malformed: copied as it is, for RE2 to report
    out_.append(p_.substr(i_, j - i_));
    i_ = j;
    return std::nullopt;
  }

  // RE2 reads "\0" and up to two more octal digits, and "\1" to "\7" only when an octal digit
  // follows (up to three in all); a lone "\1" is a back reference, which it refuses.
  std::optional<std::string> octal_escape() {
    std::size_t j = i_ + 1;
    bool starts_zero = p_[j] == '0';
    if (!starts_zero && !(j + 1 < p_.size() && is_octal(p_[j + 1]))) {
      out_.append(p_.substr(i_, 2));
      i_ += 2;
      return std::nullopt;
    }
    unsigned value = 0;
    std::size_t k = j;
    while (k < p_.size() && k < j + 3 && is_octal(p_[k])) value = value * 8 + (p_[k++] - '0');
    if (value == 0x0A) return std::string(kLineFeed);
    out_.append(p_.substr(i_, k - i_));
    i_ = k;
    return std::nullopt;
  }

  void perl_class(char d, bool in_class) {
    switch (d) {
      case 'w':
        if (in_class) {
          out_.append(kWordMembers);
        } else {
          out_.append("[").append(kWordMembers).append("]");
        }
        return;
      case 'W':
        // A class cannot hold the complement of a union, so inside one `\W` stays ASCII.
        if (in_class) {
          out_.append("\\W");
        } else {
          out_.append("[^").append(kWordMembers).append("]");
        }
        return;
      case 'd':
        out_.append("\\p{Nd}");
        return;
      case 'D':
        out_.append("\\P{Nd}");
        return;
      case 's':
        if (in_class) {
          out_.append(kSpaceMembers);
        } else {
          out_.append("[").append(kSpaceMembers).append("]");
        }
        return;
      default:  // 'S'
        if (in_class) {
          out_.append(kNonSpaceMembers);
        } else {
          out_.append("[^").append(kSpaceMembers).append("]");
        }
        return;
    }
  }

  // At "[": copies the class through its closing "]", rewriting escapes inside it.
  std::optional<std::string> bracket_class() {
    out_.push_back('[');
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') {
      out_.push_back('^');
      ++i_;
    }
    if (i_ < p_.size() && p_[i_] == ']') {  // a leading "]" is a member
      out_.push_back(']');
      ++i_;
    }
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\n') return std::string(kLineFeed);
      if (c == ']') {
        out_.push_back(']');
        ++i_;
        return std::nullopt;
      }
      if (c == '\\') {
        if (auto err = escape(true)) return err;
        continue;
      }
      if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        std::size_t end = p_.find(":]", i_ + 2);
        if (end != std::string_view::npos) {
          out_.append(p_.substr(i_, end + 2 - i_));
          i_ = end + 2;
          continue;
        }
      }
      out_.push_back(c);
      ++i_;
    }
    return std::nullopt;  // unclosed: RE2 reports it
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::string out_;
};

RE2::Options options(bool case_insensitive) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_log_errors(false);
  o.set_never_nl(true);
  o.set_case_sensitive(!case_insensitive);
  // Two thirds of the budget go to the forward program: room for a 100 MiB program.
  o.set_max_mem(int64_t{150} << 20);
  return o;
}

bool is_meta(char c) {
  return std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos;
}
bool is_quantifier(char c) {
  return c == '*' || c == '+' || c == '?' || c == '{';
}

}  // namespace

std::string required_literal(std::string_view p) {
  std::string best;
  std::string run;
  std::size_t last_char = 0;  // where the last character of `run` starts
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return "";
      char d = p[i + 1];
      bool punct =
          !std::isalnum(static_cast<unsigned char>(d)) && static_cast<unsigned char>(d) < 0x80;
      if (depth == 0 && punct) {
        last_char = run.size();
        run.push_back(d);
      } else {
        end_run();
        // Skip the escape's body where it has one (\Q...\E, \x41, \x{...}, \p{...}, \012).
        std::size_t j = i + 2;
        if (d == 'Q') {
          std::size_t e = p.find("\\E", j);
          j = e == std::string_view::npos ? p.size() : e + 2;
        } else if ((d == 'x' || d == 'p' || d == 'P') && j < p.size() && p[j] == '{') {
          std::size_t e = p.find('}', j);
          j = e == std::string_view::npos ? p.size() : e + 1;
        } else if (d == 'x') {
          j = std::min(j + 2, p.size());
        } else if (d == 'p' || d == 'P') {
          j = std::min(j + 1, p.size());
        } else if (d >= '0' && d <= '7') {
          while (j < p.size() && j < i + 4 && p[j] >= '0' && p[j] <= '7') ++j;
        }
        i = j;
        continue;
      }
      i += 2;
      continue;
    }
    if (c == '[') {
      end_run();
      // Skip the class: a leading "]" (after "^") is a member; "[:name:]" holds a "]".
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          std::size_t e = p.find(":]", j + 2);
          j = e == std::string_view::npos ? j + 1 : e + 2;
        } else {
          ++j;
        }
      }
      i = j + 1;
      continue;
    }
    if (c == '(') {
      if (p.substr(i, 3) != "(?:" && p.substr(i, 2) == "(?") return "";  // flags may fold case
      end_run();
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      end_run();
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    if (c == '|') {
      if (depth == 0) return "";
      ++i;
      continue;
    }
    if (is_quantifier(c)) {
      // The character before a quantifier is not required; nor is anything after it joined.
      if (!run.empty()) run.resize(last_char);
      end_run();
      if (c == '{') {
        // Past the repetition's counts (or, for a brace RE2 reads as literal, past what it
        // holds: leaving out required characters is always safe).
        std::size_t e = p.find('}', i);
        i = e == std::string_view::npos ? p.size() : e + 1;
        continue;
      }
      ++i;
      continue;
    }
    if (depth > 0 || is_meta(c)) {
      end_run();
      ++i;
      continue;
    }
    // One character, whole (a quantifier after it applies to all its bytes).
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(c);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    len = std::min(len, p.size() - i);
    last_char = run.size();
    run.append(p.substr(i, len));
    i += len;
  }
  end_run();
  return best;
}

std::expected<std::string, std::string> prepare_pattern(std::string_view pattern) {
  return PreScan(pattern).run();
}

std::expected<std::unique_ptr<const RE2>, std::string> build_regex(std::string_view pattern,
                                                                   bool case_insensitive) {
  auto prepared = prepare_pattern(pattern);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  RE2::Options opts = options(case_insensitive);
  auto re = std::make_unique<const RE2>("(?m)" + *prepared, opts);
  if (re->ok()) return re;
  // Report the error against the pattern as written, not against the rewritten one.
  RE2 as_written(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!as_written.ok()) return std::unexpected(as_written.error());
  return std::unexpected(re->error());
}

}  // namespace tarnwick::tools::grep
