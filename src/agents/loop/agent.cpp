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

namespace {
constexpr auto kIdlePoll = std::chrono::milliseconds(50);
}  // namespace

boost::asio::awaitable<void> agent_loop(Agent agent, std::shared_ptr<Tessary> tessary) {
  co_await agent.run(std::move(tessary));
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
  while (!run_is_over(*tessary)) {
    if (auto task = claim_task(*tessary)) {
      co_await run_task(std::move(*task), tessary);
      continue;
    }
    // The idle wait ends early when the run drains.
    auto idle = runtime::nap_for(agents::loop::kIdlePoll);
    auto drained = tessary->run()->until_draining();
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (std::move(idle) || std::move(drained));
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
