// Agent: one worker of a session, as a value. Its model and provider, its role text (the
// template of its system prompt), the label that selects the tasks it claims, its tools, its
// overrides of the model-facing directive texts, its working directory, the link to the
// Tessary it serves and its id.
//
// Copies are cheap and partly shared: a copy has the same id (copying draws the source's id
// first), shares the `TessaryRef` slot (rebinding one rebinds every copy), the provider and,
// until one of them changes it, the directive store; it has its own list of tools.
//
// The agent loop (claiming and working tasks) is defined under agents/loop/: `run`,
// `run_is_over`, `claim_task` and `get_tools` in loop/agent.cpp, the turn in loop/request.cpp,
// tool calls in loop/tool_call.cpp and compaction in loop/compact.cpp. The session's run
// loop reaches it through the `AgentLoop` seam of tessary.hpp (`agents::loop::agent_loop`).
//
// Thread-safety: an Agent value is not synchronised (the session keeps its agents under a
// lock of its own); the `TessaryRef` slot and the id counters are.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/tasks/task.hpp"
#include "prompts/directives.hpp"
#include "providers/model.hpp"
#include "runtime/guarded.hpp"
#include "tools/tool.hpp"

namespace tarnwick {

class Tessary;
// A shared handle to one model client; defined by the provider layer.
class Provider;
namespace knowledge {
class Knowledge;
}
using knowledge::Knowledge;
struct ModelRequest;
class ProviderError;
namespace agents {
enum class CompactReason : std::uint8_t;
namespace loop {
struct Turn;
struct RequestOutcome;
class TaskToolSets;
}  // namespace loop
}  // namespace agents
namespace prompts {
struct ContextFacts;
namespace prompt {
class RenderError;
}
}  // namespace prompts

// The failure of an agent operation; `message()` is the display text.
struct AgentError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const AgentError&) const = default;
};

// The slot through which an agent and all its copies reach their Tessary: an owned handle
// (the private Tessary of a new agent) or a weak link (the Tessary it was added to).
class TessaryRef {
 public:
  using Owned = std::shared_ptr<Tessary>;
  using Weak = std::weak_ptr<Tessary>;
  using Target = std::variant<Owned, Weak>;

  explicit TessaryRef(Target target) : target_(std::move(target)) {}

  // The owned Tessary, or the linked one while it lives; null when it is gone.
  std::shared_ptr<Tessary> upgrade() const;

  // Replaces the target under the slot's lock and hands back the previous one, so the caller
  // releases it (possibly destroying a private Tessary) after the lock is gone.
  Target replace(Target target);

 private:
  runtime::Guarded<Target> target_;
};

class Agent {
 public:
  // A new agent: the knowledge store ".tarnwick/knowledge" (relative to the process's
  // current directory) opened first, then a private Tessary of its own, the process's current
  // directory (or ".") as working directory, no provider, model, role, label or tools, not
  // interactive, no id drawn yet. A store that cannot be opened fails the call with
  // "open knowledge store: {error}" and creates nothing.
  static std::expected<Agent, AgentError> create();

  // Copying draws the source's id first, so source and copy carry the same id.
  Agent(const Agent& other);
  Agent& operator=(const Agent& other);
  Agent(Agent&&) noexcept = default;
  Agent& operator=(Agent&&) noexcept = default;
  ~Agent() = default;

