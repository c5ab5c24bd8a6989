// The grep tool's hot paths: code-shape search throughput, parsing a pattern of unclosed
// openers, a content page of ten lines out of millions of matches, and how soon an abandoned
// search frees its worker thread. Trees and files are generated under the system's temporary
// folder on first use and removed at exit; TARNWICK_BENCH_BIG_FILE_MB sizes the file of the
// stop probe (default 1024).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "codegrep/ast.hpp"
#include "codegrep/matcher.hpp"
#include "runtime/executor.hpp"
#include "tools/grep/tool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

// C-like source text of about `bytes` bytes, one call of foo in every few lines.
std::string code_text(std::size_t bytes) {
  std::mt19937 rng(7);
  const char* lines[] = {
      "  int x = bar(a, b[i]) + baz(c);\n",
      "  if (ready && count > 3) { total += foo(x, y, (z + 1)); }\n",
      "  for (size_t i = 0; i < n; ++i) values[i] = i * 2;\n",
      "  // foo is called below once the buffer is full\n",
      "  return qux({1, 2, 3}, \"text\");\n",
  };
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) out += lines[rng() % 5];
  return out;
}

struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-grep-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

// 20 files of 100,000 matching lines each: two million matches.
const fs::path& many_matches_tree() {
  static const fs::path dir = [] {
    fs::path d = scratch().root / "many";
    fs::create_directories(d);
    std::string body;
    for (int i = 0; i < 100'000; ++i) body += "let value = needle(" + std::to_string(i) + ");\n";
    for (int f = 0; f < 20; ++f) std::ofstream(d / ("f" + std::to_string(f) + ".rs")) << body;
    return d;
  }();
  return dir;
}

const fs::path& big_file() {
  static const fs::path path = [] {
    std::size_t mb = 1024;
    if (const char* env = std::getenv("TARNWICK_BENCH_BIG_FILE_MB"))
      mb = std::strtoull(env, nullptr, 10);
    fs::path d = scratch().root / "big";
    fs::create_directories(d);
    std::string block = code_text(std::size_t{1} << 20);
    std::ofstream out(d / "big.c", std::ios::binary);
    for (std::size_t i = 0; i < mb; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return d;
  }();
  return path;
}

void BM_CodeSearchCall(benchmark::State& state) {
  std::string text = code_text(8 << 20);
  auto pattern = codegrep::Pattern::parse("foo(...)", codegrep::conf::Conf::defaults());
  std::size_t found = 0;
  for (auto _ : state) {
    auto matches = codegrep::matcher::search(*pattern, text);
    found = matches.size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodeSearchCall)->Unit(benchmark::kMillisecond);

void BM_CodePatternUnclosedOpeners(benchmark::State& state) {
  std::string pattern(static_cast<std::size_t>(state.range(0)), '(');
  for (auto _ : state) {
    auto parsed = codegrep::Pattern::parse(pattern, codegrep::conf::Conf::defaults());
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_CodePatternUnclosedOpeners)->Arg(60)->Arg(250)->Unit(benchmark::kMicrosecond);

void BM_ContentFirstPageOfMillions(benchmark::State& state) {
  const fs::path& dir = many_matches_tree();
  tools::grep::Query query;
  query.pattern = state.range(0) == 0 ? "needle" : "needle\\([0-9]+\\)";
  query.mode = tools::grep::OutputMode::Content;
  query.head_limit = 10;
  std::atomic<bool> stop{false};
  for (auto _ : state) {
    Event e = tools::grep::search_corpus(dir, query, stop, {});
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ContentFirstPageOfMillions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

boost::asio::awaitable<std::optional<Event>> limited_call(Tool tool, fs::path dir) {
  Json args{{"pattern", "zz[a-z]+qq"}, {"output_mode", "count"}};
  auto call = tool.call_limited(std::move(args), ToolContext(std::move(dir)));
  co_return co_await std::move(call);
}

// A 50 ms time limit on a search of one large file: the time from the call's start until no
// worker runs any more. The abandoned handler sets the stop flag; the worker reads it every
// 64 KiB, so the figure should stay near 50 ms.
void BM_TimeLimitFreesWorker(benchmark::State& state) {
  const fs::path& dir = big_file();
  Tool tool = tools::GrepTool{};
  tool.timeout = ToolTimeout::fixed(std::chrono::milliseconds(50));
  double worst_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto work = limited_call(tool, dir);
    auto future =
        boost::asio::co_spawn(runtime::executor(), std::move(work), boost::asio::use_future);
    std::optional<Event> e = future.get();
    benchmark::DoNotOptimize(e);
    while (tools::grep::active_searches() != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_TimeLimitFreesWorker)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
