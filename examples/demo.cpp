// The demo: one small session from start to finish, printed step by step for a newcomer.
//
// A session is created in a temporary directory, three tasks are queued, a scripted agent
// (no model needed) works them, the results are awaited, the session is reopened from its
// directory, and one task's conversation is saved as a trajectory.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/tasks/tessary.hpp"
#include "agents/tasks/trajectory.hpp"
#include "json/json.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace {

using namespace tarnwick;

void step(int n, std::string_view title) {
  fmt::print("\n{}. {}\n", n, title);
}

// Waits on this thread for a coroutine run on the process-wide executor.
template <class T>
T wait_for(asio::awaitable<T> work) {
  auto future =
      asio::co_spawn(asio::make_strand(runtime::executor()), std::move(work), asio::use_future);
  return future.get();
}

// The scripted agent: claims each waiting task, "answers" it with two replies and finishes it
// with a result. A real agent would ask a model here; the session cannot tell the difference.
asio::awaitable<void> scripted_agent(Agent agent, std::shared_ptr<Tessary> session) {
  const std::string& me = agent.get_id();
  while (session->run()->phase().is_running()) {
    // Claiming is one step: the task becomes in progress and assigned to this agent.
    auto task = session->claim_todo(agent.label(), me, tasks::now_millis());
    if (!task) {
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const std::string& id = task->id();
    const auto& input = task->task();
    const int a = input.at("a").get<int>();
    const int b = input.at("b").get<int>();
    session->emit_event(Event::task_started().task_id(id).agent_id(me));
    session->emit_event(Event::turn_started().task_id(id).agent_id(me));
    session->append_reply(id, Reply::user_text(input.at("question").get<std::string>()));
    session->append_reply(id, Reply::assistant({ContentBlock::Text{fmt::format("{}", a * b)}}));
    // What a model request would report: the tokens it used.
    session->emit_event(Event(std::string(event_names::kRequestFinished))
                            .task_id(id)
                            .agent_id(me)
                            .data(Json{{"model", "scripted"},
                                       {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}}));
    (void)session->set_result(id, Json{{"answer", a * b}});
    (void)session->set_final_status(id, Status::Finished, me);
  }
}

void show_tasks(const Tessary& session) {
  for (const Task& t : session.get_tasks()) {
    const std::string result = t.result() ? json::compact(*t.result()) : "-";
    fmt::print("   {}  {:<9} replies: {}  result: {}  ({})\n", t.id(), to_string(t.status()),
               t.replies().size(), result, t.task().at("question").get<std::string>());
  }
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-demo-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;

  step(1, "Create a session in a temporary directory");
  auto session = Tessary::create();
  session->set_dir(dir);
  // A handler of our own replaces the progress log on standard error; the demo prints instead.
  session->on_event([](const std::shared_ptr<Tessary>&, const Event&) {});
  fmt::print("   session directory: {}\n", dir.string());

  step(2, "Queue three tasks");
  const int pairs[][2] = {{6, 7}, {12, 12}, {5, 9}};
  for (const auto& p : pairs) {
    Json input{
        {"question", fmt::format("What is {} times {}?", p[0], p[1])}, {"a", p[0]}, {"b", p[1]}};
    const std::string id = session->dispatch(Task(std::move(input))).value_or("");
    fmt::print("   {} written to {}\n", id, task::task_record_path(dir, id).string());
  }

  step(3, "Add a scripted agent");
  auto agent = Agent::create();
  if (!agent) return 1;
  auto refused = session->add_agent(*agent);
  fmt::print("   add_agent refuses an agent without a provider and model: \"{}\"\n",
             refused ? "accepted" : refused.error().message());
  // The scripted loop needs no model, so it joins through the plain append step instead.
  session->set_agent_loop(scripted_agent);
  session->append_agent(*agent);
  fmt::print("   agent {} joined\n", agent->get_id());

  step(4, "Run and wait for every result (finish)");
  const auto results = wait_for(session->finish());
  for (const Json& r : results) fmt::print("   result: {}\n", json::compact(r));
  const auto reason = session->get_finish_reason();
  fmt::print("   run ended: {}\n", reason ? to_string(*reason) : "?");
  show_tasks(*session);

  step(5, "Reopen the directory with Tessary::load");
  const std::string first_id = session->get_tasks().front().id();
  session.reset();  // the first process is gone; only its files remain
  auto loaded = Tessary::load(dir);
  if (!loaded) {
    fmt::print("   load failed: {}\n", loaded.error().message());
    return 1;
  }
  show_tasks(**loaded);
  const Stats& stats = (*loaded)->stats();
  fmt::print(
      "   statistics from events.jsonl: {} created, {} finished, {} turns, tokens {} in / {} out\n",
      stats.event_count("task_created"), stats.event_count("task_finished"),
      stats.event_count("turn_started"), (*loaded)->get_input_tokens(),
      (*loaded)->get_output_tokens());

  step(6, "Save the conversation of the first task as a trajectory");
  const auto task = (*loaded)->get_task(first_id);
  if (!task) return 1;
  const auto trajectory = Trajectory::from_task(agent->get_id(), "scripted", *task);
  if (auto saved = trajectory.save(dir); !saved) {
    fmt::print("   save failed: {}\n", saved.error().message());
    return 1;
  }
  fmt::print("   {}\n   {}\n", trajectory::trajectory_path(dir, trajectory.id).string(),
             trajectory::page_path(dir, trajectory.id).string());

  fmt::print("\nDone. The session directory is left in place for you to look at:\n   {}\n",
             dir.string());
  return 0;
}
