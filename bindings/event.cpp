// The Event class: a core event held by value, its 29 name attributes and 29 static
// builders (one table), four chained setters and seven accessors.
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

// ---- builders ----

// The event a builder makes: named after it, with its arguments as data under their parameter
// names, or the core's own constructor for the kinds that have one.
PyObject* built_event(std::string_view name, Json data) {
  if (data.empty()) {
    if (name == "run_started") return wrap_event(Event::run_started());
    if (name == "task_created") return wrap_event(Event::task_created());
    if (name == "task_started") return wrap_event(Event::task_started());
    if (name == "task_finished") return wrap_event(Event::task_finished());
    if (name == "task_failed") return wrap_event(Event::task_failed());
    if (name == "turn_started") return wrap_event(Event::turn_started());
    return wrap_event(Event::knowledge_listed());
  }
  if (name == "prompt_render_failed")
    return wrap_event(Event::prompt_render_failed(data["expression"].get<std::string>(),
                                                  data["message"].get<std::string>()));
  if (name == "tool_call_failed")
    return wrap_event(Event::tool_call_failed(data["message"].get<std::string>()));
  return wrap_event(Event(std::string(name)).data(std::move(data)));
}

template <Text Doc, class... Cs>
PyObject* build(PyObject*, typename Cs::type... values) {
  const Signature& sig = signature_of<Doc>();
  Json data = Json::object();
  std::size_t i = 0;
  ((data[std::string(sig.params[i++].name)] = Json(std::move(values))), ...);
  return built_event(sig.function, std::move(data));
}

// A builder's table entry: the docstring (its text signature, empty prose) and the converters.
template <Text Doc, class... Cs>
PyMethodDef builder() {
  return method<Doc, build<Doc, Cs...>, Cs...>();
}

// ---- setters ----

// The borrow comes first, as for `data`.
template <class Set>
PyObject* set_text(PyObject* self, const Later<Str>& text_arg, Set set) {
  Exclusive<Event> event(self);
  if (!event) return nullptr;
  auto text = text_arg();
  if (!text) return nullptr;
  set(*event, std::move(*text));
  return self_ref(self);
}

PyObject* set_task_id(PyObject* self, Later<Str> text) {
  return set_text(self, text, [](Event& e, std::string v) { e.task_id(std::move(v)); });
}

PyObject* set_agent_id(PyObject* self, Later<Str> text) {
  return set_text(self, text, [](Event& e, std::string v) { e.agent_id(std::move(v)); });
}

PyObject* set_directive(PyObject* self, Later<Str> text) {
  return set_text(self, text, [](Event& e, std::string v) { e.directive(std::move(v)); });
}

PyObject* set_data(PyObject* self, Later<JsonValue> data) {
  // Held across the conversion: Python code it runs sees the event as borrowed.
  Exclusive<Event> event(self);
  if (!event) return nullptr;
  auto value = data();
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

PyObject* construct(PyTypeObject* type, std::string name) {
  return wrap(type, Event(std::move(name)));
}

constexpr Constructor kEventConstructor =
    constructor<"Event(name)\n--\n\nAn `Event` reports one thing that happened as agents work.",
                construct, Str>();

PyMethodDef kMethods[] = {
    builder<"run_started()\n--\n\n">(),
    builder<"run_finished(outcome)\n--\n\n", JsonValue>(),
    builder<"task_created()\n--\n\n">(),
    builder<"task_started()\n--\n\n">(),
    builder<"task_finished()\n--\n\n">(),
    builder<"task_failed()\n--\n\n">(),
    builder<"turn_started()\n--\n\n">(),
    builder<"request_started(model)\n--\n\n", Str>(),
    builder<"request_finished(model, usage)\n--\n\n", Str, JsonValue>(),
    builder<"prompt_render_failed(expression, message)\n--\n\n", Str, Str>(),
    builder<"request_failed(model, kind, message)\n--\n\n", Str, Str, Str>(),
    builder<"request_retried(model, attempt, max_attempts, kind, message)\n--\n\n", Str, U32, U32,
            Str, Str>(),
    builder<"text_chunk_received(content)\n--\n\n", Str>(),
    builder<"tool_call_repaired(tool_name, call_id, kind, message)\n--\n\n", Str, Str, Str, Str>(),
    builder<"tool_call_declined(tool_name, kind)\n--\n\n", Str, Str>(),
    builder<"tool_call_started(tool_name, call_id, input)\n--\n\n", Str, Str, JsonValue>(),
    builder<"tool_call_finished(output)\n--\n\n", Str>(),
    builder<"tool_call_failed(message)\n--\n\n", Str>(),
    builder<"knowledge_written(slug)\n--\n\n", Str>(),
    builder<"knowledge_read(slug)\n--\n\n", Str>(),
    builder<"knowledge_removed(slug)\n--\n\n", Str>(),
    builder<"knowledge_listed()\n--\n\n">(),
    builder<"knowledge_failed(action, slug, kind, message)\n--\n\n", Str, Str, Str, Str>(),
    builder<"policy_violated(policy, limit)\n--\n\n", Str, U64>(),
    builder<"schema_retried(attempt, max_attempts, kind, message)\n--\n\n", U32, U32, Str, Str>(),
    builder<"compaction_started(trigger, total)\n--\n\n", Str, U32>(),
    builder<"compaction_progress(trigger, completed, total)\n--\n\n", Str, U32, U32>(),
    builder<"compaction_finished(trigger)\n--\n\n", Str>(),
    builder<"compaction_failed(trigger, kind, message)\n--\n\n", Str, Str, Str>(),
    method<"task_id($self, task_id)\n--\n\n", set_task_id, Later<Str>>(),
    method<"agent_id($self, agent_id)\n--\n\n", set_agent_id, Later<Str>>(),
    method<"directive($self, directive)\n--\n\n", set_directive, Later<Str>>(),
    method<"data($self, data)\n--\n\n", set_data, Later<JsonValue>>(),
    method<"get_name($self)\n--\n\n", get_name>(),
    method<"get_task_id($self)\n--\n\n", get_task_id>(),
    method<"get_agent_id($self)\n--\n\n", get_agent_id>(),
    method<"get_directive($self)\n--\n\n", get_directive>(),
    method<"get_label($self)\n--\n\n", get_label>(),
    method<"get_data($self)\n--\n\n", get_data>(),
    method<"get_created_at($self)\n--\n\n", get_created_at>(),
    kMethodsEnd,
};

PyTypeObject* create_event_type() {
  return class_type<Event>(kEventConstructor.spec(kMethods, repr));
}

}  // namespace

PyTypeObject* event_type() {
  static bool named = false;
  PyTypeObject* type = create_event_type();
  if (!type || named) return type;
  // The name attributes, upper-case forms of the canonical names, made once.
  for (const std::string_view name : event_names::kAll) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Ref value = Ref::steal(new_str(name));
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

std::optional<Event> read_event(const Arg& arg, PyObject* o) {
  PyTypeObject* type = event_type();
  if (!type) return std::nullopt;
  if (!is_a(o, type)) {
    raise_argument_type(arg, "Event", o);
    return std::nullopt;
  }
  Shared<Event> event(o);
  if (!event) return std::nullopt;
  return *event;
}

}  // namespace tarnwick::py
