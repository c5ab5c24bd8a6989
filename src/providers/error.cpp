#include "providers/error.hpp"

#include <algorithm>

#include <fmt/format.h>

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
  return "provider_unrecognized";
}

namespace {
std::optional<ProviderError::RetryAfter> capped(std::optional<ProviderError::RetryAfter> d) {
  if (d && *d > ProviderError::kMaxRetryAfter) return ProviderError::kMaxRetryAfter;
  if (d && d->count() < 0) return ProviderError::RetryAfter{0};
  return d;
}
}  // namespace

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
  out["kind"] = tarnwick::to_json(kind_);
  out["message"] = message();
  if (status_) out["status"] = *status_;
  if (kind_ == RequestErrorKind::StatusUnclassified) out["retryable"] = retryable_;
  if (retry_after_) out["retry_after_secs"] = static_cast<std::uint64_t>(retry_after_->count());
  return out;
}

namespace {

// The characters keys are made of: an occurrence of the secret next to one is part of a
// longer word ("local" in "localhost") and is not the secret.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
  // Only an edge of the secret that is a key character can continue into a longer word.
  const bool check_before = is_key_char(secret.front());
  const bool check_after = is_key_char(secret.back());
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos;) {
    const std::size_t end = at + secret.size();
    const bool inside_word = (check_before && at > 0 && is_key_char(text[at - 1])) ||
                             (check_after && end < text.size() && is_key_char(text[end]));
    if (inside_word) {
      at = text.find(secret, at + 1);
      continue;
    }
    out.append(text, from, at - from);
    out.append(kMark);
    from = end;
    at = text.find(secret, end);
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

ProviderError ProviderError::redacted(std::string_view secret) const {
  ProviderError copy = *this;
  copy.detail_ = redact(std::move(copy.detail_), secret);
  return copy;
}

}  // namespace tarnwick
