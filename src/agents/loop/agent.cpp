// The agent loop of one run, its end check, claiming, and the tools of one task.
#include "agents/loop/agent.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agents/loop/task_tools.hpp"
#include "agents/tasks/tessary.hpp"
#include "runtime/time.hpp"
#include "tools/event.hpp"
#include "tools/task/finish.hpp"

namespace tarnwick {

namespace agents::loop {

boost::asio::awaitable<void> agent_loop(Agent agent, std::shared_ptr<Tessary> tessary) {
  co_await agent.run(std::move(tessary));
}

std::optional<std::chrono::milliseconds> time_limit_in(
    const Policy& policy, std::optional<std::uint64_t> clock_ms) {
  if (!policy.max_time || !clock_ms) return std::nullopt;
  // The limit is reached once the clock shows it rounded up to whole milliseconds.
  const auto ns = policy.max_time->count();
  const std::uint64_t limit_ns = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  const std::uint64_t needed = limit_ns / 1000000 + (limit_ns % 1000000 != 0 ? 1 : 0);
  return std::chrono::milliseconds(needed > *clock_ms ? needed - *clock_ms : 0);
}

bool resumable(const Task& task, const std::string& agent_id, bool interactive) {
  if (task.status() != Status::InProgress || task.cancelled()) return false;
  if (task.assignee() != agent_id) return false;
  if (!interactive || task.replies().empty()) return true;
  const Reply& last = task.replies().back();
  if (last.author != Author::Assistant) return true;
  return !dangling_calls(task).empty();
}

TaskToolSets::List TaskToolSets::find(const SchemaPtr& schema) const {
  return kept_.with([&](const auto& kept) -> List {
    for (const auto& [key, list] : kept)
      if (key == schema) return list;
    return nullptr;
  });
}

TaskToolSets::List TaskToolSets::keep(SchemaPtr schema, List list) {
  return kept_.with([&](auto& kept) -> List {
    for (const auto& [key, existing] : kept)
      if (key == schema) return existing;
    if (kept.size() >= kMaxKept) kept.erase(kept.begin());
    kept.emplace_back(std::move(schema), list);
    return list;
  });
}

std::vector<ReplyContent::ToolUse> dangling_calls(const Task& task) {
  std::vector<ReplyContent::ToolUse> calls;
  if (task.replies().empty() || task.replies().back().author != Author::Assistant) return calls;
  for (const auto& item : task.replies().back().content)
    if (const auto* use = item.get_if<ReplyContent::ToolUse>()) calls.push_back(*use);
  return calls;
}

}  // namespace agents::loop

boost::asio::awaitable<void> Agent::run(std::shared_ptr<Tessary> tessary) const {
  if (!tessary) tessary = this->tessary();
  if (!tessary) co_return;  // nothing to claim from, nothing to work for
  using namespace boost::asio::experimental::awaitable_operators;
  while (!run_is_over(*tessary)) {
    // Taken before the claim: a change between the claim and the wait ends the wait at once.
    const std::uint64_t epoch = tessary->work_epoch();
    if (auto task = claim_task(*tessary)) {
      co_await run_task(std::move(*task), tessary);
      continue;
    }
    // Nothing to do: sleep until a change may have given this agent work, the run drains, or
    // the run's time limit comes (which this agent then reports itself).
    auto work = tessary->until_work(label_, get_id(), epoch);
    auto drained = tessary->run()->until_draining();
    const auto limit =
        agents::loop::time_limit_in(tessary->get_policy(), tessary->stats().clock_reading());
    if (limit)
      co_await (std::move(work) || std::move(drained) || runtime::nap_for(*limit));
    else
      co_await (std::move(work) || std::move(drained));
  }
}

bool Agent::run_is_over(Tessary& tessary) const {
  if (!tessary.run()->phase().is_running()) return true;
  auto violated = tasks::policy_violated(tessary.get_policy(), tessary.stats());
  if (!violated) return false;
  tessary.emit_event(
      Event(std::string(event_names::kPolicyViolated))
          .agent_id(get_id())
          .data(Json{{"policy", to_json(violated->first)}, {"limit", violated->second}}));
  return true;
}

std::optional<Task> Agent::claim_task(Tessary& tessary) const {
  const std::uint64_t now = tasks::now_millis();  // read before any lock
  const std::string& id = get_id();
  if (auto claimed = tessary.claim_todo(label_, id, now)) {
    tessary.emit_event(Event::task_started().task_id(claimed->id()).agent_id(id));
    if (auto current = tessary.get_task(claimed->id())) return current;
    return claimed;
  }
  const bool interactive = interactive_;
  return tessary.first_in_progress(id, [&id, interactive](const Task& task) {
    return agents::loop::resumable(task, id, interactive);
  });
}

std::vector<Tool> Agent::get_tools(const Task& task) const {
  return *task_tools(task);
}

std::shared_ptr<const std::vector<Tool>> Agent::task_tools(const Task& task) const {
  if (task_tools_)
    if (auto kept = task_tools_->find(task.schema())) return kept;
  std::vector<Tool> out = tools_;
  auto named = [](std::string_view name) {
    return [name](const Tool& t) { return t.name == name; };
  };
  if (std::any_of(out.begin(), out.end(), named("finish"))) {
    std::erase_if(out, named("finish"));
    auto finish = tools::FinishTool::from_schema(task.schema());
    out.push_back(finish ? *std::move(finish) : tools::FinishTool{}.to_tool());
  }
  if (std::any_of(out.begin(), out.end(), named("event"))) {
    std::erase_if(out, named("event"));
    // A task schema too deep to nest inside the event document leaves the tool without it.
    auto event = tools::EventTool::from_schema(task.schema());
    out.push_back(event ? *std::move(event) : tools::EventTool{}.to_tool());
  }
  auto list = std::make_shared<const std::vector<Tool>>(std::move(out));
  if (!task_tools_) return list;  // a moved-from agent keeps nothing
  return task_tools_->keep(task.schema(), std::move(list));
}

}  // namespace tarnwick
