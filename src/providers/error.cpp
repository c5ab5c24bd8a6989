/*
 * Builds provider errors, renders them as text and JSON, and replaces a secret in their text. The
 * factories set the kind and the fields that kind carries, which message, to_json and is_transient
 * later rely on. redact works on a list of units, each pairing one byte with its range in the
 * original text: find_in searches the list, unescaped decodes it one level further, and the cycle
 * repeats. Ranges found at any level therefore point into the same original string, where they are
 * merged and replaced at the end.
 */
#include "providers/error.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/text.hpp"

namespace tarnwick {

std::string_view to_string(RequestErrorKind kind) {
  switch (kind) {
    case RequestErrorKind::AuthenticationFailed:
      return "authentication_failed";
    case RequestErrorKind::PermissionDenied:
      return "permission_denied";
    case RequestErrorKind::ModelNotFound:
      return "model_not_found";
    case RequestErrorKind::ContextWindowExceeded:
      return "context_window_exceeded";
    case RequestErrorKind::SafetyFilterTriggered:
      return "safety_filter_triggered";
    case RequestErrorKind::RateLimited:
      return "rate_limited";
    case RequestErrorKind::StatusUnclassified:
      return "status_unclassified";
    case RequestErrorKind::ConnectionFailed:
      return "connection_failed";
    case RequestErrorKind::StreamInterrupted:
      return "stream_interrupted";
    case RequestErrorKind::ResponseMalformed:
      return "response_malformed";
    case RequestErrorKind::ProviderUnrecognized:
      return "provider_unrecognized";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind lacks a case.
  return "provider_unrecognized";
}

namespace {
// Keeps a hint within 0 to 3,153,600,000 seconds (100 years of 365 days). An absent hint stays
// absent, distinct from a zero delay. The lower bound also matters to to_json, which casts the
// count to unsigned: -1 would become 18446744073709551615.
std::optional<ProviderError::RetryAfter> capped(std::optional<ProviderError::RetryAfter> d) {
  if (d && *d > ProviderError::kMaxRetryAfter) return ProviderError::kMaxRetryAfter;
  if (d && d->count() < 0) return ProviderError::RetryAfter{0};
  return d;
}
}  // namespace

// Factories that return a braced pair leave status_ and retry_after_ empty and retryable_ false;
// to_json writes none of the three for these kinds.
ProviderError ProviderError::authentication_failed(std::string message) {
  return {RequestErrorKind::AuthenticationFailed, std::move(message)};
}
ProviderError ProviderError::permission_denied(std::string message) {
  return {RequestErrorKind::PermissionDenied, std::move(message)};
}
ProviderError ProviderError::model_not_found(std::string message) {
  return {RequestErrorKind::ModelNotFound, std::move(message)};
}
ProviderError ProviderError::context_window_exceeded(std::string message) {
  return {RequestErrorKind::ContextWindowExceeded, std::move(message)};
}
ProviderError ProviderError::safety_filter_triggered(std::string message) {
  return {RequestErrorKind::SafetyFilterTriggered, std::move(message)};
}
ProviderError ProviderError::rate_limited(std::uint16_t status,
                                          std::optional<RetryAfter> retry_after,
                                          std::string message) {
  ProviderError e(RequestErrorKind::RateLimited, std::move(message));
  e.status_ = status;
  e.retry_after_ = capped(retry_after);
  return e;
}
ProviderError ProviderError::status_unclassified(std::uint16_t status, bool retryable,
                                                 std::optional<RetryAfter> retry_after,
                                                 std::string message) {
  ProviderError e(RequestErrorKind::StatusUnclassified, std::move(message));
  e.status_ = status;
  e.retryable_ = retryable;
  e.retry_after_ = capped(retry_after);
  return e;
}
ProviderError ProviderError::connection_failed(std::string message) {
  return {RequestErrorKind::ConnectionFailed, std::move(message)};
}
ProviderError ProviderError::stream_interrupted(std::string message) {
  return {RequestErrorKind::StreamInterrupted, std::move(message)};
}
ProviderError ProviderError::response_malformed(std::string message) {
  return {RequestErrorKind::ResponseMalformed, std::move(message)};
}
ProviderError ProviderError::provider_unrecognized(std::string message) {
  return {RequestErrorKind::ProviderUnrecognized, std::move(message)};
}

bool ProviderError::is_transient() const {
  switch (kind_) {
    case RequestErrorKind::RateLimited:
    case RequestErrorKind::ConnectionFailed:
    case RequestErrorKind::StreamInterrupted:
      return true;
    case RequestErrorKind::StatusUnclassified:
      return retryable_;
    default:
      return false;
  }
}

std::string ProviderError::message() const {
  // Only RateLimited and StatusUnclassified print this, and their factories set it, so the 0 is a
  // mere placeholder.
  const std::uint16_t status = status_.value_or(0);
  switch (kind_) {
    case RequestErrorKind::AuthenticationFailed:
      return "Authentication failed: " + detail_;
    case RequestErrorKind::PermissionDenied:
      return "Permission denied: " + detail_;
    case RequestErrorKind::ModelNotFound:
      return "Model not found: " + detail_;
    case RequestErrorKind::ContextWindowExceeded:
      return "Context window exceeded: " + detail_;
    case RequestErrorKind::SafetyFilterTriggered:
      return "Safety filter triggered: " + detail_;
    case RequestErrorKind::RateLimited:
      return fmt::format("Rate limited (status {}): {}", status, detail_);
    case RequestErrorKind::StatusUnclassified:
      return fmt::format("HTTP error (status {}): {} (retryable: {})", status, detail_,
                         retryable_ ? "true" : "false");
    case RequestErrorKind::ConnectionFailed:
      return "Connection failed: " + detail_;
    case RequestErrorKind::StreamInterrupted:
      return "Stream interrupted: " + detail_;
    case RequestErrorKind::ResponseMalformed:
      return "Response malformed: " + detail_;
    case RequestErrorKind::ProviderUnrecognized:
      return detail_;
  }
  return detail_;
}

Json ProviderError::to_json() const {
  Json out = Json::object();
  // Qualified because the member to_json hides the free function of the same name inside the
  // class.
  out["kind"] = tarnwick::to_json(kind_);
  out["message"] = message();
  if (status_) out["status"] = *status_;
  if (kind_ == RequestErrorKind::StatusUnclassified) out["retryable"] = retryable_;
  if (retry_after_) out["retry_after_secs"] = static_cast<std::uint64_t>(retry_after_->count());
  return out;
}

namespace {

// The characters keys are made of: next to one, a short secret is part of a longer word
// ("local" in "localhost") and is not the secret.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A secret this long is no word of a message: every occurrence goes, whatever it is glued to
// ("sk-...-expired"). A shorter one (a placeholder such as "local") goes only as a word.
constexpr std::size_t kGluedSecret = 8;

// One byte of a text read with its escapes decoded, and the bytes of the text it came from.
struct Unit {
  char c;
  // Offsets into the text passed to redact, not into the current reading, and kept so through
  // every decoding level. The size check in redact keeps them within 32 bits.
  std::uint32_t begin;
  std::uint32_t end;
};

// The text as units, one per byte.
std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    out.push_back({text[i], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
  return out;
}

// Shifts each digit into the low four bits: "002d" gives 0x2d, which is "-". Too few units left or
// any other character gives nothing, and the caller then keeps the backslash as plain text.
std::optional<std::uint32_t> hex4(const std::vector<Unit>& in, std::size_t at) {
  if (at + 4 > in.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = in[k].c;
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

// The units with one level of JSON string escapes decoded ("\u002d" is "-", "\/" is "/",
// a surrogate pair one character); each decoded byte spans the whole escape. Anything that is
// no escape stays as it is.
std::vector<Unit> unescaped(const std::vector<Unit>& in) {
  std::vector<Unit> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i].c != '\\' || i + 1 >= in.size()) {
      out.push_back(in[i++]);
      continue;
    }
    const std::uint32_t begin = in[i].begin;
    // Every byte put out gets the range of the whole escape, so a match touching one byte of a
    // decoded character removes the escape entirely instead of leaving half of it. Also moves i
    // past the escape's last unit.
    auto put = [&](std::string_view bytes, std::size_t last) {
      for (char c : bytes) out.push_back({c, begin, in[last].end});
      i = last + 1;
    };
    // The escapes of one character: after the backslash, and what each stands for.
    static constexpr std::string_view kNamed = "\"\\/bfnrt";
    // Paired with kNamed by position, so both must keep the same order and length: "n" is at index
    // 5, as is the newline.
    static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (auto at = kNamed.find(in[i + 1].c); at != std::string_view::npos) {
      put(kMeant.substr(at, 1), i + 1);
      continue;
    }
    if (in[i + 1].c != 'u') {
      out.push_back(in[i++]);
      continue;
    }
    auto code = hex4(in, i + 2);
    if (!code) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t last = i + 5;
    char32_t c = *code;
    if (c >= 0xD800 && c <= 0xDBFF && last + 2 < in.size() && in[last + 1].c == '\\' &&
        in[last + 2].c == 'u')
      if (auto low = hex4(in, last + 3); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        last += 6;
      }
    std::string bytes;
    text::append_utf8(bytes, c);
    put(bytes, last);
  }
  return out;
}

bool has_backslash(const std::vector<Unit>& units) {
  return std::any_of(units.begin(), units.end(), [](const Unit& u) { return u.c == '\\'; });
}

// The spans of `text` where the secret stands in `units` (a reading of that text).
void find_in(const std::vector<Unit>& units, std::string_view secret,
             std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  // bytes and units share indices, so a hit in one gives the range from the other. The secret must
  // not be empty, as its front() and back() are read below; redact ensures that.
  std::string bytes;
  bytes.reserve(units.size());
  for (const auto& u : units) bytes.push_back(u.c);
  const bool as_word = secret.size() < kGluedSecret;
  // Only an edge of the secret that is a key character can continue into a longer word.
  const bool check_before = as_word && is_key_char(secret.front());
  const bool check_after = as_word && is_key_char(secret.back());
  for (std::size_t at = bytes.find(secret); at != std::string::npos;) {
    const std::size_t end = at + secret.size();
    const bool inside_word = (check_before && at > 0 && is_key_char(bytes[at - 1])) ||
                             (check_after && end < bytes.size() && is_key_char(bytes[end]));
    if (inside_word) {
      // Steps on by one byte, since a rejected hit may overlap an acceptable one: with the secret
      // "a.a", the text "xa.a.a" is rejected at 1 but accepted at 3.
      at = bytes.find(secret, at + 1);
      continue;
    }
    spans.emplace_back(units[at].begin, units[end - 1].end);
    at = bytes.find(secret, end);
  }
}

// How many levels of escapes are read through: a key in JSON, in a JSON string, in JSON.
constexpr int kEscapeLevels = 3;

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty() || text.size() > UINT32_MAX) return text;
  constexpr std::string_view kMark = "[redacted]";
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<Unit> units = units_of(text);
  find_in(units, secret, spans);
  for (int level = 0; level < kEscapeLevels && has_backslash(units); ++level) {
    units = unescaped(units);
    find_in(units, secret, spans);
  }
  if (spans.empty()) return text;
  // A plain occurrence can be found again at each level with the same range, so the list may hold
  // duplicates and be out of order. Once sorted, (4,14), (4,14), (10,20) merge into 4 to 20 and
  // give one mark. Ranges that only touch stay separate and give a mark each.
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t from = 0;
  for (std::size_t k = 0; k < spans.size();) {
    const std::size_t begin = spans[k].first;
    std::size_t end = spans[k].second;
    // Overlapping readings of the secret are one.
    for (++k; k < spans.size() && spans[k].first < end; ++k) end = std::max(end, spans[k].second);
    if (begin < from) continue;
    out.append(text, from, begin - from);
    out.append(kMark);
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Only detail_ changes, and message and to_json build their text from it, so both show the mark as
// well. Kind, status and retry hint are kept, and the original object is untouched.
ProviderError ProviderError::redacted(std::string_view secret) const {
  ProviderError copy = *this;
  copy.detail_ = redact(std::move(copy.detail_), secret);
  return copy;
}

}  // namespace tarnwick
