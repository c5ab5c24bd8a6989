// The workspace tools' hot paths: read_file over a 100 MiB source file (from its start up to
// the output ceiling, and its last lines), glob `**/*.h` over /usr/include and over the tree
// named by TARNWICK_GLOB_TREE (made by bench/glob_vs_fd.sh, which also times fdfind on the
// same trees), and the segment matcher on a pattern that is exponential for naive
// backtracking.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/workspace/file_tools.hpp"
#include "tools/workspace/glob_match.hpp"
#include "tools/workspace/survey_tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

// A scratch folder removed at exit.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A C++-like source file of about 100 MiB, made once per run.
const fs::path& big_source() {
  static const Scratch scratch;
  static const fs::path path = [] {
    fs::path file = scratch.dir / "big.cpp";
    std::ofstream out(file, std::ios::binary);
    const std::string lines[] = {
        "#include \"tools/workspace/walk.hpp\"\n",
        "namespace tarnwick::tools::workspace {\n",
        "  // Descriptors: each directory on the current path holds one while it is read.\n",
        "  if (options_.stop && options_.stop->load(std::memory_order_acquire)) return;\n",
        "  const std::string name(std::string_view(path_).substr(name_start_));\n",
        "\n",
        "}  // namespace tarnwick::tools::workspace — ünïcödé\n",
    };
    std::size_t written = 0;
    for (std::size_t i = 0; written < (std::size_t{100} << 20); ++i) {
      const std::string& l = lines[i % std::size(lines)];
      out << l;
      written += l.size();
    }
    return file;
  }();
  return path;
}

// A read from the file's start, which stops at read_file's output ceiling: bytes of output per
// second.
void BM_ReadFileToTheCeiling(benchmark::State& state) {
  const fs::path& file = big_source();
  tools::ToolContext context(file.parent_path());
  tools::ReadFileArgs args{"big.cpp"};
  std::size_t output = 0;
  for (auto _ : state) {
    Event e = tools::files::read_file(args, context);
    if (e.name() != "tool_call_finished") state.SkipWithError("read_file failed");
    output = e.data()["output"].get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output));
}
BENCHMARK(BM_ReadFileToTheCeiling)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's last 10 lines: all 100 MiB read, the lines before them counted: file bytes per
// second.
void BM_ReadFileLastLines100MiB(benchmark::State& state) {
  const fs::path& file = big_source();
  const auto size = fs::file_size(file);
  std::ifstream in(file, std::ios::binary);
  const auto lines = static_cast<std::uint64_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  tools::ToolContext context(file.parent_path());
  tools::ReadFileArgs args{"big.cpp", lines - 9, 10};
  for (auto _ : state) {
    Event e = tools::files::read_file(args, context);
    if (e.name() != "tool_call_finished") state.SkipWithError("read_file failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadFileLastLines100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void glob_over(benchmark::State& state, const fs::path& base) {
  tools::ToolContext context(base);
  tools::GlobArgs args{"**/*.h", "."};
  std::size_t lines = 0;
  for (auto _ : state) {
    Event e = tools::survey::glob(args, context);
    lines = std::count(e.data()["output"].get_ref<const std::string&>().begin(),
                       e.data()["output"].get_ref<const std::string&>().end(), '\n');
    benchmark::DoNotOptimize(e);
  }
  state.counters["lines"] = static_cast<double>(lines + 1);
}

void BM_GlobUsrInclude(benchmark::State& state) {
  if (!fs::is_directory("/usr/include")) return state.SkipWithError("no /usr/include");
  glob_over(state, "/usr/include");
}
BENCHMARK(BM_GlobUsrInclude)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_GlobTree(benchmark::State& state) {
  const char* tree = std::getenv("TARNWICK_GLOB_TREE");
  if (!tree || !fs::is_directory(tree))
    return state.SkipWithError("set TARNWICK_GLOB_TREE (bench/glob_vs_fd.sh makes the tree)");
  glob_over(state, tree);
}
BENCHMARK(BM_GlobTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_SegmentMatchExponentialPattern(benchmark::State& state) {
  // Appended in place: g++ 12 takes `std::string(60, 'a') + "b"` for an overflow.
  std::string text(60, 'a');
  text += 'b';
  for (auto _ : state) {
    bool m = tools::workspace::glob::seg_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", text);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_SegmentMatchExponentialPattern);

}  // namespace
