// The Event class: a core event held by value, its 29 name attributes and 29 static
// builders (one table), four chained setters and seven accessors.
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

// ---- builders ----

enum class Kind { Str, Any, U32, U64 };
struct Param {
  const char* name;
  Kind kind;
};
struct Builder {
  const char* name;
  const char* doc;  // the text signature as stored, and an empty docstring
  std::vector<Param> params;
};

using enum Kind;

// In the order of the class attributes.
const std::array<Builder, 29>& builders() {
  static const std::array<Builder, 29> table = {{
      {"run_started", "run_started()\n--\n\n", {}},
      {"run_finished", "run_finished(outcome)\n--\n\n", {{"outcome", Any}}},
      {"task_created", "task_created()\n--\n\n", {}},
      {"task_started", "task_started()\n--\n\n", {}},
      {"task_finished", "task_finished()\n--\n\n", {}},
      {"task_failed", "task_failed()\n--\n\n", {}},
      {"turn_started", "turn_started()\n--\n\n", {}},
      {"request_started", "request_started(model)\n--\n\n", {{"model", Str}}},
      {"request_finished",
       "request_finished(model, usage)\n--\n\n",
       {{"model", Str}, {"usage", Any}}},
      {"prompt_render_failed",
       "prompt_render_failed(expression, message)\n--\n\n",
       {{"expression", Str}, {"message", Str}}},
      {"request_failed",
       "request_failed(model, kind, message)\n--\n\n",
       {{"model", Str}, {"kind", Str}, {"message", Str}}},
      {"request_retried",
       "request_retried(model, attempt, max_attempts, kind, message)\n--\n\n",
       {{"model", Str}, {"attempt", U32}, {"max_attempts", U32}, {"kind", Str}, {"message", Str}}},
      {"text_chunk_received", "text_chunk_received(content)\n--\n\n", {{"content", Str}}},
      {"tool_call_repaired",
       "tool_call_repaired(tool_name, call_id, kind, message)\n--\n\n",
       {{"tool_name", Str}, {"call_id", Str}, {"kind", Str}, {"message", Str}}},
      {"tool_call_declined",
       "tool_call_declined(tool_name, kind)\n--\n\n",
       {{"tool_name", Str}, {"kind", Str}}},
      {"tool_call_started",
       "tool_call_started(tool_name, call_id, input)\n--\n\n",
       {{"tool_name", Str}, {"call_id", Str}, {"input", Any}}},
      {"tool_call_finished", "tool_call_finished(output)\n--\n\n", {{"output", Str}}},
      {"tool_call_failed", "tool_call_failed(message)\n--\n\n", {{"message", Str}}},
      {"knowledge_written", "knowledge_written(slug)\n--\n\n", {{"slug", Str}}},
      {"knowledge_read", "knowledge_read(slug)\n--\n\n", {{"slug", Str}}},
      {"knowledge_removed", "knowledge_removed(slug)\n--\n\n", {{"slug", Str}}},
      {"knowledge_listed", "knowledge_listed()\n--\n\n", {}},
      {"knowledge_failed",
       "knowledge_failed(action, slug, kind, message)\n--\n\n",
       {{"action", Str}, {"slug", Str}, {"kind", Str}, {"message", Str}}},
      {"policy_violated",
       "policy_violated(policy, limit)\n--\n\n",
       {{"policy", Str}, {"limit", U64}}},
      {"schema_retried",
       "schema_retried(attempt, max_attempts, kind, message)\n--\n\n",
       {{"attempt", U32}, {"max_attempts", U32}, {"kind", Str}, {"message", Str}}},
      {"compaction_started",
       "compaction_started(trigger, total)\n--\n\n",
       {{"trigger", Str}, {"total", U32}}},
      {"compaction_progress",
       "compaction_progress(trigger, completed, total)\n--\n\n",
       {{"trigger", Str}, {"completed", U32}, {"total", U32}}},
      {"compaction_finished", "compaction_finished(trigger)\n--\n\n", {{"trigger", Str}}},
      {"compaction_failed",
       "compaction_failed(trigger, kind, message)\n--\n\n",
       {{"trigger", Str}, {"kind", Str}, {"message", Str}}},
  }};
  return table;
}

