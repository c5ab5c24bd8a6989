// Tools from Python: the `Tool` handle class, the built-in tool functions, `extract_tool`
// (any Python object to a core tool) and the handler of a Python function tool.
//
// A Python tool call never runs Python on an executor thread. Its handler copies the shared
// reference to the function (no interpreter lock needed for that) and submits one job to the
// blocking pool; the tool's abandonment rule (on drain, prompt) races that wait, in the
// calling coroutine, against the run leaving its running phase (tested first) and the time
// limit. The job takes the interpreter lock on its pool thread and holds it for the whole
// call; a coroutine result is run there by `asyncio.run`. A call the run abandons answers
// "tool call cancelled" at once (one past its time limit the timed-out text) while the
// function runs on; its result, a plain core event, is dropped, and its reference to the
// function is released under the interpreter lock (leaked once the interpreter is finalising).
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents/knowledge/store.hpp"
#include "classes.hpp"
#include "json/json.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "runtime/blocking.hpp"
#include "text/text.hpp"
#include "tools/event.hpp"
#include "tools/grep/tool.hpp"
#include "tools/knowledge.hpp"
#include "tools/task/finish.hpp"
#include "tools/task/tool.hpp"
#include "tools/workspace/file_tools.hpp"
#include "tools/workspace/survey_tools.hpp"

