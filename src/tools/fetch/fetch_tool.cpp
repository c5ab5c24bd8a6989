/*
 * Fetches a page as text by sending one GET per hop and deciding after each answer whether to go
 * on. `FetchArgs::from_json` reads the arguments; `fetch` then loops over the caller's `Send`,
 * which hands redirects back unfollowed, and ends with a page, a redirect notice or a rendered
 * failure text. `format_output` and `redirect_text` turn the first two into the final string. The
 * loop runs `validate_url` on redirect targets only, so the starting URL has to be validated
 * before `fetch` is called.
 */
#include "tools/fetch/fetch_tool.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "json/json.hpp"
#include "text/text.hpp"
#include "tools/fetch/html.hpp"

namespace tarnwick::tools::fetch {

namespace {

// The figures in this text are written out by hand. A change to the redirect limit, the body cap
// or the default `max_length` has to be repeated here, or the model is told the old one.
constexpr std::string_view kDescription =
    "Fetch a URL over HTTPS and return its content as text: HTML becomes readable plain text, "
    "while JSON, text, and markdown pass through. HTTP is upgraded to HTTPS. Output is truncated "
    "to `max_length` chars (default 100 000). Limits: 60 s timeout, 10 MB body cap, 10 same-host "
    "redirect hops.\n"
    "\n"
    "- A cross-host redirect is surfaced, not followed: the tool returns a `REDIRECT DETECTED` "
    "message with the new URL; call `fetch` again with it.\n"
    "- Authenticated or private URLs fail; do not retry. Fall back to a specialized tool if one "
    "is registered.\n"
    "\n"
    "## When NOT to use\n"
    "\n"
    "- Private/authenticated URLs (Nextcloud, GitLab, Confluence, Jira, dashboards): check for a "
    "specialized tool first.\n"
    "- GitHub URLs: prefer `gh pr view` / `gh issue view` / `gh api`, if a tool is registered to "
    "run them.\n"
    "- Custom headers, methods, or bodies: use `curl`, if a tool is registered to run it.\n";

constexpr std::string_view kTruncated = "\n\n[Content truncated...]";

// Tabs and visible ASCII only: a header value the loop may use.
bool is_usable_value(std::string_view value) {
  // The cast makes bytes from 0x80 up compare as 128 to 255 whether or not `char` is signed. DEL
  // (0x7F) fails the upper bound as well, and an empty value passes.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::string failure(const prompts::DirectiveStore& directives, std::string_view name,
                    std::span<const prompts::Pair> pairs = {}) {
  return directives.render(name, pairs);
}

// The pair only views `error`, so the text must stay alive until `render` has returned its own
// string.
std::string error_text(const prompts::DirectiveStore& directives, std::string_view name,
                       std::string_view error) {
  const std::array<prompts::Pair, 1> pairs = {{{"error", error}}};
  return failure(directives, name, pairs);
}

// A JSON number can be held as unsigned or as signed, so a non-negative value is taken from either
// form. -1, 5.0 and "5" all end in the error.
std::expected<std::uint64_t, ToolError> read_max_length(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::unexpected(ToolError{fmt::format(
      "`max_length`: invalid type: {}, expected a non-negative integer", json::describe(value))});
}

std::expected<std::string, ToolError> read_url(const Json& value) {
  if (!value.is_string())
    return std::unexpected(ToolError{
        fmt::format("`url`: invalid type: {}, expected a string", json::describe(value))});
  return value.get<std::string>();
}

}  // namespace

// The sender uses this same test to skip the body, so a status added here also loses its body
// there. Any other status, 404 included, goes on to become a page.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 307 || status == 308;
}

