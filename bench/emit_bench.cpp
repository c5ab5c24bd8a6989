// Event emission through a session: stamping, statistics, the event log append and the
// (silent) default logger, with no handler registered. Figures: events per second on one
// thread and on eight threads sharing one session.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/tasks/tessary.hpp"

namespace {

using tarnwick::Event;
using tarnwick::Json;
using tarnwick::Tessary;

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
  Session() : dir(fresh_dir()), tessary(Tessary::create()) {
    tessary->set_dir(dir);
    // One task to name, so the label lookup finds something.
    tarnwick::Task task(Json("bench"));
    task.set_label("bench");
    tessary->restore_tasks({[&] {
      task.set_id("t-1");
      return task;
    }()});
  }
  ~Session() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<Tessary> tessary;
};

// "request_finished" has no line in the progress log, so nothing is printed.
Event sample() {
  return Event("request_finished")
      .task_id("t-1")
      .agent_id("agent-1")
      .data(Json{{"model", "model-large"},
                 {"usage", {{"input_tokens", 1200}, {"output_tokens", 80}}}});
}

void BM_EmitEvent(benchmark::State& state) {
  static Session* session = nullptr;
  if (state.thread_index() == 0) session = new Session();
  const Event event = sample();
  for (auto _ : state) benchmark::DoNotOptimize(session->tessary->emit_event(event));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete session;
    session = nullptr;
  }
}
BENCHMARK(BM_EmitEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
