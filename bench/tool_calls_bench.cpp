// Assembling a reply of many tool calls: the stream's lines through DataLineReader, the
// protocol's decoder and the ResponseBuilder, then into_response; no network.
//
//   calls/{openai_index,openai_id,anthropic}/N   N calls (10,000, 40,000, 160,000), each
//                             opened by one event and given its arguments by a second:
//                             openai_index keys them by "index", openai_id by "id" alone,
//                             anthropic by content_block_start's "index". Counters: ms (wall
//                             time of one assembly), us_per_call, heap_mb (heap held by the
//                             builder once every event is in, before into_response).
//
// The bound is what the 32 MiB reply cap allows (about 250,000 calls): the time of one
// assembly must grow with N, not with N squared.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "providers/anthropic.hpp"
#include "providers/openai.hpp"
#include "providers/stream.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::providers;

enum class Shape { OpenAiIndex, OpenAiId, Anthropic };

std::string stream_of(Shape shape, std::size_t calls) {
  std::string out;
  out.reserve(calls * 260);
  for (std::size_t i = 0; i < calls; ++i) {
    const std::string args = fmt::format(R"({{\"path\":\"src/file_{}.cpp\"}})", i);
    switch (shape) {
      case Shape::OpenAiIndex:
        out += fmt::format(
            "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"tool_calls\":[{{\"index\":{0},"
            "\"id\":\"call_{0}\",\"type\":\"function\",\"function\":{{\"name\":\"read_file\","
            "\"arguments\":\"\"}}}}]}}}}]}}\n\n",
            i);
        out += fmt::format(
            "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"tool_calls\":[{{\"index\":{},"
            "\"function\":{{\"arguments\":\"{}\"}}}}]}}}}]}}\n\n",
            i, args);
        break;
      case Shape::OpenAiId:
        out += fmt::format(
            "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"tool_calls\":[{{\"id\":\"call_{0}\","
            "\"type\":\"function\",\"function\":{{\"name\":\"read_file\",\"arguments\":\"\"}}}}]"
            "}}}}]}}\n\n",
            i);
        out += fmt::format(
            "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"tool_calls\":[{{\"id\":\"call_{}\","
            "\"function\":{{\"arguments\":\"{}\"}}}}]}}}}]}}\n\n",
            i, args);
        break;
      case Shape::Anthropic:
        out += fmt::format(
            "event: content_block_start\ndata: {{\"type\":\"content_block_start\",\"index\":{0},"
            "\"content_block\":{{\"type\":\"tool_use\",\"id\":\"toolu_{0}\",\"name\":"
            "\"read_file\",\"input\":{{}}}}}}\n\n",
            i);
        out += fmt::format(
            "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":{},"
            "\"delta\":{{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}}}\n\n",
            i, args);
        break;
    }
  }
  return out;
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void calls(benchmark::State& state, Shape shape) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string data = stream_of(shape, n);
  const Decoder decode =
      shape == Shape::Anthropic ? &AnthropicMessages::decode : &OpenAiChat::decode;
  double total_ms = 0;
  double heap_mb = 0;
  std::size_t made = 0;
  for (auto _ : state) {
    const std::size_t heap_before = heap_in_use();
    const auto t0 = std::chrono::steady_clock::now();
    ResponseBuilder builder(ignore_stream_events());
    LineBuffer lines;
    DataLineReader events;
    auto on_line = [&](std::string_view line) {
      if (const EventJson* e = events.read(line)) decode(*e, builder);
    };
    // As the transport hands the body over: at most 1 MiB at a time.
    for (std::size_t i = 0; i < data.size(); i += 1 << 20)
      lines.feed(std::string_view(data).substr(i, 1 << 20), on_line);
    heap_mb += static_cast<double>(heap_in_use() - heap_before) / (1 << 20);
    auto response = std::move(builder).into_response();
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    made = response ? response->content.size() : 0;
    benchmark::DoNotOptimize(response);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ms"] = total_ms / runs;
  state.counters["us_per_call"] = total_ms * 1000 / runs / static_cast<double>(n);
  state.counters["heap_mb"] = heap_mb / runs;
  state.counters["calls"] = static_cast<double>(made);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(40000)->Arg(160000)->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(calls, openai_index, Shape::OpenAiIndex)->Apply(sizes);
BENCHMARK_CAPTURE(calls, openai_id, Shape::OpenAiId)->Apply(sizes);
BENCHMARK_CAPTURE(calls, anthropic, Shape::Anthropic)->Apply(sizes);

}  // namespace
