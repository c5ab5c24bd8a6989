/*
 * Works on UTF-8 bytes without assuming they are well formed. One helper judges each sequence;
 * validation and decoding both rest on it, and the lossy copy, scalar cuts, trimming, splitting
 * and quoting step through text with the decoder, so they agree on where a bad sequence ends.
 * Counting and byte cuts look only at continuation bits instead. Functions returning views point
 * into the caller's text, which must outlive them. ICU is used for lower-casing beyond ASCII and
 * for deciding which characters print.
 */
#include "text/text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace tarnwick::text {

namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when ill-formed; `bad` gets the
// length of the maximal invalid subpart in that case.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  const std::size_t left = s.size() - pos;
  // A byte that cannot start a sequence is skipped alone, so a caller adding `bad` always moves
  // forward.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the refusal with
  // stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // After E0 a lower second byte would be an overlong form; after ED a higher one would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    // After F0 a lower second byte would be overlong; after F4 a higher one would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) return 0;
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes accepted so far. In E2 82 41 the third byte fails with `bad` at 2, so one
    // replacement stands for E2 82 and 41 is read next as a letter.
    bad = i + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0, bad = 0;
  while (pos < s.size()) {
    // Runs of ASCII eight bytes at a time: most text is mostly ASCII.
    while (s.size() - pos >= 8) {
      std::uint64_t word;
      // memcpy reads the word at any alignment.
      std::memcpy(&word, s.data() + pos, 8);
      // The mask picks the top bit of each byte, set only outside ASCII, so byte order does not
      // matter.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    // The loop above may have consumed the text exactly; reading `s[pos]` would then run past its
    // end.
    if (pos >= s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = sequence_length(s, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t decode_at(std::string_view s, std::size_t& pos) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(s, pos, bad);
  if (n == 0) {
    pos += bad;
    return kReplacement;
  }
  auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
  };
  char32_t c;
  switch (n) {
    case 1:
      c = byte(0);
      break;
    case 2:
      // Each lead byte gives its low bits and each later byte six more: C3 A9 is 3 << 6 | 0x29, or
      // U+00E9.
      c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
          (byte(3) & 0x3F);
  }
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for example, splits into 2, 2 and 0x2C and is written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // A replacement takes three bytes and may stand for a single bad one, so the output can outgrow
  // the input; the reserve is only a start.
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) append_utf8(out, decode_at(s, pos));
  return out;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  // Every byte except a continuation byte (10xxxxxx) starts a character, so nothing needs
  // decoding.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// With SSE2, 16 bytes at a time: each comparison adds one per line feed to a byte counter,
// summed into 64-bit lanes before a counter can overflow (every 255 blocks).
std::size_t count_newlines(std::string_view s) {
  const char* from = s.data();
  const char* to = from + s.size();
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (to - from >= 16) {
    __m128i bytes = zero;
    for (int k = 0; k < 255 && to - from >= 16; ++k, from += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      // A match compares as 0xFF, which is -1, so subtracting it adds one.
      bytes = _mm_sub_epi8(bytes, _mm_cmpeq_epi8(block, nl));
    }
    // Sums each half of the counters into its own 64-bit lane; the two lanes are added below.
    __m128i sums = _mm_sad_epu8(bytes, zero);
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Counts the last bytes, fewer than 16, or the whole text without SSE2.
  for (; from < to; ++from) n += *from == '\n';
  return n;
}

std::size_t floor_boundary(std::string_view s, std::size_t index) {
  // The end counts as a boundary, and returning here keeps the loop below from reading past it.
  if (index >= s.size()) return s.size();
  while (index > 0 && (static_cast<unsigned char>(s[index]) & 0xC0) == 0x80) --index;
  return index;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Cutting "aé" (61 C3 A9) to two bytes lands on A9, steps back to C3 and leaves "a".
  return s.substr(0, floor_boundary(s, max_bytes));
}

std::string_view cut_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) {
    // Tested before decoding, so text with exactly `max_scalars` scalars comes back whole and a
    // limit of zero gives an empty view.
    if (n == max_scalars) return s.substr(0, pos);
    decode_at(s, pos);
    ++n;
  }
  return s;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decoding advances a copy, so `pos` stays at the start of the first character to keep.
    std::size_t next = pos;
    if (!is_white_space(decode_at(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = floor_boundary(s, end - 1);
    std::size_t probe = start;
    const char32_t c = decode_at(s, probe);
    // The decoded character must end exactly at `end`. For 20 80 the step back finds the space,
    // but it ends one byte early; without this test the stray 80 would be trimmed with it.
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // `start` is npos while no piece is open, so runs of white space add no empty pieces.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t here = pos;
    const bool ws = is_white_space(decode_at(s, pos));
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU's conversion reports an error on ill-formed UTF-8, so bad sequences are replaced first. If
  // ICU fails later, this text is returned without lower-casing.
  const std::string valid = lossy_utf8(s);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  // The call above only measures and reports a buffer overflow on purpose. ICU functions do
  // nothing when given a failed status, so it must be reset before the real conversion.
  status = U_ZERO_ERROR;
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  u_strFromUTF8(src.data(), len16, nullptr, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  if (U_FAILURE(status)) return valid;
  // Lower-casing can lengthen text, hence the spare units.
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                   static_cast<int32_t>(src.size()), "", &status);
    // On overflow `n` is the full length needed, so the second attempt has room.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    dst.resize(static_cast<std::size_t>(n));
    break;
  }
  std::string out;
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, dst.data(), static_cast<int32_t>(dst.size()), &status);
  out.assign(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, dst.data(), static_cast<int32_t>(dst.size()), &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Equal sizes also keep `b[i]` in range. Bytes outside ASCII must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tarnwick::text

namespace tarnwick::text {

namespace {

bool prints(char32_t c) {
  // The plain space belongs to the space separators refused below, so it is let through first.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = decode_at(s, pos);
    // Each escape continues with the next character, skipping the printing test below.
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // ASCII is settled by range; only other characters need the ICU lookup.
    if (c < 0x80 ? (c >= 0x20 && c < 0x7f) : prints(c)) {
      append_utf8(out, c);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarnwick::text
