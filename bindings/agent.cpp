// The Agent class: one core agent owned by the Python object, plus whether a provider and a
// model were given. Builders change the object's own agent; registering the agent in a
// Tessary (start, the waiting calls, Tessary.add_agent) hands the Tessary a copy taken then,
// so later builder calls reach only later registrations.
//
// Borrows: builders take the object exclusively, the other members shared, for the length of
// the call; nothing holds a borrow across a release of the interpreter lock. Calls that reach
// the agent's Tessary (its task table, its agent list, its templates) copy what they need
// (the link, or a copy of the agent) under the borrow, end it, then release the lock.
//
// Ids: an agent's id is drawn on first need, from a counter per name. Reading the link, the
// flags or the representation never draws it; `get_id`, `add_task`, `start` and the waiting
// calls do (a copy carries its source's id, so object and copy work under one id).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/agent.hpp"
#include "agents/knowledge/store.hpp"
#include "agents/tasks/tessary.hpp"
#include "bridge.hpp"
#include "classes.hpp"
#include "providers/environment.hpp"
#include "providers/model.hpp"
#include "providers/provider.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

constexpr std::string_view kProviderNotSet =
    "provider not set: use Agent.from_env(), or provider(Provider.from_env())";
constexpr std::string_view kModelNotSet =
    "model not set: use Agent.from_env(), model(name), or model(Model.from_env())";
constexpr std::string_view kAddTaskUnbound = "Agent::add_task requires a bound Tessary";
constexpr std::string_view kTemplateUnbound =
    "Agent::template requires a bound Tessary: the agent's Tessary is gone; keep the Tessary "
    "that start() returns, or add the agent to a Tessary you hold";

PyObject* new_agent(PyTypeObject* type, bool from_env) {
  std::optional<std::shared_ptr<Provider>> provider;
  std::optional<Model> model;
  std::expected<Agent, AgentError> agent = std::unexpected(AgentError{});
  std::optional<std::string> failure;
  {
    NoGil unlocked;
    if (from_env) {
      // Both from the environment before any store is opened.
      auto p = Provider::from_env();
      if (!p) {
        failure = p.error().message();
      } else {
        auto m = Model::from_env();
        if (!m)
          failure = m.error().message();
        else {
          provider = std::make_shared<Provider>(std::move(*p));
          model = std::move(*m);
        }
      }
    }
    if (!failure) agent = Agent::create();
  }
  if (failure) return raise_runtime_error(*failure);
  if (!agent) return raise_error(agent.error());
  AgentValue value{std::move(*agent), false, false};
  if (from_env) {
    value.agent->provider(std::move(*provider)).model(std::move(*model));
    value.provider_set = value.model_set = true;
  }
  return wrap(type, std::move(value));
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Agent", {}};
  Args a;
  if (!parse(sig, args, kwargs, a)) return nullptr;
  return new_agent(type, false);
}

PyObject* from_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"from_env", {}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  return new_agent(agent_type(), true);
}

// A builder over the object's own agent: `f(Agent&)` under an exclusive borrow.
template <class F>
PyObject* build(PyObject* self, F&& f) {
  Exclusive<AgentValue> value(self);
  if (!value) return nullptr;
  if (!f(*value)) return nullptr;
  return self_ref(self);
}

PyObject* set_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"provider", {"provider"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  PyTypeObject* type = provider_type();
  if (!type) return nullptr;
  if (!is_a(a[0], type)) return raise_argument_type(sig, 0, "Provider", a[0]);
  std::shared_ptr<Provider> provider = value_of<ProviderHandle>(a[0]).provider;
  return build(self, [&](AgentValue& v) {
    v.agent->provider(std::move(provider));
    v.provider_set = true;
    return true;
  });
}

PyObject* set_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"model", {"model"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  PyTypeObject* type = model_type();
  if (!type) return nullptr;
  std::optional<Model> model;
  if (PyUnicode_Check(a[0])) {
    auto name = utf8(a[0]);
    if (!name) return nullptr;
    model = Model::create(std::move(*name));
  } else if (is_a(a[0], type)) {
    model = value_of<Model>(a[0]);
  } else {
    return raise_argument_type(sig, 0, "str or Model", a[0]);
  }
  return build(self, [&](AgentValue& v) {
    v.agent->model(std::move(*model));
    v.model_set = true;
    return true;
  });
}

