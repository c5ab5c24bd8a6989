// The fetch tool. Figures:
//   StripHtml        strip_html of a 10 MiB page of typical markup (indented blocks, links,
//                    attributes, entities, inline scripts and styles), in bytes per second
//                    (target >= 300 MB/s)
//   SmallPageFreshTls  one call of the tool for a 2 KB HTML page from the loopback site over
//                    a new TLS connection each time; counter p50_us (target < 5000)
//   ConcurrentBesideStream  a streamed model call (50 text events 20 ms apart, its own
//                    loopback service) alone, then while waves of 100 (and 10) concurrent
//                    fetches of a 64 KB page run beside it; counters stream_late_max_ms (the
//                    worst lateness of an event against its schedule, alone and beside),
//                    fetches and wave_ms (the mean time of one wave)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "providers/anthropic.hpp"
#include "runtime/executor.hpp"
#include "support/mock_model_server.hpp"
#include "tools/fetch/fetch_tool.hpp"
#include "tools/fetch/html.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tarnwick::testing::MockModelServer;
using tarnwick::testing::Reply;
using tarnwick::testing::StreamReply;
using tarnwick::testing::TestCa;

std::string typical_page(std::size_t size) {
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <title>Reference &mdash; Example</title>\n"
      "  <style>body { font: 14px/1.4 sans-serif; } .nav > a { color: #333; }</style>\n"
      "  <script>window.dataLayer = window.dataLayer || []; if (a < b) { x(); }</script>\n"
      "</head>\n<body>\n";
  const std::string block =
      "  <div class=\"section\" id=\"s1\">\n"
      "    <h2>Configuring the client &amp; the server</h2>\n"
      "    <p>The <code>timeout</code> option sets how long a request may take; see\n"
      "    <a href=\"/docs/options.html#timeout\" title=\"Options\">the options page</a> for\n"
      "    details. Values are given in seconds&nbsp;(&#8220;30&#8221; by default).</p>\n"
      "\n"
      "    <ul>\n      <li><strong>retries</strong> &ndash; how often to try again</li>\n"
      "      <li><em>backoff</em> &lt;ms&gt; between tries</li>\n    </ul>\n"
      "    <script type=\"text/javascript\">track('s1', {visible: true});</script>\n"
      "  </div>\n";
  std::string page = head;
  while (page.size() < size) page += block;
  page += "</body>\n</html>\n";
  return page;
}

