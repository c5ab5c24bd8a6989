#include "tools/fetch/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "providers/endpoint.hpp"
#include "providers/http.hpp"
#include "runtime/blocking.hpp"
#include "runtime/guarded.hpp"

namespace tarnwick::tools::fetch {

namespace {

struct Client {
  providers::ClientHandle client;
  std::shared_ptr<const FetchTestHooks> hooks;
  bool allow_private = false;
};

std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  const http::Header* h = http::find_header(headers, "content-length");
  if (!h) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = h->value.data() + h->value.size();
  auto [ptr, ec] = std::from_chars(h->value.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::string> first(const http::Headers& headers, std::string_view name) {
  const http::Header* h = http::find_header(headers, name);
  if (!h) return std::nullopt;
  return h->value;
}

asio::awaitable<std::expected<FetchResponse, SendFailure>> send_one(std::shared_ptr<Client> self,
                                                                    FetchRequest outgoing) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(outgoing.url);
  self->client->apply(request);  // extra roots, proxies
  for (auto& [name, value] : outgoing.headers)
    request.headers.push_back({std::move(name), std::move(value)});
  request.timeout = std::chrono::milliseconds(0);  // the tool's own limit bounds the call
  request.fresh_connection = true;                 // each call its own connections
  request.forbid_reuse = true;
  // Many fetches open many TLS connections at once; on a reactor of their own those
  // handshakes never hold up a streamed model call.
  request.separate_reactor = true;
  request.accept_encoding = "";  // compressed bodies are decoded; the cap counts decoded bytes
  if (self->hooks) {
    // The loopback site of a test: reached directly, trusted through its own CA alone (roots
    // from SSL_CERT_FILE would take the place of the CA file).
    request.resolve = self->hooks->resolve;
    request.proxy = http::ProxySettings{};
    if (!self->hooks->ca_file.empty()) {
      request.ca_file = self->hooks->ca_file;
      request.extra_roots = http::Certificates{};
    }
  }
  // A direct connection's address is vetted; through a proxy the socket reaches the proxy.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  const bool proxied = request.proxy && !request.proxy->proxy.empty();
  if (!self->allow_private && !proxied) {
    request.vet_address = [refused](const http::SocketAddress& a) -> std::optional<std::string> {
      const auto* family = reinterpret_cast<const sa_family_t*>(a.address);
      bool is_private = true;
      if (a.address && *family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a.address);
        is_private = is_private_address(reinterpret_cast<const unsigned char*>(&in->sin_addr), 4);
      } else if (a.address && *family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.address);
        is_private = is_private_address(in6->sin6_addr.s6_addr, 16);
      }
      if (!is_private) return std::nullopt;
      refused->store(true);
      return fmt::format("connection to {} refused: not a public address", a.ip);
    };
  }

  auto sending = http::send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(SendFailure{sent.error().message(), refused->load()});

  http::Response& response = *sent;
  FetchResponse out;
  out.status = response.status();
  out.location = first(response.headers(), "location");
  out.content_type = first(response.headers(), "content-type");
  if (is_redirect_status(out.status)) co_return out;  // the body is not needed
  // The declared length refuses before the body, unless the body comes compressed: then the
  // length is of the coded bytes, and the decoded ones are what counts.
  const http::Header* coding = http::find_header(response.headers(), "content-encoding");
  const bool identity = !coding || coding->value.empty() || coding->value == "identity";
  if (auto length = content_length(response.headers());
      identity && length && *length > kMaxBodyBytes) {
    out.too_large = true;
    out.body_bytes = *length;
    co_return out;
  }
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      out.body_error = chunk.error().message();
      break;
    }
    if (!*chunk) break;
    out.body += **chunk;
    if (out.body.size() > kMaxBodyBytes) {
      // Stop reading at once: dropping the response abandons the transfer.
      out.too_large = true;
      out.body_bytes = out.body.size();
      out.body.clear();
      break;
    }
  }
  out.body_bytes = std::max<std::uint64_t>(out.body_bytes, out.body.size());
  co_return out;
}

// The client settings (extra roots, the environment proxies are read from) as last built,
// with the variables they were read from: rebuilt only when those change. Connections are
// not shared: each request opens its own and closes it.
struct RootsSource {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
  bool operator==(const RootsSource&) const = default;
};
struct CachedClient {
  RootsSource source;
  providers::ClientHandle client;
};
runtime::Guarded<std::optional<CachedClient>>& clients() {
  static runtime::Guarded<std::optional<CachedClient>> cache;
  return cache;
}

// Lock order: build_mutex, then clients().
std::mutex build_mutex;

providers::ClientHandle cached_client(const RootsSource& source) {
  return clients().with([&](const std::optional<CachedClient>& cached) {
    return cached && cached->source == source ? cached->client : providers::ClientHandle();
  });
}

// On the blocking pool.
std::expected<providers::ClientHandle, std::string> build_once(const providers::Environment& env,
                                                               const RootsSource& source) {
  std::lock_guard lock(build_mutex);
  if (auto client = cached_client(source)) return client;
  auto built = providers::build_client(providers::Timeout(0), env);
  if (!built) return std::unexpected(built.error().message());
  clients().set(CachedClient{source, *built});
  return *built;
}

}  // namespace

asio::awaitable<std::expected<Send, std::string>> make_sender(FetchTool settings) {
  const bool test_site = settings.test_hooks && !settings.test_hooks->ca_file.empty();
  // A test's loopback site is reached directly and trusted through its CA alone: nothing of
  // the environment applies.
  providers::ClientHandle client;
  if (test_site) {
    auto built =
        providers::build_client(providers::Timeout(0), providers::Environment::from_map({}));
    if (!built) co_return std::unexpected(built.error().message());
    client = std::move(*built);
  }
  const providers::Environment env = providers::Environment::process();
  RootsSource source{env.raw("SSL_CERT_FILE"), env.raw("SSL_CERT_DIR")};
  if (!client) client = cached_client(source);
  if (!client) {
    // Reading the roots reads files (a whole directory with SSL_CERT_DIR): off the executor.
    // Calls that start together wait for one build rather than each reading the roots.
    auto building = runtime::blocking([env, source] { return build_once(env, source); });
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected(std::move(built.error()));
    client = std::move(*built);
  }
  auto self = std::make_shared<Client>();
  self->client = std::move(client);
  self->hooks = settings.test_hooks;
  self->allow_private =
      settings.allow_private || (settings.test_hooks && settings.test_hooks->allow_private);
  co_return Send([self](FetchRequest request) { return send_one(self, std::move(request)); });
}

}  // namespace tarnwick::tools::fetch