// Accepts an object or a positional array, such as ["<url>", 5000]. A `max_length` that is absent
// or null leaves the default of `FetchArgs` in place, and unknown object members are ignored. The
// first bad value decides the error.
std::expected<FetchArgs, ToolError> FetchArgs::from_json(const Json& value) {
  FetchArgs args;
  if (value.is_array()) {
    if (value.empty() || value.size() > 2)
      return std::unexpected(ToolError{
          fmt::format("invalid length {}, expected an array of 1 or 2 elements", value.size())});
    auto url = read_url(value[0]);
    if (!url) return std::unexpected(std::move(url.error()));
    args.url = std::move(*url);
    if (value.size() == 2 && !value[1].is_null()) {
      auto max = read_max_length(value[1]);
      if (!max) return std::unexpected(std::move(max.error()));
      args.max_length = *max;
    }
    return args;
  }
  if (!value.is_object())
    return std::unexpected(
        ToolError{fmt::format("invalid type: {}, expected a map", json::describe(value))});
  auto it = value.find("url");
  if (it == value.end()) return std::unexpected(ToolError{"missing field `url`"});
  auto url = read_url(*it);
  if (!url) return std::unexpected(std::move(url.error()));
  args.url = std::move(*url);
  auto max = value.find("max_length");
  if (max != value.end() && !max->is_null()) {
    auto length = read_max_length(*max);
    if (!length) return std::unexpected(std::move(length.error()));
    args.max_length = *length;
  }
  return args;
}

