// Addresses for the fetch tool: which ones may be requested, their origins, and where a
// redirect leads. I/O-free.
//
//   validate_url("http://example.com/a", store)      // "https://example.com/a"
//   validate_url("https://127.1/", store)            // the "fetch_host_not_resolvable" text
//   resolve_redirect_location("b?x", "https://h.com/a/p?q")   // "https://h.com/a/b?x"
//
// The authority ends at the first "/", "?" or "#" after "://" (RFC 3986). An address passes the
// textual rules first (length, scheme, credentials, host present, a "." in the host), then its
// scheme and authority are parsed as a URI and the same rules run on the host the request would
// actually contact (the rest is the client's to send as written); the two readings must name
// the same host, and literal addresses of this machine or a private network, and "localhost"
// names, are refused unless the policy allows them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "prompts/directives.hpp"

namespace tarnwick::tools::fetch {

inline constexpr std::size_t kMaxUrlBytes = 2000;

struct AddressPolicy {
  // Loopback, private, link-local and the like, and "localhost", may be contacted (tests).
  bool allow_private = false;
};

// The address to request ("https://" in place of "http://"), or the refusal text rendered from
// its directive (overrides first).
std::expected<std::string, std::string> validate_url(std::string_view url,
                                                     const prompts::DirectiveStore& directives,
                                                     AddressPolicy policy = {});

// Whether `host` (a host name or literal address as written in a URI) is one that names this
// machine, a private network, or no single host: loopback, private, link-local, unique-local,
// unspecified, shared-address and multicast addresses (IPv4 in every inet_aton form, IPv6,
// IPv4-mapped IPv6), "localhost" and "*.localhost" (a trailing dot too).
bool is_private_host(std::string_view host);

// The same for a socket address's bytes: 4 for IPv4, 16 for IPv6.
bool is_private_address(const unsigned char* bytes, std::size_t size);

struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;  // the text after ":", empty when there is none
  bool operator==(const UrlOrigin&) const = default;
};

// None without "://" or with an "@" in the authority.
std::optional<UrlOrigin> parse_origin(std::string_view url);

// Equal schemes, equal port texts, and equal hosts once one leading "www." is removed from each
// (a host of four bytes or more); byte for byte, without case folding.
bool is_same_origin(std::string_view a, std::string_view b);

// The absolute address a Location header value leads to from `current`.
std::string resolve_redirect_location(std::string_view location, std::string_view current);

// The address without its fragment: what is sent.
std::string_view without_fragment(std::string_view url);

}  // namespace tarnwick::tools::fetch
