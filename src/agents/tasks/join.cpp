// Agents joining a Tessary: the checks, the built-in finish tool, carrying over what an
// agent queued on its private session, and the agent's own register and start calls.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/tasks/folder_name.hpp"
#include "agents/tasks/tessary.hpp"
#include "tools/task/finish.hpp"

namespace tarnwick {

namespace {

// The built-in finish tool without a task schema; the one place that builds it.
Tool builtin_finish_tool() {
  return tools::FinishTool{};
}

// Whether two session directories are the same folder (also through different spellings).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  if (!ec) return same;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return a.lexically_normal() == b.lexically_normal();
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  if (ec) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

}  // namespace

std::expected<std::shared_ptr<Tessary>, AgentError> Tessary::add_agent(Agent agent) {
  if (!agent.provider()) return std::unexpected(AgentError{std::string(agents::kProviderRequired)});
  if (!agent.model()) return std::unexpected(AgentError{std::string(agents::kModelRequired)});
  auto self = shared_from_this();
  if (refuse_reentry("Tessary::add_agent"))
    return std::unexpected(AgentError{TessaryError::reentered("Tessary::add_agent").message()});

  // One loop per agent id: adding an agent that is already here changes nothing.
  const std::string agent_id = agent.get_id();
  auto listed = [&](const AgentList& agents) {
    for (const auto& a : agents.list)
      if (a.get_id() == agent_id) return true;
    return false;
  };
  if (agents_.with(listed)) return self;

  if (!agent.interactive()) {
    auto finish = Tool::require_description_and_handler(builtin_finish_tool());
    if (finish) agent.put_tool(std::move(*finish));
  }

  // Rebinding comes first, so a task the agent queues while joining lands here rather than
  // in a private session that is about to be emptied and released.
  TessaryRef::Target previous;
  if (const auto& slot = agent.tessary_ref()) previous = slot->replace(TessaryRef::Weak(self));

  // Only the agent's own private session (the one its link owned) is carried over; a shared
  // session it served before keeps its tasks.
  const auto* owned = std::get_if<TessaryRef::Owned>(&previous);
  if (owned && *owned && owned->get() != this) {
    Tessary& from = **owned;
    const auto values = from.template_values();
    templates_.with([&](auto& mine) {
      for (const auto& [name, value] : values) mine.try_emplace(name, value);
    });

    std::vector<Task> taken;
    if (!from.refuse_reentry("Tessary::add_agent")) taken = from.table_.take_all();

    const std::filesystem::path from_dir = from.get_dir();
    const bool shared_dir = same_folder(from_dir, get_dir());
    for (auto& task : taken) {
      const std::string old_id = task.id();
      (void)insert(task, agent_id);
      // The task lives on here under its new id; its old folder goes, so a later load of
      // that directory does not see it twice. When both sessions write the same directory
      // and a task here already took that id, the folder is that task's and stays.
      if (!tasks::is_folder_name(old_id) || (shared_dir && get_task(old_id))) continue;
      std::error_code ec;
      std::filesystem::remove_all(from_dir / "tasks" / old_id, ec);
    }
  }

  agents_.with([&](AgentList& agents) {
    // A second join of the same id racing this one may have appended it meanwhile.
    if (!listed(agents)) agents.add(std::move(agent));
  });
  // `previous` (for a private session its only strong handle) is released here, last.
  return self;
}

std::expected<std::shared_ptr<Tessary>, AgentError> Agent::register_agent() {
  auto session = tessary();
  if (!session) return std::unexpected(AgentError{std::string(agents::kUnboundAgent)});
  for (const auto& a : session->clone_agents())
    if (a.get_id() == get_id()) return session;
  return session->add_agent(*this);
}

std::expected<std::shared_ptr<Tessary>, AgentError> Agent::start() {
  auto session = register_agent();
  if (!session) return session;
  (*session)->start();
  return session;
}

}  // namespace tarnwick
