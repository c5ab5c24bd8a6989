// Stream decoding, calls against the loopback service and frame recovery.
//
//   lines_16k                 the line layer alone, 16 KiB chunks (target >= 1 GB/s)
//   parse_only_{anthropic,openai}   json::parse of each event's data (the baseline)
//   full_path_{anthropic,openai}_16k / _1b   lines + DataLineReader + decoder + builder
//                             (targets: within 1.5x of parse_only, under 2x at one-byte chunks)
//   short_stream_{anthropic,openai}   a reply of eight events with a reader of its own
//   warm_call_{anthropic,openai}   one call (2 KB body, 25 events) on a warm connection;
//                             counter p50_us (target < 200)
//   warm_call_transport       the same call with a decoder ignoring every event (baseline)
//   concurrent/1000           1000 calls of 20 events 50 ms apart; counters total_ms
//                             (target < 2000), first_ms / median_ms (when calls ended),
//                             connections and heartbeat_late_ms (1 ms timer; target < 20)
//   recovery_no_frames_1mb    (target >= 1 GB/s), recovery_50_frames_100kb (target < 1 ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "providers/anthropic.hpp"
#include "providers/frames.hpp"
#include "providers/json_reads.hpp"
#include "providers/openai.hpp"
#include "runtime/executor.hpp"
#include "support/mock_model_server.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::providers;
using tarnwick::testing::MockModelServer;
using tarnwick::testing::StreamReply;

std::string stream_text(bool anthropic, std::size_t events) {
  StreamReply r;
  r.model = "bench-model";
  std::string text;
  for (std::size_t i = 0; i < events; ++i)
    text += "word" + std::to_string(i) + " some streamed text here, ";
  r.with_text(text);
  r.delta_bytes = std::max<std::size_t>(1, text.size() / events);
  std::string all;
  for (const auto& e :
       anthropic ? tarnwick::testing::anthropic_events(r) : tarnwick::testing::openai_events(r))
    all += e;
  return all;
}

const std::string& sample(bool anthropic) {
  static const std::string a = [] {
    std::string s;
    while (s.size() < (4 << 20)) s += stream_text(true, 200);
    return s;
  }();
  static const std::string o = [] {
    std::string s;
    while (s.size() < (4 << 20)) s += stream_text(false, 200);
    return s;
  }();
  return anthropic ? a : o;
}

