// The fetch tool's pure parts and its request loop against a scripted sender.
#include "tools/fetch/fetch_tool.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.hpp"
#include "tools/fake_host.hpp"

namespace tarnwick::tools::fetch {
namespace {

// Valid input comes as an object or as a positional array, and both give the same pair of url and
// max_length. A max_length that is absent or null falls back to 100000, and unknown keys such as
// "other" are ignored.
TEST(FetchArgs, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::string url;
    std::uint64_t max_length;
  };
  // The fourth row holds the largest value a 64-bit unsigned integer can take, so a parser that
  // went through a signed or floating type would fail here.
  const Case ok[] = {
      {R"({"url": "https://a.com/"})", "https://a.com/", 100000},
      {R"({"url": "https://a.com/", "max_length": 5, "other": 1})", "https://a.com/", 5},
      {R"({"url": "https://a.com/", "max_length": null})", "https://a.com/", 100000},
      {R"({"url": "u", "max_length": 18446744073709551615})", "u", 18446744073709551615u},
      {R"(["https://a.com/"])", "https://a.com/", 100000},
      {R"(["https://a.com/", 7])", "https://a.com/", 7},
  };
  for (const auto& c : ok) {
    auto args = FetchArgs::from_json(Json::parse(c.json));
    ASSERT_TRUE(args.has_value()) << c.json << ": " << args.error().message();
    EXPECT_EQ(args->url, c.url) << c.json;
    EXPECT_EQ(args->max_length, c.max_length) << c.json;
  }
  struct Bad {
    const char* json;
    const char* message;
  };
  // The whole message is compared, so rewording an error breaks this table. A negative or
  // fractional max_length is refused rather than clamped or rounded, and an array must have one or
  // two elements.
  const Bad bad[] = {
      {R"({})", "missing field `url`"},
      {R"({"url": 5})", "`url`: invalid type: integer `5`, expected a string"},
      {R"({"url": "u", "max_length": -1})",
       "`max_length`: invalid type: integer `-1`, expected a non-negative integer"},
      {R"({"url": "u", "max_length": 1.5})",
       "`max_length`: invalid type: floating point `1.5`, expected a non-negative integer"},
      {R"([])", "invalid length 0, expected an array of 1 or 2 elements"},
      {R"(["u", 1, 2])", "invalid length 3, expected an array of 1 or 2 elements"},
      {R"("u")", "invalid type: string \"u\", expected a map"},
  };
  for (const auto& c : bad) {
    auto args = FetchArgs::from_json(Json::parse(c.json));
    ASSERT_FALSE(args.has_value()) << c.json;
    EXPECT_EQ(args.error().message(), c.message) << c.json;
  }
}

// The first argument turns impersonation on; the second says whether this is the opening request
// of a fetch. Without impersonation the second makes no difference, while with it Sec-Fetch-Site
// changes from "none" to "same-origin".
TEST(FetchHeaders, PlainAndImpersonating) {
  EXPECT_EQ(request_headers(false, true),
            (std::vector<Header>{{"Accept", "text/markdown, text/html, */*"},
                                 {"User-Agent", "tarnwick/0.1.30"}}));
  EXPECT_EQ(request_headers(false, false), request_headers(false, true));
  const auto first = request_headers(true, true);
  const auto later = request_headers(true, false);
  // This has to be an ASSERT: the checks below index into the vector, and a shorter list would be
  // read out of bounds.
  ASSERT_EQ(first.size(), 11u);
  std::vector<std::string> names;
  for (const auto& [name, value] : first) names.push_back(name);
  // Names are compared in sequence, so the order of the headers is part of the contract. It also
  // fixes index 8 as Sec-Fetch-Site, which the redirect test further down relies on.
  EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language", "sec-ch-ua",
                                             "sec-ch-ua-mobile", "sec-ch-ua-platform",
                                             "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                             "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
  EXPECT_EQ(first[3].second,
            "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"");
  EXPECT_EQ(first[5].second, "\"macOS\"");
  EXPECT_EQ(first[8].second, "none");
  EXPECT_EQ(later[8].second, "same-origin");
}

// The budget covers header and body together, but the header is written whole even when the budget
// is 0, and the truncation marker is added on top of it. With header.size() + 4, four bytes
// remain, so "hello" becomes "hell" plus the marker.
TEST(FetchOutput, FormatsWithinTheBudget) {
  const std::string header = "URL: u\nStatus: 200\nContent-Type: text/plain\nSize: 5 bytes\n\n";
  EXPECT_EQ(format_output("u", 200, "text/plain", 5, "hello", 1000), header + "hello");
  EXPECT_EQ(format_output("u", 200, "text/plain", 5, "hello", header.size() + 5), header + "hello");
  EXPECT_EQ(format_output("u", 200, "text/plain", 5, "hello", header.size() + 4),
            header + "hell\n\n[Content truncated...]");
  EXPECT_EQ(format_output("u", 200, "text/plain", 5, "hello", 0),
            header + "\n\n[Content truncated...]");
  // An empty body loses nothing, so no marker appears even with a budget of 0.
  EXPECT_EQ(format_output("u", 200, "text/plain", 5, "", 0), header);
  EXPECT_EQ(format_output("u", 404, "", 0, "", 1000),
            "URL: u\nStatus: 404\nContent-Type: \nSize: 0 bytes\n\n");
  // A cut inside a character moves back to its start.
  const std::string text = "ab\xC3\xA9";  // "abé"
  // The text is four bytes long and the last character takes two of them. A budget of three would
  // split that character, so two bytes are kept.
  EXPECT_EQ(format_output("u", 200, "text/plain", 5, text, header.size() + 3),
            header + "ab\n\n[Content truncated...]");
}

TEST(FetchOutput, RedirectNotice) {
  EXPECT_EQ(redirect_text({"https://site.test/a", "https://other.test/b", 301}),
            "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: "
            "https://site.test/a\nRedirect URL: https://other.test/b\nStatus: 301\n\nTo fetch the "
            "content, make a new fetch request with the redirect URL.");
}

TEST(FetchTool, ConvertsIntoATool) {
  const Tool tool = FetchTool{};
  EXPECT_EQ(tool.name, "fetch");
  EXPECT_TRUE(tool.concurrent);
  // The tool carries the trimmed description, while tool_description() itself still ends in a
  // newline, as the next check shows.
  EXPECT_EQ(tool.description(), std::string(text::trim(tool_description())));
  EXPECT_TRUE(tool_description().ends_with("if a tool is registered to run it.\n"));
  EXPECT_EQ(tool.schema()->source(), tool_schema_document());
  EXPECT_EQ(tool_schema_document()["required"], Json::array({"url"}));
  EXPECT_EQ(tool.timeout, ToolTimeout::fixed(std::chrono::seconds(60)));

  // A zero timeout means no limit at all, not an immediate expiry. A FetchTool left untouched gets
  // 60 seconds.
  FetchTool unlimited;
  unlimited.timeout = std::chrono::nanoseconds(0);
  EXPECT_EQ(Tool(unlimited).timeout, ToolTimeout::none());
  FetchTool short_limit;
  short_limit.timeout = std::chrono::seconds(2);
  EXPECT_EQ(Tool(short_limit).timeout, ToolTimeout::fixed(std::chrono::seconds(2)));
}

// ---- the request loop ----

struct Scripted {
  // Answers are used up from the front, one for each request, and requests keeps what was sent in
  // order. Neither has a lock; a test reads them after run_sync has returned, when the loop is
  // finished.
  std::deque<std::expected<FetchResponse, SendFailure>> answers;
  std::vector<FetchRequest> requests;
};

// Both parameters are taken by value so that they live in the coroutine frame until it completes.
// The request is recorded before an answer is looked up, so the count includes a request that
// found the script empty.
asio::awaitable<std::expected<FetchResponse, SendFailure>> answer_next(
    std::shared_ptr<Scripted> script, FetchRequest request) {
  script->requests.push_back(std::move(request));
  // Calling front() on an empty deque is undefined, so a script that runs out answers with a send
  // failure. The loop then reports "request_failed|no more answers", which no test expects.
  if (script->answers.empty()) co_return std::unexpected(SendFailure{"no more answers"});
  auto answer = std::move(script->answers.front());
  script->answers.pop_front();
  co_return answer;
}

// The lambda is not a coroutine itself. It hands a copy of the shared pointer to answer_next, so a
// pending answer does not depend on the closure staying alive.
Send scripted(std::shared_ptr<Scripted> script) {
  return [script](FetchRequest request) { return answer_next(script, std::move(request)); };
}

FetchResponse redirect(long status, std::optional<std::string> location) {
  FetchResponse r;
  r.status = status;
  r.location = std::move(location);
  return r;
}

FetchResponse page(long status, std::string content_type, std::string body) {
  FetchResponse r;
  r.status = status;
  r.content_type = std::move(content_type);
  // The size must be taken before the body is moved from on the next line.
  r.body_bytes = body.size();
  r.body = std::move(body);
  return r;
}

// Replaces the message templates with a short tag and the bare placeholders. A test can then tell
// which failure was reported and with which values, without depending on the real wording.
prompts::DirectiveStore spelled_out() {
  prompts::DirectiveStore store;
  store.set("fetch_request_failed", "request_failed|{{ error }}");
  store.set("fetch_redirect_location_missing", "location_missing");
  store.set("fetch_too_many_redirects", "too_many|{{ limit }}");
  store.set("fetch_body_not_read", "body_not_read|{{ error }}");
  store.set("fetch_response_too_large", "too_large|{{ bytes }}|{{ limit }}");
  store.set("fetch_host_not_resolvable", "not_resolvable|{{ host }}");
  return store;
}

// Runs one fetch to its end on the executor and blocks for the result, so a test can look at the
// script straight afterwards. The error side is the rendered directive text from spelled_out().
std::expected<FetchedContent, std::string> loop(std::shared_ptr<Scripted> script,
                                                std::string url = "https://site.test/a",
                                                bool impersonate = false,
                                                AddressPolicy policy = {}) {
  const auto store = spelled_out();
  const Send send = scripted(script);
  // The lambda captures nothing and takes its inputs by value, because captures live in the
  // closure while parameters live in the coroutine frame. Store, policy and sender therefore stay
  // valid for as long as the awaited fetch runs.
  auto run = [](std::string url, bool impersonate, prompts::DirectiveStore store,
                AddressPolicy policy,
                Send send) -> asio::awaitable<std::expected<FetchedContent, std::string>> {
    co_return co_await fetch(std::move(url), impersonate, store, policy, send);
  };
  return testing::run_sync(run(std::move(url), impersonate, store, policy, send));
}

std::vector<std::string> urls(const Scripted& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests) out.push_back(r.url);
  return out;
}

TEST(FetchLoop, FollowsRedirectsWithinTheOrigin) {
  auto script = std::make_shared<Scripted>();
  script->answers = {redirect(301, "https://www.site.test/b#frag"), redirect(302, "c?x=1"),
                     redirect(307, "/d"), redirect(308, "//site.test/e"),
                     page(200, "text/html; charset=utf-8", "<p>done &amp; dusted</p>")};
  auto result = loop(script, "https://site.test/a#top", true);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto* p = std::get_if<Page>(&*result);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(p->text, "done & dusted");
  // The size counts the 24 bytes of the raw body, markup and entity included, not the 13
  // characters of the stripped text.
  EXPECT_EQ(p->size, 24u);
  // Fragments are not sent.
  EXPECT_EQ(urls(*script),
            (std::vector<std::string>{"https://site.test/a", "https://www.site.test/b",
                                      "https://www.site.test/c?x=1", "https://www.site.test/d",
                                      "https://site.test/e"}));
  EXPECT_EQ(script->requests[0].headers[8].second, "none");
  EXPECT_EQ(script->requests[1].headers[8].second, "same-origin");
}

// A change of port or a step from https to http stops the loop just as another host does. The
// caller gets a notice instead of a page.
TEST(FetchLoop, ReportsRedirectsElsewhere) {
  struct Case {
    const char* name;
    std::string location;
    std::string target;
  };
  const Case cases[] = {
      {"another host", "https://other.test/x", "https://other.test/x"},
      {"another port", "https://site.test:8443/x", "https://site.test:8443/x"},
      {"plain http", "http://site.test/x", "http://site.test/x"},
      {"scheme-relative elsewhere", "//other.test/y", "https://other.test/y"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Scripted>();
    // The first hop stays on the origin, which shows that the notice names the URL first asked for
    // and not the intermediate /b. The status comes from the redirect that left the origin.
    script->answers = {redirect(302, "/b"), redirect(301, c.location)};
    auto result = loop(script);
    ASSERT_TRUE(result.has_value()) << c.name;
    const auto* notice = std::get_if<RedirectNotice>(&*result);
    ASSERT_NE(notice, nullptr) << c.name;
    EXPECT_EQ(notice->original, "https://site.test/a") << c.name;
    EXPECT_EQ(notice->target, c.target) << c.name;
    EXPECT_EQ(notice->status, 301) << c.name;
    // Two requests mean that the foreign target itself was not contacted.
    EXPECT_EQ(script->requests.size(), 2u) << c.name;
  }
}

// A Location header alone does not cause a redirect. A 303 is returned as a page like a 404 or a
// 500, whereas 301, 302, 307 and 308 are followed elsewhere in these tests.
TEST(FetchLoop, StatusesThatAreNotFollowed) {
  for (long status : {200L, 303L, 304L, 404L, 500L}) {
    auto script = std::make_shared<Scripted>();
    auto answer = page(status, "text/plain", "body");
    answer.location = "https://site.test/elsewhere";
    script->answers = {answer};
    auto result = loop(script);
    ASSERT_TRUE(result.has_value()) << status;
    const auto* p = std::get_if<Page>(&*result);
    ASSERT_NE(p, nullptr) << status;
    EXPECT_EQ(p->status, status);
    EXPECT_EQ(p->text, "body");
  }
}

TEST(FetchLoop, StopsAtTheEleventhRedirect) {
  auto script = std::make_shared<Scripted>();
  // Ten redirects plus the final page make eleven requests, the most one fetch may send.
  for (int i = 0; i < 10; ++i) script->answers.push_back(redirect(302, "/r" + std::to_string(i)));
  script->answers.push_back(page(200, "text/plain", "ten redirects are fine"));
  auto ten = loop(script);
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(std::get<Page>(*ten).text, "ten redirects are fine");

  auto again = std::make_shared<Scripted>();
  for (int i = 0; i < 11; ++i) again->answers.push_back(redirect(302, "/r" + std::to_string(i)));
  auto eleven = loop(again);
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "too_many|10");
  // The eleventh redirect is received but its target is not requested. A twelfth request would
  // have found the script empty and given request_failed instead of too_many.
  EXPECT_EQ(again->requests.size(), 11u);
}

TEST(FetchLoop, Failures) {
  struct Case {
    const char* name;
    std::expected<FetchResponse, SendFailure> answer;
    std::string error;
  };
  // The flag decides the outcome, not the status or the empty body. The byte counts in the
  // expected error are 11 MiB received against a limit of 10 MiB.
  auto too_large = page(200, "text/plain", "");
  too_large.too_large = true;
  too_large.body_bytes = 11534336;
  auto unreadable = page(200, "text/plain", "");
  unreadable.body_error = "Failure when receiving data from the peer";
  // Setting the second field of SendFailure turns the error into not_resolvable with the host, and
  // the text "refused" is dropped. A location with non-ASCII or control bytes is treated as if
  // there were none.
  const Case cases[] = {
      {"send failed", std::unexpected(SendFailure{"Could not connect"}),
       "request_failed|Could not connect"},
      {"address refused", std::unexpected(SendFailure{"refused", true}),
       "not_resolvable|site.test"},
      {"no location", redirect(301, std::nullopt), "location_missing"},
      {"unusable location", redirect(301, "/caf\xC3\xA9"), "location_missing"},
      {"control in location", redirect(301, "/a\x01"), "location_missing"},
      {"too large", too_large, "too_large|11534336|10485760"},
      {"body not read", unreadable, "body_not_read|Failure when receiving data from the peer"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Scripted>();
    script->answers = {c.answer};
    auto result = loop(script);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(FetchLoop, RedirectTargetsAreCheckedLikeTheFirstAddress) {
  // A same-origin target is validated again before it is sent.
  auto script = std::make_shared<Scripted>();
  script->answers = {redirect(302, "https://localhost./x")};
  // The starting URL has the same host and is still sent, which is the one request counted below.
  // The refusal therefore comes from checking the redirect target.
  auto result = loop(script, "https://localhost./a", false, AddressPolicy{false});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "not_resolvable|localhost.");
  EXPECT_EQ(script->requests.size(), 1u);
}

// Tags are stripped when the content type begins with lower-case "text/html", whatever parameters
// follow. Other types, upper-case spelling and a missing type leave the body as it is.
TEST(FetchLoop, ContentTypeRule) {
  struct Case {
    std::optional<std::string> content_type;
    std::string shown;
    std::string text;
  };
  const std::string body = "<b>x</b>";
  const Case cases[] = {
      {"text/html", "text/html", "x"},
      {"text/html;charset=latin1", "text/html;charset=latin1", "x"},
      {"TEXT/HTML", "TEXT/HTML", body},
      {"application/xhtml+xml", "application/xhtml+xml", body},
      {"application/json", "application/json", body},
      {std::nullopt, "", body},
      {"text/html\xC2\xA0", "", body},  // not visible ASCII: no content type at all
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Scripted>();
    auto answer = page(200, "", body);
    // page() takes a plain string and cannot express a missing header, so the optional value is
    // set afterwards.
    answer.content_type = c.content_type;
    script->answers = {answer};
    auto result = loop(script);
    ASSERT_TRUE(result.has_value());
    const auto& p = std::get<Page>(*result);
    EXPECT_EQ(p.content_type, c.shown) << c.shown;
    EXPECT_EQ(p.text, c.text) << c.shown;
  }
  // Invalid UTF-8 becomes U+FFFD; the size is that of the body as received.
  auto script = std::make_shared<Scripted>();
  script->answers = {page(200, "text/plain", "a\xFF")};
  auto result = loop(script);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<Page>(*result).text, "a\xEF\xBF\xBD");
  EXPECT_EQ(std::get<Page>(*result).size, 2u);
}

}  // namespace
}  // namespace tarnwick::tools::fetch
