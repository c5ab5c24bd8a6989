/*
 * Writes JSON values as compact or indented text, reads JSON text strictly with positioned errors,
 * and compares values. The writers, `nests_deeper_than` and `equal` walk with a `FrameStack`
 * instead of recursing, so deep values do not use up the call stack; `parse_value` does recurse
 * and is bounded by `max_depth_`. A `RecordReader` has one cursor and one error slot: reads move
 * `pos_` forward, the first failure is kept, and later reads return defaults. A caller can
 * therefore read a whole record and check once, with `finish`, which also refuses leftover text.
 */
#include "json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "text/text.hpp"

namespace tarnwick::json {

// ---------------------------------------------------------------- writers

namespace {

#if !defined(__SSE2__)
// Hold 0x01 and 0x80 in each of the eight bytes; multiplying the first by a byte value repeats
// that value across the word.
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Nonzero when a byte of `word` is below `limit` (at most 0x80).
constexpr std::uint64_t has_byte_below(std::uint64_t word, unsigned char limit) {
  // Subtracting sets a byte's top bit when it was below `limit`, and `~word` drops bytes that had
  // it set already: 0x0A - 0x20 gives 0xEA, a hit, while 0x41 - 0x20 gives 0x21. A borrow can also
  // mark the byte above a hit, so the result says that there is a match, not where.
  return (word - kLowBits * limit) & ~word & kHighBits;
}

// Nonzero when a byte of `word` is `byte`.
constexpr std::uint64_t has_byte(std::uint64_t word, char byte) {
  // The XOR turns a matching byte into zero, the only value below 1.
  return has_byte_below(word ^ (kLowBits * static_cast<unsigned char>(byte)), 1);
}

#endif

// Where the run from `pos` of bytes written as they are ends: none below 0x20, no quote or
// backslash, and none at or past 0x80 unless `high_plain`. Found sixteen bytes at a time where
// SSE2 is there (every x86-64), else eight.
std::size_t plain_run_end(std::string_view s, std::size_t pos, bool high_plain) {
  std::size_t end = pos;
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A zero mask switches the test for bytes at or past 0x80 off without a branch in the loop.
  const __m128i high = high_plain ? _mm_setzero_si128() : _mm_set1_epi8(static_cast<char>(0x80));
  // `end` never passes the size, so the subtraction cannot wrap and the load stays inside the
  // text. `pos` must not be past the end on entry.
  while (s.size() - end >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + end));
    // Unsigned v <= 0x1F exactly where max(v, 0x1F) == 0x1F.
    __m128i special = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    const int mask = _mm_movemask_epi8(special) | _mm_movemask_epi8(_mm_and_si128(v, high));
    // Each mask bit stands for one byte, lowest first, so the count of trailing zeros is the
    // distance to the first special byte: mask 0b1000 gives `end + 3`.
    if (mask != 0) return end + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    end += 16;
  }
#else
  const std::uint64_t high = high_plain ? 0 : kHighBits;
  while (s.size() - end >= 8) {
    std::uint64_t word;
    // Copied because the text may start at any address, and reading it through a wider pointer
    // would need alignment.
    std::memcpy(&word, s.data() + end, 8);
    if (has_byte_below(word, 0x20) | has_byte(word, '"') | has_byte(word, '\\') | (word & high))
      break;
    end += 8;
  }
#endif
  // Takes the tail too short for a block and, in the eight-byte form, finds the exact byte within
  // the word that stopped the loop.
  while (end < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[end]);
    if (c < 0x20 || c == '"' || c == '\\' || (c >= 0x80 && !high_plain)) break;
    ++end;
  }
  return end;
}

}  // namespace

