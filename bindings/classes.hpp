// The module's classes as the other binding files see them: each class's type (created on
// first use) and the conversions between Python objects and core values that several
// classes share. The interpreter lock must be held for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.hpp"
#include "agents/policy.hpp"
#include "agents/query/query.hpp"
#include "agents/tasks/reply.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "json/value.hpp"
#include "py/args.hpp"
#include "py/method.hpp"
#include "py/python.hpp"
#include "schemas/schema.hpp"

namespace tarnwick {
class Tessary;
namespace knowledge {
class Knowledge;
}
namespace tools {
class Tool;
class ToolTimeout;
}  // namespace tools
using tools::Tool;
using tools::ToolTimeout;
class Provider;
struct Model;
}  // namespace tarnwick

namespace tarnwick::py {

// Each returns the class (nullptr with the exception set when it cannot be created).
PyTypeObject* tessary_type();
PyTypeObject* task_type();
PyTypeObject* query_type();
PyTypeObject* reply_type();
PyTypeObject* reply_content_type();
PyTypeObject* trajectory_type();
PyTypeObject* schema_type();
PyTypeObject* event_type();

// New wrappers around copies (or shared handles) of core values; nullptr with the
// exception set.
PyObject* wrap_event(Event event);
PyObject* wrap_task(Task task);
PyObject* wrap_reply(Reply reply);
PyObject* wrap_schema(SchemaPtr schema);
PyObject* wrap_tessary(std::shared_ptr<Tessary> tessary);

// A `Task` object that views `task` instead of copying it, for a callback that usually
// drops its argument (predicates, handlers): `settle_task_view` must follow the call, while
// `task` is still alive, and copies the task into the object if the callback kept it.
PyObject* wrap_task_view(const Task& task);
void settle_task_view(PyObject* o);
// The task a `Task` object holds (o must be one).
const Task& task_of(PyObject* o);

// A submitted task: a `Task` object's task (all fields), or a new task around the value.
std::optional<Task> to_task(PyObject* o);

// A new list of new `Reply` objects.
PyObject* replies_to_py(const std::vector<Reply>& replies);
// A reply editor's result (not None) as replies; none, with no exception set, when it is not
// a sequence of `Reply` objects (the caller raises the editor error).
std::optional<std::vector<Reply>> py_to_replies(PyObject* o);
// The editor error text.
inline constexpr std::string_view kReplyEditorError =
    "a reply editor must return a list of Reply objects, or None to keep the current ones";

// A query argument: a `Query` object, a TQL text (ValueError when it does not parse) or any
// other object taken as a predicate called with a `Task` (tasks) or an `Event` (events).
std::optional<query::Query> to_task_matcher(PyObject* o);
std::optional<query::Query> to_event_matcher(PyObject* o);

// ---- converters of the values above (py/args.hpp) ----

// A query for tasks (`to_task_matcher`) or for events (`to_event_matcher`), a submitted task
// (`to_task`), and the event an `Event` object holds, copied ("must be Event").
using TaskQuery = From<to_task_matcher>;
using EventQuery = From<to_event_matcher>;
using TaskArg = From<to_task>;
std::optional<Event> read_event(const Arg& arg, PyObject* o);
using EventArg = Reads<read_event>;

// ---- knowledge, tools, providers, policy (knowledge.cpp, tools.cpp, providers.cpp) ----

// The native values of the classes that hold a store handle; one type each, since a class
// is cached per native type.
struct KnowledgeHandle {
  std::shared_ptr<knowledge::Knowledge> store;
};
struct PagesHandle {
  std::shared_ptr<knowledge::Knowledge> store;
};

PyTypeObject* knowledge_type();
PyTypeObject* pages_type();
PyTypeObject* page_type();
PyObject* wrap_knowledge(std::shared_ptr<knowledge::Knowledge> store);
// The store of a `Knowledge` object; null for any other object (nothing raised).
std::shared_ptr<knowledge::Knowledge> knowledge_of(PyObject* o);

// ---- agent (agent.cpp) ----

// The native value of an `Agent`: the core agent (always present between calls) and whether
// a provider and a model were given.
struct AgentValue {
  std::optional<Agent> agent;
  bool provider_set = false;
  bool model_set = false;
};

PyTypeObject* agent_type();

// The docstrings of `finish` and `finish_task`, which `Agent` and `Tessary` share.
inline constexpr Text kFinishDoc{
    "finish($self)\n--\n\nWait for every task to be done, then give back every result in\n"
    "creation order. Awaitable."
    "\n\nReturns:\n"
    "    An awaitable resolving to the results of the finished tasks, in\n"
    "    creation order; failed tasks and tasks without a result are left\n"
    "    out.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: called outside a running asyncio event loop; for an\n"
    "        agent, no provider or no model is set; or (by the\n"
    "        awaitable) the run ended but the session's files could not be\n"
    "        flushed to the disk (the folder and the OS error)."};
inline constexpr Text kFinishTaskDoc{
    "finish_task($self, matches)\n--\n\nWait for the matching tasks to be done, then give "
    "back the first result\nin query order. `None` means no matching task finished with a "
    "result.\nAwaitable."
    "\n\nArgs:\n"
    "    matches: a TQL text, a `Query`, or a function given each `Task`.\n"
    "\n"
    "Returns:\n"
    "    An awaitable resolving to the first result, or `None`.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the TQL text does not parse (at the call).\n"
    "    RuntimeError: called outside a running asyncio event loop; for an\n"
    "        agent, no provider or no model is set; or (by the\n"
    "        awaitable) the run ended but the session's files could not be\n"
    "        flushed to the disk (the folder and the OS error)."};
// `Tessary.add_agent`: `agent` (an `Agent` object) must have a provider and a model; a copy
// of its agent joins `tessary` through the core. False with the exception set.
bool add_agent_to(const std::shared_ptr<Tessary>& tessary, PyObject* agent);

// ---- providers (providers.cpp) ----

// The native value of a `Provider`: the shared client handle and what its repr shows (the
// kind and the base address without userinfo; never the key).
struct ProviderHandle {
  std::shared_ptr<Provider> provider;
  std::string kind;
  std::string base_url;
};

PyTypeObject* provider_type();
PyTypeObject* model_type();
// The module-level provider functions, in registration order (null-terminated).
extern PyMethodDef kProviderFunctions[];

// ---- policy (policy.cpp) ----

PyTypeObject* policy_type();
PyObject* wrap_policy(Policy policy);

// ---- tools (tools.cpp, tool_settings.cpp) ----

// A number of seconds as a duration, exactly: whole seconds and nanoseconds.
struct Seconds {
  std::uint64_t whole = 0;
  std::uint32_t nanos = 0;
  bool zero() const { return whole == 0 && nanos == 0; }
  // As nanoseconds, the core's duration; past its range (about 292 years) the largest one.
  std::chrono::nanoseconds saturated() const;
  // Whole seconds plus nanoseconds divided by 10^9.
  double as_float() const { return static_cast<double>(whole) + nanos / 1e9; }
};

// Seconds to a duration, rounded to the nearest nanosecond (ties to even) on the double's
// exact value. Refused: NaN, the infinities and negative values ("{name} must be a finite,
// non-negative number of seconds"), 2^64 seconds or more ("{name} is too large to represent
// as a duration"). Negative zero counts as zero.
std::expected<Seconds, std::string> timeout_duration(double seconds, std::string_view name);
// Converters (py/args.hpp) of a real number of seconds through `timeout_duration`: TypeError
// or ValueError. `Timeout`: its refusals name it "timeout". `Duration`: they name the
// parameter, and the duration is saturated to the core's nanoseconds.
std::optional<Seconds> read_timeout(const Arg& arg, PyObject* o);
std::optional<std::chrono::nanoseconds> read_duration(const Arg& arg, PyObject* o);
using Timeout = Reads<read_timeout>;
using Duration = Reads<read_duration>;
// Zero: no limit; otherwise a fixed one.
ToolTimeout timeout_rule(const Seconds& duration);

// The docstring of `timeout(seconds)`, which the three tool classes share.
inline constexpr Text kTimeoutDoc{
    "timeout($self, seconds)\n--\n\nLimit one invocation in seconds. Zero means no limit."
    "\n\nA call that takes longer fails with a timeout the model reads.\n"
    "\n"
    "Args:\n"
    "    seconds: the limit; 0 for none. Without this call the tool's own\n"
    "        limit applies.\n"
    "\n"
    "Returns:\n"
    "    The same object, for chaining.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the value is negative, not finite, or too large.\n"
    "    TypeError: it is not a number."};

PyTypeObject* tool_type();
PyTypeObject* command_tool_type();
PyTypeObject* fetch_tool_type();

// Any Python object to a core tool: a `Tool` handle (copied), a `CommandTool` or `FetchTool`
// (converted from their settings now), or a callable carrying the `_tarnwick_*` attributes.
// None with the exception set.
std::optional<Tool> extract_tool(PyObject* o);
// The tool of a `CommandTool` or `FetchTool` object; none and nothing set for any other
// object, none with the exception set when its class cannot be created.
std::optional<Tool> settings_tool(PyObject* o);
// One call of a Python tool function under the interpreter lock: the outcome event, or the
// text of the Python exception ("{type}: {str}").
std::expected<Event, std::string> invoke_python(PyObject* function, const Json& arguments);

// The module-level tool functions, in registration order (null-terminated).
extern PyMethodDef kToolFunctions[];

}  // namespace tarnwick::py
