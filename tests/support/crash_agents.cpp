// crash_agents: a session run the crash tests kill at random moments.
//
//   tarnwick_crash_agents DIR URL PROTOCOL AGENTS TASKS
//
// Loads the session directory DIR (made on first use, with TASKS tasks that want a result
// {"n": integer}), then AGENTS agents ("agent-1", ... so that a later run resumes their
// tasks) work them on the loopback model service at URL in PROTOCOL ("anthropic" or
// "openai"). The model's context window is small, so tasks are compacted, and it has a tool
// "slow" that takes 30 ms. The program prints one line per acknowledgement and per moment
// worth killing at, each written whole with one write(2):
//
//   result ID JSON      on_result was called with the result
//   finished ID JSON    a "task_finished" reached a handler
//   failed ID           a "task_failed" reached a handler
//   started ID AGENT    a "task_started" reached a handler: AGENT claimed the task
//   request ID AGENT    a "request_started" reached a handler: a model request of the task
//   tool ID             the slow tool began
//   compaction ID       a compaction began
//   done N              the finish call returned N results
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/tasks/tessary.hpp"
#include "json/json.hpp"
#include "providers/anthropic.hpp"
#include "providers/environment.hpp"
#include "providers/openai.hpp"
#include "providers/provider.hpp"
#include "runtime/time.hpp"
#include "schemas/schema.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

Tool slow_tool() {
  Tool tool = Tool::create("slow");
  tool.description("Takes a while.");
  tool.handler_with_context<Json>([](Json, ToolContext context) -> asio::awaitable<Event> {
    say("tool " + context.task_id.value_or(""));
    co_await runtime::sleep_for(std::chrono::milliseconds(30));
    co_return Event::tool_call_finished("ok");
  });
  return tool;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tarnwick_crash_agents DIR URL PROTOCOL AGENTS TASKS\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string url = argv[2];
  const std::string protocol = argv[3];
  const int agents = std::atoi(argv[4]);
  const int tasks = std::atoi(argv[5]);

  // Agents open their knowledge store in the current directory: one beside the session.
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path() / "work", ec);
  std::filesystem::current_path(dir.parent_path() / "work", ec);

  auto loaded = Tessary::load(dir);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    return 3;
  }
  auto t = *loaded;
  t->on_result([](const auto&, const Task& task, const Json& result) {
    say("result " + task.id() + " " + json::compact(result));
  });
  t->on_event([](const auto&, const Event& e) {
    if (e.name() == event_names::kTaskFinished)
      say("finished " + std::string(e.task_id()) + " " + json::compact(e.data()));
    else if (e.name() == event_names::kTaskFailed)
      say("failed " + std::string(e.task_id()));
    else if (e.name() == event_names::kCompactionStarted)
      say("compaction " + std::string(e.task_id()));
    else if (e.name() == event_names::kTaskStarted)
      say("started " + std::string(e.task_id()) + " " + std::string(e.agent_id()));
    else if (e.name() == event_names::kRequestStarted)
      say("request " + std::string(e.task_id()) + " " + std::string(e.agent_id()));
  });
  auto schema = Schema::create(Json{{"type", "object"},
                                    {"properties", {{"n", {{"type", "integer"}}}}},
                                    {"required", {"n"}}});
  if (!schema) return 4;
  // A run killed while it added them left some: the rest are added now.
  say("adding " + std::to_string(tasks - static_cast<int>(t->get_tasks().size())));
  for (int i = static_cast<int>(t->get_tasks().size()); i < tasks; ++i) {
    {
      Task task(Json(std::string("task ") + std::to_string(i)));
      task.schema(*schema);
      if (!t->dispatch(task)) return 5;
    }
  }

  const auto env = providers::Environment::from_map({});
  std::shared_ptr<Provider> provider;
  if (protocol == "anthropic") {
    auto c = providers::Anthropic::create("k", url, env);
    if (c) provider = std::make_shared<Provider>(Provider::of(std::move(*c)));
  } else {
    auto c = providers::OpenAi::create("k", url, env);
    if (c) provider = std::make_shared<Provider>(Provider::of(std::move(*c)));
  }
  if (!provider) return 6;
  Policy policy = t->get_policy();
  policy.max_request_retries = 2;
  t->set_policy(policy);
  for (int i = 0; i < agents; ++i) {
    auto a = Agent::create();
    if (!a) return 7;
    a->provider(provider).model(Model{"mock-model", 1000}).role("Work the task.");
    if (!a->register_tool(slow_tool())) return 8;
    if (!t->add_agent(std::move(*a))) return 9;
  }
  auto results =
      asio::co_spawn(asio::make_strand(runtime::executor()), t->finish(), asio::use_future).get();
  say("done " + std::to_string(results.size()));
  return 0;
}