// Appends `s` quoted and escaped. The output is valid UTF-8 even when `s` is not, since ill-formed
// bytes go out as U+FFFD. `s` must not point into `out`, because growing `out` may move its
// buffer.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // One pass and one copy for plain ASCII; anything else takes the full walk.
  const std::size_t plain = plain_run_end(s, 0, false);
  if (plain == s.size()) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  out.append(s.data(), plain);
  // Checking from `plain` on is enough: what comes before is ASCII, so the cut cannot fall inside
  // a multi-byte character.
  const bool valid = text::is_valid_utf8(s.substr(plain));
  std::size_t pos = plain;
  while (pos < s.size()) {
    // The bytes written as they are go out as one run; those at or past 0x80 are among them
    // only when the whole text is UTF-8.
    const std::size_t end = plain_run_end(s, pos, valid);
    out.append(s.data() + pos, end - pos);
    pos = end;
    if (pos == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    // Reached only when the text is not valid UTF-8, as the run would otherwise have taken this
    // byte. `decode_at` moves `pos` itself, hence the `continue` before the increment below.
    if (c >= 0x80) {
      text::append_utf8(out, text::decode_at(s, pos));
      continue;
    }
    ++pos;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

namespace {

void write_unsigned(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and `ec`
  // needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write_number(std::string& out, const Json& v) {
  char buf[64];
  // Comes before the signed test, which is true for unsigned numbers as well; a value above the
  // int64 maximum would otherwise be printed as negative.
  if (v.is_number_unsigned()) {
    write_unsigned(out, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, end);
  } else {
    const double d = v.get<double>();
    // JSON has no text for NaN or infinity. They become null, and so do not read back as numbers.
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    // Shortest text that reads back to the same double, always with a fraction or exponent
    // so the kind survives a round trip.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view t(buf, static_cast<std::size_t>(end - buf));
    out += t;
    // The shortest form of 3.0 is "3", which would read back as an integer; it goes out as "3.0".
    // A text with an exponent already reads back as a double.
    if (t.find_first_of(".eEn") == std::string_view::npos) out += ".0";
  }
}

// Expects no array or object; the callers test `is_structured` first. Binary and discarded values
// have no JSON form and are written as null.
void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::discarded:
      out += "null";
      break;
    default:
      write_number(out, v);
  }
}

void newline(std::string& out, std::size_t indent) {
  out.push_back('\n');
  out.append(indent, ' ');
}

}  // namespace

namespace {

// A stack of the containers being walked, kept inline for the depths ordinary values have and
// on the heap beyond.
template <class Frame>
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The first 24 frames are inline and later ones in `spill_`: at size 24 the top is
  // `inline_[23]`, at size 25 it is the first spilled one. The stack must not be empty, and the
  // reference may dangle after the next `push`.
  Frame& top() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(Frame f) {
    if (size_ < kInline)
      inline_[size_] = f;
    else
      spill_.push_back(f);
    ++size_;
  }
  void pop() {
    // Tested before the size drops, since a size above `kInline` means that the top frame is the
    // spilled one.
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 24;
  std::array<Frame, kInline> inline_{};
  std::vector<Frame> spill_;
  std::size_t size_ = 0;
};

// A place in a container that is being walked. It points at the value and does not own it, so the
// value must stay alive and unchanged until the walk ends.
struct WriteFrame {
  const Json* container = nullptr;
  Json::const_iterator next;
  bool first = true;
};

}  // namespace

