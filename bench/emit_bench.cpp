// Event emission through a session on tmpfs, against the plain write(2) of the same line on
// an O_APPEND descriptor, in blocks taken in turn so both see the same machine (figures:
// events per second of each, and their ratio). Also emission with the progress log on, its
// lines going to /dev/null, and eight threads sharing one session.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/tasks/tessary.hpp"
#include "persistence/persistence.hpp"

namespace {

using tarnwick::Event;
using tarnwick::Json;
using tarnwick::Tessary;
using Clock = std::chrono::steady_clock;

std::filesystem::path fresh_dir() {
  // tmpfs when there is one: the figure is the session's cost, not the disk's.
  std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "tarnwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

struct Session {
  explicit Session(bool log_on) : dir(fresh_dir()), tessary(Tessary::create()) {
    tessary->set_dir(dir);
    // A handler switches the progress log off.
    if (!log_on) tessary->on_event([](const auto&, const auto&) {});
    // One task to name, so the label lookup finds something.
    tarnwick::Task task(Json("bench"));
    task.set_label("bench");
    task.set_id("t-1");
    tessary->restore_tasks({task});
  }
  ~Session() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<Tessary> tessary;
};

Event sample() {
  return Event("request_finished")
      .task_id("t-1")
      .agent_id("agent-1")
      .data(Json{{"model", "model-large"},
                 {"usage", {{"input_tokens", 1200}, {"output_tokens", 80}}}});
}

// Standard error sent to /dev/null while a benchmark runs.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Log off: emit_event and the plain write in alternating blocks of 2,000.
void BM_EmitAgainstPlainWrite(benchmark::State& state) {
  Session session(false);
  const Event event = sample();
  // The same bytes the log gets: the event as emission stamps it.
  Event stamped = event;
  stamped.stamp(tarnwick::tasks::now_millis(), "bench");
  const std::string line = stamped.to_line() + "\n";
  const std::string plain_path = (session.dir / "plain.jsonl").string();
  const int fd = ::open(plain_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  constexpr int kBlock = 2000;
  double emit_seconds = 0, write_seconds = 0;
  std::int64_t blocks = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(session.tessary->emit_event(event));
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i)
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    auto t2 = Clock::now();
    emit_seconds += std::chrono::duration<double>(t1 - t0).count();
    write_seconds += std::chrono::duration<double>(t2 - t1).count();
    ++blocks;
  }
  ::close(fd);
  const double events = static_cast<double>(blocks) * kBlock;
  state.counters["emit_per_s"] = events / emit_seconds;
  state.counters["write_per_s"] = events / write_seconds;
  state.counters["ratio"] = write_seconds / emit_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_EmitAgainstPlainWrite)->UseRealTime()->MinTime(1.0);

// Log on: a "task_started" line per event written to /dev/null.
void BM_EmitWithProgressLog(benchmark::State& state) {
  QuietStderr quiet;
  Session session(true);
  const Event event = Event::task_started().task_id("t-1").agent_id("agent-1");
  for (auto _ : state) benchmark::DoNotOptimize(session.tessary->emit_event(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitWithProgressLog)->UseRealTime();

void BM_EmitEventThreads(benchmark::State& state) {
  static Session* session = nullptr;
  if (state.thread_index() == 0) session = new Session(false);
  const Event event = sample();
  for (auto _ : state) benchmark::DoNotOptimize(session->tessary->emit_event(event));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete session;
    session = nullptr;
  }
}
BENCHMARK(BM_EmitEventThreads)->Threads(8)->UseRealTime();

}  // namespace
