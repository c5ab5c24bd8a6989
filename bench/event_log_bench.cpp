// The session event log: appending events to events.jsonl (one open and one write per event)
// and reading a large log back. Figures: events per second (items) and MB per second (bytes).
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/stats.hpp"
#include "event/event_log.hpp"

namespace {
using tarnwick::Event;
using tarnwick::Json;

std::filesystem::path fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

Event sample(std::uint64_t i) {
  Event e = Event("request_finished")
                .task_id("t-" + std::to_string(i % 100))
                .agent_id("agent-1")
                .data(Json{{"model", "model-large"},
                           {"usage", {{"input_tokens", 1200 + i}, {"output_tokens", 80}}}});
  e.stamp(1765000000000 + i, "label");
  return e;
}

void BM_AppendEvents(benchmark::State& state) {
  const auto dir = fresh_dir();
  const Event event = sample(7);
  const std::size_t line_bytes = event.to_line().size() + 1;
  for (auto _ : state) {
    if (!tarnwick::Stats::append(dir, event)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line_bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendEvents);

void BM_ReadLog(benchmark::State& state) {
  const auto dir = fresh_dir();
  const auto count = static_cast<std::uint64_t>(state.range(0));
  std::string text;
  for (std::uint64_t i = 0; i < count; ++i) {
    sample(i).write_line(text);
    text.push_back('\n');
  }
  if (!tarnwick::persistence::write_atomic(tarnwick::persistence::events_path(dir), text))
    state.SkipWithError("write failed");
  for (auto _ : state) {
    std::uint64_t seen = 0;
    auto read = tarnwick::Stats::for_each_event(dir, [&](Event e) {
      benchmark::DoNotOptimize(e);
      ++seen;
    });
    if (!read || seen != count) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadLog)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReplayIntoStats(benchmark::State& state) {
  const auto dir = fresh_dir();
  std::string text;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    sample(i).write_line(text);
    text.push_back('\n');
  }
  (void)tarnwick::persistence::write_atomic(tarnwick::persistence::events_path(dir), text);
  for (auto _ : state) {
    tarnwick::Stats stats;
    (void)tarnwick::Stats::for_each_event(dir, [&](Event e) { stats.record(e); });
    benchmark::DoNotOptimize(stats.input_total());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplayIntoStats)->Unit(benchmark::kMillisecond);

}  // namespace
