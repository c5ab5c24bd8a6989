// The fetch tool against the loopback service over TLS: names site.test, www.site.test and
// other.test pinned to 127.0.0.1 and a test CA, both through the test-only hooks.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "providers/http.hpp"
#include "runtime/executor.hpp"
#include "support/gzip.hpp"
#include "support/mock_model_server.hpp"
#include "tools/fetch/fetch_tool.hpp"

namespace tarnwick::tools::fetch {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::gzip;
using tarnwick::testing::MockModelServer;
using tarnwick::testing::Part;
using tarnwick::testing::Reply;
using tarnwick::testing::TestCa;

// Each test runs on a fresh fixture, so the scripted replies, the request log and the port belong
// to that test alone. The path through it is the same nearly everywhere: script a reply on
// server_, run a FetchTool through get() or call(), then check both the Event and what the server
// recorded. Only a tool that carries hooks_ can reach the server; a default FetchTool knows
// nothing of it.
class FetchNetwork : public ::testing::Test {
 protected:
  // The order matters: the server needs the certificate to start, and the pins need the port,
  // which is known only once the server runs. A fatal assertion here keeps GoogleTest from running
  // the test body, so the tests use server_ and hooks_ unchecked.
  void SetUp() override {
    auto identity = TestCa::shared().issue({"site.test", "www.site.test", "other.test"});
    ASSERT_TRUE(identity.has_value()) << identity.error();
    MockModelServer::Options options;
    options.tls = {*identity};
    server_ = MockModelServer::start(options);
    ASSERT_TRUE(server_);
    port_ = std::to_string(server_->port());
    auto hooks = std::make_shared<FetchTestHooks>();
    for (const char* name : {"site.test", "www.site.test", "other.test"})
      hooks->resolve.push_back(std::string(name) + ":" + port_ + ":127.0.0.1");
    hooks->ca_file = TestCa::shared().ca_file().string();
    hooks->allow_private = true;
    // Held as pointer to const from here on. A test that needs other settings copies the object
    // instead of changing it, as LoopbackIsRefusedWithoutTheHooks does.
    hooks_ = hooks;
  }

  // `path` must bring its own leading "/", since nothing is put between it and the port.
  std::string url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + port_ + std::string(path);
  }

  FetchTool tool(bool impersonate = false) const {
    FetchTool t;
    t.impersonate = impersonate;
    t.test_hooks = hooks_;
    return t;
  }

  // co_spawn hands its completion a result value even beside an exception, so the result type has
  // to be default-constructible; the optional gives Event that empty state. `work` is taken by
  // value so that the coroutine frame owns it.
  static asio::awaitable<std::optional<Event>> as_optional(asio::awaitable<Event> work) {
    co_return co_await std::move(work);
  }

  // Blocks the test thread while the coroutine runs on the runtime's executor. `t` stays alive in
  // this frame until the future is ready.
  Event call(const FetchTool& settings, Json arguments) const {
    const Tool t = settings.to_tool();
    auto future = asio::co_spawn(asio::make_strand(runtime::executor()),
                                 as_optional(t.call_limited(std::move(arguments), ToolContext{})),
                                 asio::use_future);
    // A hung call would otherwise block the whole test run. After the failure is recorded the
    // process aborts, because there is no Event to return and the coroutine is still running.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      std::abort();
    }
    // get() rethrows whatever the coroutine threw. After a normal end the optional holds a value,
    // since as_optional returns the Event it awaited.
    return *future.get();
  }
  Event get(std::string_view address) const { return call(tool(), Json{{"url", address}}); }

  static std::string output(const Event& e) { return e.data().value("output", "<none>"); }
  static std::string message(const Event& e) { return e.data().value("message", "<none>"); }

  std::unique_ptr<MockModelServer> server_;
  std::string port_;
  std::shared_ptr<const FetchTestHooks> hooks_;
};

// `location` goes out exactly as given, so a test can send an absolute address or a relative one
// such as "c".
Reply redirect_to(int status, std::string location) {
  Reply r = Reply::text(status, "");
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

TEST_F(FetchNetwork, PageWithPlainHeaders) {
  // The size in the expected output counts the body as sent, not the text shown: the heading takes
  // 14 bytes, the newline 1 and the paragraph 16, which makes 31, while the rendered text is only
  // 11 characters long.
  server_->script("GET", "/page",
                  Reply::text(200, "<h1>Title</h1>\n<p>a &amp; b</p>", "text/html"));
  const std::string address = url("site.test", "/page");
  const Event e = get(address);
  ASSERT_EQ(e.name(), "tool_call_finished") << message(e);
  EXPECT_EQ(
      output(e),
      "URL: " + address + "\nStatus: 200\nContent-Type: text/html\nSize: 31 bytes\n\nTitle\na & b");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].server_name, "site.test");
  EXPECT_EQ(requests[0].header("Accept"), "text/markdown, text/html, */*");
  EXPECT_EQ(requests[0].header("User-Agent"), "tarnwick/0.1.30");
  // Our headers keep their order after the client's own.
  std::vector<std::string> names;
  // Keeps the arrival order and drops every other header, so the comparison below also fails if
  // either name is sent twice or in another spelling.
  for (const auto& [name, value] : requests[0].headers)
    if (name == "Accept" || name == "User-Agent") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "User-Agent"}));
}

