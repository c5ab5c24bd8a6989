// Writing and reading JSON documents of a typical event size.
#include <benchmark/benchmark.h>

#include "json/json.hpp"

namespace {
const char* kEvent =
    R"({"agent_id":"agent-1","created_at":1765000000000,"data":{"model":"m","usage":{"input_tokens":1200,"output_tokens":80}},"name":"request_finished","task_id":"t-12"})";

void BM_ParseEvent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::json::parse(kEvent));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::strlen(kEvent)));
}
BENCHMARK(BM_ParseEvent);

void BM_WriteCompact(benchmark::State& state) {
  auto doc = tarnwick::json::parse(kEvent).value();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::json::compact(doc));
}
BENCHMARK(BM_WriteCompact);
}  // namespace
