// The session event log at scale: a 1,000,000-line events.jsonl on tmpfs (the events of 1,000
// tasks, about 200 bytes a line), queried by TQL and loaded with its session. The query runs
// in turn with a plain line count of the same file (what `wc -l` does: read(2) in blocks and
// memchr), so their ratio is taken on the same machine in the same minute. Figures: MB per
// second of each, their ratio, and the seconds a load takes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/query/query.hpp"
#include "agents/tasks/tessary.hpp"
#include "event/event_log.hpp"
#include "persistence/persistence.hpp"

namespace {

using tarnwick::Event;
using tarnwick::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTasks = 1000;
constexpr int kLines = 1'000'000;

fs::path fresh_dir() {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "tarnwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// One event of the mix a run writes, the i-th of its task.
Event event_of(int task, int i) {
  const std::string id = "t-" + std::to_string(task + 1);
  Event e(std::string("turn_started"));
  switch (i % 5) {
    case 0:
      e = Event("request_started").data(Json{{"model", "model-large"}, {"messages", 4 + i % 7}});
      break;
    case 1:
      e = Event("request_finished")
              .data(Json{{"model", "model-large"},
                         {"stop_reason", "tool_use"},
                         {"usage", {{"input_tokens", 1200 + i}, {"output_tokens", 80}}}});
      break;
    case 2:
      e = Event("tool_call_started")
              .data(Json{{"tool_name", "read_file"},
                         {"call_id", "call_" + std::to_string(i)},
                         {"input", {{"path", "src/module_" + std::to_string(i % 40) + ".cpp"}}}});
      break;
    case 3:
      e = Event::tool_call_finished("line one of the file\nline two\n");
      break;
    default:
      e = Event::turn_started();
      break;
  }
  e.task_id(id).agent_id("agent-" + std::to_string(task % 8));
  e.stamp(1765000000000 + static_cast<std::uint64_t>(task) * 1000 + i, "work");
  return e;
}

struct Log {
  Log() : dir(fresh_dir()) {
    std::string text;
    text.reserve(static_cast<std::size_t>(kLines) * 210);
    const int per_task = kLines / kTasks;
    for (int i = 0; i < per_task; ++i)
      for (int t = 0; t < kTasks; ++t) {
        event_of(t, i).write_line(text);
        text.push_back('\n');
      }
    bytes = text.size();
    (void)tarnwick::persistence::write_atomic(tarnwick::persistence::events_path(dir), text);
    for (int t = 0; t < kTasks; ++t) {
      tarnwick::Task task(Json("task " + std::to_string(t)));
      task.set_id("t-" + std::to_string(t + 1));
      task.set_reporter("user");
      task.set_created_at(1765000000000);
      (void)task.save(dir);
    }
  }
  ~Log() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::size_t bytes = 0;
};

// Destroyed at exit, which removes the 200 MB folder from tmpfs.
Log& shared_log() {
  static Log log;
  return log;
}

std::size_t count_lines(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[1 << 17];
  std::size_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
      ++lines;
      ++p;
    }
  }
  ::close(fd);
  return lines;
}

// The events of one task out of a thousand, by TQL, in turn with the line count.
void BM_QueryAgainstLineCount(benchmark::State& state) {
  Log& log = shared_log();
  auto session = tarnwick::Tessary::create();
  session->set_dir(log.dir);
  auto query = tarnwick::query::Query::create(R"(event.task_id = "t-77")");
  if (!query) {
    state.SkipWithError("query did not parse");
    return;
  }
  double query_seconds = 0, count_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto events = session->events_selected_by(*query);
    auto t1 = Clock::now();
    const std::size_t lines = count_lines(tarnwick::persistence::events_path(log.dir));
    auto t2 = Clock::now();
    if (events.size() != static_cast<std::size_t>(kLines / kTasks) ||
        lines != static_cast<std::size_t>(kLines))
      state.SkipWithError("wrong counts");
    query_seconds += std::chrono::duration<double>(t1 - t0).count();
    count_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mb = static_cast<double>(log.bytes) * state.iterations() / 1e6;
  state.counters["query_MB_per_s"] = mb / query_seconds;
  state.counters["count_MB_per_s"] = mb / count_seconds;
  state.counters["ratio"] = count_seconds / query_seconds;
}
BENCHMARK(BM_QueryAgainstLineCount)->Unit(benchmark::kMillisecond)->Iterations(5);

// A whole session: 1,000 task folders and the log replayed into statistics and error lists.
void BM_LoadSession(benchmark::State& state) {
  Log& log = shared_log();
  for (auto _ : state) {
    auto loaded = tarnwick::Tessary::load(log.dir);
    if (!loaded || (*loaded)->stats().event_count("turn_started") != kLines / 5)
      state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(log.bytes * state.iterations()));
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading every event whole, as a visitor that keeps them all would.
void BM_ReadEveryEvent(benchmark::State& state) {
  Log& log = shared_log();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    (void)tarnwick::event_log::for_each_event(log.dir, [&](Event e) {
      benchmark::DoNotOptimize(e);
      ++seen;
    });
    if (seen != static_cast<std::uint64_t>(kLines)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(log.bytes * state.iterations()));
}
BENCHMARK(BM_ReadEveryEvent)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
