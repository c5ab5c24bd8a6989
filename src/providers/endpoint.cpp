/*
 * Posts requests to a model service and turns a failed exchange into one ProviderError. An
 * Endpoint keeps a shared client plus two things derived from its key and base URL, which must be
 * derived again whenever the base changes. Sending hands shared copies of these to a free
 * coroutine, which applies the client's settings, follows a few redirects and passes failed bodies
 * through the classification chain before scrubbing the result. Errors reported inside a stream
 * are first mapped to a status and then join the same chain. Building a client reads certificate
 * roots from disk unless a process-wide list still holds them for unchanged paths.
 */
#include "providers/endpoint.hpp"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "json/json.hpp"
#include "os/fd.hpp"
#include "persistence/persistence.hpp"
#include "providers/charset.hpp"
#include "runtime/guarded.hpp"
#include "text/text.hpp"

namespace tarnwick::providers {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- the client ----

void HttpClient::apply(http::Request& request) const {
  // These settings replace whatever the request carried. The proxy is chosen by the scheme of
  // request.url, so the URL has to be set before this runs; one that does not parse is looked up
  // with an empty scheme.
  request.timeout = timeout;
  request.extra_roots = extra_roots;
  std::string scheme;
  if (auto url = boost::urls::parse_uri(request.url)) scheme = std::string(url->scheme());
  request.proxy = http::ProxySettings::from_environment(scheme, env);
}

namespace {

// A certificate file's bytes, or the OS error in the system's one grammar; only a regular file
// is read, so a FIFO or a device named by SSL_CERT_FILE never blocks the caller.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto bytes = persistence::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

// Relaxed order is enough because the number is only a count and no other data is published
// through it.
std::atomic<std::size_t> g_roots_read{0};

// What a path is now, for telling whether roots read from it are still what it holds; empty
// when it cannot be told, and nothing is kept then: when it cannot be looked at, and when it
// changed in the last two seconds (file times advance in ticks of a few ms, so a change made
// within the tick of the reading would leave the same time).
std::string stamp_of(const std::optional<std::string>& path) {
  // An unset path gets a stamp that is not empty, so a pair with only one variable set can still
  // be kept.
  if (!path) return "-";
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return {};
  // A file changed at second 100 gives no stamp at 100 or 101, since 102 is still later than the
  // clock; from 102 on it does. A modification time in the future gives none either.
  if (st.st_mtim.tv_sec + 2 > std::time(nullptr)) return {};
  // Device and inode catch a file replaced by a rename even when its size and time match.
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

// The result of one read_roots call. It is reused only when both paths and the joined stamp are
// equal.
struct KeptRoots {
  std::optional<std::string> file, dir;
  std::string stamp;
  http::Certificates roots;
};

// A few pairs at most in any process; emptied when full.
constexpr std::size_t kMaxKeptRoots = 16;
runtime::Guarded<std::vector<KeptRoots>> g_kept;

// SSL_CERT_FILE was named explicitly, so failing to read or parse it fails the whole call, while a
// single bad folder entry is passed over. The counter goes up for failed readings too.
std::expected<http::Certificates, ProviderError> read_roots(
    const std::optional<std::string>& cert_file, const std::optional<std::string>& cert_dir) {
  g_roots_read.fetch_add(1, std::memory_order_relaxed);
  http::Certificates roots;
  if (cert_file) {
    auto bytes = read_file(*cert_file);
    if (!bytes)
      return std::unexpected(ProviderError::provider_unrecognized(
          fmt::format("SSL_CERT_FILE {}: {}", *cert_file, bytes.error())));
    auto parsed = http::Certificates::from_pem(*bytes);
    if (!parsed)
      return std::unexpected(ProviderError::provider_unrecognized(
          fmt::format("SSL_CERT_FILE {}: {}", *cert_file, parsed.error())));
    roots = roots.plus(*parsed);
  }
  if (cert_dir) {
    std::error_code ec;
    fs::directory_iterator it(*cert_dir, ec);
    if (ec)
      return std::unexpected(ProviderError::provider_unrecognized(
          fmt::format("SSL_CERT_DIR {}: {}", *cert_dir, os::error_text(ec.message(), ec.value()))));
    // A hashed directory names each file twice (the file and its hash link) and often holds
    // the bundle as well: each file is read once, the bundle of SSL_CERT_FILE not again.
    std::set<std::pair<dev_t, ino_t>> read;
    struct stat st {};
    // Marks the bundle as read before the folder is walked. If it cannot be looked at here,
    // nothing is marked and a copy in the folder is simply read again.
    if (cert_file && ::stat(cert_file->c_str(), &st) == 0) read.emplace(st.st_dev, st.st_ino);
    // The file's roots go in first and everything is joined once after the loop, rather than
    // building a new set for each entry.
    std::vector<http::Certificates> sets{roots};
    // A failed increment sets ec and turns the iterator into the end, so the loop stops and the
    // check after it reports the error instead of accepting a partial listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Entries that cannot be read or parsed (subdirectories, broken links) are skipped.
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // stat follows links, so a hash link shows its target's device and inode and the second
      // insertion fails.
      if (!read.emplace(st.st_dev, st.st_ino).second) continue;
      auto bytes = read_file(it->path());
      if (!bytes) continue;
      auto parsed = http::Certificates::from_pem(*bytes);
      if (!parsed) continue;
      sets.push_back(std::move(*parsed));
    }
    if (ec)
      return std::unexpected(ProviderError::provider_unrecognized(
          fmt::format("SSL_CERT_DIR {}: {}", *cert_dir, os::error_text(ec.message(), ec.value()))));
    roots = http::Certificates::joined(sets);
  }
  // Emptiness is judged after both sources, so either one may supply the roots for the pair.
  if ((cert_file || cert_dir) && roots.empty())
    return std::unexpected(ProviderError::provider_unrecognized(
        "SSL_CERT_FILE/SSL_CERT_DIR set but no certificates loaded: every connection would be "
        "rejected"));
  return roots;
}

}  // namespace

std::size_t roots_read() {
  return g_roots_read.load(std::memory_order_relaxed);
}

std::expected<ClientHandle, ProviderError> build_client(Timeout timeout, const Environment& env) {
  auto client = std::make_shared<HttpClient>();
  // Zero means no limit, so a negative timeout also becomes no limit.
  client->timeout = timeout.count() < 0 ? Timeout{0} : timeout;
  client->env = env;
  const auto cert_file = env.get("SSL_CERT_FILE");
  const auto cert_dir = env.get("SSL_CERT_DIR");
  if (!cert_file && !cert_dir) return client;
  // Stamped before reading, so a change made while they are read is seen next time.
  const std::string file_stamp = stamp_of(cert_file);
  const std::string dir_stamp = stamp_of(cert_dir);
  // Both halves must be known: if either path cannot be stamped, the list is neither searched nor
  // added to and the roots are read afresh.
  const bool keepable = !file_stamp.empty() && !dir_stamp.empty();
  const std::string stamp = file_stamp + "|" + dir_stamp;
  auto same_pair = [&](const KeptRoots& k) { return k.file == cert_file && k.dir == cert_dir; };
  if (keepable) {
    auto kept = g_kept.with([&](const auto& all) -> std::optional<http::Certificates> {
      for (const auto& k : all)
        if (same_pair(k) && k.stamp == stamp) return k.roots;
      return std::nullopt;
    });
    if (kept) {
      client->extra_roots = std::move(*kept);
      return client;
    }
  }
  auto roots = read_roots(cert_file, cert_dir);
  if (!roots) return std::unexpected(std::move(roots.error()));
  if (keepable)
    g_kept.with([&](auto& all) {
      // The pair's outdated entry goes before the size check. With 16 entries of which one is this
      // pair's, 15 remain and the others survive; checking first would have emptied the list. It
      // also keeps at most one entry per pair.
      std::erase_if(all, same_pair);
      if (all.size() >= kMaxKeptRoots) all.clear();
      // The list gets a copy, which has to be taken before the roots are moved into the client
      // below.
      all.push_back(KeptRoots{cert_file, cert_dir, stamp, *roots});
    });
  client->extra_roots = std::move(*roots);
  return client;
}

// ---- the endpoint ----

std::expected<Endpoint, ProviderError> Endpoint::create(std::string api_key, std::string base_url,
                                                        const Environment& env) {
  auto client = build_client(kDefaultTimeout, env);
  if (!client) return std::unexpected(std::move(client.error()));
  return Endpoint(std::move(api_key), std::move(base_url), std::move(*client), env);
}

// The client is swapped only after the new one is built, so a failure leaves the old timeout in
// force. Requests already being sent hold their own handle and keep the old client.
std::expected<void, ProviderError> Endpoint::set_timeout(Timeout timeout) {
  auto client = build_client(timeout, env_);
  if (!client) return std::unexpected(std::move(client.error()));
  client_ = std::move(*client);
  return {};
}

namespace {
constexpr std::string_view kVersion = "/v1";
}  // namespace

BaseVersion base_version(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri_reference(base_url);
  if (!parsed || parsed->has_query() || parsed->has_fragment()) return BaseVersion::None;
  std::string_view own = parsed->encoded_path();
  const bool slash = own.ends_with('/');
  if (slash) own.remove_suffix(1);
  if (!own.ends_with(kVersion)) return slash ? BaseVersion::Slash : BaseVersion::None;
  return slash ? BaseVersion::WithSlash : BaseVersion::Bare;
}

std::string request_url(std::string_view base_url, std::string_view path, BaseVersion version) {
  std::string url;
  url.reserve(base_url.size() + path.size());
  url += base_url;
  const bool versioned = version == BaseVersion::Bare || version == BaseVersion::WithSlash;
  if (versioned && path.starts_with(kVersion) && path.substr(kVersion.size()).starts_with('/')) {
    // The base already names the version ("https://api.example.com/v1", as other clients want
    // it written): the path follows it without its own "/v1".
    path.remove_prefix(kVersion.size());
  }
  // A base ending in "/" ("http://host:port/", as the official clients accept it) gets no
  // second one: "//v1/messages" is another path, which services answer with 404.
  if ((version == BaseVersion::WithSlash || version == BaseVersion::Slash) && path.starts_with('/'))
    path.remove_prefix(1);
  return url += path;
}

std::string request_url(std::string_view base_url, std::string_view path) {
  return request_url(base_url, path, base_version(base_url));
}

http::Request Endpoint::post(std::string_view path, const Json& body) const {
  return post(path, json::compact(body));
}

// Sets no header but content-type, so the API key is not part of the request built here.
http::Request Endpoint::post(std::string_view path, std::string body) const {
  http::Request request;
  request.method = "POST";
  request.url = request_url(base_url_, path, base_version_);
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  return request;
}

bool has_control_byte(std::string_view key) {
  // Read as unsigned, since where char is signed a byte of 0x80 or more would be negative and
  // count as a control byte.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The secrets of an endpoint that must never show in a message.
struct EndpointSecrets {
  std::string api_key;
  std::string userinfo;
  std::string user;
  std::string password;

  // The userinfo is kept as written in the URL, while user and password are percent-decoded, so an
  // echo in either form can be found. A base that does not parse leaves all three empty.
  static EndpointSecrets of(const std::string& key, const std::string& base_url) {
    EndpointSecrets s;
    s.api_key = key;
    if (auto url = boost::urls::parse_uri_reference(base_url); url && url->has_userinfo()) {
      s.userinfo = std::string(url->encoded_userinfo());
      s.user = url->user();
      s.password = url->password();
    }
    return s;
  }

  ProviderError scrub(const ProviderError& e) const {
    // The whole userinfo goes first: replacing the user or password earlier would break up the
    // "user:password" text, which would then no longer match.
    ProviderError out = e.redacted(userinfo);
    out = out.redacted(api_key);
    // A password or user shorter than three bytes is not searched for by itself, where it would
    // match ordinary text; it is still covered as part of the userinfo.
    if (password.size() >= 3) out = out.redacted(password);
    if (user.size() >= 3) out = out.redacted(user);
    return out;
  }
};

namespace {

// scheme, host (case-insensitive) and effective port of two absolute URLs agree.
bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  auto port_of = [](const boost::urls::url_view& u) -> std::uint16_t {
    if (u.has_port()) return u.port_number();
    if (text::equals_ascii_ci(u.scheme(), "https")) return 443;
    if (text::equals_ascii_ci(u.scheme(), "http")) return 80;
    return 0;
  };
  return text::equals_ascii_ci(a.scheme(), b.scheme()) &&
         text::equals_ascii_ci(a.encoded_host(), b.encoded_host()) && port_of(a) == port_of(b);
}

// The Location of a redirect resolved against the URL it came from; none when it does not
// form a URL.
std::optional<boost::urls::url> redirect_target(const std::string& from,
                                                std::string_view location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return std::nullopt;
  return out;
}

// Reads at most `cap` bytes of the body; a body that cannot be read gives the empty text.
asio::awaitable<std::string> read_capped(http::Response& response, std::size_t cap) {
  std::string body;
  while (body.size() < cap) {
    auto chunk = co_await response.next_chunk();
    // A failure part way through drops what was read before it, too.
    if (!chunk) co_return std::string();
    if (!*chunk) break;
    // Takes only what still fits: with a cap of 10 and 8 bytes held, a chunk of 5 adds 2. The rest
    // of the body is left unread.
    body.append(**chunk, 0, cap - body.size());
  }
  co_return body;
}

// The view points into the headers, so the response they belong to must outlive it.
std::optional<std::string_view> content_type_of(const http::Headers& headers) {
  if (const auto* h = http::find_header(headers, "content-type")) return std::string_view(h->value);
  return std::nullopt;
}

// The parameters are taken by value because a coroutine keeps those in its own frame; references
// into an Endpoint could dangle once it suspends.
asio::awaitable<std::expected<http::Response, ProviderError>> send_owned(
    ClientHandle client, std::shared_ptr<const EndpointSecrets> kept, http::Request request,
    ClassifyError classify) {
  const EndpointSecrets& secrets = *kept;
  // Comes before the URL is looked at and before anything is sent. The message is a constant, so
  // it needs no scrubbing.
  if (has_control_byte(secrets.api_key))
    co_return std::unexpected(ProviderError::provider_unrecognized(std::string(kKeyHasControl)));
  auto origin = boost::urls::parse_uri(request.url);
  if (!origin || !(text::equals_ascii_ci(origin->scheme(), "http") ||
                   text::equals_ascii_ci(origin->scheme(), "https")))
    co_return std::unexpected(
        ProviderError::connection_failed("the base URL does not form a valid http or https URL"));
  // origin is only a view into request.url, which a redirect overwrites below, so the first URL is
  // copied to stay comparable on later hops.
  const boost::urls::url first_url(*origin);

  for (int hop = 0;; ++hop) {
    client->apply(request);
    // send consumes the copy; the original keeps its method, headers and body for a possible next
    // hop.
    http::Request attempt = request;
    auto sent = co_await http::send(std::move(attempt));
    if (!sent)
      co_return std::unexpected(
          secrets.scrub(ProviderError::connection_failed(sent.error().message())));
    http::Response response = std::move(*sent);
    const int status = response.status();
    if (status >= 200 && status < 300) co_return std::move(response);

    const auto retry = retry_delay_from_headers(response.headers());
    // Clamped before narrowing, so a status outside 16 bits does not wrap round into a different
    // valid one.
    const auto code = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
    // Takes everything below 400 that is not 2xx, redirects and others alike. These do not go
    // through the classification chain and are reported as not retryable.
    if (status < 400) {
      std::string note;
      const auto* location = http::find_header(response.headers(), "location");
      if (location) {
        auto target = redirect_target(request.url, location->value);
        // 307 and 308 require the same method and body, so the POST can be repeated as it is;
        // other redirects may turn it into a GET. Since the headers are repeated as well, the
        // target must share the first URL's origin. Hops 0 to 9 may continue, which makes at most
        // 11 sends.
        if (target && (status == 307 || status == 308) && hop < kMaxRedirects &&
            same_origin(first_url, *target)) {
          request.url = std::string(target->buffer());
          continue;
        }
        std::string shown = location->value;
        if (target) {
          // Userinfo in the target comes from the service and is unknown to the endpoint's
          // secrets, so scrubbing would not find it; it is cut out here.
          target->remove_userinfo();
          shown = std::string(target->buffer());
        }
        note = fmt::format("redirect to {} not followed", shown);
      }
      auto raw = co_await read_capped(response, kMaxErrorBody);
      std::string body = decode_body_text(raw, content_type_of(response.headers()));
      std::string message = note.empty() ? body : body.empty() ? note : note + ": " + body;
      co_return std::unexpected(secrets.scrub(
          ProviderError::status_unclassified(code, false, retry, std::move(message))));
    }
    auto raw = co_await read_capped(response, kMaxErrorBody);
    std::string body = decode_body_text(raw, content_type_of(response.headers()));
    co_return std::unexpected(secrets.scrub(classify_status(code, body, retry, classify)));
  }
}

}  // namespace

Endpoint::Endpoint(std::string api_key, std::string base_url, ClientHandle client, Environment env)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      env_(std::move(env)) {
  // Runs in the body, once the key and base URL it reads have been initialised.
  read_base();
}

Endpoint& Endpoint::base_url(std::string url) & {
  base_url_ = std::move(url);
  // Without this, requests would be joined by the old URL's ending and errors scrubbed of the old
  // URL's userinfo.
  read_base();
  return *this;
}

void Endpoint::read_base() {
  base_version_ = base_version(base_url_);
  // A new object is made rather than the old one changed, so sends in progress go on scrubbing
  // with the secrets they started with.
  secrets_ = std::make_shared<const EndpointSecrets>(EndpointSecrets::of(api_key_, base_url_));
}

std::shared_ptr<const EndpointSecrets> Endpoint::secrets() const {
  // Only a moved-from endpoint has none kept.
  if (secrets_) return secrets_;
  return std::make_shared<const EndpointSecrets>(EndpointSecrets::of(api_key_, base_url_));
}

ProviderError Endpoint::scrub(ProviderError error) const {
  return secrets()->scrub(error);
}

// Not a coroutine itself: the client handle and secrets are copied when send is called, not when
// the result is first awaited, so nothing reads this endpoint afterwards.
asio::awaitable<std::expected<http::Response, ProviderError>> Endpoint::send(
    http::Request request, ClassifyError classify) const {
  return send_owned(client_, secrets(), std::move(request), classify);
}

// ---- classification ----

std::optional<ProviderError> classify_common_status(std::uint16_t status, std::string_view body) {
  switch (status) {
    case 401:
      return ProviderError::authentication_failed(std::string(body));
    case 403:
      return ProviderError::permission_denied(std::string(body));
    case 404:
      return ProviderError::model_not_found(std::string(body));
    default:
      return std::nullopt;
  }
}

std::optional<ProviderError> recover_wrapped_error(std::uint16_t status, std::string_view body,
                                                   std::optional<ProviderError::RetryAfter> retry) {
  // Phrases in both lists must be lowercase, as they are compared with the lowercased body. Rate
  // limits are searched first, so a body holding phrases of both kinds is reported as a rate
  // limit.
  static constexpr std::string_view kRateLimit[] = {"rate limit", "too many requests", "throttling",
                                                    "ratelimit", "resource_exhausted"};
  static constexpr std::string_view kOverflow[] = {
      "prompt is too long",         "input length and `max_tokens` exceed context limit",
      "request_too_large",          "this model's maximum context length",
      "exceeds the context window", "context_length_exceeded",
      "exceed_context_size_error",  "too large for model with",
      "input token count",          "exceeds the maximum number of tokens",
      "contextwindowexceedederror", "context window exceeded",
      "maximum context length",
  };
  // Used for searching only; the errors carry the body in its original case.
  const std::string lower = text::to_lower(body);
  for (auto phrase : kRateLimit)
    if (lower.find(phrase) != std::string::npos)
      return ProviderError::rate_limited(status, retry, std::string(body));
  for (auto phrase : kOverflow)
    if (lower.find(phrase) != std::string::npos)
      return ProviderError::context_window_exceeded(std::string(body));
  return std::nullopt;
}

ProviderError fallback_http_error(std::uint16_t status, std::string_view body,
                                  std::optional<ProviderError::RetryAfter> retry) {
  // As the chain's last step this sees only what the phrase search left over: a 500 whose body
  // says "rate limit" has already become a rate limit there.
  switch (status) {
    case 429:
    case 529:
      return ProviderError::rate_limited(status, retry, std::string(body));
    case 500:
    case 502:
    case 503:
    case 504:
      return ProviderError::status_unclassified(status, true, retry, std::string(body));
    default:
      return ProviderError::status_unclassified(status, false, retry, std::string(body));
  }
}

std::optional<ProviderError::RetryAfter> retry_delay_from_headers(const http::Headers& headers) {
  const auto* h = http::find_header(headers, "retry-after");
  if (h == nullptr) return std::nullopt;
  std::string_view v = h->value;
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  // One plus sign is dropped: "+5" gives 5, while "+" and "++5" give none. The date form of the
  // header fails at its first letter and gives none as well.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  // Past what the error keeps, the delay saturates there: a number too long for 64 bits
  // too, so every delay beyond the bound reads alike.
  const auto max = static_cast<std::uint64_t>(ProviderError::kMaxRetryAfter.count());
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once past the bound the number stops growing, which prevents overflow, but the loop still
    // checks the remaining characters. If the bound were 100, "12345" would stop at 123 and be
    // returned as 100, while "123x" would still give none.
    if (n <= max) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return ProviderError::kMaxRetryAfter;
  return ProviderError::RetryAfter(static_cast<ProviderError::RetryAfter::rep>(n));
}

ProviderError classify_status(std::uint16_t status, std::string_view body,
                              std::optional<ProviderError::RetryAfter> retry,
                              ClassifyError classify) {
  // The protocol's reading comes first because the later steps know only the status and common
  // phrases. The common statuses in turn precede the phrase search, so a 403 mentioning a "rate
  // limit" is a denied permission unless the protocol says otherwise.
  if (classify)
    if (auto e = classify(status, body)) return std::move(*e);
  if (auto e = classify_common_status(status, body)) return std::move(*e);
  if (auto e = recover_wrapped_error(status, body, retry)) return std::move(*e);
  return fallback_http_error(status, body, retry);
}

namespace {

std::optional<std::uint16_t> status_of_code(const Json& code) {
  std::uint64_t n = 0;
  // Unsigned values are taken first, so one too large for a signed 64-bit number is read as it is
  // and then refused by the range check.
  if (code.is_number_unsigned()) {
    n = code.get<std::uint64_t>();
  } else if (code.is_number_integer()) {
    if (code.get<std::int64_t>() < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(code.get<std::int64_t>());
  } else if (code.is_string()) {
    const auto& s = code.get_ref<const std::string&>();
    // Three digits are enough for the accepted range and keep stoull from throwing on overflow;
    // "0429" is refused for its length.
    if (s.empty() || s.size() > 3) return std::nullopt;
    for (char c : s)
      if (c < '0' || c > '9') return std::nullopt;
    n = std::stoull(s);
  } else {
    return std::nullopt;
  }
  if (n < 400 || n > 599) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// Matches whole words in exact case. The status only steers the chain that follows:
// overloaded_error becomes 529, which the fallback reports as a rate limit when no earlier step
// answers.
std::optional<std::uint16_t> status_of_word(const Json& word) {
  if (!word.is_string()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::uint16_t> kWords[] = {
      {"invalid_request_error", 400}, {"content_filter", 400},      {"model_not_found", 400},
      {"context_length_exceeded", 400}, {"authentication_error", 401}, {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},   {"rate_limit_error", 429},
      {"rate_limit_exceeded", 429},   {"api_error", 500},           {"server_error", 500},
      {"overloaded_error", 529},
  };
  const auto& s = word.get_ref<const std::string&>();
  for (const auto& [w, status] : kWords)
    if (s == w) return status;
  return std::nullopt;
}

// The pointer refers into v and lasts only as long as v is unchanged. Anything but an object gives
// null, so an error sent as plain text or null needs no special case.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

ProviderError classify_stream_error(const Json& event, const Json& error, ClassifyError classify) {
  const Json* code = member(error, "code");
  const Json* type = member(error, "type");
  std::optional<std::uint16_t> status;
  // A numeric code is the most exact, then the type, then the code as a word. With type
  // "server_error" and code "rate_limit_exceeded" the type wins and the status is 500.
  if (code) status = status_of_code(*code);
  if (!status && type) status = status_of_word(*type);
  if (!status && code) status = status_of_word(*code);
  // The whole event is searched, not just the message. A context_length_exceeded code thus maps to
  // 400, and unless an earlier step answers, the phrase search finds that same word and reports
  // the overflow.
  const std::string body = json::compact(event);
  if (status) return classify_status(*status, body, std::nullopt, classify);
  if (auto e = recover_wrapped_error(200, body, std::nullopt)) return std::move(*e);
  std::string message;
  if (const Json* m = member(error, "message"); m && m->is_string()) message = m->get<std::string>();
  // A type without a message still gets the separator: "some_error" gives "some_error: ".
  if (type && type->is_string() && !type->get_ref<const std::string&>().empty())
    return ProviderError::stream_interrupted(type->get<std::string>() + ": " + message);
  return ProviderError::stream_interrupted(message);
}

}  // namespace tarnwick::providers