void lines_16k(benchmark::State& state) {
  const std::string& data = sample(true);
  for (auto _ : state) {
    LineBuffer buffer;
    std::size_t n = 0;
    for (std::size_t i = 0; i < data.size(); i += 16384)
      buffer.feed(std::string_view(data).substr(i, 16384), [&](std::string_view) { ++n; });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(lines_16k);

// Each protocol's own baseline: its events differ in size and shape.
void parse_only(benchmark::State& state, bool anthropic) {
  const std::string& data = sample(anthropic);
  std::vector<std::string_view> payloads;
  std::size_t pos = 0;
  while (true) {
    auto at = data.find("data: ", pos);
    if (at == std::string::npos) break;
    auto end = data.find('\n', at);
    payloads.push_back(std::string_view(data).substr(at + 6, end - at - 6));
    pos = end;
  }
  for (auto _ : state)
    for (auto p : payloads) benchmark::DoNotOptimize(json::parse(p));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(parse_only, anthropic, true);
BENCHMARK_CAPTURE(parse_only, openai, false);

void full_path(benchmark::State& state, bool anthropic, std::size_t chunk) {
  const std::string& all = sample(anthropic);
  // One-byte chunks over the whole sample would take minutes; a slice shows the rate.
  const std::string data = chunk == 1 ? all.substr(0, 256 << 10) : all;
  Decoder decode = anthropic ? &AnthropicMessages::decode : &OpenAiChat::decode;
  for (auto _ : state) {
    ResponseBuilder builder(ignore_stream_events());
    LineBuffer lines;
    DataLineReader events;
    auto on_line = [&](std::string_view line) {
      if (const EventJson* e = events.read(line)) decode(*e, builder);
    };
    for (std::size_t i = 0; i < data.size(); i += chunk)
      lines.feed(std::string_view(data).substr(i, chunk), on_line);
    benchmark::DoNotOptimize(std::move(builder).into_response());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// A reply of a few events, the size of a short tool-calling turn: what one stream costs to set
// up (the reader, its parser and buffers) shows beside the decoding.
void short_stream(benchmark::State& state, bool anthropic) {
  const std::string& all = sample(anthropic);
  std::size_t end = 0;
  for (int events = 0; events < 8 && end != std::string::npos; ++events) {
    end = all.find("data: ", end);
    if (end != std::string::npos) end = all.find('\n', end);
  }
  const std::string data = all.substr(0, end == std::string::npos ? all.size() : end + 1);
  Decoder decode = anthropic ? &AnthropicMessages::decode : &OpenAiChat::decode;
  for (auto _ : state) {
    ResponseBuilder builder(ignore_stream_events());
    LineBuffer lines;
    DataLineReader events;
    lines.feed(data, [&](std::string_view line) {
      if (const EventJson* e = events.read(line)) decode(*e, builder);
    });
    benchmark::DoNotOptimize(std::move(builder).into_response());
  }
}
BENCHMARK_CAPTURE(short_stream, anthropic, true);
BENCHMARK_CAPTURE(short_stream, openai, false);

BENCHMARK_CAPTURE(full_path, anthropic_16k, true, 16384);
BENCHMARK_CAPTURE(full_path, openai_16k, false, 16384);
BENCHMARK_CAPTURE(full_path, anthropic_1b, true, 1);
BENCHMARK_CAPTURE(full_path, openai_1b, false, 1);

template <class T>
T wait(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()), std::move(work),
                               boost::asio::use_future)
      .get();
}

ModelRequest two_kb_request() {
  ModelRequest r;
  r.model = "bench-model";
  r.system = std::string(1000, 's');
  r.messages.push_back(Message::user(std::string(900, 'u')));
  return r;
}

void warm_call(benchmark::State& state, bool anthropic) {
  auto server = MockModelServer::start();
  StreamReply reply;
  reply.with_text(std::string(25 * 20, 'x'));
  reply.delta_bytes = 23;  // about 25 events
  if (anthropic)
    server->script("POST", "/v1/messages", tarnwick::testing::anthropic_reply(reply, {0, true}));
  else
    server->script("POST", "/v1/chat/completions",
                   tarnwick::testing::openai_reply(reply, {0, true}));
  Provider provider =
      anthropic
          ? Provider::of(*Anthropic::create("k", server->base_url(), Environment::from_map({})))
          : Provider::of(*OpenAi::create("k", server->base_url(), Environment::from_map({})));
  (void)wait(provider.respond(two_kb_request(), ignore_stream_events()));
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait(provider.respond(two_kb_request(), ignore_stream_events()));
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p50_us"] = us[us.size() / 2];
}
BENCHMARK_CAPTURE(warm_call, anthropic, true)->UseRealTime();
BENCHMARK_CAPTURE(warm_call, openai, false)->UseRealTime();

// The same Anthropic stream through the streamed call with a decoder that ignores every
// event but the end of the message: what the transport, the line split and the parse cost
// without a protocol. The protocol's share of warm_call is the difference.
std::optional<ProviderError> ignore_event(const EventJson& event, ResponseBuilder& builder) {
  if (reads::text_at(reads::EventValue(event), "type") == "message_stop") builder.set_ended();
  return std::nullopt;
}

void warm_call_transport(benchmark::State& state) {
  auto server = MockModelServer::start();
  StreamReply reply;
  reply.with_text(std::string(25 * 20, 'x'));
  reply.delta_bytes = 23;
  server->script("POST", "/v1/messages", tarnwick::testing::anthropic_reply(reply, {0, true}));
  auto endpoint = Endpoint::create("k", server->base_url(), Environment::from_map({}));
  const Json body = AnthropicMessages::serialize(two_kb_request());
  auto once = [&] {
    return wait(stream_response(*endpoint, endpoint->post(AnthropicMessages::kPath, body), nullptr,
                                &ignore_event, DoneLine::Ignored, ignore_stream_events()));
  };
  (void)once();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = once();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p50_us"] = us[us.size() / 2];
}
BENCHMARK(warm_call_transport)->UseRealTime();

// One call, noting when it ended (milliseconds after `t0`) in `ended_ms`.
boost::asio::awaitable<ResponseResult> timed_call(Provider provider,
                                                  std::chrono::steady_clock::time_point t0,
                                                  double* ended_ms) {
  auto call = provider.respond(two_kb_request(), ignore_stream_events());
  auto result = co_await std::move(call);
  *ended_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  co_return result;
}

// state.range(0) calls at once (1000 is the figure; 2 and 100 show that calls do not wait for
// each other: every total near 1000 ms, one connection per call).
void concurrent(benchmark::State& state) {
  auto server = MockModelServer::start();
  StreamReply reply;
  reply.with_text(std::string(20 * 10, 'y'));
  reply.delta_bytes = 10;
  auto script = tarnwick::testing::anthropic_reply(reply);
  // The 20 text events 50 ms apart; the framing events ride along.
  for (auto& p : script.parts)
    if (p.bytes.find("text_delta") != std::string::npos) p.delay = std::chrono::milliseconds(50);
  server->script("POST", "/v1/messages", script);
  Provider provider =
      Provider::of(*Anthropic::create("k", server->base_url(), Environment::from_map({})));
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> worst_late_us{0};
    auto heartbeat = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        next += std::chrono::milliseconds(1);
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto late = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - next)
                        .count();
        if (late > worst_late_us.load()) worst_late_us.store(late);
        next = std::max(next, std::chrono::steady_clock::now());
      }
    };
    auto beat = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()), heartbeat(),
                                      boost::asio::use_future);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<ResponseResult>> calls;
    std::vector<double> ended(static_cast<std::size_t>(state.range(0)));
    for (std::int64_t i = 0; i < state.range(0); ++i)
      calls.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                            timed_call(provider, t0, &ended[i]),
                                            boost::asio::use_future));
    int correct = 0;
    for (auto& f : calls) {
      auto r = f.get();
      if (r && r->content.size() == 1) ++correct;
    }
    auto total = std::chrono::steady_clock::now() - t0;
    stop = true;
    beat.get();
    state.counters["total_ms"] = std::chrono::duration<double, std::milli>(total).count();
    std::sort(ended.begin(), ended.end());
    state.counters["first_ms"] = ended.front();
    state.counters["median_ms"] = ended[ended.size() / 2];
    state.counters["correct"] = correct;
    state.counters["connections"] = static_cast<double>(server->connections_accepted());
    state.counters["heartbeat_late_ms"] = worst_late_us.load() / 1000.0;
  }
}
BENCHMARK(concurrent)->Arg(2)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime();

void recovery(benchmark::State& state, std::size_t size, int frames) {
  std::string text;
  const std::string frame =
      "<tool_call><function=read_file><parameter=path>src/main.cpp</parameter></function></"
      "tool_call>";
  const std::size_t gap = frames > 0 ? size / static_cast<std::size_t>(frames) : size;
  while (text.size() < size) {
    text += std::string(std::min(gap, size - text.size()), 'a');
    if (frames > 0 && text.size() < size) text += frame;
  }
  ModelRequest request;
  request.tools = {Tool::create("read_file").description("d")};
  for (auto _ : state) {
    ModelResponse response;
    response.content = {ContentBlock::Text{text}};
    FrameRecovery r(request, response, ignore_stream_events());
    r.recover_response();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(recovery, no_frames_1mb, 1 << 20, 0);
BENCHMARK_CAPTURE(recovery, frames_50_100kb, 100 << 10, 50);

}  // namespace