// Each turn of the loop either closes the container on top or writes one of its members.
// `{"a":[1]}` goes out as `{`, `"a":`, `[`, then `1`, `]` and `}`, with the inner array on the
// stack in between.
void write_compact(std::string& out, const Json& v) {
  if (!v.is_structured()) {
    write_scalar(out, v);
    return;
  }
  FrameStack<WriteFrame> stack;
  out.push_back(v.is_object() ? '{' : '[');
  stack.push({&v, v.cbegin(), true});
  while (!stack.empty()) {
    WriteFrame& f = stack.top();
    const bool object = f.container->is_object();
    if (f.next == f.container->cend()) {
      out.push_back(object ? '}' : ']');
      stack.pop();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (object) {
      // Asked only for objects, as `key()` throws on an array's iterator.
      write_string(out, f.next.key());
      out.push_back(':');
    }
    const Json& child = *f.next;
    // Moved on before the push: the push may relocate the frames, and when the child is finished
    // this frame must already stand at the next member.
    ++f.next;
    if (child.is_structured()) {
      out.push_back(child.is_object() ? '{' : '[');
      stack.push({&child, child.cbegin(), true});  // `f` is not used past this point
    } else {
      write_scalar(out, child);
    }
  }
}

// The first line gets no indentation, since the caller has already placed the cursor, for instance
// after a key. With indent 0, `{"a":[1]}` puts the key at column 2, the 1 at column 4, and the
// brackets that close them at 2 and 0.
void write_pretty(std::string& out, const Json& v, std::size_t indent) {
  if (!v.is_structured()) {
    write_scalar(out, v);
    return;
  }
  if (v.empty()) {
    out += v.is_object() ? "{}" : "[]";
    return;
  }
  FrameStack<WriteFrame> stack;
  out.push_back(v.is_object() ? '{' : '[');
  stack.push({&v, v.cbegin(), true});
  while (!stack.empty()) {
    WriteFrame& f = stack.top();
    const bool object = f.container->is_object();
    // The container's own indentation: `indent` for the outermost, two more per level.
    const std::size_t level = indent + 2 * (stack.size() - 1);
    if (f.next == f.container->cend()) {
      newline(out, level);
      out.push_back(object ? '}' : ']');
      stack.pop();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    newline(out, level + 2);
    if (object) {
      write_string(out, f.next.key());
      out += ": ";
    }
    const Json& child = *f.next;
    ++f.next;
    // Empty containers are written in place and never pushed, so a frame that closes has at least
    // one member above its closing bracket.
    if (child.is_structured() && !child.empty()) {
      out.push_back(child.is_object() ? '{' : '[');
      stack.push({&child, child.cbegin(), true});  // `f` is not used past this point
    } else if (child.is_structured()) {
      out += child.is_object() ? "{}" : "[]";
    } else {
      write_scalar(out, child);
    }
  }
}

// Counts containers, not scalars, and an empty one counts too. `[[1]]` has two levels: deeper than
// 1, not deeper than 2. The walk stops at the first container past the limit, so the stack never
// holds more than `limit` frames.
bool nests_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  FrameStack<WriteFrame> stack;
  stack.push({&value, value.cbegin(), true});
  while (!stack.empty()) {
    WriteFrame& f = stack.top();
    if (f.next == f.container->cend()) {
      stack.pop();
      continue;
    }
    const Json& child = *f.next;
    ++f.next;
    if (child.is_structured()) {
      // The stack size is the number of containers around `child`, so `child` itself would be
      // level `size + 1`.
      if (stack.size() >= limit) return true;
      stack.push({&child, child.cbegin(), true});
    }
  }
  return false;
}

std::string too_deep_message(std::string_view what) {
  return fmt::format("{} nests deeper than {} levels of arrays and objects", what, kMaxDepth);
}

std::string compact(const Json& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string pretty(const Json& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// Fields are written in the order of the span, and a key given twice is written twice.
std::string compact_record(std::span<const Field> fields) {
  std::string out;
  ObjectText record(out);
  for (const auto& f : fields) record.value(f.key, f.value);
  record.close();
  return out;
}

std::string pretty_record(std::span<const Field> fields) {
  std::string out;
  ObjectText record = ObjectText::pretty(out, 0);
  for (const auto& f : fields) record.value(f.key, f.value);
  record.close();
  return out;
}

// Writes the separator, the key and the colon, and returns the text so that the caller can append
// exactly one value. The comma belongs to the next key, which is why the last member has none
// after it.
std::string& ObjectText::key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (indent_) newline(out_, *indent_ + 2);
  write_string(out_, key);
  out_ += indent_ ? ": " : ":";
  return out_;
}

void ObjectText::count(std::string_view key, std::uint64_t value) {
  write_unsigned(this->key(key), value);
}

void ObjectText::value(std::string_view key, const Json& value) {
  // A nested value is indented from its key's column, two past the object's own, so its closing
  // bracket lines up with the key.
  if (indent_)
    write_pretty(this->key(key), value, *indent_ + 2);
  else
    write_compact(this->key(key), value);
}

// Call it once, after the last member. With no member written, the brace follows directly, without
// a line break, even in the indented form.
void ObjectText::close() {
  if (indent_ && !first_) newline(out_, *indent_);
  out_.push_back('}');
}

// ---------------------------------------------------------------- reading

std::string ReadError::message() const {
  return fmt::format("{} at line {} column {}", text, line, column);
}

// Names a value for an error message: integer `5`, string "x", or map. Floats pass through
// `write_number`, so 3.0 reads as `3.0` and cannot be mistaken for an integer.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      std::string n;
      write_number(n, v);
      return fmt::format("floating point `{}`", n);
    }
    case Json::value_t::string: {
      std::string s;
      write_string(s, v.get_ref<const std::string&>());
      return "string " + s;
    }
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

// For example `a`, then `a` or `b`, and from three words on: one of `a`, `b`, `c`.
std::string expected_variants(std::span<const std::string_view> words) {
  if (words.empty()) return "no variants";
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

RecordReader::RecordReader(std::string_view text) : text_(text) {}

// Counts from the start of the text each time; `fail` calls it only for the first error, so a
// record is scanned at most once for this. Columns count bytes, not characters.
ReadError RecordReader::positioned(std::string message) const {
  // Line and column of the last byte consumed (column 0 before the first byte of a line).
  std::size_t line = 1, column = 0;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return ReadError{std::move(message), line, column};
}

// Keeps only the first error, as later ones tend to follow from it. The position comes from `pos_`
// at this moment, so callers step past the offending byte first: "[x" fails at column 2, on the
// `x`.
void RecordReader::fail(std::string message) {
  if (!error_) error_ = positioned(std::move(message));
}

void RecordReader::missing_field(std::string_view name) {
  fail(fmt::format("missing field `{}`", name));
}

void RecordReader::unknown_variant(std::string_view found,
                                   std::span<const std::string_view> expected) {
  fail(fmt::format("unknown variant `{}`, expected {}", found, expected_variants(expected)));
}

void RecordReader::invalid_type(const Json& found, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

void RecordReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
  }
}

// True means that the text has ended and the error is set, so the caller must return. After false,
// `text_[pos_]` may be read.
bool RecordReader::eof_error(std::string_view what) {
  if (pos_ < text_.size()) return false;
  fail(fmt::format("EOF while parsing {}", what));
  return true;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// At an opening quote.
bool RecordReader::parse_string(std::string& out) {
  ++pos_;
  // `run` marks where the bytes not yet copied begin; everything before it is in `out`. Plain
  // stretches are thus appended in one piece, at an escape or at the closing quote.
  std::size_t run = pos_;
  auto flush = [&] { out.append(text_.substr(run, pos_ - run)); };
  while (true) {
    if (pos_ >= text_.size()) {
      fail("EOF while parsing a string");
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      flush();
      ++pos_;
      break;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    if (c >= 0x80) {
      std::size_t p = pos_;
      const char32_t decoded = text::decode_at(text_, p);
      // The decoder answers U+FFFD for ill-formed bytes and also for a genuine U+FFFD in the text.
      // Only the genuine one is spelled EF BF BD, and that is accepted.
      if (decoded == text::kReplacement &&
          text_.substr(pos_, 3) != std::string_view("\xEF\xBF\xBD")) {
        pos_ = p;
        fail("invalid unicode code point");
        return false;
      }
      pos_ = p;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // The plain bytes before the backslash are copied now; `run` starts again behind the escape
    // once that has been decoded.
    flush();
    ++pos_;
    if (pos_ >= text_.size()) {
      fail("EOF while parsing a string");
      return false;
    }
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Reads four hex digits, in either case, and leaves `pos_` behind them or, on a bad digit,
        // behind that digit.
        auto read4 = [&](char32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) {
              fail("EOF while parsing a string");
              return false;
            }
            const int h = hex_value(text_[pos_++]);
            if (h < 0) {
              fail("invalid escape");
              return false;
            }
            v = v * 16 + static_cast<char32_t>(h);
          }
          return true;
        };
        char32_t cp;
        if (!read4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, and the branch below
        // consumes that half itself.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          fail("lone leading surrogate in hex escape");
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            fail("unexpected end of hex escape");
            return false;
          }
          pos_ += 2;
          char32_t low;
          if (!read4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            fail("lone leading surrogate in hex escape");
            return false;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
        return false;
    }
    run = pos_;
  }
  return true;
}

Json RecordReader::parse_string_value() {
  std::string s;
  if (!parse_string(s)) return Json();
  return Json(std::move(s));
}

// Starts at a minus sign or a digit. The grammar is checked by hand before converting, because
// `from_chars` alone would take forms that JSON forbids, such as `01`, or stop early without an
// error.
Json RecordReader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false, is_float = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) {
    fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
    return Json();
  }
  // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit()) {
      fail("invalid number");
      return Json();
    }
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) {
      fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      return Json();
    }
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) {
      fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      return Json();
    }
    while (digit()) ++pos_;
  }
  const std::string_view t = text_.substr(start, pos_ - start);
  // Non-negative integers are stored as unsigned and negative ones as signed, a split that
  // `read_u64` and `read_i64` rely on. An integer too large for its kind is not an error here:
  // 18446744073709551616 falls through and becomes a double.
  if (!is_float) {
    if (negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc()) return Json(v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc()) return Json(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // A number such as 1e400 has no finite double and is refused, so it never turns into infinity.
  if (r.ec != std::errc() || !std::isfinite(d)) {
    fail("number out of range");
    return Json();
  }
  return Json(d);
}

// `depth` is the number of arrays and objects around this value. A failure returns null, just as
// the literal `null` does, so callers have to look at `error_` to tell them apart.
Json RecordReader::parse_value(std::size_t depth) {
  if (error_) return Json();
  skip_ws();
  if (eof_error("a value")) return Json();
  const char c = text_[pos_];
  // Compares byte by byte so that the error lands on the first wrong one. What follows the word is
  // left to the caller: in `nullx` the `x` fails as a bad separator or as trailing characters.
  auto literal = [&](std::string_view word, Json value) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= text_.size()) {
        fail("EOF while parsing a value");
        return Json();
      }
      if (text_[pos_] != word[i]) {
        ++pos_;
        fail("expected ident");
        return Json();
      }
      ++pos_;
    }
    return value;
  };
  switch (c) {
    case 'n':
      return literal("null", Json());
    case 't':
      return literal("true", Json(true));
    case 'f':
      return literal("false", Json(false));
    case '"':
      return parse_string_value();
    case '[': {
      // Refused before descending, which bounds the recursion. With a maximum of 1, `[1]` reads
      // and `[[1]]` fails at the inner bracket.
      if (depth >= max_depth_) {
        ++pos_;
        fail("recursion limit exceeded");
        return Json();
      }
      ++pos_;
      Json arr = Json::array();
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      while (true) {
        Json e = parse_value(depth + 1);
        if (error_) return Json();
        arr.push_back(std::move(e));
        skip_ws();
        if (eof_error("a list")) return Json();
        const char d = text_[pos_++];
        if (d == ']') return arr;
        if (d != ',') {
          fail("expected `,` or `]`");
          return Json();
        }
        // Looks ahead after the comma only for a better message: without it, `[1,]` would report
        // "expected value".
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          fail("trailing comma");
          return Json();
        }
      }
    }
    case '{': {
      if (depth >= max_depth_) {
        ++pos_;
        fail("recursion limit exceeded");
        return Json();
      }
      ++pos_;
      Json obj = Json::object();
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      while (true) {
        skip_ws();
        if (eof_error("an object")) return Json();
        if (text_[pos_] != '"') {
          ++pos_;
          fail(text_[pos_ - 1] == '}' ? "trailing comma" : "key must be a string");
          return Json();
        }
        std::string key;
        if (!parse_string(key)) return Json();
        // When duplicates are allowed, the later member replaces the earlier one: `{"a":1,"a":2}`
        // gives 2.
        if (reject_duplicates_ && obj.contains(key)) {
          fail(fmt::format("duplicate field `{}`", key));
          return Json();
        }
        skip_ws();
        if (eof_error("an object")) return Json();
        if (text_[pos_++] != ':') {
          fail("expected `:`");
          return Json();
        }
        Json v = parse_value(depth + 1);
        if (error_) return Json();
        // The key moves into the member: a stream line's parse is on every reply's path.
        obj.get_ref<Json::object_t&>().insert_or_assign(std::move(key), std::move(v));
        skip_ws();
        if (eof_error("an object")) return Json();
        const char d = text_[pos_++];
        if (d == '}') return obj;
        if (d != ',') {
          fail("expected `,` or `}`");
          return Json();
        }
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
      ++pos_;
      fail("expected value");
      return Json();
  }
}

