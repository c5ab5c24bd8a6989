// Command tools. Figures:
//   BareSpawnTrue      posix_spawnp of `true` and waitpid: the floor a call can reach
//   ToolCallTrue       a call of `true` through the tool (check, spawn, pipes, pidfd, wait)
//   ConcurrentSleeps   200 concurrent calls of `sleep 1` on the executor, wall time for all
//   Check              the permission check of a typical line
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/executor.hpp"
#include "tools/command/command_tool.hpp"

// Times a command tool at three levels: a bare child process as the baseline, full tool calls run
// singly and in bulk, and the permission check alone with no process started. Full calls go
// through start, which puts the tool's coroutine on the shared executor and hands back a future,
// so the benchmark thread blocks in get while executor threads do the work. Tools and arguments
// are built before each timed loop, which keeps their setup out of the figures.
extern char** environ;

namespace {

using tarnwick::Event;
using tarnwick::Json;
using tarnwick::Tool;
using tarnwick::ToolContext;
using tarnwick::tools::command::CommandTool;

boost::asio::awaitable<std::optional<Event>> as_optional(boost::asio::awaitable<Event> work) {
  co_return co_await std::move(work);
}

// Spawned work must yield a default-constructible value: the event travels in an optional.
std::future<std::optional<Event>> start(const Tool& tool, const Json& arguments) {
  // Each call gets its own strand: its own steps never overlap, yet separate calls can run in
  // parallel. An exception in the coroutine is rethrown by the future's get.
  return boost::asio::co_spawn(boost::asio::make_strand(tarnwick::runtime::executor()),
                               as_optional(tool.call(arguments, ToolContext{})),
                               boost::asio::use_future);
}

void BareSpawnTrue(benchmark::State& state) {
  // posix_spawnp takes argv as pointers to non-const char, so the name needs a writable array
  // rather than a literal.
  char name[] = "true";
  char* argv[] = {name, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawnp failed");
      break;
    }
    // Reaping inside the loop keeps zombies from piling up over the iterations.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BareSpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ToolCallTrue(benchmark::State& state) {
  const Tool tool = CommandTool::create("true").to_tool();
  const Json arguments = {{"command", "true"}};
  for (auto _ : state) {
    auto e = start(tool, arguments).get();
    if (!e || e->name() != "tool_call_finished") {
      state.SkipWithError("the call failed");
      break;
    }
  }
}
BENCHMARK(ToolCallTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ConcurrentSleeps(benchmark::State& state) {
  const Tool tool = CommandTool::create("sleep").allow("sleep *").to_tool();
  const Json arguments = {{"command", "sleep 1"}};
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<std::optional<Event>>> calls;
    calls.reserve(count);
    // Every call starts before the first get; waiting inside this loop would run them one by one,
    // about 200 s for 200 calls.
    for (std::size_t i = 0; i < count; ++i) calls.push_back(start(tool, arguments));
    // A failure does not break out, so the remaining calls are still waited for.
    for (auto& call : calls)
      if (auto e = call.get(); !e || e->name() != "tool_call_finished")
        state.SkipWithError("a call failed");
  }
}
BENCHMARK(ConcurrentSleeps)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void Check(benchmark::State& state) {
  auto tool = *CommandTool::create("git")
                   .allow("git status*")
                   .allow("git log *")
                   .allow("git diff *")
                   .deny("* --exec*")
                   .deny_flag("--force");
  const tarnwick::prompts::DirectiveStore directives;
  // Starts like the second allow pattern and holds neither --exec nor --force, though --format
  // shares the prefix --for with the latter.
  const std::string line = "git log -5 --format=%s --stat -- src/tools";
  for (auto _ : state) {
    auto checked = tool.check(line, directives);
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Check);

}  // namespace
