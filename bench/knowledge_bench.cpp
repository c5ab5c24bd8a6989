// The knowledge store's hot paths: the prompt index of a store of 1,000 pages cut to the
// default limit (built before every task's first request), and opening a store of 10,000
// page files (every agent construction opens its store). Medians over repetitions stand for
// the p50 figures.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents/knowledge/store.hpp"

namespace {

using tarnwick::Knowledge;

// A folder of `count` hand-written page files, made once per process.
std::filesystem::path seeded_store(std::size_t count) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "pages");
  for (std::size_t i = 0; i < count; ++i) {
    std::ofstream out(dir / "pages" / fmt::format("topic-{:05}.md", i));
    out << fmt::format(
        "---\ntype: Knowledge\ndescription: What was learned about topic {} of the service\n"
        "timestamp: 2024-01-01T00:00:00Z\n---\n# Topic {}\n\nSome body text for the page.\n",
        i, i);
  }
  return dir;
}

struct Cleanup {
  std::filesystem::path dir;
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_GetIndexCut1000(benchmark::State& state) {
  static const Cleanup dir{seeded_store(1000)};
  auto store = Knowledge::load(dir.dir);
  if (!store) {
    state.SkipWithError("store did not open");
    return;
  }
  for (auto _ : state) {
    std::string index = (*store)->get_index();
    benchmark::DoNotOptimize(index);
  }
  state.counters["bytes"] = static_cast<double>((*store)->get_index().size());
}
BENCHMARK(BM_GetIndexCut1000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly();

void BM_Open10000(benchmark::State& state) {
  static const Cleanup dir{seeded_store(10000)};
  for (auto _ : state) {
    auto store = Knowledge::load(dir.dir);
    if (!store || (*store)->entries().size() != 10000) state.SkipWithError("wrong page count");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_Open10000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
