// Reading an HTTP body as text: the charset of a "content-type" value, byte-order marks and
// decoding through ICU, with malformed sequences replaced by U+FFFD. I/O-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::providers {

// A media type as "content-type" carries it: type "/" subtype, then ";" parameters of a
// token name and a token or quoted-string value. Type, subtype and parameter names are
// lowercased (ASCII); values are kept (quoted ones unescaped).
struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> parameters;

  // None when the text does not parse.
  static std::optional<MediaType> parse(std::string_view text);
  // The first parameter called `name` (lowercase), or none.
  std::optional<std::string> parameter(std::string_view name) const;
};

// The body as UTF-8 text. A byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides the encoding
// and is removed; otherwise the "charset" of `content_type` when the value is visible ASCII,
// parses as a media type and names an encoding that exists; otherwise UTF-8.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace tarnwick::providers
