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
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

// checked_copy raises these two texts, so start, the waiting calls and add_agent_to all refuse an
// unfinished agent with the same words.
constexpr std::string_view kProviderNotSet =
    "provider not set: use Agent.from_env(), or provider(Provider.from_env())";
constexpr std::string_view kModelNotSet =
    "model not set: use Agent.from_env(), model(name), or model(Model.from_env())";
constexpr std::string_view kAddTaskUnbound = "Agent::add_task requires a bound Tessary";
// Raised by apply_templates for a null link as well as for one whose upgrade() returns nothing.
// add_task treats the same two cases alike with kAddTaskUnbound.
constexpr std::string_view kTemplateUnbound =
    "Agent::template requires a bound Tessary: the agent's Tessary is gone; keep the Tessary "
    "that start() returns, or add the agent to a Tessary you hold";

// Shared body of Agent() and Agent.from_env(). The environment is read and the agent created
// without the interpreter lock, so failures leave that block as plain C++ values and become Python
// exceptions only once the lock is held again. Returns nullptr with the exception set on failure.
PyObject* new_agent(PyTypeObject* type, bool from_env) {
  std::optional<std::shared_ptr<Provider>> provider;
  std::optional<Model> model;
  // std::expected needs a starting value, so this holds a placeholder error. It is replaced by
  // Agent::create() unless `failure` is set, and then the function returns before reading it.
  std::expected<Agent, AgentError> agent = std::unexpected(AgentError{});
  std::optional<std::string> failure;
  {
    // No Python API may be called while this is in scope. Its end takes the interpreter lock back,
    // which the raise and wrap calls below need.
    NoGil unlocked;
    if (from_env) {
      // Both from the environment before any store is opened.
      auto p = Provider::from_env();
      // The provider is tried first, so when both settings are missing only the provider's message
      // is reported and the model is never looked up.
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
  // This test has to come before the one on `agent`: after an environment failure `agent` still
  // holds the placeholder, and testing it first would raise an empty error in place of the real
  // message.
  if (failure) return raise_runtime_error(*failure);
  if (!agent) return raise_error(agent.error());
  // Both flags start false and turn true only where a provider or model is really given.
  // checked_copy relies on them rather than asking the agent itself.
  AgentValue value{std::move(*agent), false, false};
  if (from_env) {
    // Reaching this with from_env true and no failure means the innermost branch above ran, so
    // both optionals hold a value and may be dereferenced.
    value.agent->provider(std::move(*provider)).model(std::move(*model));
    value.provider_set = value.model_set = true;
  }
  return wrap(type, std::move(value));
}

PyObject* construct(PyTypeObject* type) {
  return new_agent(type, false);
}

PyObject* from_env(PyObject*) {
  // The type is fixed to agent_type() and the incoming object is ignored, whereas construct passes
  // on the type it was given.
  return new_agent(agent_type(), true);
}

// A builder over the object's own agent: `f(Agent&)` under an exclusive borrow.
template <class F>
PyObject* build(PyObject* self, F&& f) {
  // The borrow lasts until build returns, so it covers the whole of `f`. For that reason `f` must
  // not release the interpreter lock; callers convert their arguments beforehand and only store
  // them inside `f`.
  Exclusive<AgentValue> value(self);
  if (!value) return nullptr;
  // A false result from `f` means it has set a Python error, which nullptr then passes on. The
  // builders in this file return true throughout.
  if (!f(*value)) return nullptr;
  // Handing back the same object is what lets calls be chained, as in
  // Agent().provider(p).model("m").
  return self_ref(self);
}

PyObject* set_provider(PyObject* self, PyObject* provider_object) {
  // The shared pointer is copied out of the Python handle before the agent is borrowed. Agents
  // given the same handle therefore hold the same Provider, not separate ones.
  std::shared_ptr<Provider> provider = value_of<ProviderHandle>(provider_object).provider;
  return build(self, [&](AgentValue& v) {
    v.agent->provider(std::move(provider));
    // Set under the same borrow as the provider itself, so no borrower can see one without the
    // other. Leaving this out would make start refuse an agent that has a provider.
    v.provider_set = true;
    return true;
  });
}

// A model argument: a name, or a `Model` (copied).
std::optional<Model> read_model(const Arg& arg, PyObject* o) {
  // Every nullopt from this function means a Python error is set, including a failure to obtain
  // the type object here.
  PyTypeObject* type = model_type();
  if (!type) return std::nullopt;
  if (PyUnicode_Check(o)) {
    auto name = utf8(o);
    if (!name) return std::nullopt;
    return Model::create(std::move(*name));
  }
  if (is_a(o, type)) return value_of<Model>(o);
  // Reached when the object is neither a str nor a Model. `arg` is passed in just for this, so the
  // error can say which argument was wrong.
  raise_argument_type(arg, "str or Model", o);
  return std::nullopt;
}

// The argument arrives already converted by read_model, so a wrong type or an unreadable name is
// refused before the agent is borrowed or changed.
PyObject* set_model(PyObject* self, Model model) {
  return build(self, [&](AgentValue& v) {
    v.agent->model(std::move(model));
    v.model_set = true;
    return true;
  });
}

PyObject* set_role(PyObject* self, std::string role) {
  return build(self, [&](AgentValue& v) {
    v.agent->role(role);
    return true;
  });
}

PyObject* set_label(PyObject* self, std::string label) {
  return build(self, [&](AgentValue& v) {
    v.agent->label(std::move(label));
    return true;
  });
}

PyObject* set_dir(PyObject* self, std::string dir) {
  return build(self, [&](AgentValue& v) {
    v.agent->dir(std::filesystem::path(std::move(dir)));
    return true;
  });
}

PyObject* get_id(PyObject* self, PyObject*) {
  // A shared borrow is enough even though the first call draws the id. Label the agent before this
  // call if the label should be part of the id, because a drawn id stays.
  Shared<AgentValue> value(self);
  if (!value) return nullptr;
  return new_str(value->agent->get_id());
}

// The method takes no argument and passes true, so calling it again changes nothing and it offers
// no way to switch the setting off.
PyObject* set_interactive(PyObject* self, PyObject*) {
  return build(self, [](AgentValue& v) {
    v.agent->interactive(true);
    return true;
  });
}

// The agent's link to its Tessary, copied under a shared borrow (no id drawn, no lock).
std::optional<std::shared_ptr<TessaryRef>> link_of(PyObject* self) {
  // The result has two levels. nullopt means the borrow failed and a Python error is set; a
  // present but null pointer means the agent has no link and no error has been raised yet. Callers
  // must treat the two differently.
  Shared<AgentValue> value(self);
  if (!value) return std::nullopt;
  return value->agent->tessary_ref();
}

// Template values go to the agent's current Tessary, which every copy shares.
PyObject* apply_templates(PyObject* self, std::vector<std::pair<std::string, std::string>> pairs) {
  // The agent itself is not modified here, only the Tessary behind it, which is why this does not
  // go through build and its exclusive borrow. The shared borrow has already ended when link_of
  // returns.
  auto link = link_of(self);
  if (!link) return nullptr;
  bool bound = false;
  {
    NoGil unlocked;
    // upgrade() gives an owning pointer, so the Tessary cannot disappear during set_templates. If
    // the link is null or the Tessary is gone, `bound` stays false and the values are dropped.
    if (auto tessary = *link ? (*link)->upgrade() : nullptr) {
      bound = true;
      tessary->set_templates(std::move(pairs));
    }
  }
  // The error is raised out here rather than in the block above because setting a Python exception
  // needs the interpreter lock. `bound` carries the outcome across.
  if (!bound) return raise_runtime_error(kTemplateUnbound);
  return self_ref(self);
}

PyObject* set_template(PyObject* self, std::string key, std::string value) {
  // A single value travels as a list of one pair, so both template methods share the same binding
  // check and error.
  return apply_templates(self, {{std::move(key), std::move(value)}});
}

PyObject* set_templates(PyObject* self, Templates pairs) {
  return apply_templates(self, std::move(pairs));
}

PyObject* set_knowledge(PyObject* self, PyObject* store_object) {
  // The store is fetched before build borrows the agent, leaving only the assignment to run under
  // the exclusive borrow.
  auto store = knowledge_of(store_object);
  return build(self, [&](AgentValue& v) {
    v.agent->knowledge(std::move(store));
    return true;
  });
}

PyObject* set_directive(PyObject* self, std::string key, std::string text) {
  return build(self, [&](AgentValue& v) {
    v.agent->directive(std::move(key), std::move(text));
    return true;
  });
}

PyObject* set_directives(PyObject* self, Templates pairs) {
  std::map<std::string, std::string, std::less<>> overrides;
  // insert_or_assign lets the last of several equal keys win: the pairs ("a", "1") and ("a", "2")
  // would leave "a" with "2". `pairs` is this function's own copy, so its strings can be moved
  // out.
  for (auto& [key, text] : pairs) overrides.insert_or_assign(std::move(key), std::move(text));
  return build(self, [&](AgentValue& v) {
    v.agent->directives(overrides);
    return true;
  });
}

// The tools of an iterable (`extract_tool` for each).
std::optional<std::vector<Tool>> tools_of(PyObject* o) {
  // An object that is not iterable fails here with Python's own TypeError, before any tool is
  // read.
  Ref iterator = Ref::steal(PyObject_GetIter(o));
  if (!iterator) return std::nullopt;
  std::vector<Tool> converted;
  // PyIter_Next returns null both at the end of the items and when the iterator raises, so the
  // loop ends the same way for both. The PyErr_Occurred test after it tells them apart; without
  // that test a generator failing halfway would pass as a shorter list.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    auto tool = extract_tool(item.get());
    // The first refused item stops the iteration. Tools converted so far are discarded with the
    // vector, and the remaining items are never requested.
    if (!tool) return std::nullopt;
    converted.push_back(std::move(*tool));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return converted;
}

// Both tool registrations are exclusive from the start: reading a tool's attributes runs
// Python code, which must not see (or change) the agent halfway.
PyObject* set_tool(PyObject* self, Later<From<extract_tool>> tool_arg) {
  Exclusive<AgentValue> value(self);
  if (!value) return nullptr;
  // Later puts off extract_tool until this call, which is what allows the borrow to come first.
  // With an ordinary argument reader the conversion, and any Python code it runs, would happen
  // before the function body starts.
  auto tool = tool_arg();
  if (!tool) return nullptr;
  auto registered = value->agent->register_tool(std::move(*tool));
  if (!registered) return raise_error(registered.error());
  return self_ref(self);
}

PyObject* set_tools(PyObject* self, Later<From<tools_of>> tools_arg) {
  Exclusive<AgentValue> value(self);
  if (!value) return nullptr;
  // The whole iteration happens here under the exclusive borrow, including the code of a generator
  // passed as `tools`. Such a generator cannot use a builder of this same agent while it is being
  // read.
  auto converted = tools_arg();
  if (!converted) return nullptr;
  // Checked as a whole first, so a refusal registers none of them.
  for (const Tool& tool : *converted) {
    // Given one good tool followed by one without a description, the error is raised on the second
    // while tools() has not yet run, so the good one is not registered either.
    auto ok = Tool::require_description_and_handler(tool);
    if (!ok) return raise_error(ok.error());
  }
  auto registered = value->agent->tools(std::move(*converted));
  if (!registered) return raise_error(registered.error());
  return self_ref(self);
}

// Works in three stages: copy what is needed under a borrow, insert without the interpreter lock,
// then build the Python result. Merging the first two would hold a borrow across a lock release,
// and another thread using the agent meanwhile would be refused.
PyObject* add_task(PyObject* self, Task task) {
  std::shared_ptr<TessaryRef> link;
  std::string reporter;
  {
    Shared<AgentValue> value(self);
    if (!value) return nullptr;
    link = value->agent->tessary_ref();
    // This happens before the link is tried, so a call that then fails because the Tessary is gone
    // has still used a number from the counter if the agent had no id.
    reporter = value->agent->get_id();  // queuing a task draws the id
  }
  // Three outcomes are kept apart: an empty optional means there was no Tessary to reach, an error
  // inside means insert refused the task, and a string inside is the new task's id.
  std::optional<std::expected<std::string, TaskError>> id;
  {
    NoGil unlocked;
    if (auto tessary = link ? link->upgrade() : nullptr) id = tessary->insert(task, reporter);
  }
  // The outer optional must be tested before `*id` is read, since it is empty when the Tessary
  // could not be reached.
  if (!id) return raise_runtime_error(kAddTaskUnbound);
  if (!*id) return raise_error(id->error());
  return new_str(**id);
}

// The checks of start and the waiting calls, then a copy of the agent (drawing its id).
std::optional<Agent> checked_copy(PyObject* self) {
  // The borrow ends when this function returns, so callers hold an independent copy and are free
  // to release the interpreter lock or run Python code.
  Shared<AgentValue> value(self);
  if (!value) return std::nullopt;
  // The provider is checked before the model, so an agent lacking both reports the provider first.
  if (!value->provider_set) {
    raise_runtime_error(kProviderNotSet);
    return std::nullopt;
  }
  if (!value->model_set) {
    raise_runtime_error(kModelNotSet);
    return std::nullopt;
  }
  // The copy comes after both checks because copying draws the id: a refused start therefore takes
  // no number from the counter.
  return *value->agent;
}

PyObject* start(PyObject* self, PyObject*) {
  auto agent = checked_copy(self);
  if (!agent) return nullptr;
  // A placeholder error again, overwritten by start() in the block below. It is declared outside
  // so that the result outlives the unlocked scope.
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
  // The closure holds the agent through a shared pointer, so copying the closure copies only the
  // pointer. It also lets register_agent be called on a non-const Agent, although a lambda's
  // captures are const inside its body.
  auto shared = std::make_shared<Agent>(std::move(agent));
  // prepare_wait_and_deliver calls this from the spawned work, not from the Python call, so it
  // must not touch Python objects. That is also why an error is returned as text: deliver_error
  // takes the interpreter lock and fails the future with a RuntimeError.
  return [shared]() -> std::expected<std::shared_ptr<Tessary>, std::string> {
    auto joined = shared->register_agent();
    if (!joined) return std::unexpected(joined.error().message());
    return std::move(*joined);
  };
}

PyObject* finish(PyObject* self, PyObject*) {
  // A missing provider or model raises straight from the call. A failed registration surfaces
  // later, through the awaited future.
  auto agent = checked_copy(self);
  if (!agent) return nullptr;
  // Without a query, wait_and_deliver takes its Tessary::finish branch. With `first` false the
  // future resolves to a list, which is empty when there are no results.
  return bridge::finish_awaitable(registration(std::move(*agent)), std::nullopt, false);
}

// The checks come before `matches` is converted.
PyObject* waiting_query(PyObject* self, const Later<TaskQuery>& matches, bool first) {
  // An agent without a provider reports that even if `matches` is invalid as well. The borrow is
  // over before the conversion below, so Python code run by it can still use the agent.
  auto agent = checked_copy(self);
  if (!agent) return nullptr;
  auto query = matches();
  if (!query) return nullptr;
  // `first` only shapes the delivered value. For results [a, b] it gives a when true and [a, b]
  // when false; for no results it gives None or an empty list.
  return bridge::finish_awaitable(registration(std::move(*agent)), std::move(*query), first);
}

PyObject* finish_tasks(PyObject* self, Later<TaskQuery> matches) {
  return waiting_query(self, matches, false);
}

PyObject* finish_task(PyObject* self, Later<TaskQuery> matches) {
  // The flag is not passed to Tessary::finish_tasks, so this performs the same wait as
  // finish_tasks for the same query and then keeps only the front result.
  return waiting_query(self, matches, true);
}

// Shows the settings without drawing the id (drawing would change the numbering).
PyObject* repr(PyObject* self) {
  const AgentValue& v = value_of<AgentValue>(self);
  // An object holding no agent is printed in this short form, since the lines below dereference
  // the agent.
  if (!v.agent) return new_str("Agent()");
  const Agent& agent = *v.agent;
  // Only a real label is quoted, so an agent without one shows label=None while one labelled None
  // shows the word in quotes. The model name follows the same rule.
  const std::string label = agent.label() ? text::debug_quote(*agent.label()) : "None";
  const std::string model = agent.model() ? text::debug_quote(agent.model()->name) : "None";
  // A typical result is Agent(label=None, model="m", provider=True, tools=2). The provider appears
  // only as its flag, and the tools only as a count.
  return new_str(fmt::format("Agent(label={}, model={}, provider={}, tools={})", label, model,
                             v.provider_set ? "True" : "False", agent.tools().size()));
}

// Each entry joins a docstring, a function and readers for its arguments, which must match the
// function's parameters in number and order. The text before the "--" line is the signature Python
// shows to help tools; from_env has no $self because it is called without an agent. A reader
// wrapped in Later runs when the function asks for the value, the others before it starts.
// kMethodsEnd must stay last, because Python reads such a table up to its end marker.
PyMethodDef kMethods[] = {
    method<"from_env()\n--\n\nCreate an agent with the provider and model from the "
           "environment."
           "\n\nThe provider: `LITELLM_PROVIDER` names it (\"anthropic\", \"openai\",\n"
           "\"mistral\" or \"litellm\"); without it the first key set among\n"
           "`LITELLM_API_KEY`, `MISTRAL_API_KEY`, `ANTHROPIC_API_KEY` and\n"
           "`OPENAI_API_KEY` chooses it. Its address comes from `LITELLM_BASE_URL`,\n"
           "`MISTRAL_BASE_URL`, `ANTHROPIC_BASE_URL` or `OPENAI_BASE_URL` (default:\n"
           "the service's public address; LiteLLM http://localhost:4000). The model:\n"
           "`MODEL`, else the provider's own variable, `ANTHROPIC_MODEL` (default\n"
           "\"claude-sonnet-4-20250514\"), `OPENAI_MODEL` (\"gpt-4o\"), `MISTRAL_MODEL`\n"
           "(\"mistral-medium-2508\") or `LITELLM_MODEL` (\"claude-sonnet-4-20250514\");\n"
           "its context window from `MODEL_CONTEXT_WINDOW`, else the built-in table.\n"
           "The knowledge store is `.tarnwick/knowledge` under the current folder,\n"
           "as for `Agent()`.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: no provider variable is set, `LITELLM_PROVIDER`\n"
           "        names no known provider, the chosen provider's key is not set,\n"
           "        or the knowledge store cannot be opened.",
           from_env>(),
    method<"provider($self, provider)\n--\n\nDefine the LLM provider."
           "\n\nArgs:\n"
           "    provider: a `Provider`, from `Provider.from_env()` or `Anthropic`,\n"
           "        `OpenAi`, `Mistral`, `LiteLlm`. Agents given one `Provider`\n"
           "        share its client.",
           set_provider, Instance<provider_type>>(),
    method<"model($self, model)\n--\n\nSet the model, by name or as a `Model` carrying a "
           "context window size\nand a reasoning level."
           "\n\nArgs:\n"
           "    model: a model name (its context window from the built-in table,\n"
           "        reasoning off), or a `Model`, copied as it is now.",
           set_model, Reads<read_model>>(),
    method<"role($self, role)\n--\n\nDefine who the agent is and how it should work."
           "\n\nThe role is the system prompt, a template: `{{ name }}` takes template\n"
           "and context values, `{{ result: QUERY }}` another task's result.\n"
           "\n"
           "Args:\n"
           "    role: the text; white space around it is removed.",
           set_role, Str>(),
    method<"label($self, label)\n--\n\nRestrict the agent to tasks carrying this label, and "
           "name it after\nthe label. Calling it twice replaces the label."
           "\n\nAn agent with a label takes only tasks with that label; one without\n"
           "takes only tasks without one. The id, once drawn, does not change.\n"
           "\n"
           "Args:\n"
           "    label: the label.",
           set_label, Str>(),
    method<"get_id($self)\n--\n\nThe id the agent works under, taken the first time it is "
           "read."
           "\n\nReturns:\n"
           "    The label (or \"agent\"), \"-\" and a counter kept per label in this\n"
           "    process, starting at 1: \"agent-1\", \"review-2\".",
           get_id>(),
    method<"interactive($self)\n--\n\nLet the agent wait for new instructions to keep a "
           "task in-progress.\n\nIt gets no `FinishTool()`; the host closes the task with\n"
           "`set_task_finished(id, result)`.",
           set_interactive>(),
    method<"template($self, key, value)\n--\n\nInsert or replace a shared template through "
           "this agent's Tessary.\n\nNew tasks use the value before their first request; "
           "inserted values stay literal."
           "\n\nArgs:\n"
           "    key: the name a template refers to as `{{ key }}`.\n"
           "    value: the text that replaces it.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: the agent's Tessary is gone (it was released after\n"
           "        a finish call); keep the `Tessary` that `start()` returns.",
           set_template, Str, Str>(),
    method<"templates($self, variables)\n--\n\nInsert or replace shared templates together "
           "through the agent's Tessary."
           "\n\nArgs:\n"
           "    variables: a dict of `str` names to `str` values.\n"
           "\n"
           "Raises:\n"
           "    TypeError: a key or a value is not a `str`; nothing is set.\n"
           "    RuntimeError: the agent's Tessary is gone.",
           set_templates, StrDict>(),
    method<"dir($self, dir)\n--\n\nSet the directory the agent has access to."
           "\n\nRelative paths of the workspace tools and command tools resolve against\n"
           "it; it is not a sandbox: absolute paths and \"..\" reach any file the\n"
           "process can reach. Default: the process's current folder.\n"
           "\n"
           "Args:\n"
           "    dir: the folder, used as written (not checked, not made absolute).",
           set_dir, Path>(),
    method<"knowledge($self, store)\n--\n\nShare a knowledge store and register its "
           "knowledge tool."
           "\n\nThe store's index goes into the agent's system prompts, and the\n"
           "`knowledge` tool, bound to the store, replaces any tool of that name.\n"
           "\n"
           "Args:\n"
           "    store: a `Knowledge`, from `Knowledge.load(folder)`.",
           set_knowledge, Instance<knowledge_type>>(),
    method<"directive($self, key, template)\n--\n\nOverride one model-facing directive or "
           "application-event acknowledgement."
           "\n\nArgs:\n"
           "    key: the directive's name, such as \"reply_rejected\"; any name is\n"
           "        accepted.\n"
           "    template: the text the model reads instead, a template with the\n"
           "        directive's `{{ values }}`.",
           set_directive, Str, Str>(),
    method<"directives($self, overrides)\n--\n\nOverride several model-facing directives."
           "\n\nArgs:\n"
           "    overrides: a dict of directive names to texts, as `directive`\n"
           "        takes them.",
           set_directives, StrDict>(),
    method<"tool($self, tool)\n--\n\nRegister a tool the agent may call, either a built-in "
           "such as\n`ReadFileTool()` or a `@tool`-decorated function."
           "\n\nA tool of the same name is replaced.\n"
           "\n"
           "Args:\n"
           "    tool: a `Tool` (`ReadFileTool()` and the other tool functions), a\n"
           "        `CommandTool`, a `FetchTool`, or a function marked by `@tool`.\n"
           "\n"
           "Raises:\n"
           "    TypeError: the object is no tool, or a tool attribute has the wrong\n"
           "        type.\n"
           "    ValueError: the tool's schema does not compile, or its timeout is\n"
           "        negative, not finite or too large.",
           set_tool, Later<From<extract_tool>>>(),
    method<"tools($self, tools)\n--\n\nRegister several tools the agent may call."
           "\n\nArgs:\n"
           "    tools: an iterable of tools, each as `tool` takes it.\n"
           "\n"
           "Raises:\n"
           "    TypeError, ValueError: as `tool`, for the first item that is\n"
           "        refused; then no tool is registered.",
           set_tools, Later<From<tools_of>>>(),
    method<"add_task($self, task)\n--\n\nSubmit a task and return its task ID.\n\nA `str` is "
           "the task itself. A `Task` carries a custom label or schema\nwith it. Call it as "
           "often as you like: one agent can work on many tasks."
           "\n\nThe task goes to the agent's Tessary: its own until the agent is added\n"
           "to another one, whose tasks it then joins.\n"
           "\n"
           "Args:\n"
           "    task: a `str`, any JSON-compatible value, or a `Task`.\n"
           "\n"
           "Returns:\n"
           "    The new task's id, \"t-\" and a number.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the value is not JSON-compatible.\n"
           "    RuntimeError: the agent's Tessary is gone, or the session folder\n"
           "        cannot be written.",
           add_task, TaskArg>(),
    method<"start($self)\n--\n\nBegin processing tasks, and hand back the Tessary so "
           "results,\nwaiting, and cancellation stay one call away.\n\nAn agent without a "
           "provider or a model raises here."
           "\n\nRaises:\n"
           "    RuntimeError: no provider or no model is set.",
           start>(),
    method<"finish_tasks($self, matches)\n--\n\nWait for matching tasks in the bound "
           "Tessary, starting automatically. Awaitable."
           "\n\nArgs:\n"
           "    matches: a TQL text, a `Query`, or a function given each `Task`.\n"
           "\n"
           "Returns:\n"
           "    An awaitable resolving to the results of the selected tasks that\n"
           "    finished with one, in query order.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: no provider or no model is set, or (when awaited)\n"
           "        the agent's Tessary is gone; also outside a running event loop.\n"
           "    ValueError: the TQL text does not parse.",
           finish_tasks, Later<TaskQuery>>(),
    method<kFinishDoc, finish>(),
    method<kFinishTaskDoc, finish_task, Later<TaskQuery>>(),
    kMethodsEnd,
};

// The text becomes the class's documentation, and `construct` runs for Agent(). Provider and model
// are not constructor arguments, so an object made this way fails checked_copy until both builders
// have been called.
constexpr Constructor kAgentConstructor = constructor<
    "Agent()\n--\n\nUse an LLM and registered tools to complete tasks claimed "
    "from a `Tessary`."
    "\n\nA new agent has no provider and no model (set both, or use\n"
    "`Agent.from_env()`), works in the process's current folder, and opens\n"
    "the knowledge store `.tarnwick/knowledge` under the current folder,\n"
    "whatever folder its session uses.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: the knowledge store cannot be opened.",
    construct>();

}  // namespace

PyTypeObject* agent_type() {
  // Constructor, method table and repr are joined here, so a new method needs only its function
  // and an entry in kMethods.
  return class_type<AgentValue>(kAgentConstructor.spec(kMethods, repr));
}

// Registers a copy of a Python agent in the given Tessary, under the same provider and model
// checks as start. There is no type test on agent_object here, so the caller must have made sure
// it is an Agent. False means a Python error is set.
bool add_agent_to(const std::shared_ptr<Tessary>& tessary, PyObject* agent_object) {
  auto agent = checked_copy(agent_object);
  if (!agent) return false;
  std::expected<std::shared_ptr<Tessary>, AgentError> added = std::unexpected(AgentError{});
  {
    NoGil unlocked;
    // Runs without the interpreter lock on the private copy, so the Python object is neither
    // borrowed nor changed. Of the result only success or error is used.
    added = tessary->add_agent(std::move(*agent));
  }
  if (!added) {
    raise_error(added.error());
    return false;
  }
  return true;
}

}  // namespace tarnwick::py
