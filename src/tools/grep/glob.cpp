/*
 * Compiles a glob into an RE2 pattern and matches relative paths against it. `Glob::compile` first
 * takes the meaning out of a leading or trailing "/" and records it in flags, then has
 * `Translator` rewrite the remaining text in one pass from left to right, and compiles the result.
 * `Glob::matches` uses those flags to choose between the whole path and its last component.
 * Translation errors and RE2 errors both come back as text.
 */
#include "tools/grep/glob.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "text/text.hpp"

namespace tarnwick::tools::grep {

namespace {

// Both ends are inclusive; a single character has `lo == hi`.
struct Range {
  char32_t lo;
  char32_t hi;
};

// The ASCII members of the named classes.
std::optional<std::vector<Range>> posix_class(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::vector<Range> ranges;
  };
  static const std::vector<Entry> kClasses = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0x00, 0x7F}}},
      {"blank", {{' ', ' '}, {'\t', '\t'}}},
      {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{0x21, 0x7E}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{0x20, 0x7E}}},
      {"punct", {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const Entry& e : kClasses)
    if (e.name == name) return e.ranges;
  return std::nullopt;
}

// Writes a hex escape, so that a class member such as "]" (`\x{5D}`), "-" or "^" cannot be taken
// for class syntax.
void append_char(std::string& out, char32_t c) {
  out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
}

// A single-use scanner. Each helper starts with `i_` on the character it handles, appends to
// `out_`, and leaves `i_` just past what it consumed; `run` moves `out_` away at the end.
class Translator {
 public:
  explicit Translator(std::string_view glob) : g_(glob) {}

  std::expected<std::string, std::string> run() {
    while (i_ < g_.size()) {
      char c = g_[i_];
      if (c == '*') {
        star();
        continue;
      }
      // One character of any kind except "/", so a wildcard stays within its path component.
      if (c == '?') {
        out_ += "[^/]";
        ++i_;
        continue;
      }
      if (c == '[') {
        if (auto err = bracket()) return std::unexpected(*err);
        continue;
      }
      if (c == '{') {
        opens_.push_back(i_);
        out_ += "(?:";
        ++i_;
        continue;
      }
      // Only inside braces does a comma separate alternatives: "{a,b}" becomes "(?:a|b)", while in
      // "a,b" it falls through to `literal`. A "}" with nothing open is a literal too.
      if (c == ',' && !opens_.empty()) {
        out_ += "|";
        ++i_;
        continue;
      }
      if (c == '}' && !opens_.empty()) {
        opens_.pop_back();
        out_ += ")";
        ++i_;
        continue;
      }
      if (c == '\\') {
        if (i_ + 1 >= g_.size())
          return std::unexpected(std::string("a trailing `\\` escapes nothing"));
        ++i_;
        literal();
        continue;
      }
      literal();
    }
    // The innermost open brace is the one reported: "{a{b" names byte 2.
    if (!opens_.empty())
      return std::unexpected(fmt::format("unclosed alternation `{{` at byte {}", opens_.back()));
    return std::move(out_);
  }

 private:
  void literal() {
    std::size_t start = i_;
    char32_t c = text::decode_at(g_, i_);
    // U+FFFD may be a real character of the glob or the decoder's mark for bad input; comparing
    // the source bytes tells the two apart.
    if (c == text::kReplacement && g_.substr(start, i_ - start) != "\xEF\xBF\xBD") {
      // An ill-formed byte of the glob stands for itself.
      out_ += RE2::QuoteMeta(re2::StringPiece(g_.data() + start, i_ - start));
      return;
    }
    std::string piece;
    text::append_utf8(piece, c);
    out_ += RE2::QuoteMeta(piece);
  }

  bool at_component_start(std::size_t pos) const { return pos == 0 || g_[pos - 1] == '/'; }

  void star() {
    std::size_t run = 0;
    while (i_ + run < g_.size() && g_[i_ + run] == '*') ++run;
    std::size_t after = i_ + run;
    // Two stars cross "/" only when they fill a component. "a**" and "***" act like a single star.
    bool whole_component =
        run == 2 && at_component_start(i_) && (after == g_.size() || g_[after] == '/');
    if (!whole_component) {
      out_ += "[^/]*";
      i_ = after;
      return;
    }
    if (after == g_.size()) {
      // "**" alone, or a trailing "/**": everything (below the component before it).
      out_ += ".*";
      i_ = after;
      return;
    }
    // "**/": any number of whole components, none included.
    out_ += "(?:.*/)?";
    i_ = after + 1;
  }

