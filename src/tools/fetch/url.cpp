#include "tools/fetch/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <span>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tarnwick::tools::fetch {

namespace {

struct Parts {
  std::string_view scheme;
  std::string_view authority;
  std::size_t authority_end = 0;  // offset in the address where the authority ends
};

// Scheme and authority: the text before the first "://", and after it up to the first "/",
// "?" or "#".
std::optional<Parts> split_address(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return Parts{url.substr(0, sep), url.substr(start, end - start), end};
}

// The host of an authority: a bracketed literal whole, otherwise the text before any ":".
std::string_view host_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos) return authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The host libcurl will contact for `url`, read as its request reads CURLOPT_URL, or its
// parser's refusal (a port that is no number, a space or control byte anywhere, ...).
std::expected<std::string, std::string> curl_host(const std::string& url) {
  struct Handle {
    CURLU* h = curl_url();
    ~Handle() { curl_url_cleanup(h); }
  } handle;
  if (!handle.h) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(handle.h, CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  char* host = nullptr;
  rc = curl_url_get(handle.h, CURLUPART_HOST, &host, 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string out(host);
  curl_free(host);
  return out;
}

// Two readings of a host name the same one: equal text, or one IPv4 address in two of the
// forms inet_aton reads (libcurl writes "127.1" as "127.0.0.1").
bool same_host(const std::string& a, const std::string& b) {
  if (a == b) return true;
  in_addr x{}, y{};
  return ::inet_aton(a.c_str(), &x) != 0 && ::inet_aton(b.c_str(), &y) != 0 && x.s_addr == y.s_addr;
}

std::string render(const prompts::DirectiveStore& directives, std::string_view name,
                   std::span<const prompts::Pair> pairs = {}) {
  return directives.render(name, pairs);
}

std::string not_resolvable(const prompts::DirectiveStore& directives, std::string_view host) {
  const std::array<prompts::Pair, 1> pairs = {{{"host", host}}};
  return render(directives, "fetch_host_not_resolvable", pairs);
}

// Addresses that name no public host: this machine, private and shared networks, and the
// special-purpose blocks (documentation, benchmarking, protocol assignments, reserved).
bool is_private_v4(const unsigned char* b) {
  return b[0] == 0 ||                                   // this network, unspecified
         b[0] == 10 ||                                  // private
         b[0] == 127 ||                                 // loopback
         (b[0] == 169 && b[1] == 254) ||                // link-local
         (b[0] == 172 && (b[1] & 0xF0) == 16) ||        // private
         (b[0] == 192 && b[1] == 168) ||                // private
         (b[0] == 100 && (b[1] & 0xC0) == 64) ||        // shared address space
         (b[0] == 192 && b[1] == 0 && b[2] == 0) ||     // protocol assignments
         (b[0] == 192 && b[1] == 0 && b[2] == 2) ||     // documentation
         (b[0] == 192 && b[1] == 88 && b[2] == 99) ||   // the retired 6to4 relay anycast
         (b[0] == 198 && (b[1] & 0xFE) == 18) ||        // benchmarking
         (b[0] == 198 && b[1] == 51 && b[2] == 100) ||  // documentation
         (b[0] == 203 && b[1] == 0 && b[2] == 113) ||   // documentation
         b[0] >= 224;  // multicast, reserved (240/4) and the limited broadcast
}

bool is_private_v6(const unsigned char* b) {
  auto zero = [b](std::size_t from, std::size_t to) {
    return std::all_of(b + from, b + to, [](unsigned char x) { return x == 0; });
  };
  auto starts = [b](std::initializer_list<unsigned char> prefix) {
    return std::equal(prefix.begin(), prefix.end(), b);
  };
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return is_private_v4(b + 12);  // mapped
  if (zero(0, 8) && b[8] == 0xFF && b[9] == 0xFF && zero(10, 12))
    return is_private_v4(b + 12);  // translated
  if (zero(0, 12)) return true;    // unspecified, loopback, IPv4-compatible
  if (starts({0x00, 0x64, 0xFF, 0x9B}) && zero(4, 12))
    return is_private_v4(b + 12);                                 // NAT64 of an IPv4 address
  if (starts({0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01})) return true;  // local-use NAT64
  if (starts({0x20, 0x02})) return is_private_v4(b + 2);          // 6to4 of an IPv4 address
  return (starts({0x01, 0x00}) && zero(2, 8)) ||                  // discard-only
         (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) ||         // protocol assignments, Teredo
         starts({0x20, 0x01, 0x0D, 0xB8}) ||                      // documentation
         (b[0] == 0x3F && (b[1] & 0xF0) == 0xF0) ||               // documentation (3fff::/20)
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||               // link-local
         (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||               // site-local
         (b[0] & 0xFE) == 0xFC ||                                 // unique-local
         b[0] == 0xFF;                                            // multicast
}

// Where the first byte lies that an address cannot carry as it is: a control byte, a space,
// DEL, or a byte of a character past ASCII. The client refuses them raw anywhere in an
// address (they must be percent-encoded), so the tool refuses them first, in its own words.
std::optional<std::size_t> first_raw_byte(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7F) return i;
  }
  return std::nullopt;
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool is_private_address(const unsigned char* bytes, std::size_t size) {
  if (size == 4) return is_private_v4(bytes);
  if (size == 16) return is_private_v6(bytes);
  return true;  // an address family we do not know is no public host
}

bool is_private_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    unsigned char v6[16];
    if (::inet_pton(AF_INET6, inner.c_str(), v6) != 1) return true;  // zones, futures: refused
    return is_private_v6(v6);
  }
  std::string name;
  name.reserve(host.size());
  for (char c : host) name.push_back(lower_ascii(c));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  // The resolver reads every inet_aton form ("127.1", "0x7f.1", "2130706433") as an address.
  in_addr v4{};
  if (::inet_aton(name.c_str(), &v4) != 0)
    return is_private_v4(reinterpret_cast<const unsigned char*>(&v4.s_addr));
  return false;
}