template <class Apply>
PyObject* text_builder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const Signature& sig, Apply apply) {
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto text = str_arg(sig, a, 0);
  if (!text) return nullptr;
  return build(self, [&](AgentValue& v) {
    apply(*v.agent, std::move(*text));
    return true;
  });
}

PyObject* set_role(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"role", {"role"}};
  return text_builder(self, args, nargs, kwnames, sig,
                      [](Agent& agent, std::string text) { agent.role(text); });
}

PyObject* set_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"label", {"label"}};
  return text_builder(self, args, nargs, kwnames, sig,
                      [](Agent& agent, std::string text) { agent.label(std::move(text)); });
}

PyObject* set_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"dir", {"dir"}};
  return text_builder(self, args, nargs, kwnames, sig, [](Agent& agent, std::string text) {
    agent.dir(std::filesystem::path(std::move(text)));
  });
}

PyObject* get_id(PyObject* self, PyObject*) {
  Shared<AgentValue> value(self);
  if (!value) return nullptr;
  return new_str(value->agent->get_id());
}

PyObject* set_interactive(PyObject* self, PyObject*) {
  return build(self, [](AgentValue& v) {
    v.agent->interactive(true);
    return true;
  });
}

// The agent's link to its Tessary, copied under a shared borrow (no id drawn, no lock).
std::optional<std::shared_ptr<TessaryRef>> link_of(PyObject* self) {
  Shared<AgentValue> value(self);
  if (!value) return std::nullopt;
  return value->agent->tessary_ref();
}

// Template values go to the agent's current Tessary, which every copy shares.
PyObject* apply_templates(PyObject* self, std::vector<std::pair<std::string, std::string>> pairs) {
  auto link = link_of(self);
  if (!link) return nullptr;
  bool bound = false;
  {
    NoGil unlocked;
    if (auto tessary = *link ? (*link)->upgrade() : nullptr) {
      bound = true;
      tessary->set_templates(std::move(pairs));
    }
  }
  if (!bound) return raise_runtime_error(kTemplateUnbound);
  return self_ref(self);
}