// `first` changes only Sec-Fetch-Site, and only in the browser-like set. "same-origin" is correct
// for each later request because `fetch` follows no target of another origin.
std::vector<Header> request_headers(bool impersonate, bool first) {
  if (!impersonate)
    return {{"Accept", "text/markdown, text/html, */*"}, {"User-Agent", std::string(kUserAgent)}};
  return {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/133.0.0.0 Safari/537.36"},
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"sec-ch-ua",
       "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\""},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"macOS\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", first ? "none" : "same-origin"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

// `directives` and `send` are held by reference across suspensions, so the caller must keep both
// alive until the coroutine has finished.
asio::awaitable<std::expected<FetchedContent, std::string>> fetch(
    std::string url, bool impersonate, const prompts::DirectiveStore& directives,
    AddressPolicy policy, const Send& send) {
  const std::string first = url;
  std::string current = std::move(url);
  // `request` counts the redirects already followed. With a limit of 10, requests 0 to 10 may be
  // sent, eleven in all, and a redirect in answer to request 10 is the failure.
  for (int request = 0;; ++request) {
    FetchRequest outgoing{std::string(without_fragment(current)),
                          request_headers(impersonate, request == 0)};
    auto sending = send(std::move(outgoing));
    auto response = co_await std::move(sending);
    if (!response && response.error().address_refused) {
      // A name that resolved to this machine or a private network is refused like one
      // written as such.
      const auto origin = parse_origin(current);
      // Named because the pair only views it; it is empty when `current` has no parsable origin.
      const std::string host = origin ? origin->host : std::string();
      const std::array<prompts::Pair, 1> pairs = {{{"host", host}}};
      co_return std::unexpected(failure(directives, "fetch_host_not_resolvable", pairs));
    }
    if (!response)
      co_return std::unexpected(
          error_text(directives, "fetch_request_failed", response.error().error));

    if (is_redirect_status(response->status)) {
      const auto& location = response->location;
      if (!location || !is_usable_value(*location))
        co_return std::unexpected(failure(directives, "fetch_redirect_location_missing"));
      std::string target = resolve_redirect_location(*location, current);
      // Tested before the hop limit and before validation, since nothing is sent to a target of
      // another origin. The notice carries the URL the call began with, not the previous hop,
      // along with the status of this last answer.
      if (!is_same_origin(current, target))
        co_return RedirectNotice{first, std::move(target), response->status};
      if (request == kMaxRedirects) {
        const std::string limit = std::to_string(kMaxRedirects);
        const std::array<prompts::Pair, 1> pairs = {{{"limit", limit}}};
        co_return std::unexpected(failure(directives, "fetch_too_many_redirects", pairs));
      }
      // A target is checked like the first address before anything is sent to it.
      auto checked = validate_url(target, directives, policy);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      // The next request goes to the string `validate_url` returned, not to `target`, so what was
      // checked is what gets used.
      current = std::move(*checked);
      continue;
    }

    Page page;
    page.status = response->status;
    if (response->content_type && is_usable_value(*response->content_type))
      page.content_type = *response->content_type;
    // When a transfer breaks off, `body` still holds the bytes read so far. Testing the error
    // first keeps that part from being returned as a whole page.
    if (response->body_error)
      co_return std::unexpected(
          error_text(directives, "fetch_body_not_read", *response->body_error));
    // The size test alone is not enough: the sender clears `body` when it passes the cap, and
    // leaves it empty when the declared length is already too large.
    if (response->too_large || response->body.size() > kMaxBodyBytes) {
      // Takes whichever count is known. After a refusal by declared length of 20000000 the body
      // size is 0, so 20000000 is reported.
      const std::string bytes = std::to_string(std::max<std::uint64_t>(
          response->body_bytes, static_cast<std::uint64_t>(response->body.size())));
      const std::string limit = std::to_string(kMaxBodyBytes);
      const std::array<prompts::Pair, 2> pairs = {{{"bytes", bytes}, {"limit", limit}}};
      co_return std::unexpected(failure(directives, "fetch_response_too_large", pairs));
    }
    // Taken before decoding and HTML stripping, both of which can change the length.
    page.size = response->body.size();
    std::string decoded = text::lossy_utf8(response->body);
    // A substring search, so that parameters may follow, as in "text/html; charset=utf-8".
    if (page.content_type.find("text/html") != std::string::npos)
      page.text = strip_html(decoded);
    else
      page.text = std::move(decoded);
    co_return page;
  }
}

// The header counts towards `max_length`: with a header of 78 bytes and a maximum of 100, 22 bytes
// are left for `text`. All lengths here are in bytes.
std::string format_output(std::string_view url, long status, std::string_view content_type,
                          std::uint64_t size, std::string_view text, std::uint64_t max_length) {
  std::string out = fmt::format("URL: {}\nStatus: {}\nContent-Type: {}\nSize: {} bytes\n\n", url,
                                status, content_type, size);
  // The comparison keeps the unsigned subtraction from wrapping. A maximum shorter than the header
  // gives a budget of 0, and the header is still written whole.
  const std::uint64_t budget = max_length > out.size() ? max_length - out.size() : 0;
  if (text.size() <= budget) {
    out += text;
    return out;
  }
  // The cast loses nothing, as `budget` is below `text.size()` here. The marker added next is not
  // part of the budget.
  out += text::cut_bytes(text, static_cast<std::size_t>(budget));
  out += kTruncated;
  return out;
}

std::string redirect_text(const RedirectNotice& notice) {
  return fmt::format(
      "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: {}\nRedirect "
      "URL: {}\nStatus: {}\n\nTo fetch the content, make a new fetch request with the redirect "
      "URL.",
      notice.original, notice.target, notice.status);
}

std::string_view tool_description() {
  return kDescription;
}

// Built on the first call and shared by reference for the rest of the process. It describes the
// object form only; the positional array is known to `from_json` alone.
const Json& tool_schema_document() {
  static const Json document = [] {
    Json properties = Json::object();
    properties["url"] = {
        {"type", "string"},
        {"description",
         "The URL to fetch. HTTP is upgraded to HTTPS. Max length 2000 characters."}};
    properties["max_length"] = {
        {"type", "integer"},
        {"description",
         "Max response length in characters (default: 100000). Increase only if the content is "
         "known to exceed the default."}};
    Json examples = Json::array();
    examples.push_back({{"url", "https://docs.example.com/guide/getting-started.html"}});
    examples.push_back(
        {{"url", "https://docs.example.com/api/reference.json"}, {"max_length", 300000}});
    return Json{{"type", "object"},
                {"description", "Fetch one URL as text."},
                {"properties", std::move(properties)},
                {"required", Json::array({"url"})},
                {"examples", std::move(examples)}};
  }();
  return document;
}

}  // namespace tarnwick::tools::fetch
