// Agent: one worker of a session, as a value. Its model and provider, its role text (the
// template of its system prompt), the label that selects the tasks it claims, its tools, its
// overrides of the model-facing directive texts, its working directory, the link to the
// Tessary it serves and its id.
//
// Copies are cheap and partly shared: a copy has the same id (copying draws the source's id
// first), shares the `TessaryRef` slot (rebinding one rebinds every copy), the provider and,
// until one of them changes it, the directive store; it has its own list of tools.
//
// The agent loop itself (claiming and working tasks) is not here: the session's run loop
// reaches it through the `AgentLoop` seam of tessary.hpp.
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
  // A new agent: a private Tessary of its own, the process's current directory (or "."), no
  // provider, model, role, label or tools, not interactive, no id drawn yet.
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
  prompts::DirectiveStore directives_;
  std::shared_ptr<TessaryRef> tessary_;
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

// Draws the next id of `name` from the process-wide counters: "<name>-<n>".
std::string next_agent_id(std::string_view name);

}  // namespace agents

}  // namespace tarnwick
