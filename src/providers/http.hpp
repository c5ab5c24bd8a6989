// The HTTP transport: one libcurl multi handle driven by one reactor thread, shared by every
// request of the process (model calls and the fetch tool alike), so connections are pooled
// across callers.
//
//   http::Request req;
//   req.method = "POST"; req.url = "https://api.example/v1/x"; req.body = "...";
//   req.headers.push_back({"content-type", "application/json"});
//   auto sent = co_await http::send(std::move(req));      // completes at the final status
//   if (!sent) ...                                        // failed before any status
//   http::Response& resp = *sent;
//   while (true) {
//     auto chunk = co_await resp.next_chunk();            // body bytes as they arrive
//     if (!chunk) ...                                     // failed after the status
//     if (!*chunk) break;                                 // end of body
//   }
//
// Threads. Only reactor threads touch libcurl handles, and an exchange stays on the reactor it
// was placed on: one of the shared reactors, or the separate one a request may ask for
// (`Request::separate_reactor`); everything below holds for each. A request's state lives
// in a shared core; the reactor fills it and wakes waiters through runtime/wait_list.hpp, whose
// completions are posted to each waiter's own executor. A waiting coroutine that is cancelled
// leaves its wait at once; dropping a `Response` (or the unfinished `send`) abandons the
// exchange: the easy handle is removed on the reactor, and the connection is closed unless
// libcurl can keep it.
//
// Fixed for every request: redirects are never followed by libcurl (callers run their own
// loop), only http and https, no "Expect: 100-continue" (an empty Expect header), proxy
// CONNECT responses are hidden from the status and headers, no signals.
//
// Status and headers describe the final response: they are reset at every status line, so
// interim 1xx responses leave nothing behind. Header names are kept as received, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/env_lookup.hpp"

struct sockaddr;

namespace tarnwick::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first header called `name` (compared ASCII case-insensitively), or null.
const Header* find_header(const Headers& headers, std::string_view name);

// A set of X.509 certificates parsed from PEM text: extra trusted roots. Cheap to copy
// (shared, immutable). The transport turns each distinct set (by content) into one trust store
// per reactor, shared by every connection that trusts it.
class Certificates {
 public:
  Certificates() = default;
  // Every certificate of a PEM bundle; other PEM blocks are skipped. Text holding no
  // certificate at all is an empty set, not an error; a block that does not decode fails with
  // the parser's description.
  static std::expected<Certificates, std::string> from_pem(std::string_view pem);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // This set followed by `more`.
  Certificates plus(const Certificates& more) const;
  // The sets one after the other, made in one pass.
  static Certificates joined(std::span<const Certificates> sets);

  struct Impl;
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The proxy a request goes through, resolved from an environment the way libcurl reads it:
// for http "http_proxy" only (never the uppercase form, which a CGI server may have set from
// a request header); for https "https_proxy", then "HTTPS_PROXY"; then "all_proxy",
// "ALL_PROXY". Hosts in "no_proxy" (or "NO_PROXY") go direct.
struct ProxySettings {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // libcurl's list syntax
  static ProxySettings from_environment(std::string_view scheme, const providers::Environment& env);
};

// The address a connection is about to be opened to, for vetting.
struct SocketAddress {
  const sockaddr* address = nullptr;
  std::size_t length = 0;
  // Numeric form, e.g. "127.0.0.1" or "::1".
  std::string ip;
  std::uint16_t port = 0;
};
// Answers a refusal text to refuse the connection, or none to allow it. Called on the reactor
// thread: it must not block and must be thread-safe.
using AddressVetting = std::function<std::optional<std::string>(const SocketAddress&)>;

// One exchange. Only `url` is required.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent in order, after the fixed ones
  std::string body;  // sent for any method when not empty (POST sends it also when empty)

  // The total time, connecting to the last body byte; zero means no limit. Saturated at what
  // libcurl can hold.
  std::chrono::milliseconds timeout{0};
  // Time to establish the connection; none keeps libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;

  // Open a new connection instead of reusing a pooled one / close it afterwards.
  bool fresh_connection = false;
  bool forbid_reuse = false;
  // Checked for every connection the request opens (to the server or to the proxy).
  AddressVetting vet_address;
  // Trusted besides the system's roots.
  Certificates extra_roots;
  // Replaces the system's roots (tests); empty keeps them.
  std::string ca_file;
  // Proxies; none sends the request directly.
  std::optional<ProxySettings> proxy;
  // libcurl "host:port:address" entries pinning names to addresses (tests, pinned lookups).
  std::vector<std::string> resolve;
  // Offers HTTP/2 over TLS (ALPN); an https request then waits for a connection being set up
  // to the same origin to show whether it multiplexes, instead of opening a second one.
  bool allow_http2 = true;
  // "Accept-Encoding" to offer and decode (e.g. "" for everything libcurl supports); none
  // sends no such header and leaves the body as sent.
  std::optional<std::string> accept_encoding;
  // Body bytes kept waiting for the reader before the transfer is paused.
  std::size_t max_buffered = 1 << 20;
  // Served by a separate reactor thread (multi handles of its own) instead of the shared
  // ones, so that its work, such as the TLS handshakes of many new connections, never holds up
  // the exchanges of the shared reactor (streamed model calls). Connections are not pooled
  // between them. The fetch tool sets it: its connections are never reused anyway.
  bool separate_reactor = false;
};

// A failed exchange, in the HTTP client's own words. Never holds header values or URL
// userinfo; may name the host.
struct Error {
  std::string text;
  const std::string& message() const { return text; }
};

// What the reactor knows about the connection of a finished or streaming exchange.
struct ConnectionInfo {
  long http_version = 0;  // 11 for HTTP/1.1, 2 for HTTP/2 (0 unknown)
  bool reused = false;    // no new connection was opened for the exchange
};

namespace detail {
struct Transfer;
}

// A response whose status line and headers have arrived. Move-only; dropping it before the
// body ended abandons the exchange.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  ConnectionInfo connection() const;

  // The next body bytes received (never empty), none at the end of the body, or the failure
  // that ended the exchange. Everything buffered is handed over at once.
  boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk();
  // Whether `next_chunk` would answer without waiting: bytes are buffered, or the exchange
  // has ended.
  bool ready() const;

  // Stops the exchange now (as dropping does).
  void abandon();

 private:
  friend boost::asio::awaitable<std::expected<Response, Error>> send(Request request);
  Response(std::shared_ptr<detail::Transfer> transfer, int status, Headers headers);

  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
};

// Starts the exchange and completes when the final status and headers have arrived, or with
// the failure that came first (no connection, TLS, timeout, an invalid URL, a refused
// address).
boost::asio::awaitable<std::expected<Response, Error>> send(Request request);

// Number of exchanges the reactor holds right now (tests: abandonment leaves none).
std::size_t active_transfers();

// Trust stores built so far: one per distinct set of extra roots (and one for the system's roots
// alone) on each reactor that served an https request with it (tests).
std::size_t trust_stores_built();

}  // namespace tarnwick::http
