/*
 * Decodes the bytes of a body to UTF-8 text. `decode_body_text` picks the encoding: a byte order
 * mark first, then the charset parameter of the content type, else UTF-8. `MediaType::parse` reads
 * the content type through a Cursor, and `decode_with` leaves other encodings to ICU and rewrites
 * its UTF-16 output as UTF-8. When no encoding can be settled, the UTF-8 reading is the fallback,
 * so the caller gets text and not an error.
 */
#include "providers/charset.hpp"

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "text/text.hpp"

namespace tarnwick::providers {

namespace {

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '@' (0x40)
  // and '[' (0x5B) land just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  bool done() const { return pos >= s.size(); }
  // Valid only while `done()` is false; the callers test that first.
  char peek() const { return s[pos]; }
  void skip_ows() {
    while (!done() && (peek() == ' ' || peek() == '\t')) ++pos;
  }
  std::string_view token() {
    std::size_t start = pos;
    while (!done() && is_token_char(peek())) ++pos;
    return s.substr(start, pos - start);
  }
};

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Decodes `bytes` with the ICU converter `name`; none when no such converter exists.
std::optional<std::string> decode_with(std::string_view bytes, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* raw = ucnv_open(name, &status);
  if (U_FAILURE(status) || raw == nullptr) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(raw, &ucnv_close);
  // Malformed input becomes U+FFFD (not the converter's own substitution byte).
  const UChar replacement[] = {0xFFFD};
  ucnv_setSubstString(conv.get(), replacement, 1, &status);
  // ICU functions do nothing when handed a failure code, so an error left from one call would
  // silently disable the next.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                      &status);
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(bytes.size());
  const char* src = bytes.data();
  const char* end = bytes.data() + bytes.size();
  UChar buffer[4096];
  bool flushed = false;
  while (!flushed) {
    UChar* target = buffer;
    status = U_ZERO_ERROR;
    // All input is present, hence the flush on each round. A full buffer reports overflow, `src`
    // keeps its place, and the loop drains the rest.
    ucnv_toUnicode(conv.get(), &target, buffer + 4096, &src, end, nullptr, /*flush=*/true, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) flushed = true;
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) break;
    // UTF-16 to UTF-8, lone surrogates replaced.
    std::size_t n = static_cast<std::size_t>(target - buffer);
    for (std::size_t i = 0; i < n; ++i) {
      char32_t c = buffer[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && buffer[i + 1] >= 0xDC00 &&
          buffer[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (buffer[i + 1] - 0xDC00);
        ++i;
      }
      text::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::optional<MediaType> MediaType::parse(std::string_view text) {
  Cursor c{text};
  c.skip_ows();
  MediaType m;
  auto type = c.token();
  if (type.empty() || c.done() || c.peek() != '/') return std::nullopt;
  ++c.pos;
  auto subtype = c.token();
  if (subtype.empty()) return std::nullopt;
  m.type = ascii_lower(type);
  m.subtype = ascii_lower(subtype);
  while (true) {
    c.skip_ows();
    if (c.done()) break;
    if (c.peek() != ';') return std::nullopt;
    ++c.pos;
    c.skip_ows();
    if (c.done()) break;  // a trailing ";" is tolerated
    // An empty parameter, as in "a/b;;c=d", is skipped; the next round consumes this semicolon.
    if (c.peek() == ';') continue;
    auto name = c.token();
    if (name.empty() || c.done() || c.peek() != '=') return std::nullopt;
    ++c.pos;
    std::string value;
    if (!c.done() && c.peek() == '"') {
      ++c.pos;
      bool closed = false;
      while (!c.done()) {
        char ch = c.peek();
        ++c.pos;
        if (ch == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (ch == '\\') {
          if (c.done()) return std::nullopt;
          ch = c.peek();
          ++c.pos;
        }
        value.push_back(ch);
      }
      if (!closed) return std::nullopt;
    } else {
      auto v = c.token();
      if (v.empty()) return std::nullopt;
      value = std::string(v);
    }
    m.parameters.emplace_back(ascii_lower(name), std::move(value));
  }
  return m;
}

// The first parameter of a name wins. Stored names are lower case, so `name` must be too.
std::optional<std::string> MediaType::parameter(std::string_view name) const {
  for (const auto& [k, v] : parameters)
    if (k == name) return v;
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A byte order mark outranks the declared charset and is cut off before decoding.
  if (body.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) {
    if (auto out = decode_with(body.substr(2), "UTF-16LE")) return *out;
  }
  if (body.starts_with("\xFE\xFF")) {
    if (auto out = decode_with(body.substr(2), "UTF-16BE")) return *out;
  }
  if (content_type && visible_ascii(*content_type)) {
    if (auto media = MediaType::parse(*content_type)) {
      if (auto charset = media->parameter("charset")) {
        std::string name = ascii_lower(*charset);
        // UTF-8 needs no converter and goes to the last line, as does a charset ICU does not know.
        if (name != "utf-8" && name != "utf8") {
          if (auto out = decode_with(body, name.c_str())) return *out;
        }
      }
    }
  }
  return text::lossy_utf8(body);
}

}  // namespace tarnwick::providers