  // Translates one "[...]" class. The result is the error text, and `nullopt` means success.
  // Members are gathered as ranges first, so that "/" can be handled before anything is written
  // out.
  std::optional<std::string> bracket() {
    std::size_t open = i_;
    ++i_;
    bool negated = false;
    if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
      negated = true;
      ++i_;
    }
    std::vector<Range> ranges;
    bool first = true;
    for (;;) {
      if (i_ >= g_.size()) return fmt::format("unclosed character class `[` at byte {}", open);
      char c = g_[i_];
      // A "]" in first place, also after "!" or "^", is a member: "[]a]" matches "]" or "a".
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '[' && i_ + 1 < g_.size() && g_[i_ + 1] == ':') {
        std::size_t end = g_.find(":]", i_ + 2);
        // Without a closing ":]" the "[" is taken as an ordinary member below.
        if (end != std::string_view::npos) {
          std::string_view name = g_.substr(i_ + 2, end - i_ - 2);
          auto members = posix_class(name);
          if (!members) return fmt::format("unknown character class `[:{}:]`", name);
          ranges.insert(ranges.end(), members->begin(), members->end());
          i_ = end + 2;
          continue;
        }
      }
      auto lo = class_char();
      if (!lo) return fmt::format("unclosed character class `[` at byte {}", open);
      char32_t hi = *lo;
      // A "-" right before "]" is no range: "[a-]" holds "a" and "-".
      if (i_ + 1 < g_.size() && g_[i_] == '-' && g_[i_ + 1] != ']') {
        ++i_;
        auto upper = class_char();
        if (!upper) return fmt::format("unclosed character class `[` at byte {}", open);
        hi = *upper;
        if (hi < *lo) return fmt::format("invalid range in character class at byte {}", open);
      }
      ranges.push_back(Range{*lo, hi});
    }
    // "/" never matches a class: cut it out of a positive one, add it to a negated one.
    std::vector<Range> members;
    for (Range r : ranges) {
      // A range that spans "/" is split around it: "[.-0]" runs from 2E to 30 in hex and leaves
      // "." and "0", without 2F.
      if (!negated && r.lo <= U'/' && U'/' <= r.hi) {
        if (r.lo < U'/') members.push_back(Range{r.lo, U'/' - 1});
        if (r.hi > U'/') members.push_back(Range{U'/' + 1, r.hi});
      } else {
        members.push_back(r);
      }
    }
    if (negated) members.push_back(Range{U'/', U'/'});
    // Only a positive class can be empty here, since a negated one has just been given "/".
    if (members.empty()) {
      out_ += "[^\\x00-\\x{10FFFF}]";  // nothing at all: "[/]"
      return std::nullopt;
    }
    out_ += negated ? "[^" : "[";
    for (Range r : members) {
      append_char(out_, r.lo);
      if (r.hi != r.lo) {
        out_ += "-";
        append_char(out_, r.hi);
      }
    }
    out_ += "]";
    return std::nullopt;
  }

  // One member character of a class (an escape taken literally); none at the end of the glob.
  std::optional<char32_t> class_char() {
    if (i_ >= g_.size()) return std::nullopt;
    if (g_[i_] == '\\') {
      ++i_;
      if (i_ >= g_.size()) return std::nullopt;
    }
    return text::decode_at(g_, i_);
  }

  // A view, not a copy: the glob text must outlive the translator.
  std::string_view g_;
  std::size_t i_ = 0;
  // Byte offsets of the braces still open, innermost last.
  std::vector<std::size_t> opens_;
  std::string out_;
};

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view glob) {
  Glob compiled;
  std::string_view body = glob;
  // An escaped final "/" is left in the pattern and does not set the flag.
  if (body.ends_with('/') && !body.ends_with("\\/")) {
    compiled.directories_only_ = true;
    body.remove_suffix(1);
  }
  // Tested after the trailing "/" is gone but before the leading one is: "src/" stays unanchored,
  // while "/src" is anchored even though no slash remains in its pattern.
  compiled.anchored_ = body.find('/') != std::string_view::npos;
  if (body.starts_with('/')) body.remove_prefix(1);
  auto translated = Translator(body).run();
  if (!translated) return std::unexpected(std::move(translated.error()));
  compiled.regex_ = std::move(*translated);
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // Lets the "." written for "**" match a newline, which a file name may contain.
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(compiled.regex_, options);
  if (!re->ok()) return std::unexpected(re->error());
  compiled.re_ = std::move(re);
  return compiled;
}

bool Glob::matches(std::string_view relative) const {
  // Paths are taken to be files, so a directory-only glob matches none of them. The second test
  // covers a `Glob` that holds no compiled pattern.
  if (directories_only_ || !re_) return false;
  std::string_view subject = relative;
  if (!anchored_) {
    std::size_t slash = relative.rfind('/');
    if (slash != std::string_view::npos) subject = relative.substr(slash + 1);
  }
  // `FullMatch` must cover the whole subject, which is why the translated pattern carries no
  // anchors of its own. The pattern works on UTF-8, so other names are converted first.
  if (text::is_valid_utf8(subject)) return RE2::FullMatch(subject, *re_);
  std::string lossy = text::lossy_utf8(subject);
  return RE2::FullMatch(lossy, *re_);
}

}  // namespace tarnwick::tools::grep
