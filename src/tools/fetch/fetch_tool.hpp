// FetchTool: the `fetch` tool, which reads one web page over HTTPS.
//
//   agent.tool(FetchTool{}.to_tool());                       // 60 s limit, plain headers
//   FetchTool browser; browser.impersonate = true;           // a desktop browser's headers
//
// A call validates the address (url.hpp), then runs the request loop: GET over HTTPS with the
// headers of `request_headers`, redirects followed by the loop itself and only within the same
// origin (at most 10), a redirect elsewhere reported to the model as a notice; the body capped
// at 10 MiB, decoded as UTF-8, HTML stripped to text (html.hpp); the output is a header block
// and the text, cut to `max_length` bytes. Each call opens fresh connections and nothing is
// kept between calls. The loop is written against `Send`, so it is tested without a network;
// `run` sends through the providers' HTTP transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "event/event.hpp"
#include "json/value.hpp"
#include "prompts/directives.hpp"
#include "tools/fetch/url.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools::fetch {

inline constexpr std::uint64_t kMaxBodyBytes = 10485760;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::uint64_t kDefaultMaxLength = 100000;
inline constexpr std::string_view kUserAgent = "tarnwick/0.1.30";

using Header = std::pair<std::string, std::string>;

// The arguments of one call, from {"url": .., "max_length": ..} or [url] or [url, max_length].
struct FetchArgs {
  std::string url;
  std::uint64_t max_length = kDefaultMaxLength;
  static std::expected<FetchArgs, ToolError> from_json(const Json& value);
};

// The headers of one request, in order; `first` marks the first request of a call.
std::vector<Header> request_headers(bool impersonate, bool first);

// One request as the loop asks for it, and what came back.
struct FetchRequest {
  std::string url;  // without its fragment
  std::vector<Header> headers;
};

struct FetchResponse {
  long status = 0;
  // The first of each header in the final response (interim ones and proxies' are dropped).
  std::optional<std::string> location;
  std::optional<std::string> content_type;
  std::string body;                       // at most kMaxBodyBytes, decoded when it came compressed
  std::uint64_t body_bytes = 0;           // the size known: Content-Length or the bytes received
  bool too_large = false;                 // past kMaxBodyBytes: the body was not read to its end
  std::optional<std::string> body_error;  // the body could not be read
};

// Why a request got no status: the client's error text, or a connection refused because the
// address it was about to open is not a public one.
struct SendFailure {
  std::string error;
  bool address_refused = false;
};

// Sends one GET.
using Send =
    std::function<asio::awaitable<std::expected<FetchResponse, SendFailure>>(FetchRequest)>;

// 301, 302, 307 and 308: the statuses the loop follows.
bool is_redirect_status(long status);

struct Page {
  long status = 0;
  std::string content_type;
  std::uint64_t size = 0;  // the body's bytes as received
  std::string text;
};

struct RedirectNotice {
  std::string original;  // the first requested address (after the https upgrade)
  std::string target;
  long status = 0;
};

using FetchedContent = std::variant<Page, RedirectNotice>;

// The request loop from a validated address: redirects followed within the origin (each target
// checked like the first address), a page or a notice, or the failure text.
asio::awaitable<std::expected<FetchedContent, std::string>> fetch(
    std::string url, bool impersonate, const prompts::DirectiveStore& directives,
    AddressPolicy policy, const Send& send);

// "URL: ..\nStatus: ..\nContent-Type: ..\nSize: .. bytes\n\n" and the text, cut at a character
// boundary to what `max_length` leaves, with "\n\n[Content truncated...]" after a cut.
std::string format_output(std::string_view url, long status, std::string_view content_type,
                          std::uint64_t size, std::string_view text, std::uint64_t max_length);

// The notice for a redirect to another origin.
std::string redirect_text(const RedirectNotice& notice);

// Settings only tests may set: name overrides to this machine, the loopback allowance and a CA.
// Never reachable by the model or the environment.
struct FetchTestHooks {
  std::vector<std::string> resolve;  // "host:port:address" entries, as CURLOPT_RESOLVE takes
  std::string ca_file;               // trusted instead of the system roots when set
  bool allow_private = false;
};

struct FetchTool {
  // Replaces the 60-second limit; zero means none.
  std::optional<std::chrono::nanoseconds> timeout;
  bool impersonate = false;
  // Loopback and private addresses may be fetched (off: they are refused).
  bool allow_private = false;
  std::shared_ptr<const FetchTestHooks> test_hooks;

  // The tool named "fetch": description, schema, concurrent, the timeout, a handler running
  // `run` with these settings.
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

// The description as given (the tool stores it trimmed), and the schema document.
std::string_view tool_description();
const Json& tool_schema_document();

// One call: the handler's body.
asio::awaitable<Event> run(FetchTool settings, FetchArgs arguments, ToolContext context);

}  // namespace tarnwick::tools::fetch

namespace tarnwick {
using tools::fetch::FetchTool;
}  // namespace tarnwick