namespace tarnwick::py {

// ---- durations ----

std::chrono::nanoseconds Seconds::saturated() const {
  constexpr auto kMax = std::chrono::nanoseconds::max().count();
  constexpr std::uint64_t kMaxWhole = static_cast<std::uint64_t>(kMax / 1'000'000'000);
  if (whole > kMaxWhole) return std::chrono::nanoseconds::max();
  const std::int64_t ns = static_cast<std::int64_t>(whole) * 1'000'000'000;
  if (ns > kMax - nanos) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(ns + nanos);
}

std::expected<Seconds, std::string> timeout_duration(double seconds, std::string_view name) {
  if (!std::isfinite(seconds) || seconds < 0)
    return std::unexpected(
        fmt::format("{} must be a finite, non-negative number of seconds", name));
  if (seconds >= 18446744073709551616.0)  // 2^64
    return std::unexpected(fmt::format("{} is too large to represent as a duration", name));
  // The whole part and the fraction are exact in a double; the fraction is M * 2^-k with an
  // integer mantissa M < 2^53, so its nanoseconds M * 10^9 / 2^k are rounded exactly, with
  // integers (x * 1e9 in floating point would round twice).
  const double whole = std::floor(seconds);
  const double fraction = seconds - whole;
  Seconds out{static_cast<std::uint64_t>(whole), 0};
  if (fraction > 0) {
    int exponent = 0;
    const double m = std::frexp(fraction, &exponent);  // fraction = m * 2^exponent, m in [.5, 1)
    const auto mantissa = static_cast<unsigned __int128>(std::ldexp(m, 53));
    const int k = 53 - exponent;  // fraction = mantissa * 2^-k, k >= 54
    // Below 2^-84 the nanoseconds are under a half (mantissa * 10^9 < 2^83).
    if (k < 84) {
      const unsigned __int128 product = mantissa * 1'000'000'000u;
      unsigned __int128 q = product >> k;
      const unsigned __int128 rest = product & ((static_cast<unsigned __int128>(1) << k) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
      if (rest > half || (rest == half && (q & 1))) ++q;
      if (q >= 1'000'000'000u) {
        ++out.whole;  // cannot overflow: a value with a fraction is below 2^53
        q -= 1'000'000'000u;
      }
      out.nanos = static_cast<std::uint32_t>(q);
    }
  }
  return out;
}

namespace {

std::optional<Seconds> seconds_arg(const Arg& arg, PyObject* o, std::string_view name) {
  auto value = read_real(arg, o);
  if (!value) return std::nullopt;
  auto duration = timeout_duration(*value, name);
  if (!duration) {
    raise_value_error(duration.error());
    return std::nullopt;
  }
  return *duration;
}

}  // namespace

std::optional<Seconds> read_timeout(const Arg& arg, PyObject* o) {
  return seconds_arg(arg, o, "timeout");
}

std::optional<std::chrono::nanoseconds> read_duration(const Arg& arg, PyObject* o) {
  auto duration = seconds_arg(arg, o, arg.name);
  if (!duration) return std::nullopt;
  return duration->saturated();
}

ToolTimeout timeout_rule(const Seconds& duration) {
  if (duration.zero()) return ToolTimeout::none();
  return ToolTimeout::fixed(duration.saturated());
}

namespace {

// ---- the Tool class ----

PyObject* tool_timeout(PyObject* self, Seconds duration) {
  Exclusive<Tool> tool(self);
  if (!tool) return nullptr;
  tool->timeout = timeout_rule(duration);
  return self_ref(self);
}

std::string seconds_text(std::chrono::nanoseconds d) {
  return float_text(static_cast<double>(d.count() / 1'000'000'000) +
                    static_cast<double>(d.count() % 1'000'000'000) / 1e9);
}

// The timeout rule as a person reads it.
std::string rule_text(const ToolTimeout& timeout) {
  struct Show {
    std::string operator()(const ToolTimeout::None&) const { return "None"; }
    std::string operator()(const ToolTimeout::Fixed& f) const { return seconds_text(f.duration); }
    std::string operator()(const ToolTimeout::FromArgument& r) const {
      return fmt::format("argument({}, default={}, max={})", text::debug_quote(r.key),
                         seconds_text(r.default_limit), seconds_text(r.max));
    }
  };
  return std::visit(Show{}, timeout.rule());
}

PyObject* tool_repr(PyObject* self) {
  const Tool& tool = value_of<Tool>(self);
  return new_str(fmt::format("Tool(name={}, timeout={}, concurrent={})",
                             text::debug_quote(tool.name), rule_text(tool.timeout),
                             tool.concurrent ? "True" : "False"));
}

PyMethodDef kToolMethods[] = {
    method<kTimeoutDoc, tool_timeout, Timeout>(),
    kMethodsEnd,
};

PyObject* wrap_tool(Tool tool) {
  return wrap(tool_type(), std::move(tool));
}

// ---- Python function tools ----

// The text a Python exception becomes: its type's qualified name, ": ", then its str().
std::string exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string name = "Exception";
  if (t) {
    Ref qualname = Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
    auto text = qualname && PyUnicode_Check(qualname.get()) ? utf8(qualname.get()) : std::nullopt;
    if (text)
      name = std::move(*text);
    else
      PyErr_Clear();
  }
  std::string message = "<exception str() failed>";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    auto text = s ? utf8(s.get()) : std::nullopt;
    if (text)
      message = std::move(*text);
    else
      PyErr_Clear();
  }
  return name + ": " + message;
}

}  // namespace

std::expected<Event, std::string> invoke_python(PyObject* function, const Json& arguments) {
  auto fail = [] { return std::unexpected(exception_text()); };
  Ref value = Ref::steal(to_py(arguments));
  if (!value) return fail();
  Ref result;
  if (PyDict_Check(value.get())) {
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return fail();
    result = Ref::steal(PyObject_Call(function, empty.get(), value.get()));
  } else {
    result = Ref::steal(PyObject_CallFunctionObjArgs(function, value.get(), nullptr));
  }
  if (!result) return fail();
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return fail();
  Ref is_coroutine =
      Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutine", "O", result.get()));
  if (!is_coroutine) return fail();
  const int coroutine = PyObject_IsTrue(is_coroutine.get());
  if (coroutine < 0) return fail();
  if (coroutine) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return fail();
    result = Ref::steal(PyObject_CallMethod(asyncio.get(), "run", "O", result.get()));
    if (!result) return fail();
  }
  if (result.get() == Py_None) return Event::tool_call_finished("");
  PyTypeObject* events = event_type();
  if (!events) return fail();
  if (is_a(result.get(), events)) return value_of<Event>(result.get());
  if (PyUnicode_Check(result.get())) {
    auto text = utf8(result.get());
    if (!text) return fail();
    return Event::tool_call_finished(std::move(*text));
  }
  auto json = py_to_value(result.get());
  if (!json) return std::unexpected("ValueError: " + json.error().text);
  return Event::tool_call_finished(json::compact(*json));
}

namespace {

namespace asio = boost::asio;

// The job on a blocking-pool thread: the whole call under the interpreter lock.
std::expected<Event, std::string> run_job(const SharedRef& function, const Json& arguments) {
  Gil gil;
  if (!gil.ok()) return std::unexpected("the Python interpreter is shutting down");
  return invoke_python(function.get(), arguments);
}

// The call's work; the tool's rule races it against the run's draining. A cancelled wait ends
// at once and leaves the job running.
asio::awaitable<Event> call_python(SharedRef function, Json arguments) {
  auto job = [function, arguments = std::move(arguments)] { return run_job(function, arguments); };
  std::optional<std::expected<Event, std::string>> outcome;
  std::string panic;
  try {
    auto work = runtime::blocking(std::move(job));
    outcome.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    panic = e.what();
  }
  if (!outcome) co_return Event::tool_call_failed(fmt::format("tool thread panicked: {}", panic));
  if (!*outcome) co_return Event::tool_call_failed(std::move(outcome->error()));
  co_return std::move(**outcome);
}

// One attribute read: AttributeError (and anything else) propagates.
Ref read_attribute(PyObject* o, const char* name) {
  return Ref::steal(PyObject_GetAttrString(o, name));
}

// Whether the attribute is there: only AttributeError means no; any other error propagates
// (-1). PyObject_HasAttr would swallow every error.
int has_attribute(PyObject* o, const char* name) {
  Ref value = read_attribute(o, name);
  if (value) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

PyObject* raise_attribute_type(const char* name, std::string_view expected, PyObject* got) {
  return raise_type_error(
      fmt::format("tool attribute '{}' must be {}, not {}", name, expected, type_name(got)));
}

std::optional<std::string> str_attribute(PyObject* o, const char* name) {
  Ref value = read_attribute(o, name);
  if (!value) return std::nullopt;
  if (!PyUnicode_Check(value.get())) {
    raise_attribute_type(name, "str", value.get());
    return std::nullopt;
  }
  return utf8(value.get());
}

std::optional<Tool> callable_tool(PyObject* o) {
  auto name = str_attribute(o, "_tarnwick_name");
  if (!name) return std::nullopt;
  auto description = str_attribute(o, "_tarnwick_description");
  if (!description) return std::nullopt;
  Ref concurrent = read_attribute(o, "_tarnwick_concurrent");
  if (!concurrent) return std::nullopt;
  if (!PyBool_Check(concurrent.get())) {
    raise_attribute_type("_tarnwick_concurrent", "bool", concurrent.get());
    return std::nullopt;
  }
  Ref schema_value = read_attribute(o, "_tarnwick_schema");
  if (!schema_value) return std::nullopt;
  auto document = to_value(schema_value.get());
  if (!document) return std::nullopt;

  auto tool = Tool::create(*name).description(*description).schema(*document);
  if (!tool) {
    raise_value_error(tool.error().message());
    return std::nullopt;
  }
  tool->concurrent = concurrent.get() == Py_True;
  const int timed = has_attribute(o, "_tarnwick_timeout");
  if (timed < 0) return std::nullopt;
  if (timed) {
    Ref timeout = read_attribute(o, "_tarnwick_timeout");
    if (!timeout) return std::nullopt;
    auto seconds = real_value(timeout.get(), "tool attribute '_tarnwick_timeout'");
    if (!seconds) return std::nullopt;
    auto duration = timeout_duration(*seconds, "timeout");
    if (!duration) {
      raise_value_error(duration.error());
      return std::nullopt;
    }
    tool->timeout = timeout_rule(*duration);
  }
  auto function = SharedRef::borrow(o);
  tool->set_handler(
      std::make_shared<const tools::ToolFunction>([function](Json arguments, ToolContext) {
        return call_python(function, std::move(arguments));
      }),
      tools::Abandonment{.on_drain = true, .prompt = true});
  return std::move(*tool);
}

// ---- the built-in tool functions ----

template <class T>
PyObject* builtin_tool(PyObject*, PyObject*) {
  return wrap_tool(T{}.to_tool());
}

PyObject* knowledge_tool(PyObject*, PyObject* store) {
  return wrap_tool(KnowledgeTool{knowledge_of(store)}.to_tool());
}

}  // namespace

PyTypeObject* tool_type() {
  static const ClassSpec spec{"Tool",
                              "A tool handle Python passes to `Agent.tool(...)`. Every built-in "
                              "returns\none."
                              "\n\nMade by the tool functions (`ReadFileTool()` and the "
                              "others); pass it to\n"
                              "`Agent.tool` or `Agent.tools`.",
                              kToolMethods, tool_repr, nullptr};
  return class_type<Tool>(spec);
}

std::optional<Tool> extract_tool(PyObject* o) {
  PyTypeObject* tools = tool_type();
  if (!tools) return std::nullopt;
  if (is_a(o, tools)) {
    Shared<Tool> tool(o);
    if (!tool) return std::nullopt;
    return *tool;
  }
  if (auto converted = settings_tool(o)) return converted;
  if (PyErr_Occurred()) return std::nullopt;
  const int marked = has_attribute(o, "_tarnwick_tool");
  if (marked < 0) return std::nullopt;
  if (!marked) {
    raise_type_error(
        "expected a tool: a built-in tool handle (e.g. ReadFileTool()) or a @tool-decorated "
        "function");
    return std::nullopt;
  }
  return callable_tool(o);
}

PyMethodDef kToolFunctions[] = {
    function<"ReadFileTool()\n--\n\n"
             "The \"read_file\" tool: reads a file as numbered lines, by line range or\n"
             "column. Relative paths resolve against the agent's `dir`; it is no\n"
             "sandbox.",
             builtin_tool<tools::ReadFileTool>>(),
    function<"WriteFileTool()\n--\n\n"
             "The \"write_file\" tool: creates or overwrites a file. Relative paths\n"
             "resolve against the agent's `dir`; it is no sandbox.",
             builtin_tool<tools::WriteFileTool>>(),
    function<"EditFileTool()\n--\n\n"
             "The \"edit_file\" tool: replaces a string in a file it read first.\n"
             "Relative paths resolve against the agent's `dir`; it is no sandbox.",
             builtin_tool<tools::EditFileTool>>(),
    function<"GrepTool()\n--\n\nSearch file contents by regular expression, or by code "
             "shape with\n`syntax=\"code\"`."
             "\n\nThe \"grep\" tool: searches the files under a folder. Relative paths\n"
             "resolve against the agent's `dir`; it is no sandbox.",
             builtin_tool<tools::GrepTool>>(),
    function<"GlobTool()\n--\n\n"
             "The \"glob\" tool: finds files by a glob pattern, newest first, at most\n"
             "200. Relative paths resolve against the agent's `dir`; it is no sandbox.",
             builtin_tool<tools::GlobTool>>(),
    function<"ListDirectoryTool()\n--\n\n"
             "The \"list_directory\" tool: lists a folder, optionally recursively.\n"
             "Relative paths resolve against the agent's `dir`; it is no sandbox.",
             builtin_tool<tools::ListDirectoryTool>>(),
    function<"KnowledgeTool(store)\n--\n\nPoint the knowledge tool at `store` without making "
             "it the agent's own.\n\n`Agent.knowledge(store)` is the usual entry point, and "
             "also shows the store's index\nin the prompt."
             "\n\nArgs:\n"
             "    store: a `Knowledge`.",
             knowledge_tool, Instance<knowledge_type>>(),
    function<"EventTool()\n--\n\nPublish an event for the current task and agent. "
             "Registered explicitly.",
             builtin_tool<tools::EventTool>>(),
    function<"FinishTool()\n--\n\nWrite the result for the current task and mark it "
             "finished. Registered on\nevery agent.",
             builtin_tool<tools::FinishTool>>(),
    function<"TaskTool()\n--\n\n"
             "The \"task\" tool: the model adds tasks to the session and reads them.",
             builtin_tool<tools::TaskTool>>(),
    kMethodsEnd,
};

}  // namespace tarnwick::py