std::expected<Json, ReadError> parse(std::string_view text, std::size_t max_depth) {
  RecordReader r(text);
  // These two settings must be in place before the first read. A `max_depth` of 0 accepts only
  // scalars.
  r.reject_duplicates_ = false;
  r.max_depth_ = max_depth;
  Json v = r.parse_value(0);
  // Reports an error from the parse as well as text left behind the value, so `v` needs no check
  // of its own.
  auto done = r.finish();
  if (!done) return std::unexpected(done.error());
  return v;
}

// Walks one object without building it. For each key, `member` must read exactly one value from
// this reader, also for keys it does not know; otherwise the check for `,` or `}` fails on what
// was left. The key is a view of a local string, good only during the call.
void RecordReader::object(const std::function<void(std::string_view key)>& member) {
  if (error_) return;
  skip_ws();
  if (eof_error("a value")) return;
  if (text_[pos_] != '{') {
    const std::size_t save = pos_;
    // The value is read whole so that the message can describe it. If it is broken itself, its own
    // syntax error is the one reported.
    Json found = parse_value(0);
    if (error_) return;
    (void)save;
    invalid_type(found, "a map");
    return;
  }
  ++pos_;
  // One set per call, so a nested object may reuse the keys of the outer one. Duplicates are
  // refused here whatever `reject_duplicates_` says.
  std::set<std::string, std::less<>> seen;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return;
  }
  while (!error_) {
    skip_ws();
    if (eof_error("an object")) return;
    if (text_[pos_] != '"') {
      ++pos_;
      fail(text_[pos_ - 1] == '}' ? "trailing comma" : "key must be a string");
      return;
    }
    std::string key;
    if (!parse_string(key)) return;
    if (!seen.insert(key).second) {
      fail(fmt::format("duplicate field `{}`", key));
      return;
    }
    skip_ws();
    if (eof_error("an object")) return;
    if (text_[pos_++] != ':') {
      fail("expected `:`");
      return;
    }
    member(key);
    if (error_) return;
    skip_ws();
    if (eof_error("an object")) return;
    const char d = text_[pos_++];
    if (d == '}') return;
    if (d != ',') {
      fail("expected `,` or `}`");
      return;
    }
  }
}

