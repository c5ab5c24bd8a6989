// ProviderError: how one model call failed, with what the caller needs to decide what to do
// next (the kind, the HTTP status, a retry hint). The display text (`message()`) is what
// events and Python exceptions show.
//
// Built only through the named constructors, so a value always has the fields its kind
// carries: `status` for RateLimited and StatusUnclassified, `retryable` for
// StatusUnclassified, `retry_after` only where a service can send one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tarnwick {

// The kinds, in their declared order; each is reported under its snake_case name.
enum class RequestErrorKind {
  AuthenticationFailed,
  PermissionDenied,
  ModelNotFound,
  ContextWindowExceeded,
  SafetyFilterTriggered,
  RateLimited,
  StatusUnclassified,
  ConnectionFailed,
  StreamInterrupted,
  ResponseMalformed,
  ProviderUnrecognized,
};

// "authentication_failed", "permission_denied", ... "provider_unrecognized".
std::string_view to_string(RequestErrorKind kind);
// The bare JSON string of `to_string`.
inline Json to_json(RequestErrorKind kind) {
  return Json(std::string(to_string(kind)));
}

class ProviderError {
 public:
  // Whole seconds, as "retry-after" gives them. Values are capped at kMaxRetryAfter so a
  // caller can add one to a clock reading without overflow.
  using RetryAfter = std::chrono::seconds;
  static constexpr RetryAfter kMaxRetryAfter{std::chrono::hours(24 * 365 * 100)};

  static ProviderError authentication_failed(std::string message);
  static ProviderError permission_denied(std::string message);
  static ProviderError model_not_found(std::string message);
  static ProviderError context_window_exceeded(std::string message);
  static ProviderError safety_filter_triggered(std::string message);
  static ProviderError rate_limited(std::uint16_t status, std::optional<RetryAfter> retry_after,
                                    std::string message);
  static ProviderError status_unclassified(std::uint16_t status, bool retryable,
                                           std::optional<RetryAfter> retry_after,
                                           std::string message);
  static ProviderError connection_failed(std::string message);
  static ProviderError stream_interrupted(std::string message);
  static ProviderError response_malformed(std::string message);
  static ProviderError provider_unrecognized(std::string message);

  RequestErrorKind kind() const { return kind_; }
  // The message field alone (the display text without its kind's wording).
  const std::string& detail() const { return detail_; }
  // The HTTP status, for RateLimited and StatusUnclassified.
  std::optional<std::uint16_t> status() const { return status_; }
  // The delay the service asked for, when it gave a readable one.
  std::optional<RetryAfter> retry_after() const { return retry_after_; }
  // The StatusUnclassified flag; false for every other kind.
  bool retryable() const { return retryable_; }
  // True for the failures a retry may cure: RateLimited, ConnectionFailed, StreamInterrupted
  // and a retryable StatusUnclassified.
  bool is_transient() const;

  // The display text: "Rate limited (status 429): ...", "HTTP error (status 503): ...
  // (retryable: true)", the message alone for ProviderUnrecognized, and so on.
  std::string message() const;

  // {"kind": k, "message": display text}, then "status", "retryable" and "retry_after_secs"
  // where the kind carries them.
  Json to_json() const;

  // The same error with every occurrence of `secret` (when not empty) in its message replaced
  // by "[redacted]", as `redact` does.
  ProviderError redacted(std::string_view secret) const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;

 private:
  ProviderError(RequestErrorKind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  RequestErrorKind kind_;
  std::string detail_;
  std::optional<std::uint16_t> status_;
  std::optional<RetryAfter> retry_after_;
  bool retryable_ = false;
};

// Replaces every occurrence of a non-empty `secret` in `text` by "[redacted]": as written, and
// as JSON escapes spell it (any character as "\u" and four hex digits, "\/"), through up to
// three levels of escaping (JSON in a JSON string), whatever surrounds it. Only a secret
// shorter than 8 bytes, a placeholder rather than a key, is spared inside a longer word of key
// characters (ASCII letters, digits, "-", "_"): the key "local" leaves "localhost" alone, and
// "local:8080" or "(local)" lose it.
std::string redact(std::string text, std::string_view secret);

}  // namespace tarnwick
