// Whole runs with scripted agents: 10,000 tasks inserted, then agents claim and finish every
// task (task.json written at the claim and at the end, result.json, three events) while a
// finish call waits for all results, which come back once every file is written.
//
// - tmpfs: one agent and eight agents in turn, so their ratio is taken on the same machine.
//   Figures: tasks per second of each (insertion not timed) and eight over one.
// - a disk (the temporary folder, ext4 here): 1,000 agents while a 1 ms heartbeat runs on
//   the same executor. Figure: the heartbeat's worst lateness, in milliseconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/tasks/tessary.hpp"
#include "runtime/time.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10'000;

std::filesystem::path fresh_dir(const std::filesystem::path& base) {
  std::string tmpl = (base / "tarnwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::filesystem::path tmpfs() {
  return std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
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
    // Agents are coroutines that give the executor back between tasks.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// Seconds for one run of `agents` agents over kTasks tasks in a fresh folder under `base`.
double run_once(int agents, const std::filesystem::path& base, bool* ok) {
  const auto dir = fresh_dir(base);
  auto t = Tessary::create();
  t->set_dir(dir).set_agent_loop(finisher);
  t->on_event([](const auto&, const auto&) {});
  for (int i = 0; i < kTasks; ++i) (void)t->dispatch(Task(Json(i)));
  for (int i = 0; i < agents; ++i) t->append_agent(*Agent::create());
  const auto start = Clock::now();
  auto done =
      asio::co_spawn(asio::make_strand(runtime::executor()), t->finish(), asio::use_future);
  auto results = done.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *ok = results.size() == static_cast<std::size_t>(kTasks);
  t.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return seconds;
}

void BM_RunOneAgainstEightAgents(benchmark::State& state) {
  double one = 0, eight = 0;
  for (auto _ : state) {
    bool ok1 = false, ok8 = false;
    one += run_once(1, tmpfs(), &ok1);
    eight += run_once(8, tmpfs(), &ok8);
    if (!ok1 || !ok8) state.SkipWithError("results missing");
  }
  const double tasks = static_cast<double>(kTasks) * state.iterations();
  state.counters["one_agent_tasks_per_s"] = tasks / one;
  state.counters["eight_agents_tasks_per_s"] = tasks / eight;
  state.counters["eight_over_one"] = one / eight;
}
BENCHMARK(BM_RunOneAgainstEightAgents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A coroutine that sleeps 1 ms at a time and keeps the worst lateness of its wake-ups.
asio::awaitable<void> heartbeat(std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<std::atomic<std::int64_t>> worst_us) {
  while (!stop->load()) {
    const auto due = Clock::now() + std::chrono::milliseconds(1);
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
    const auto late =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
    std::int64_t seen = worst_us->load();
    while (late > seen && !worst_us->compare_exchange_weak(seen, late)) {
    }
  }
}

void BM_HeartbeatDuringDiskRun(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  std::int64_t worst = 0;
  for (auto _ : state) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto worst_us = std::make_shared<std::atomic<std::int64_t>>(0);
    asio::co_spawn(asio::make_strand(runtime::executor()), heartbeat(stop, worst_us),
                   asio::detached);
    bool ok = false;
    (void)run_once(agents, std::filesystem::temp_directory_path(), &ok);
    stop->store(true);
    if (!ok) state.SkipWithError("results missing");
    worst = std::max(worst, worst_us->load());
  }
  state.counters["worst_heartbeat_late_ms"] = static_cast<double>(worst) / 1000.0;
}
BENCHMARK(BM_HeartbeatDuringDiskRun)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