PyObject* set_template(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"template", {"key", "value"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto key = str_arg(sig, a, 0);
  if (!key) return nullptr;
  auto value = str_arg(sig, a, 1);
  if (!value) return nullptr;
  return apply_templates(self, {{std::move(*key), std::move(*value)}});
}

PyObject* set_templates(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"templates", {"variables"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto pairs = py_to_templates(a[0], sig.function, sig.params[0]);
  if (!pairs) return nullptr;
  return apply_templates(self, std::move(*pairs));
}

PyObject* set_knowledge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"knowledge", {"store"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  if (!knowledge_type()) return nullptr;
  auto store = knowledge_of(a[0]);
  if (!store) return raise_argument_type(sig, 0, "Knowledge", a[0]);
  return build(self, [&](AgentValue& v) {
    v.agent->knowledge(std::move(store));
    return true;
  });
}

PyObject* set_directive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"directive", {"key", "template"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto key = str_arg(sig, a, 0);
  if (!key) return nullptr;
  auto text = str_arg(sig, a, 1);
  if (!text) return nullptr;
  return build(self, [&](AgentValue& v) {
    v.agent->directive(std::move(*key), std::move(*text));
    return true;
  });
}

PyObject* set_directives(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"directives", {"overrides"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto pairs = py_to_templates(a[0], sig.function, sig.params[0]);
  if (!pairs) return nullptr;
  std::map<std::string, std::string, std::less<>> overrides;
  for (auto& [key, text] : *pairs) overrides.insert_or_assign(std::move(key), std::move(text));
  return build(self, [&](AgentValue& v) {
    v.agent->directives(overrides);
    return true;
  });
}

PyObject* set_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"tool", {"tool"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  // Exclusive from the start: reading a tool's attributes runs Python code, which must not
  // see (or change) the agent halfway.
  Exclusive<AgentValue> value(self);
  if (!value) return nullptr;
  auto tool = extract_tool(a[0]);
  if (!tool) return nullptr;
  auto registered = value->agent->register_tool(std::move(*tool));
  if (!registered) return raise_error(registered.error());
  return self_ref(self);
}

PyObject* set_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"tools", {"tools"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  Exclusive<AgentValue> value(self);
  if (!value) return nullptr;
  Ref iterator = Ref::steal(PyObject_GetIter(a[0]));
  if (!iterator) return nullptr;
  std::vector<Tool> converted;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    auto tool = extract_tool(item.get());
    if (!tool) return nullptr;
    converted.push_back(std::move(*tool));
  }
  if (PyErr_Occurred()) return nullptr;
  // Checked as a whole first, so a refusal registers none of them.
  for (const Tool& tool : converted) {
    auto ok = Tool::require_description_and_handler(tool);
    if (!ok) return raise_error(ok.error());
  }
  auto registered = value->agent->tools(std::move(converted));
  if (!registered) return raise_error(registered.error());
  return self_ref(self);
}

PyObject* add_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"add_task", {"task"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto task = to_task(a[0]);
  if (!task) return nullptr;
  std::shared_ptr<TessaryRef> link;
  std::string reporter;
  {
    Shared<AgentValue> value(self);
    if (!value) return nullptr;
    link = value->agent->tessary_ref();
    reporter = value->agent->get_id();  // queuing a task draws the id
  }
  std::optional<std::expected<std::string, TaskError>> id;
  {
    NoGil unlocked;
    if (auto tessary = link ? link->upgrade() : nullptr) id = tessary->insert(*task, reporter);
  }
  if (!id) return raise_runtime_error(kAddTaskUnbound);
  if (!*id) return raise_error(id->error());
  return new_str(**id);
}

// The checks of start and the waiting calls, then a copy of the agent (drawing its id).
std::optional<Agent> checked_copy(PyObject* self) {
  Shared<AgentValue> value(self);
  if (!value) return std::nullopt;
  if (!value->provider_set) {
    raise_runtime_error(kProviderNotSet);
    return std::nullopt;
  }
  if (!value->model_set) {
    raise_runtime_error(kModelNotSet);
    return std::nullopt;
  }
  return *value->agent;
}

PyObject* start(PyObject* self, PyObject*) {
  auto agent = checked_copy(self);
  if (!agent) return nullptr;
  std::expected<std::shared_ptr<Tessary>, AgentError> started = std::unexpected(AgentError{});
  {
    NoGil unlocked;
    started = agent->start();
  }
  if (!started) return raise_error(started.error());
  return wrap_tessary(std::move(*started));
}

// Registers the copy in the Tessary its link reaches, when the wait starts.
bridge::PrepareWait registration(Agent agent) {
  auto shared = std::make_shared<Agent>(std::move(agent));
  return [shared]() -> std::expected<std::shared_ptr<Tessary>, std::string> {
    auto joined = shared->register_agent();
    if (!joined) return std::unexpected(joined.error().message());
    return std::move(*joined);
  };
}

PyObject* finish(PyObject* self, PyObject*) {
  auto agent = checked_copy(self);
  if (!agent) return nullptr;
  return bridge::finish_awaitable(registration(std::move(*agent)), std::nullopt, false);
}

PyObject* waiting_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const Signature& sig, bool first) {
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto agent = checked_copy(self);  // before `matches` is converted
  if (!agent) return nullptr;
  auto query = to_task_matcher(a[0]);
  if (!query) return nullptr;
  return bridge::finish_awaitable(registration(std::move(*agent)), std::move(*query), first);
}

PyObject* finish_tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"finish_tasks", {"matches"}};
  return waiting_query(self, args, nargs, kwnames, sig, false);
}

PyObject* finish_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"finish_task", {"matches"}};
  return waiting_query(self, args, nargs, kwnames, sig, true);
}

// Shows the settings without drawing the id (drawing would change the numbering).
PyObject* repr(PyObject* self) {
  const AgentValue& v = value_of<AgentValue>(self);
  if (!v.agent) return new_str("Agent()");
  const Agent& agent = *v.agent;
  const std::string label = agent.label() ? text::debug_quote(*agent.label()) : "None";
  const std::string model = agent.model() ? text::debug_quote(agent.model()->name) : "None";
  return new_str(fmt::format("Agent(label={}, model={}, provider={}, tools={})", label, model,
                             v.provider_set ? "True" : "False", agent.tools().size()));
}