// The counterpart of `object` for arrays: `element` must read exactly one value at each call, and
// is not called for `[]`.
void RecordReader::array(const std::function<void()>& element) {
  if (error_) return;
  skip_ws();
  if (eof_error("a value")) return;
  if (text_[pos_] != '[') {
    Json found = parse_value(0);
    if (error_) return;
    invalid_type(found, "a sequence");
    return;
  }
  ++pos_;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return;
  }
  while (!error_) {
    element();
    if (error_) return;
    skip_ws();
    if (eof_error("a list")) return;
    const char d = text_[pos_++];
    if (d == ']') return;
    if (d != ',') {
      fail("expected `,` or `]`");
      return;
    }
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      fail("trailing comma");
      return;
    }
  }
}

// Depth starts at zero again, so the nesting limit applies to each value read this way and not to
// the record around it.
Json RecordReader::read_value() {
  return parse_value(0);
}

// White space is skipped first so that `text` begins at the value's first byte. It is a view into
// the text being read, and empty after an error.
Json RecordReader::read_value_text(std::string_view& text) {
  skip_ws();
  const std::size_t start = pos_;
  Json value = parse_value(0);
  text = error_ ? std::string_view() : text_.substr(start, pos_ - start);
  return value;
}

// Skips a value the caller has already parsed when the same bytes come next. `known` has to be one
// complete object: its closing brace ends the value, whereas a number like `12` would also match
// the start of `123`. On a mismatch only white space has been consumed, so the value can still be
// read normally.
bool RecordReader::take_known(std::string_view known) {
  if (error_ || known.empty() || known.front() != '{') return false;
  skip_ws();
  if (text_.substr(pos_, known.size()) != known) return false;
  pos_ += known.size();
  return true;
}

