/*
 * Covers an agent's state outside its run loop: creation, copying, id, tool list and the calls it
 * forwards to its Tessary. Tool changes that succeed go through `put_tool`, which also starts a
 * new set of per-task lists. Forwarded calls first turn the agent's shared slot into a strong
 * handle through `tessary()`, and return `kUnboundAgent` when that yields null. Ids come from one
 * process-wide table guarded by its own lock.
 */
#include "agents/agent.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agents/knowledge/store.hpp"
#include "agents/loop/task_tools.hpp"
#include "agents/tasks/tessary.hpp"
#include "text/text.hpp"
#include "tools/knowledge.hpp"

namespace tarnwick {

namespace agents {

std::string next_agent_id(std::string_view name) {
  // Never destroyed: ids may be drawn while static objects are torn down.
  static auto* counters = new runtime::Guarded<std::map<std::string, std::uint64_t, std::less<>>>();
  const std::uint64_t n = counters->with([&](auto& map) {
    auto it = map.find(name);
    if (it == map.end()) it = map.emplace(std::string(name), 0).first;
    // Pre-increment on an entry created at 0: the first "agent" gets "agent-1", the next
    // "agent-2", while another name starts again at 1.
    return ++it->second;
  });
  return fmt::format("{}-{}", name, n);
}

}  // namespace agents

// ---- TessaryRef ----

std::shared_ptr<Tessary> TessaryRef::upgrade() const {
  // The strong handle is taken under the slot's lock, so the Tessary stays alive for the caller
  // even if the slot is replaced right afterwards.
  return target_.with([](const Target& t) -> std::shared_ptr<Tessary> {
    if (const auto* owned = std::get_if<Owned>(&t)) return *owned;
    return std::get<Weak>(t).lock();
  });
}

TessaryRef::Target TessaryRef::replace(Target target) {
  return target_.with([&](Target& t) { return std::exchange(t, std::move(target)); });
}

// ---- Agent ----

std::expected<Agent, AgentError> Agent::create() {
  Agent agent;
  // The store first: when it cannot be opened, no Tessary is made.
  auto store = ::tarnwick::Knowledge::load(std::filesystem::path(agents::kDefaultKnowledgeDir));
  if (!store)
    return std::unexpected(AgentError{"open knowledge store: " + store.error().message()});
  agent.knowledge_ = *std::move(store);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // The error_code overload keeps an unreadable current directory from throwing; the agent then
  // falls back to ".".
  agent.dir_ = ec ? std::filesystem::path(".") : std::move(cwd);
  agent.tessary_ = std::make_shared<TessaryRef>(TessaryRef::Owned(Tessary::create()));
  agent.task_tools_ = agents::loop::TaskToolSets::fresh();
  return agent;
}

// `get_id` may write the source's mutable id, so copying even a const agent needs the same outside
// locking as a write.
Agent::Agent(const Agent& other)
    : provider_(other.provider_),
      model_(other.model_),
      role_(other.role_),
      label_(other.label_),
      dir_(other.dir_),
      tools_(other.tools_),
      task_tools_(other.task_tools_),
      directives_(other.directives_),
      tessary_(other.tessary_),
      knowledge_(other.knowledge_),
      interactive_(other.interactive_),
      id_(other.get_id()) {}

Agent& Agent::operator=(const Agent& other) {
  if (this != &other) {
    // Copying into a temporary first leaves this agent unchanged if a member's copy throws.
    Agent copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::shared_ptr<Tessary> Agent::tessary() const {
  // The slot pointer is null in a moved-from agent, which therefore counts as unbound.
  return tessary_ ? tessary_->upgrade() : nullptr;
}

const std::string& Agent::get_id() const {
  // The label matters only here: an agent copied before it is labelled is already fixed as
  // "agent-<n>".
  if (id_.empty()) id_ = agents::next_agent_id(label_ ? std::string_view(*label_) : "agent");
  return id_;
}

Agent& Agent::role(std::string_view text) & {
  role_ = std::string(text::trim(text));
  return *this;
}

Agent& Agent::directive(std::string name, std::string text) & {
  directives_.set(std::move(name), std::move(text));
  return *this;
}

Agent& Agent::directives(const std::map<std::string, std::string, std::less<>>& overrides) & {
  for (const auto& [name, text] : overrides) directives_.set(name, text);
  return *this;
}

Agent& Agent::knowledge(std::shared_ptr<::tarnwick::Knowledge> store) & {
  if (!store) return *this;
  // The tool takes its own reference to the store, so this must come before the move below.
  put_tool(tools::KnowledgeTool{store});
  knowledge_ = std::move(store);
  return *this;
}

void Agent::put_tool(Tool tool) {
  // Erase, then append: replacing b in [a, b, c] gives [a, c, b].
  std::erase_if(tools_, [&](const Tool& t) { return t.name == tool.name; });
  tools_.push_back(std::move(tool));
  // The lists built from the old tools stay with the copies that still have them.
  task_tools_ = agents::loop::TaskToolSets::fresh();
}

std::expected<void, ToolError> Agent::register_tool(Tool tool) {
  // Checked before the list is touched, so a refused tool leaves a registered one of the same name
  // in place.
  auto checked = Tool::require_description_and_handler(std::move(tool));
  if (!checked) return std::unexpected(checked.error());
  put_tool(std::move(*checked));
  return {};
}

std::expected<void, ToolError> Agent::tools(std::vector<Tool> list) {
  for (auto& tool : list) {
    auto r = register_tool(std::move(tool));
    // No rollback: tools registered before the refused one stay.
    if (!r) return r;
  }
  return {};
}

std::optional<Tool> Agent::get_tool(std::string_view name) const {
  if (const Tool* found = Tool::find_tool(tools_, name)) return *found;
  return std::nullopt;
}

std::expected<void, AgentError> Agent::set_template(std::string key, std::string value) {
  auto t = tessary();
  if (!t) return std::unexpected(AgentError{std::string(agents::kUnboundAgent)});
  t->set_template(std::move(key), std::move(value));
  return {};
}

std::expected<void, AgentError> Agent::set_templates(
    std::vector<std::pair<std::string, std::string>> pairs) {
  auto t = tessary();
  if (!t) return std::unexpected(AgentError{std::string(agents::kUnboundAgent)});
  t->set_templates(std::move(pairs));
  return {};
}

std::expected<std::string, AgentError> Agent::dispatch(const Task& task) {
  auto t = tessary();
  if (!t) return std::unexpected(AgentError{std::string(agents::kUnboundAgent)});
  // The reporter id is drawn only once a Tessary is reached, so an unbound dispatch uses up no
  // number.
  auto id = t->insert(task, get_id());
  if (!id) return std::unexpected(AgentError{id.error().message()});
  return std::move(*id);
}

}  // namespace tarnwick