TEST_F(FetchNetwork, HttpIsUpgradedAndShownAsWritten) {
  server_->script("GET", "/x", Reply::text(200, "plain"));
  // The server was set up for TLS, so a finished call shows that the request went out as https on
  // the same port, although the output repeats the http address.
  const std::string written = "http://site.test:" + port_ + "/x";
  const Event e = get(written);
  ASSERT_EQ(e.name(), "tool_call_finished") << message(e);
  EXPECT_TRUE(output(e).starts_with("URL: " + written + "\n")) << output(e);
}

TEST_F(FetchNetwork, SameOriginRedirectsAndImpersonation) {
  server_->script("GET", "/a", redirect_to(301, url("www.site.test", "/b")));
  server_->script("GET", "/b", redirect_to(302, "c"));
  server_->script("GET", "/c", Reply::text(200, "done"));
  const Event e = call(tool(true), Json{{"url", url("site.test", "/a")}});
  ASSERT_EQ(e.name(), "tool_call_finished") << message(e);
  EXPECT_TRUE(output(e).ends_with("\n\ndone"));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Sec-Fetch-Site"), "none");
  EXPECT_EQ(requests[1].header("Sec-Fetch-Site"), "same-origin");
  EXPECT_EQ(requests[2].header("Sec-Fetch-Site"), "same-origin");
  EXPECT_EQ(requests[1].server_name, "www.site.test");
  // The browser's headers arrive in their order, with their values, after the client's own.
  for (int i = 0; i < 3; ++i) {
    // Collects the received headers whose names are in the expected list. Comparing the whole
    // vectors then checks names, values and order at once. The second argument of request_headers
    // is true for the first request only, matching the change of Sec-Fetch-Site from "none" to
    // "same-origin".
    std::vector<Header> ours;
    for (const auto& [name, value] : requests[i].headers)
      for (const auto& [wanted, _] : request_headers(true, i == 0))
        if (name == wanted) ours.push_back({name, value});
    EXPECT_EQ(ours, request_headers(true, i == 0)) << "request " << i;
  }
  // Every request opened a connection of its own.
  EXPECT_EQ(requests[0].connection + 1, requests[1].connection);
  EXPECT_EQ(requests[1].connection + 1, requests[2].connection);
}

TEST_F(FetchNetwork, RedirectsElsewhereAreReported) {
  struct Case {
    std::string location;
  };
  // The first case changes the host and the second only the port. Neither target is requested, so
  // nothing has to listen on port 1.
  const Case cases[] = {{url("other.test", "/x")}, {"https://site.test:1/x"}};
  for (const auto& c : cases) {
    server_->script("GET", "/a", redirect_to(302, c.location));
    const Event e = get(url("site.test", "/a"));
    // Such a redirect ends as a finished call whose output names the target, not as an error.
    ASSERT_EQ(e.name(), "tool_call_finished") << message(e);
    EXPECT_EQ(output(e), redirect_text({url("site.test", "/a"), c.location, 302}));
  }
}

TEST_F(FetchNetwork, StatusesAndLocations) {
  // The Location is on the same origin and could be followed, yet a 303 is shown as an ordinary
  // page with its status. /else has no script, and the request count at the end leaves no room for
  // a visit to it.
  server_->script("GET", "/see-other", [&] {
    Reply r = Reply::text(303, "see elsewhere");
    r.headers.push_back({"Location", url("site.test", "/else")});
    return r;
  }());
  EXPECT_TRUE(output(get(url("site.test", "/see-other"))).find("Status: 303") != std::string::npos);

  server_->script("GET", "/missing", Reply::text(404, "not here"));
  // An HTTP error status is still a finished call: the body is shown under its status line.
  const Event missing = get(url("site.test", "/missing"));
  EXPECT_EQ(missing.name(), "tool_call_finished");
  EXPECT_TRUE(output(missing).ends_with(
      "Status: 404\nContent-Type: text/plain\nSize: 8 bytes\n\nnot here"));

  server_->script("GET", "/nowhere", Reply::text(301, ""));
  EXPECT_EQ(message(get(url("site.test", "/nowhere"))),
            "The address redirected without a Location header, so there is nowhere to follow. "
            "Fetch the final address directly.");

  std::vector<Reply> loop;
  server_->script("GET", "/loop", redirect_to(302, "/loop"));
  EXPECT_EQ(message(get(url("site.test", "/loop"))),
            "The address redirected more than 10 times and was not followed further. Fetch the "
            "final address directly.");
  // Three requests come from /see-other, /missing and /nowhere. The loop adds the first request
  // and the ten redirects followed, 11 in all; the eleventh redirect is the one refused.
  EXPECT_EQ(server_->requests().size(), 3u + 11u);
}