  // ---- reads ----
  const std::shared_ptr<Provider>& provider() const { return provider_; }
  const std::optional<Model>& model() const { return model_; }
  const std::string& role() const { return role_; }
  const std::optional<std::string>& label() const { return label_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<Tool>& tools() const { return tools_; }
  const prompts::DirectiveStore& directive_store() const { return directives_; }
  bool interactive() const { return interactive_; }
  const std::shared_ptr<TessaryRef>& tessary_ref() const { return tessary_; }
  // The knowledge store whose index goes into the agent's system prompts (shared by copies).
  const std::shared_ptr<Knowledge>& knowledge() const { return knowledge_; }
  // `TessaryRef::upgrade` of the agent's slot.
  std::shared_ptr<Tessary> tessary() const;

  // The id, drawn on first use from the process-wide counter of the agent's name (its label,
  // or "agent"): "<name>-<n>", n counting from 1 per name. Fixed afterwards, also when the
  // label changes.
  const std::string& get_id() const;

  // ---- builders: each replaces one field and hands the agent on ----
  Agent& provider(std::shared_ptr<Provider> p) & { return provider_ = std::move(p), *this; }
  Agent&& provider(std::shared_ptr<Provider> p) && { return std::move(provider(std::move(p))); }
  Agent& model(Model m) & { return model_ = std::move(m), *this; }
  Agent&& model(Model m) && { return std::move(model(std::move(m))); }
  // Stored trimmed of white space at both ends.
  Agent& role(std::string_view text) &;
  Agent&& role(std::string_view text) && { return std::move(role(text)); }
  Agent& label(std::optional<std::string> l) & { return label_ = std::move(l), *this; }
  Agent&& label(std::optional<std::string> l) && { return std::move(label(std::move(l))); }
  Agent& dir(std::filesystem::path d) & { return dir_ = std::move(d), *this; }
  Agent&& dir(std::filesystem::path d) && { return std::move(dir(std::move(d))); }
  Agent& interactive(bool on) & { return interactive_ = on, *this; }
  Agent&& interactive(bool on) && { return std::move(interactive(on)); }
  // Registers the `knowledge` tool bound to `store` (replacing any tool of that name, moved
  // to the end) and makes the store the agent's own. A null store changes nothing.
  Agent& knowledge(std::shared_ptr<Knowledge> store) &;
  Agent&& knowledge(std::shared_ptr<Knowledge> store) && {
    return std::move(knowledge(std::move(store)));
  }

  // Sets one directive override (the store is copied first when shared, so holders of the old
  // store see no change).
  Agent& directive(std::string name, std::string text) &;
  Agent&& directive(std::string name, std::string text) && {
    return std::move(directive(std::move(name), std::move(text)));
  }
  // Each pair as `directive`, in ascending order of the names.
  Agent& directives(const std::map<std::string, std::string, std::less<>>& overrides) &;
  Agent&& directives(const std::map<std::string, std::string, std::less<>>& overrides) && {
    return std::move(directives(overrides));
  }

  // Requires a description and a handler; removes every tool of the same name, then appends.
  std::expected<void, ToolError> register_tool(Tool tool);
  // `register_tool` for each, in order; stops at the first refusal.
  std::expected<void, ToolError> tools(std::vector<Tool> list);
  // Replaces or appends a tool without the registration check (used by the session for the
  // tools it gives agents itself).
  void put_tool(Tool tool);

  // The registered tool a requested name means (`Tool::find_tool`), as a copy.
  std::optional<Tool> get_tool(std::string_view name) const;

  // The tools of one task: a copy of the registered tools in which a registered `finish`,
  // then a registered `event`, is rebuilt for the task's result schema and moved to the end
  // (the others keep their order, then "finish", then "event"). Defined in loop/agent.cpp.
  std::vector<Tool> get_tools(const Task& task) const;
  // The same list, shared: built once per task schema and kept until the agent's tools
  // change (`put_tool` and the registrations start a new set of lists).
  std::shared_ptr<const std::vector<Tool>> task_tools(const Task& task) const;

  // ---- the agent loop (agents/loop/) ----

  // The loop of one run: until `run_is_over`, claim a task and work it (`run_task`), or
  // when there is none sleep until a change may have given it work (`Tessary::until_work`).
  // Works on `tessary`, or on the one the agent's link reaches when none is given; ends at
  // once when there is none.
  boost::asio::awaitable<void> run(std::shared_ptr<Tessary> tessary = nullptr) const;
  // True when the run left its running phase, or a policy limit is reached (then this agent
  // emits its own "policy_violated", without a task id).
  bool run_is_over(Tessary& tessary) const;
  // Claims the first todo task with the agent's label (task_started), else resumes the
  // first task in progress under its id; answers the task as the Tessary holds it.
  std::optional<Task> claim_task(Tessary& tessary) const;
  // Works one claimed task for one turn (loop/request.cpp).
  boost::asio::awaitable<void> run_task(Task task, std::shared_ptr<Tessary> tessary) const;

  // ---- steps of a turn (loop/request.cpp, loop/compact.cpp) ----

  // Renders the role with the context values of `facts`, adds the knowledge index under
  // "## Knowledge", stores it as the task's system reply (and a new task's first user reply);
  // nothing is stored on a render error.
  std::expected<std::string, prompts::prompt::RenderError> create_system_prompt(
      agents::loop::Turn& turn, const Task& task, const prompts::ContextFacts& facts) const;
  // "prompt_render_failed", then the task fails.
  boost::asio::awaitable<void> fail_render(const agents::loop::Turn& turn,
                                           prompts::prompt::RenderError error) const;
  // One model request with its retries, raced against the run's draining.
  boost::asio::awaitable<agents::loop::RequestOutcome> request(agents::loop::Turn& turn,
                                                               ModelRequest request) const;
  // "request_failed", then the task fails.
  boost::asio::awaitable<void> fail_request(const agents::loop::Turn& turn,
                                            ProviderError error) const;
  // Answers a reply without a tool call; false when the budget is spent (the task failed).
  boost::asio::awaitable<bool> silence_retry(agents::loop::Turn& turn) const;
  // Whether the next request should be preceded by compaction.
  // Whether the next request nears the model's context window, from the task's usage records
  // and the size of its conversation (`compaction::conversation_bytes`).
  bool near_window(const agents::loop::Turn& turn, std::span<const TokenUsage> usage,
                   std::uint64_t conversation_bytes) const;
  // Replaces the conversation by summaries; false when it failed (the task failed) or the
  // task is gone.
  boost::asio::awaitable<bool> compact(agents::loop::Turn& turn,
                                       agents::CompactReason reason) const;

  // The tool turn of one reply (loop/tool_call.cpp): runs `calls`, appends the results as one
  // user reply, emits the outcomes and keeps the turn's budget. `cut`, the reply's last call
  // when the output limit cut its arguments, is not run: its result is the directive
  // "tool_call_truncated" and it counts as a setback. False when the budget is spent and the
  // task was failed.
  boost::asio::awaitable<bool> call_tools(agents::loop::Turn& turn,
                                          std::vector<ContentBlock::ToolUse> calls,
                                          std::optional<ContentBlock::ToolUse> cut = {}) const;
  // The future of one call among the turn's tools; always yields an event.
  static boost::asio::awaitable<Event> call_tool(ContentBlock::ToolUse call,
                                                 std::shared_ptr<const std::vector<Tool>> tools,
                                                 ToolContext context);
  // The context every call of a tool turn on `task_id` receives.
  ToolContext tool_context(const std::shared_ptr<Tessary>& tessary,
                           const std::string& task_id) const;

  // Template values on the agent's current Tessary (the private one, or the one it joined).
  std::expected<void, AgentError> set_template(std::string key, std::string value);
  std::expected<void, AgentError> set_templates(
      std::vector<std::pair<std::string, std::string>> pairs);

  // Queues a task on the agent's current Tessary with the agent's id as reporter.
  std::expected<std::string, AgentError> dispatch(const Task& task);

  // Joins the Tessary the agent's link reaches (`Tessary::add_agent`) unless an agent with
  // this id is already in its list; answers that Tessary. The link is weak afterwards, so a
  // caller that registers on the agent's own private Tessary keeps it alive through the
  // handle answered. Defined in tasks/join.cpp.
  [[nodiscard]] std::expected<std::shared_ptr<Tessary>, AgentError> register_agent();
  // `register_agent`, then `Tessary::start` on that Tessary; answers it.
  [[nodiscard]] std::expected<std::shared_ptr<Tessary>, AgentError> start();

 private:
  Agent() = default;

  std::shared_ptr<Provider> provider_;
  std::optional<Model> model_;
  std::string role_;
  std::optional<std::string> label_;
  std::filesystem::path dir_;
  std::vector<Tool> tools_;
  // The lists `task_tools` built from `tools_` as it is now; copies share it until either
  // changes its tools, which then starts a set of its own. Null after a move.
  std::shared_ptr<agents::loop::TaskToolSets> task_tools_;
  prompts::DirectiveStore directives_;
  std::shared_ptr<TessaryRef> tessary_;
  std::shared_ptr<Knowledge> knowledge_;
  bool interactive_ = false;
  // Drawn lazily, also through const paths (copying, `get_id`).
  mutable std::string id_;
};

namespace agents {

// The message of an agent whose link reaches no Tessary.
inline constexpr std::string_view kUnboundAgent = "Agent execution requires a bound Tessary";
// The refusals of joining a Tessary, tested in this order.
inline constexpr std::string_view kProviderRequired =
    "provider required: call Agent::provider(..), or Agent::from_env()";
inline constexpr std::string_view kModelRequired =
    "model required: call Agent::model(..), or Agent::from_env()";
// The default knowledge store of a new agent, relative to the process's current directory.
inline constexpr std::string_view kDefaultKnowledgeDir = ".tarnwick/knowledge";

// Draws the next id of `name` from the process-wide counters: "<name>-<n>".
std::string next_agent_id(std::string_view name);

}  // namespace agents

}  // namespace tarnwick
