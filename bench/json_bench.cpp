// Writing and reading JSON documents of a typical event size.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"

namespace {
const char* kEvent =
    R"({"agent_id":"agent-1","created_at":1765000000000,"data":{"model":"m","usage":{"input_tokens":1200,"output_tokens":80}},"name":"request_finished","task_id":"t-12"})";

void BM_ParseEvent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::json::parse(kEvent));
  // Counts input bytes, so the reported rate is JSON text read per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::strlen(kEvent)));
}
BENCHMARK(BM_ParseEvent);

void BM_WriteCompact(benchmark::State& state) {
  // Parsed once before the loop, so only the writing is timed.
  auto doc = tarnwick::json::parse(kEvent).value();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::json::compact(doc));
}
BENCHMARK(BM_WriteCompact);

// A text the size and shape of a system prompt: short markdown lines, a quote here and there.
std::string prose() {
  std::string out;
  // Gives 3170 bytes with 180 characters JSON must escape: two quotes and a newline in each of the
  // 60 lines.
  for (int i = 0; i < 60; ++i)
    out += "- Line " + std::to_string(i) + " of the \"instructions\": keep answers short.\n";
  return out;
}

void write_string_of(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so later rounds don't time its growth.
    out.clear();
    tarnwick::json::write_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes of the unescaped input; the escapes and quotes added to `out` are not counted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WriteStringProse(benchmark::State& state) { write_string_of(state, prose()); }
BENCHMARK(BM_WriteStringProse);

// Nothing here needs escaping, which sets the plain copying cost against the prose case.
void BM_WriteStringPlain(benchmark::State& state) { write_string_of(state, std::string(200, 'a')); }
BENCHMARK(BM_WriteStringPlain);
}  // namespace