TEST_F(FetchNetwork, BodiesAreCappedWhileReading) {
  // 11 MiB is 11534336 bytes, one MiB over the limit of 10485760. The three bodies below exceed it
  // in ways that are noticed at different points.
  const std::string big(11 * 1024 * 1024, 'x');
  Reply with_length = Reply::text(200, big);
  // The length is declared up front, so the tool can refuse before reading and name the exact
  // size.
  with_length.framing = Reply::Framing::Length;
  server_->script("GET", "/length", with_length);
  EXPECT_EQ(message(get(url("site.test", "/length"))),
            "The response is 11534336 bytes, over the 10485760 byte limit, and was not read. "
            "Fetch a smaller page.");

  Reply chunked = Reply::text(200, "");
  // Chunked framing declares no total, so the limit is met only after data has arrived. The size
  // reported then depends on how much was read, which is why only the start of the message and the
  // limit are checked.
  for (int i = 0; i < 11; ++i) chunked.parts.push_back(Part{std::string(1024 * 1024, 'y')});
  chunked.framing = Reply::Framing::Chunked;
  server_->script("GET", "/chunked", chunked);
  const std::string refused = message(get(url("site.test", "/chunked")));
  EXPECT_TRUE(refused.starts_with("The response is ")) << refused;
  EXPECT_TRUE(refused.find("over the 10485760 byte limit") != std::string::npos) << refused;

  // Eleven MiB of one repeated byte compress to a small fraction, so the declared length is far
  // below the limit. The refusal has to come from counting decoded bytes.
  Reply compressed = Reply::text(200, gzip(big));
  compressed.headers.push_back({"Content-Encoding", "gzip"});
  compressed.framing = Reply::Framing::Length;
  server_->script("GET", "/gzip", compressed);
  const std::string decoded = message(get(url("site.test", "/gzip")));
  EXPECT_TRUE(decoded.find("over the 10485760 byte limit") != std::string::npos) << decoded;
  // Refusing abandoned each exchange: the transport holds none of them.
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Transfers are released on other threads after the call has returned, so the test polls for up
  // to 5 s; the expectation after the loop decides.
  while (http::active_transfers() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(http::active_transfers(), 0u);
}

TEST_F(FetchNetwork, TimeLimitAbandonsAStalledExchange) {
  Reply stall;
  stall.start = Reply::Start::Stall;
  server_->script("GET", "/stall", stall);
  FetchTool limited = tool();
  limited.timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  const Event e = call(limited, Json{{"url", url("site.test", "/stall")}});
  EXPECT_EQ(e.directive(), "tool_timed_out");
  // A loose bound for slow machines: well above the 1 s limit, yet below the 30 s after which
  // call() aborts.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(server_->requests().size(), 1u);  // the limit met the exchange, not what came before
  // The abandoned exchange closes its connection.
  const auto end = std::chrono::steady_clock::now() + 5s;
  // This is the server's view, which changes only after the client's close has reached it, hence
  // the polling.
  while (server_->open_connections() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(FetchNetwork, LoopbackIsRefusedWithoutTheHooks) {
  server_->script("GET", "/x", Reply::text(200, "secret"));
  FetchTool plain;  // no hooks
  // A literal address is refused from the URL alone. The name further down passes that check, and
  // only the address it leads to gives it away; both refusals use the same wording.
  const Event literal = call(plain, Json{{"url", "https://127.0.0.1:" + port_ + "/x"}});
  EXPECT_EQ(message(literal),
            "`127.0.0.1` is not a publicly resolvable host name. Fetch a public address instead.");
  // A public-looking name that leads here is refused at the connection.
  auto pinned = std::make_shared<FetchTestHooks>(*hooks_);
  // The copy keeps the pins and the CA file, so the withdrawn allowance is the only reason left
  // for a refusal.
  pinned->allow_private = false;
  FetchTool vetted;
  vetted.test_hooks = pinned;
  const Event named = call(vetted, Json{{"url", url("site.test", "/x")}});
  EXPECT_EQ(message(named),
            "`site.test` is not a publicly resolvable host name. Fetch a public address instead.");
  // Covers both calls: neither got as far as sending a request.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace tarnwick::tools::fetch
