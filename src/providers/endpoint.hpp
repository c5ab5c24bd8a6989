// Endpoint: what a model client needs to reach its service (API key, base URL, timeout and
// an HTTP client built for that timeout), how a request is posted and sent, and how a failed
// exchange becomes exactly one ProviderError.
//
// Classification of a status of 400 or more, first answer wins: the protocol's own reading
// of the error body, the common statuses (401, 403, 404), a search of the body for phrases
// that services use for rate limits and context overflows under unrelated statuses, then a
// fallback by status. The classification steps are I/O-free and public for tests.
//
// Secrets: the API key never appears in an error text (its non-empty value becomes
// "[redacted]" wherever a body or a client description echoes it as a word of its own; see
// `redact`), nor does userinfo of the base URL; a key holding a control byte is refused
// before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "providers/env_lookup.hpp"
#include "providers/error.hpp"
#include "providers/http.hpp"

namespace tarnwick::providers {

using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kDefaultTimeout = std::chrono::seconds(600);

// The HTTP client of an endpoint: the total timeout (zero: no limit), the extra trusted roots
// read from SSL_CERT_FILE and SSL_CERT_DIR, and the environment proxies are read from.
// Shared and immutable; the connection pool itself is the process-wide transport's.
struct HttpClient {
  Timeout timeout = kDefaultTimeout;
  http::Certificates extra_roots;
  Environment env = Environment::process();

  // The transport settings of one request to `url` through this client.
  void apply(http::Request& request) const;
};
using ClientHandle = std::shared_ptr<const HttpClient>;

// Reads SSL_CERT_FILE, then SSL_CERT_DIR (each only when set: present, valid UTF-8, not
// empty) and builds the client. Fails (as ProviderUnrecognized) with "SSL_CERT_FILE {}: {}",
// "SSL_CERT_DIR {}: {}" or "SSL_CERT_FILE/SSL_CERT_DIR set but no certificates loaded: every
// connection would be rejected". The roots read are kept per pair of values and read again
// only when the file or the folder changed (identity, size or modification time; a folder
// changes when an entry is added, removed or renamed): with the system's folder named, reading
// them took about 200 ms, paid by every provider made and every timeout set.
std::expected<ClientHandle, ProviderError> build_client(Timeout timeout, const Environment& env);
// How many times `build_client` has read roots from the files (tests).
std::size_t roots_read();

// The protocol's reading of an error body (the first classification step).
using ClassifyError = std::optional<ProviderError> (*)(std::uint16_t status, std::string_view body);

// The base URL followed by `path` as written, except that a path starting "/v1/" loses its
// "/v1" when the base's own path already ends in "/v1" or "/v1/" (how other clients want the
// address written), so "http://h/v1" + "/v1/messages" is "http://h/v1/messages", and that a
// base ending in "/" is not followed by a second one: "http://h/" + "/v1/messages" is
// "http://h/v1/messages". A base with a query or a fragment is never changed.
std::string request_url(std::string_view base_url, std::string_view path);

// What a base URL's own path ends in, as `request_url` reads it: "/v1", "/v1/", another "/",
// or none of these (also for a base with a query or a fragment, or one that does not parse).
enum class BaseVersion : std::uint8_t { None, Bare, WithSlash, Slash };
BaseVersion base_version(std::string_view base_url);
// `request_url` with the base already read, so the base is parsed once, not per request.
std::string request_url(std::string_view base_url, std::string_view path, BaseVersion version);

// Error bodies are read up to this many bytes.
inline constexpr std::size_t kMaxErrorBody = 1 << 20;
// At most this many same-origin 307/308 redirects are followed.
inline constexpr int kMaxRedirects = 10;

// The key and the base URL's userinfo of an endpoint, which no message may show.
struct EndpointSecrets;

class Endpoint {
 public:
  // Timeout 600 seconds; the client from `build_client`.
  static std::expected<Endpoint, ProviderError> create(
      std::string api_key, std::string base_url, const Environment& env = Environment::process());