bool RecordReader::peek_null() {
  if (error_) return false;
  skip_ws();
  // One letter is enough, as no other JSON value starts with `n`; a misspelt word fails when it is
  // read.
  return pos_ < text_.size() && text_[pos_] == 'n';
}

std::string RecordReader::read_string() {
  Json v = read_value();
  if (error_) return {};
  if (!v.is_string()) {
    invalid_type(v, "a string");
    return {};
  }
  return v.get<std::string>();
}

// Null gives an empty optional, and so does a failure; only the reader's error tells the two
// apart.
std::optional<std::string> RecordReader::read_optional_string() {
  Json v = read_value();
  if (error_ || v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    invalid_type(v, "a string");
    return std::nullopt;
  }
  return v.get<std::string>();
}

std::uint64_t RecordReader::read_u64() {
  Json v = read_value();
  if (error_) return 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The remaining integers are negative: right type, wrong range, hence a different message. -3
  // gives "invalid value: integer `-3`, expected u64", while 3.0 is an invalid type.
  if (v.is_number_integer()) {
    fail(fmt::format("invalid value: {}, expected u64", describe(v)));
    return 0;
  }
  invalid_type(v, "u64");
  return 0;
}

std::optional<std::uint64_t> RecordReader::read_optional_u64() {
  if (peek_null()) {
    (void)read_value();
    return std::nullopt;
  }
  const std::uint64_t v = read_u64();
  if (error_) return std::nullopt;
  return v;
}