PyMethodDef kMethods[] = {
    static_method("from_env", from_env,
                  "from_env()\n--\n\nCreate an agent with the provider and model from the "
                  "environment."),
    fast_method("provider", set_provider,
                "provider($self, provider)\n--\n\nDefine the LLM provider."),
    fast_method("model", set_model,
                "model($self, model)\n--\n\nSet the model, by name or as a `Model` carrying a "
                "context window size\nand a reasoning level."),
    fast_method("role", set_role,
                "role($self, role)\n--\n\nDefine who the agent is and how it should work."),
    fast_method("label", set_label,
                "label($self, label)\n--\n\nRestrict the agent to tasks carrying this label, and "
                "name it after\nthe label. Calling it twice replaces the label."),
    noargs_method("get_id", get_id,
                  "get_id($self)\n--\n\nThe id the agent works under, taken the first time it is "
                  "read."),
    noargs_method("interactive", set_interactive,
                  "interactive($self)\n--\n\nLet the agent wait for new instructions to keep a "
                  "task in-progress.\n\nIt gets no `FinishTool()`; the host closes the task with\n"
                  "`set_task_finished(id, result)`."),
    fast_method("template", set_template,
                "template($self, key, value)\n--\n\nInsert or replace a shared template through "
                "this agent's Tessary.\n\nNew tasks use the value before their first request; "
                "inserted values stay literal."),
    fast_method("templates", set_templates,
                "templates($self, variables)\n--\n\nInsert or replace shared templates together "
                "through the agent's Tessary."),
    fast_method("dir", set_dir,
                "dir($self, dir)\n--\n\nSet the directory the agent has access to."),
    fast_method("knowledge", set_knowledge,
                "knowledge($self, store)\n--\n\nShare a knowledge store and register its "
                "knowledge tool."),
    fast_method("directive", set_directive,
                "directive($self, key, template)\n--\n\nOverride one model-facing directive or "
                "application-event acknowledgement."),
    fast_method("directives", set_directives,
                "directives($self, overrides)\n--\n\nOverride several model-facing directives."),
    fast_method("tool", set_tool,
                "tool($self, tool)\n--\n\nRegister a tool the agent may call, either a built-in "
                "such as\n`ReadFileTool()` or a `@tool`-decorated function."),
    fast_method("tools", set_tools,
                "tools($self, tools)\n--\n\nRegister several tools the agent may call."),
    fast_method("add_task", add_task,
                "add_task($self, task)\n--\n\nSubmit a task and return its task ID.\n\nA `str` is "
                "the task itself. A `Task` carries a custom label or schema\nwith it. Call it as "
                "often as you like: one agent can work on many tasks."),
    noargs_method("start", start,
                  "start($self)\n--\n\nBegin processing tasks, and hand back the Tessary so "
                  "results,\nwaiting, and cancellation stay one call away.\n\nAn agent without a "
                  "provider or a model raises here."),
    fast_method("finish_tasks", finish_tasks,
                "finish_tasks($self, matches)\n--\n\nWait for matching tasks in the bound "
                "Tessary, starting automatically. Awaitable."),
    noargs_method("finish", finish,
                  "finish($self)\n--\n\nWait for every task to be done, then give back every "
                  "result in\ncreation order. Awaitable."),
    fast_method("finish_task", finish_task,
                "finish_task($self, matches)\n--\n\nWait for the matching tasks to be done, then "
                "give back the first result\nin query order. `None` means no matching task "
                "finished with a result.\nAwaitable."),
    kMethodsEnd,
};

}  // namespace

PyTypeObject* agent_type() {
  static const ClassSpec spec{
      "Agent",
      "Agent()\n--\n\nUse an LLM and registered tools to complete tasks claimed from a "
      "`Tessary`.",
      kMethods, repr, construct};
  return class_type<AgentValue>(spec);
}

bool add_agent_to(const std::shared_ptr<Tessary>& tessary, const Signature& sig, const Args& a,
                  std::size_t i) {
  PyTypeObject* type = agent_type();
  if (!type) return false;
  if (!is_a(a[i], type)) {
    raise_argument_type(sig, i, "Agent", a[i] ? a[i] : Py_None);
    return false;
  }
  auto agent = checked_copy(a[i]);
  if (!agent) return false;
  std::expected<std::shared_ptr<Tessary>, AgentError> added = std::unexpected(AgentError{});
  {
    NoGil unlocked;
    added = tessary->add_agent(std::move(*agent));
  }
  if (!added) {
    raise_error(added.error());
    return false;
  }
  return true;
}

}  // namespace tarnwick::py