const Signature& builder_signature(std::size_t i) {
  static const std::array<Signature, 29> sigs = [] {
    std::array<Signature, 29> out;
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k].function = builders()[k].name;
      for (const Param& p : builders()[k].params) out[k].params.push_back(p.name);
    }
    return out;
  }();
  return sigs[i];
}

// The event of builder `i`; arguments read in parameter order, the first failure raised.
std::optional<Event> build_event(std::size_t i, const Args& a) {
  const Builder& b = builders()[i];
  const Signature& sig = builder_signature(i);
  const std::string_view name = b.name;
  if (b.params.empty()) {
    if (name == "run_started") return Event::run_started();
    if (name == "task_created") return Event::task_created();
    if (name == "task_started") return Event::task_started();
    if (name == "task_finished") return Event::task_finished();
    if (name == "task_failed") return Event::task_failed();
    if (name == "turn_started") return Event::turn_started();
    return Event::knowledge_listed();
  }
  Json data = Json::object();
  for (std::size_t k = 0; k < b.params.size(); ++k) {
    Json& slot = data[b.params[k].name];
    switch (b.params[k].kind) {
      case Str: {
        auto s = str_arg(sig, a, k);
        if (!s) return std::nullopt;
        slot = std::move(*s);
        break;
      }
      case Any: {
        auto v = to_value(a[k]);
        if (!v) return std::nullopt;
        slot = std::move(*v);
        break;
      }
      case U32: {
        auto v = u32_arg(sig, a, k);
        if (!v) return std::nullopt;
        slot = static_cast<std::uint64_t>(*v);
        break;
      }
      case U64: {
        auto v = u64_arg(sig, a, k);
        if (!v) return std::nullopt;
        slot = *v;
        break;
      }
    }
  }
  if (name == "prompt_render_failed")
    return Event::prompt_render_failed(data["expression"].get<std::string>(),
                                       data["message"].get<std::string>());
  if (name == "tool_call_failed")
    return Event::tool_call_failed(data["message"].get<std::string>());
  return Event(std::string(name)).data(std::move(data));
}

template <std::size_t I>
PyObject* builder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  if (!parse(builder_signature(I), args, nargs, kwnames, a)) return nullptr;
  auto event = build_event(I, a);
  if (!event) return nullptr;
  return wrap_event(std::move(*event));
}

// ---- setters ----

template <class Set>
PyObject* set_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const Signature& sig, Set set) {
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  Exclusive<Event> event(self);
  if (!event) return nullptr;
  auto text = str_arg(sig, a, 0);
  if (!text) return nullptr;
  set(*event, std::move(*text));
  return self_ref(self);
}

PyObject* set_task_id(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Signature sig{"task_id", {"task_id"}};
  return set_text(self, args, n, kw, sig, [](Event& e, std::string v) { e.task_id(std::move(v)); });
}

PyObject* set_agent_id(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Signature sig{"agent_id", {"agent_id"}};
  return set_text(self, args, n, kw, sig,
                  [](Event& e, std::string v) { e.agent_id(std::move(v)); });
}

PyObject* set_directive(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static const Signature sig{"directive", {"directive"}};
  return set_text(self, args, n, kw, sig,
                  [](Event& e, std::string v) { e.directive(std::move(v)); });
}

PyObject* set_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"data", {"data"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  // Held across the conversion: Python code it runs sees the event as borrowed.
  Exclusive<Event> event(self);
  if (!event) return nullptr;
  auto value = to_value(a[0]);
  if (!value) return nullptr;
  event->data(std::move(*value));
  return self_ref(self);
}

// ---- accessors ----

template <class Get>
PyObject* read(PyObject* self, Get get) {
  Shared<Event> event(self);
  if (!event) return nullptr;
  return get(*event);
}

PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return new_str(*s);
}

PyObject* get_name(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return new_str(e.name()); });
}
PyObject* get_task_id(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return new_str(e.task_id()); });
}
PyObject* get_agent_id(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return new_str(e.agent_id()); });
}
PyObject* get_directive(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return optional_text(e.directive()); });
}
PyObject* get_label(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return optional_text(e.label()); });
}
PyObject* get_data(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return to_py(e.data()); });
}
PyObject* get_created_at(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return PyLong_FromUnsignedLongLong(e.created_at()); });
}

PyObject* repr(PyObject* self) {
  return read(self, [](const Event& e) {
    return new_str("Event(name=" + text::debug_quote(e.name()) +
                   ", task_id=" + text::debug_quote(e.task_id()) + ")");
  });
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Event", {"name"}};
  Args a;
  if (!parse(sig, args, kwargs, a)) return nullptr;
  auto name = str_arg(sig, a, 0);
  if (!name) return nullptr;
  return wrap(type, Event(std::move(*name)));
}

template <std::size_t... I>
void add_builders(std::vector<PyMethodDef>& out, std::index_sequence<I...>) {
  (out.push_back(static_method(builders()[I].name, builder<I>, builders()[I].doc)), ...);
}

PyMethodDef* methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> m;
    add_builders(m, std::make_index_sequence<29>{});
    m.push_back(fast_method("task_id", set_task_id, "task_id($self, task_id)\n--\n\n"));
    m.push_back(fast_method("agent_id", set_agent_id, "agent_id($self, agent_id)\n--\n\n"));
    m.push_back(fast_method("directive", set_directive, "directive($self, directive)\n--\n\n"));
    m.push_back(fast_method("data", set_data, "data($self, data)\n--\n\n"));
    m.push_back(noargs_method("get_name", get_name, "get_name($self)\n--\n\n"));
    m.push_back(noargs_method("get_task_id", get_task_id, "get_task_id($self)\n--\n\n"));
    m.push_back(noargs_method("get_agent_id", get_agent_id, "get_agent_id($self)\n--\n\n"));
    m.push_back(noargs_method("get_directive", get_directive, "get_directive($self)\n--\n\n"));
    m.push_back(noargs_method("get_label", get_label, "get_label($self)\n--\n\n"));
    m.push_back(noargs_method("get_data", get_data, "get_data($self)\n--\n\n"));
    m.push_back(noargs_method("get_created_at", get_created_at, "get_created_at($self)\n--\n\n"));
    m.push_back(kMethodsEnd);
    return m;
  }();
  return table.data();
}

PyTypeObject* create_event_type() {
  static const ClassSpec spec{
      "Event", "Event(name)\n--\n\nAn `Event` reports one thing that happened as agents work.",
      methods(), repr, construct};
  PyTypeObject* type = class_type<Event>(spec);
  return type;
}

}  // namespace

PyTypeObject* event_type() {
  static bool named = false;
  PyTypeObject* type = create_event_type();
  if (!type || named) return type;
  // The 29 name attributes, upper-case forms of the canonical names, made once.
  for (const Builder& b : builders()) {
    std::string upper(b.name);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Ref value = Ref::steal(new_str(b.name));
    if (!value ||
        PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), upper.c_str(), value.get()) < 0)
      return nullptr;
  }
  named = true;
  return type;
}

PyObject* wrap_event(Event event) {
  return wrap(event_type(), std::move(event));
}

std::optional<Event> event_of(PyObject* o, std::string_view function, std::string_view param) {
  PyTypeObject* type = event_type();
  if (!type) return std::nullopt;
  if (!is_a(o, type)) {
    raise_type_error(
        fmt::format("{}() argument '{}' must be Event, not {}", function, param, type_name(o)));
    return std::nullopt;
  }
  Shared<Event> event(o);
  if (!event) return std::nullopt;
  return *event;
}

}  // namespace tarnwick::py