std::expected<std::string, std::string> validate_url(std::string_view url,
                                                     const prompts::DirectiveStore& directives,
                                                     AddressPolicy policy) {
  if (url.size() > kMaxUrlBytes) {
    const std::string length = std::to_string(url.size());
    const std::string limit = std::to_string(kMaxUrlBytes);
    const std::array<prompts::Pair, 2> pairs = {{{"length", length}, {"limit", limit}}};
    return std::unexpected(render(directives, "fetch_too_long", pairs));
  }
  const auto parts = split_address(url);
  if (!parts) return std::unexpected(render(directives, "fetch_scheme_missing"));
  if (parts->scheme != "http" && parts->scheme != "https") {
    const std::array<prompts::Pair, 1> pairs = {{{"scheme", parts->scheme}}};
    return std::unexpected(render(directives, "fetch_scheme_unsupported", pairs));
  }
  if (parts->authority.find('@') != std::string_view::npos)
    return std::unexpected(render(directives, "fetch_credentials_present"));
  const std::string_view host = host_of(parts->authority);
  if (host.empty()) return std::unexpected(render(directives, "fetch_host_missing"));
  if (host.find('.') == std::string_view::npos)
    return std::unexpected(not_resolvable(directives, host));
  if (const auto at = first_raw_byte(url)) {
    const std::string byte = fmt::format("0x{:02X}", static_cast<unsigned char>(url[*at]));
    const std::string position = std::to_string(*at + 1);
    const std::array<prompts::Pair, 2> pairs = {{{"byte", byte}, {"position", position}}};
    return std::unexpected(render(directives, "fetch_url_byte_refused", pairs));
  }

  std::string target =
      parts->scheme == "http" ? "https://" + std::string(url.substr(7)) : std::string(url);

  // The same rules on the host the request would contact, as a URI parser reads it. Only
  // the scheme and authority are parsed: the host is decided there, and the path, query and
  // fragment go to the client as written (a strict grammar would refuse "é" or "|" in them).
  const std::size_t authority_end = parts->authority_end + (target.size() - url.size());
  auto parsed = boost::urls::parse_uri(std::string_view(target).substr(0, authority_end));
  if (!parsed) {
    const std::string error = "invalid URL: " + parsed.error().message();
    const std::array<prompts::Pair, 1> pairs = {{{"error", error}}};
    return std::unexpected(render(directives, "fetch_request_failed", pairs));
  }
  if (parsed->has_userinfo())
    return std::unexpected(render(directives, "fetch_credentials_present"));
  const std::string contacted = parsed->host();  // percent-escapes decoded
  if (contacted.empty()) return std::unexpected(render(directives, "fetch_host_missing"));
  // Two readings that name different hosts (an escape, an odd delimiter) are refused.
  if (contacted != host) return std::unexpected(not_resolvable(directives, host));
  if (!policy.allow_private && is_private_host(contacted))
    return std::unexpected(not_resolvable(directives, host));
  // The request hands the address to libcurl, whose own reading decides what is sent: it must
  // take the address and contact the same host.
  auto sent = curl_host(std::string(without_fragment(target)));
  if (!sent) {
    const std::string error = "invalid URL: " + sent.error();
    const std::array<prompts::Pair, 1> pairs = {{{"error", error}}};
    return std::unexpected(render(directives, "fetch_request_failed", pairs));
  }
  if (!same_host(*sent, contacted)) return std::unexpected(not_resolvable(directives, host));
  return target;
}

std::optional<UrlOrigin> parse_origin(std::string_view url) {
  const auto parts = split_address(url);
  if (!parts || parts->authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::size_t colon = parts->authority.find(':');
  UrlOrigin origin;
  origin.scheme = std::string(parts->scheme);
  origin.host = std::string(parts->authority.substr(0, colon));
  if (colon != std::string_view::npos)
    origin.port = std::string(parts->authority.substr(colon + 1));
  return origin;
}

bool is_same_origin(std::string_view a, std::string_view b) {
  const auto oa = parse_origin(a);
  const auto ob = parse_origin(b);
  if (!oa || !ob) return false;
  auto bare = [](std::string_view host) {
    return host.size() >= 4 && host.starts_with("www.") ? host.substr(4) : host;
  };
  return oa->scheme == ob->scheme && oa->port == ob->port && bare(oa->host) == bare(ob->host);
}

std::string_view without_fragment(std::string_view url) {
  return url.substr(0, url.find('#'));
}

std::string resolve_redirect_location(std::string_view location, std::string_view current) {
  if (location.starts_with("http://") || location.starts_with("https://"))
    return std::string(location);
  const auto parts = split_address(current);
  if (!parts) return std::string(location);

  const std::string_view base = current.substr(0, parts->authority_end);  // scheme://authority
  const std::string_view after = current.substr(parts->authority_end);
  const std::string_view path = after.substr(0, after.find_first_of("?#"));
  if (location.starts_with("//")) return std::string(parts->scheme) + ":" + std::string(location);
  if (location.starts_with("/")) return std::string(base) + std::string(location);
  if (location.starts_with("?"))
    return std::string(base) + std::string(path) + std::string(location);
  if (location.starts_with("#") || location.empty())
    return std::string(without_fragment(current)) + std::string(location);
  // A path relative to the current one replaces what follows the last "/" of its path.
  const std::size_t slash = path.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  return std::string(base) + std::string(dir) + "/" + std::string(location);
}

}  // namespace tarnwick::tools::fetch