  // Replaces the base URL as given (a trailing "/" stays).
  Endpoint& base_url(std::string url) &;
  Endpoint&& base_url(std::string url) && { return std::move(base_url(std::move(url))); }
  // Replaces the timeout and builds a new client for it (zero: no limit).
  std::expected<void, ProviderError> set_timeout(Timeout timeout);

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }
  Timeout timeout() const { return client_->timeout; }
  const ClientHandle& client() const { return client_; }
  const Environment& env() const { return env_; }

  // A POST of `body` (compact JSON) to `request_url(base URL, path)` with "content-type:
  // application/json".
  http::Request post(std::string_view path, const Json& body) const;
  // The same with the body already written.
  http::Request post(std::string_view path, std::string body) const;

  // Sends and classifies: a 2xx response comes back with its body unread; everything else is
  // one ProviderError. Owns copies of what it needs, so the endpoint may go away meanwhile.
  boost::asio::awaitable<std::expected<http::Response, ProviderError>> send(
      http::Request request, ClassifyError classify) const;

  // The error with the key and the base URL's userinfo replaced by "[redacted]".
  ProviderError scrub(ProviderError error) const;

 private:
  Endpoint(std::string api_key, std::string base_url, ClientHandle client, Environment env);
  // What is read from the key and the base URL, once when they are set rather than per
  // request: how the base ends, and the secrets every error is scrubbed of.
  void read_base();
  std::shared_ptr<const EndpointSecrets> secrets() const;

  std::string api_key_;
  std::string base_url_;
  BaseVersion base_version_ = BaseVersion::None;
  std::shared_ptr<const EndpointSecrets> secrets_;
  ClientHandle client_;
  Environment env_;
};

// ---- classification steps ----

// 401 AuthenticationFailed, 403 PermissionDenied, 404 ModelNotFound (message: the body).
std::optional<ProviderError> classify_common_status(std::uint16_t status, std::string_view body);
// Rate-limit phrases, then overflow phrases, in the lowercased body.
std::optional<ProviderError> recover_wrapped_error(std::uint16_t status, std::string_view body,
                                                   std::optional<ProviderError::RetryAfter> retry);
// 429 and 529 RateLimited; 500, 502, 503, 504 retryable; anything else not.
ProviderError fallback_http_error(std::uint16_t status, std::string_view body,
                                  std::optional<ProviderError::RetryAfter> retry);
// The first "retry-after" header as whole seconds ("+" allowed, digits only); a number past
// ProviderError::kMaxRetryAfter, however long, saturates there.
std::optional<ProviderError::RetryAfter> retry_delay_from_headers(const http::Headers& headers);
// The whole chain on one status and body text.
ProviderError classify_status(std::uint16_t status, std::string_view body,
                              std::optional<ProviderError::RetryAfter> retry,
                              ClassifyError classify);

// An error the service reported inside a 200 stream. `error` is the event's error object,
// `event` the whole event (its compact JSON is the body classified). The status is the
// error's numeric "code" (400 to 599, an integer or decimal text) or follows its "type" or
// "code" (invalid_request_error, content_filter, model_not_found, context_length_exceeded
// 400; authentication_error 401; permission_error 403; not_found_error 404;
// request_too_large 413; rate_limit_error, rate_limit_exceeded 429; api_error, server_error
// 500; overloaded_error 529); the classification chain then runs on it without a retry
// delay. With no known status: the phrase search (at the stream's status, 200), else
// StreamInterrupted "{type}: {message}" (the message alone without a type).
ProviderError classify_stream_error(const Json& event, const Json& error, ClassifyError classify);

// True when `key` holds a byte below 0x20 or 0x7F.
bool has_control_byte(std::string_view key);
inline constexpr std::string_view kKeyHasControl =
    "the API key contains a control character and cannot be sent";

}  // namespace tarnwick::providers
