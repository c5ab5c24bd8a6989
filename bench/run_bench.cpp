// A whole run with scripted agents: 10,000 tasks inserted, then one agent, or 100 agents
// sharing them, claim and finish every task while a finish call waits for all results.
// Figure: tasks per second (insertion not timed).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/tasks/tessary.hpp"
#include "runtime/time.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

constexpr int kTasks = 10'000;

std::filesystem::path fresh_dir() {
  std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "tarnwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

asio::awaitable<void> finisher(Agent agent, std::shared_ptr<Tessary> t) {
  using namespace asio::experimental::awaitable_operators;
  while (t->run()->phase().is_running()) {
    auto task = t->claim_todo(agent.label(), agent.get_id(), tasks::now_millis());
    if (!task) {
      auto nap = runtime::sleep_for(std::chrono::milliseconds(1));
      auto drained = t->run()->until_draining();
      co_await (std::move(nap) || std::move(drained));
      continue;
    }
    t->emit_event(Event::task_started().task_id(task->id()).agent_id(agent.get_id()));
    (void)t->set_task_finished(task->id(), Json(task->id()));
  }
}

void BM_RunFinishingTasks(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    auto t = Tessary::create();
    t->set_dir(dir).set_agent_loop(finisher);
    t->on_event([](const auto&, const auto&) {});
    for (int i = 0; i < kTasks; ++i) (void)t->dispatch(Task(Json(i)));
    for (int i = 0; i < agents; ++i) t->append_agent(*Agent::create());
    state.ResumeTiming();

    auto done =
        asio::co_spawn(asio::make_strand(runtime::executor()), t->finish(), asio::use_future);
    auto results = done.get();
    if (results.size() != static_cast<std::size_t>(kTasks)) state.SkipWithError("results missing");

    state.PauseTiming();
    t.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_RunFinishingTasks)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
