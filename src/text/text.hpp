// Text helpers over UTF-8: validation and lossy decoding, scalar counting, cuts that never
// split a character, the Unicode White_Space set, control characters (Cc) and full Unicode
// lower-casing. Sizes are bytes unless a name says scalars.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view s);

// Decodes the scalar at `pos` and advances past it; an ill-formed sequence yields U+FFFD and
// advances by its maximal subpart (at least one byte). Requires pos < s.size().
char32_t decode_at(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c` (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Number of scalars (for valid UTF-8; ill-formed bytes count one each).
std::size_t count_scalars(std::string_view s);

// Number of line feeds, counted 16 bytes at a time where SSE2 is there.
std::size_t count_newlines(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

// The prefix holding at most `max_scalars` scalars.
std::string_view cut_scalars(std::string_view s, std::size_t max_scalars);

// Byte offset of the first character boundary at or before `index`.
std::size_t floor_boundary(std::string_view s, std::size_t index);

// Unicode White_Space.
bool is_white_space(char32_t c);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Pieces of `s` between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// Full Unicode lower-casing (context-sensitive final sigma included). Ill-formed input is
// decoded lossily first.
std::string to_lower(std::string_view s);

// ASCII-case-insensitive equality, for keywords.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// `s` as a quoted literal for representations and messages: in double quotes, with `"` and
// `\` escaped by a backslash, tab, line feed, carriage return and NUL as \t, \n, \r and \0,
// other characters that do not print (controls, format characters, separators other than
// the space, unassigned and private-use code points) as \u{hex}, and everything else as it
// is. Ill-formed UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view s);

}  // namespace tarnwick::text
