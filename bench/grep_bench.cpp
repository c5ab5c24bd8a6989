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
#include "codegrep/token.hpp"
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

// Patterns that make plain backtracking exponential or that a long pattern makes slow, over a
// text of 1 MiB: the whole search, and its steps per token of text. Args: the case, and 1 to
// run it with the grep tool's step budget (0: none).
//   0  24 dots (six "...." ellipses) and "(" over 200 dots: about 300 s without the memory of
//      failed choices
//   1  the same shape at 10,000 pattern tokens (2,500 ellipses) over 1 MiB of dots
//   2  4,999 "... x" pairs and a final "y" that never comes, over 1 MiB of "x "
//   3  "$X ... $X ;" (a name used again) over 1 MiB of distinct words
//   4  10,000 pattern words, the last one missing, over 1 MiB of "a ": a word-by-word compare
//      at each of the text's starts, the worst case of the literal prefix
//   5  "f($...A) ... g($...A)" over 1 MiB of calls of f
struct MatcherCase {
  std::string pattern, text;
};
MatcherCase matcher_case(std::int64_t which) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  switch (which) {
    case 0:
      return {std::string(24, '.') + "(", std::string(200, '.')};
    case 1:
      return {std::string(10'000, '.') + "(", std::string(kMiB, '.')};
    case 2:
      return {repeat("... x ", 4'999) + "y", repeat("x ", kMiB / 2)};
    case 3: {
      std::string text;
      for (std::size_t i = 0; text.size() < kMiB; ++i) text += "w" + std::to_string(i) + " ";
      return {"$X ... $X ;", text};
    }
    case 4:
      return {repeat("a ", 9'999) + "zzz", repeat("a ", kMiB / 2)};
    default: {
      std::string text;
      for (std::size_t i = 0; text.size() < kMiB; ++i) text += "f(a" + std::to_string(i) + ") ";
      return {"f($...A) ... g($...A)", text};
    }
  }
}

void BM_CodeMatcherHardPatterns(benchmark::State& state) {
  const MatcherCase c = matcher_case(state.range(0));
  auto pattern = codegrep::Pattern::parse(c.pattern, codegrep::conf::Conf::defaults());
  if (!pattern) {
    state.SkipWithError(pattern.error().c_str());
    return;
  }
  const std::size_t tokens =
      codegrep::token::scan(c.text, codegrep::conf::Conf::defaults(), false).size();
  codegrep::matcher::SearchStats stats;
  const std::uint64_t budget = state.range(1) == 0 ? codegrep::matcher::kNoStepLimit
                                                   : codegrep::matcher::step_budget(tokens);
  for (auto _ : state) {
    auto matches = codegrep::matcher::search(*pattern, c.text, nullptr, &stats, budget);
    benchmark::DoNotOptimize(matches);
  }
  state.counters["steps"] = static_cast<double>(stats.steps);
  state.counters["steps_per_token"] =
      static_cast<double>(stats.steps) / static_cast<double>(tokens);
  state.counters["over_budget"] = stats.over_budget ? 1 : 0;
}
BENCHMARK(BM_CodeMatcherHardPatterns)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