void StripHtml(benchmark::State& state) {
  const std::string page = typical_page(10 * 1024 * 1024);
  for (auto _ : state) {
    std::string text = tarnwick::tools::fetch::strip_html(page);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(StripHtml)->Unit(benchmark::kMillisecond);

// The loopback site "site.test" over TLS, and a fetch tool pinned to it.
struct Site {
  std::unique_ptr<MockModelServer> server;
  Tool tool = Tool::create("fetch");
  std::string url;
  std::string error;

  explicit Site(std::size_t page_bytes) {
    auto identity = TestCa::shared().issue({"site.test"});
    if (!identity) {
      error = identity.error();
      return;
    }
    MockModelServer::Options options;
    options.tls = {*identity};
    server = MockModelServer::start(options);
    Reply page = Reply::text(200, typical_page(page_bytes), "text/html; charset=utf-8");
    page.framing = Reply::Framing::Length;
    server->script("GET", "/page", page);
    const std::string port = std::to_string(server->port());
    auto hooks = std::make_shared<tools::fetch::FetchTestHooks>();
    hooks->resolve = {"site.test:" + port + ":127.0.0.1"};
    hooks->ca_file = TestCa::shared().ca_file().string();
    hooks->allow_private = true;
    FetchTool settings;
    settings.test_hooks = hooks;
    tool = settings.to_tool();
    url = "https://site.test:" + port + "/page";
  }
};

asio::awaitable<std::optional<Event>> fetch_once(Tool tool, std::string url) {
  Json arguments{{"url", std::move(url)}};
  auto call = tool.call_limited(std::move(arguments), ToolContext{});
  co_return co_await std::move(call);
}

std::future<std::optional<Event>> start_fetch(const Tool& tool, const std::string& url) {
  return asio::co_spawn(asio::make_strand(runtime::executor()), fetch_once(tool, url),
                        asio::use_future);
}

bool fetched(std::future<std::optional<Event>>& f) {
  auto e = f.get();
  return e && e->name() == "tool_call_finished";
}

void SmallPageFreshTls(benchmark::State& state) {
  Site site(2048);
  if (!site.error.empty()) return state.SkipWithError(site.error.c_str());
  for (int i = 0; i < 3; ++i) {  // the CA store and the server's first handshake
    auto warm = start_fetch(site.tool, site.url);
    if (!fetched(warm)) return state.SkipWithError("the warm-up fetch failed");
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto f = start_fetch(site.tool, site.url);
    const bool ok = fetched(f);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) return state.SkipWithError("a fetch failed");
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}
BENCHMARK(SmallPageFreshTls)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

ModelRequest small_request() {
  ModelRequest r;
  r.model = "bench-model";
  r.messages.push_back(Message::user("hello"));
  return r;
}

constexpr int kEvents = 50;
constexpr auto kEventGap = 20ms;

// Runs the streamed call and answers the worst lateness of a text event against the schedule
// set by the first one, in milliseconds.
double stream_lateness(const Provider& provider, std::atomic<bool>* done) {
  auto arrivals = std::make_shared<std::vector<Clock::time_point>>();
  auto guard = std::make_shared<std::mutex>();
  auto sink = providers::on_stream_event([arrivals, guard](const StreamEvent&) {
    std::lock_guard lock(*guard);
    arrivals->push_back(Clock::now());
  });
  auto call = asio::co_spawn(asio::make_strand(runtime::executor()),
                             provider.respond(small_request(), sink), asio::use_future);
  auto result = call.get();
  if (done) done->store(true);
  if (!result) return -1;
  std::lock_guard lock(*guard);
  // Events come in bursts of the framing events around each delayed text part; take the
  // first arrival after each gap as that part's arrival.
  std::vector<Clock::time_point> parts;
  for (const auto& t : *arrivals)
    if (parts.empty() || t - parts.back() > kEventGap / 2) parts.push_back(t);
  double worst = 0;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto due = parts.front() + kEventGap * static_cast<int>(i);
    worst = std::max(worst, std::chrono::duration<double, std::milli>(parts[i] - due).count());
  }
  return worst;
}

void ConcurrentBesideStream(benchmark::State& state) {
  Site site(64 * 1024);
  if (!site.error.empty()) return state.SkipWithError(site.error.c_str());
  auto models = MockModelServer::start();
  StreamReply reply;
  reply.with_text(std::string(kEvents * 8, 'y'));
  reply.delta_bytes = 8;
  auto script = tarnwick::testing::anthropic_reply(reply);
  for (auto& p : script.parts)
    if (p.bytes.find("text_delta") != std::string::npos) p.delay = kEventGap;
  models->script("POST", "/v1/messages", script);
  auto anthropic =
      providers::Anthropic::create("k", models->base_url(), providers::Environment::from_map({}));
  if (!anthropic) return state.SkipWithError(anthropic.error().message().c_str());
  const Provider provider = Provider::of(*anthropic);

  for (auto _ : state) {
    const double alone = stream_lateness(provider, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> fetches{0};
    std::atomic<int> failed{0};
    std::atomic<std::int64_t> wave_us{0};
    std::atomic<int> waves{0};
    auto load = std::async(std::launch::async, [&] {
      while (!done.load()) {
        const auto t0 = Clock::now();
        std::vector<std::future<std::optional<Event>>> wave;
        for (int i = 0; i < state.range(0); ++i) wave.push_back(start_fetch(site.tool, site.url));
        for (auto& f : wave) (fetched(f) ? fetches : failed).fetch_add(1);
        wave_us += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        ++waves;
      }
    });
    const double beside = stream_lateness(provider, &done);
    load.get();
    state.counters["stream_late_max_alone_ms"] = alone;
    state.counters["stream_late_max_ms"] = beside;
    state.counters["fetches"] = fetches.load();
    state.counters["failed"] = failed.load();
    state.counters["wave_ms"] = waves ? wave_us.load() / 1000.0 / waves.load() : 0;
  }
}
BENCHMARK(ConcurrentBesideStream)->Arg(100)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