std::int64_t RecordReader::read_i64() {
  Json v = read_value();
  if (error_) return 0;
  // The unsigned kind is excluded because `is_number_integer` covers it too, and it needs the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Non-negative integers arrive as unsigned, so ordinary positive values take this path; those
    // up to 9223372036854775807 fit.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    fail(fmt::format("invalid value: {}, expected i64", describe(v)));
    return 0;
  }
  invalid_type(v, "i64");
  return 0;
}

bool RecordReader::read_bool() {
  Json v = read_value();
  if (error_) return false;
  if (!v.is_boolean()) {
    invalid_type(v, "a boolean");
    return false;
  }
  return v.get<bool>();
}

// The last call on a reader. After `{} x` it fails with "trailing characters" at column 4, the
// first byte that is not white space.
std::expected<void, ReadError> RecordReader::finish() {
  if (!error_) {
    skip_ws();
    if (pos_ < text_.size()) {
      ++pos_;
      fail("trailing characters");
    }
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

// ---------------------------------------------------------------- equality

namespace {

// The test of two values that `equal` applies at each step; containers of the same kind and
// size answer true here and have their members compared next.
bool equal_here(const Json& a, const Json& b) {
  // Integers are compared by value whatever their kind, so a signed 5 equals an unsigned 5, but 5
  // and 5.0 differ.
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai || bi) {
    if (!(ai && bi)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would otherwise equal 18446744073709551615.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  // Equal sizes are what lets `equal` step through both containers while watching only the end of
  // the first.
  if (a.is_structured()) return a.size() == b.size();
  return a == b;
}

struct EqualFrame {
  Json::const_iterator a;
  Json::const_iterator a_end;
  Json::const_iterator b;
  // Tells whether the iterators have keys, as asking an array's iterator for one throws.
  bool object = false;
};

}  // namespace

bool equal(const Json& a, const Json& b) {
  if (!equal_here(a, b)) return false;
  if (!a.is_structured()) return true;
  FrameStack<EqualFrame> stack;
  stack.push({a.cbegin(), a.cend(), b.cbegin(), a.is_object()});
  while (!stack.empty()) {
    EqualFrame& f = stack.top();
    if (f.a == f.a_end) {
      stack.pop();
      continue;
    }
    // Members are paired by position, so two objects are equal only when they yield the same keys
    // in the same order of iteration.
    if (f.object && f.a.key() != f.b.key()) return false;
    const Json& x = *f.a;
    const Json& y = *f.b;
    // Both sides advance before the push below, which may move `f`. `x` and `y` refer to the
    // values themselves, not to the frame, and stay usable.
    ++f.a;
    ++f.b;
    if (!equal_here(x, y)) return false;
    if (x.is_structured()) stack.push({x.cbegin(), x.cend(), y.cbegin(), x.is_object()});
  }
  return true;
}

}  // namespace tarnwick::json
