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
  // Empty data means a builder without parameters, because `build` adds one entry for each
  // converter to an object that starts empty. The builder's name then picks the core constructor;
  // nothing else about the call is known here.
  if (data.empty()) {
    if (name == "run_started") return wrap_event(Event::run_started());
    if (name == "task_created") return wrap_event(Event::task_created());
    if (name == "task_started") return wrap_event(Event::task_started());
    if (name == "task_finished") return wrap_event(Event::task_finished());
    if (name == "task_failed") return wrap_event(Event::task_failed());
    if (name == "turn_started") return wrap_event(Event::turn_started());
    // What is left after the six names above is taken to be `knowledge_listed`, without comparing
    // the name. A new builder without parameters needs its own line before this one, or its events
    // would come out as `knowledge_listed`.
    return wrap_event(Event::knowledge_listed());
  }
  // The keys read here are the parameter names in this builder's docstring in `kMethods`, so the
  // two must be renamed together. Reading them as strings holds because both parameters go through
  // `Str`.
  if (name == "prompt_render_failed")
    return wrap_event(Event::prompt_render_failed(data["expression"].get<std::string>(),
                                                  data["message"].get<std::string>()));
  if (name == "tool_call_failed")
    return wrap_event(Event::tool_call_failed(data["message"].get<std::string>()));
  // The general case: the event is named after the builder and the whole object becomes its data.
  // For example `request_started("m")` arrives as the name `request_started` with `{"model":
  // "m"}`, and both go into the event unchanged.
  return wrap_event(Event(std::string(name)).data(std::move(data)));
}

// One function is instantiated for each docstring, so the docstring itself tells the builder which
// event to make. The values come in already converted, in the order of `Cs`, which must be the
// order of the parameters in the docstring. The first argument is ignored, since a builder works
// on no existing event.
template <Text Doc, class... Cs>
PyObject* build(PyObject*, typename Cs::type... values) {
  const Signature& sig = signature_of<Doc>();
  Json data = Json::object();
  // Walks the parameter names in step with the values. The fold below uses the comma operator,
  // which runs left to right, so the first value gets the first name and so on:
  // `policy_violated("turns", 5)` stores `policy` as "turns" at index 0, then `limit` as 5 at
  // index 1. The docstring must name one parameter for each converter, as the index follows the
  // converters alone.
  std::size_t i = 0;
  ((data[std::string(sig.params[i++].name)] = Json(std::move(values))), ...);
  // The function name in the docstring decides the event's name and is what `built_event`
  // compares, so changing it there changes the event that is made.
  return built_event(sig.function, std::move(data));
}

// A builder's table entry: the docstring (its text signature, empty prose) and the converters.
template <Text Doc, class... Cs>
PyMethodDef builder() {
  // The same `Cs` go to `build`, for its parameter types, and to `method`, as the converters, so a
  // table entry lists them once and the two cannot drift apart.
  return method<Doc, build<Doc, Cs...>, Cs...>();
}

// ---- setters ----

// The borrow comes first, as for `data`.
template <class Set>
PyObject* set_text(PyObject* self, const Later<Str>& text_arg, Set set) {
  // The borrow lives until the function returns, so it covers the conversion, the change and the
  // return of the object.
  Exclusive<Event> event(self);
  if (!event) return nullptr;
  // `Later` puts the conversion off until this call. When the event cannot be borrowed and the
  // argument is bad as well, it is the borrow that gets reported.
  auto text = text_arg();
  // Nothing has been written yet, so a text that cannot be converted leaves the event as it was.
  if (!text) return nullptr;
  set(*event, std::move(*text));
  // Gives back the object it was called on, not a copy, so `e.task_id("t-3").agent_id("a-1")`
  // changes `e` itself twice.
  return self_ref(self);
}

// The lambda selects the core's setter by passing an argument; the same name without one is the
// getter that `get_task_id` calls.
PyObject* set_task_id(PyObject* self, Later<Str> text) {
  return set_text(self, text, [](Event& e, std::string v) { e.task_id(std::move(v)); });
}

PyObject* set_agent_id(PyObject* self, Later<Str> text) {
  return set_text(self, text, [](Event& e, std::string v) { e.agent_id(std::move(v)); });
}

// Unlike the two ids, where "" stands for none, the directive is an optional in the core. The text
// is handed over as it comes, an empty one included.
PyObject* set_directive(PyObject* self, Later<Str> text) {
  return set_text(self, text, [](Event& e, std::string v) { e.directive(std::move(v)); });
}

// The same steps as `set_text`, for a JSON value instead of a text. The new value replaces the old
// data and is not merged into it: `data({"a": 1})` followed by `data({"b": 2})` leaves only `b`.
PyObject* set_data(PyObject* self, Later<JsonValue> data) {
  // Held across the conversion: Python code it runs sees the event as borrowed.
  Exclusive<Event> event(self);
  if (!event) return nullptr;
  auto value = data();
  // A value that is not JSON-compatible ends the call here, with the previous data still in place.
  if (!value) return nullptr;
  event->data(std::move(*value));
  return self_ref(self);
}

// ---- accessors ----

template <class Get>
PyObject* read(PyObject* self, Get get) {
  // The borrow covers the whole of `get`, including the building of the Python value. `get`
  // receives a reference into the object, so it must return a new Python object and keep nothing
  // that points into the event.
  Shared<Event> event(self);
  if (!event) return nullptr;
  return get(*event);
}

// Keeps an absent text apart from an empty one: no value gives `None`, while a present "" gives an
// empty `str`.
PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return new_str(*s);
}

// The unnamed second parameter is there to fit CPython's function type for methods; the accessors
// take no arguments and leave it unused.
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
// The method table has no setter for the label, so Python code can read here only what the core
// has stored.
PyObject* get_label(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return optional_text(e.label()); });
}
// The value is built anew on each call, so editing a returned dict does not change the event. To
// change the data, edit the returned value and pass it back through `data`.
PyObject* get_data(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return to_py(e.data()); });
}
// Converted as unsigned, so a large value cannot turn into a negative Python int. Like the label,
// it has no setter in the table.
PyObject* get_created_at(PyObject* self, PyObject*) {
  return read(self, [](const Event& e) { return PyLong_FromUnsignedLongLong(e.created_at()); });
}

// Shows the name and the task id only. Events that differ just in agent, directive or data
// therefore print alike, and large data does not swell the output.
PyObject* repr(PyObject* self) {
  return read(self, [](const Event& e) {
    return new_str("Event(name=" + text::debug_quote(e.name()) +
                   ", task_id=" + text::debug_quote(e.task_id()) + ")");
  });
}

// The name is not checked against the canonical names, so `Event("deployed")` works as well as a
// name the system emits. The object is made as an instance of the `type` passed in.
PyObject* construct(PyTypeObject* type, std::string name) {
  return wrap(type, Event(std::move(name)));
}

// The first line of the text is the signature, and the single `Str` at the end is the converter of
// its one parameter, `name`. A further parameter would need a converter here and an argument in
// `construct`.
constexpr Constructor kEventConstructor = constructor<
    "Event(name)\n--\n\nAn `Event` reports one thing that happened as agents work."
    "\n\nAn event of any name, with no data; the builders below make the ones the\n"
    "system emits, with their data under their parameter names. Emit it with\n"
    "`Tessary.emit_event`.\n"
    "\n"
    "Args:\n"
    "    name: the event's name, such as \"task_created\" or one of your own.",
    construct, Str>();

// For the builders the first docstring line is working code: its function name becomes the event's
// name and its parameter names become the data keys, so rewording it changes what handlers and
// queries see. `compaction_progress("reactive", 2, 5)` gives `{"trigger": "reactive", "completed":
// 2, "total": 5}`. Converters must stand in parameter order. The setters and accessors take
// `$self` and touch an existing event. `kMethodsEnd` must stay last, as CPython reads a method
// table up to its end marker.
PyMethodDef kMethods[] = {
    builder<"run_started()\n--\n\n"
            "A \"run_started\" event, with no data.">(),
    builder<"run_finished(outcome)\n--\n\n"
            "A \"run_finished\" event, with its outcome as data `{\"outcome\": outcome}`.\n"
            "\n"
            "Args:\n"
            "    outcome: why the run ended: \"drained\", \"cancelled\", or\n"
            "        `{\"policy_violated\": \"time\"}` (or turns, input_tokens,\n"
            "        output_tokens).",
            JsonValue>(),
    builder<"task_created()\n--\n\n"
            "A \"task_created\" event, with no data.">(),
    builder<"task_started()\n--\n\n"
            "A \"task_started\" event, with no data.">(),
    builder<"task_finished()\n--\n\n"
            "A \"task_finished\" event, with no data.">(),
    builder<"task_failed()\n--\n\n"
            "A \"task_failed\" event, with no data.">(),
    builder<"turn_started()\n--\n\n"
            "A \"turn_started\" event, with no data.">(),
    builder<"request_started(model)\n--\n\n"
            "A \"request_started\" event, with data `{\"model\": model}`.\n"
            "\n"
            "Args:\n"
            "    model: the model's name.",
            Str>(),
    builder<"request_finished(model, usage)\n--\n\n"
            "A \"request_finished\" event, with data `{\"model\": model, \"usage\":\n"
            "usage}`.\n"
            "\n"
            "Args:\n"
            "    model: the model's name.\n"
            "    usage: the token counts, such as\n"
            "        `{\"input_tokens\": 120, \"output_tokens\": 40}`.",
            Str, JsonValue>(),
    builder<"prompt_render_failed(expression, message)\n--\n\n"
            "A \"prompt_render_failed\" event, with the expression and the reason as\n"
            "data.\n"
            "\n"
            "Args:\n"
            "    expression: the template expression that could not be rendered.\n"
            "    message: why.",
            Str, Str>(),
    builder<"request_failed(model, kind, message)\n--\n\n"
            "A \"request_failed\" event, with the failure as data.\n"
            "\n"
            "Args:\n"
            "    model: the model's name.\n"
            "    kind: the failure's kind, such as \"rate_limited\",\n"
            "        \"authentication_failed\" or \"connection_failed\".\n"
            "    message: the service's or the system's text.",
            Str, Str, Str>(),
    builder<"request_retried(model, attempt, max_attempts, kind, message)\n--\n\n"
            "A \"request_retried\" event, with the retry as data.\n"
            "\n"
            "Args:\n"
            "    model: the model's name.\n"
            "    attempt: the retry's number, from 1.\n"
            "    max_attempts: the retries allowed (`Policy.max_request_retries`).\n"
            "    kind: the kind of the failure that is retried.\n"
            "    message: its text.",
            Str, U32, U32, Str, Str>(),
    builder<"text_chunk_received(content)\n--\n\n"
            "A \"text_chunk_received\" event, with data `{\"content\": content}`; it is\n"
            "never written to `events.jsonl`.\n"
            "\n"
            "Args:\n"
            "    content: the streamed text.",
            Str>(),
    builder<"tool_call_repaired(tool_name, call_id, kind, message)\n--\n\n"
            "A \"tool_call_repaired\" event, with the repair as data.\n"
            "\n"
            "Args:\n"
            "    tool_name: the tool called.\n"
            "    call_id: the call's id.\n"
            "    kind: \"call_malformed\" or \"value_mistyped\".\n"
            "    message: what was repaired.",
            Str, Str, Str, Str>(),
    builder<"tool_call_declined(tool_name, kind)\n--\n\n"
            "A \"tool_call_declined\" event, with the tool and the reason as data.\n"
            "\n"
            "Args:\n"
            "    tool_name: the tool the model tried to call.\n"
            "    kind: why the call was not made: \"output_truncated\",\n"
            "        \"not_finished\" or \"already_delivered\".",
            Str, Str>(),
    builder<"tool_call_started(tool_name, call_id, input)\n--\n\n"
            "A \"tool_call_started\" event, with the call as data.\n"
            "\n"
            "Args:\n"
            "    tool_name: the tool called.\n"
            "    call_id: the call's id.\n"
            "    input: the arguments, any JSON-compatible value.",
            Str, Str, JsonValue>(),
    builder<"tool_call_finished(output)\n--\n\n"
            "A \"tool_call_finished\" event, with data `{\"output\": output}`.\n"
            "\n"
            "Args:\n"
            "    output: the text the model reads.",
            Str>(),
    builder<"tool_call_failed(message)\n--\n\n"
            "A \"tool_call_failed\" event, with data `{\"message\": message}`.\n"
            "\n"
            "Args:\n"
            "    message: why the call failed.",
            Str>(),
    builder<"knowledge_written(slug)\n--\n\n"
            "A \"knowledge_written\" event, with data `{\"slug\": slug}`.\n"
            "\n"
            "Args:\n"
            "    slug: the page's slug.",
            Str>(),
    builder<"knowledge_read(slug)\n--\n\n"
            "A \"knowledge_read\" event, with data `{\"slug\": slug}`.\n"
            "\n"
            "Args:\n"
            "    slug: the page's slug.",
            Str>(),
    builder<"knowledge_removed(slug)\n--\n\n"
            "A \"knowledge_removed\" event, with data `{\"slug\": slug}`.\n"
            "\n"
            "Args:\n"
            "    slug: the page's slug.",
            Str>(),
    builder<"knowledge_listed()\n--\n\n"
            "A \"knowledge_listed\" event, with no data.">(),
    builder<"knowledge_failed(action, slug, kind, message)\n--\n\n"
            "A \"knowledge_failed\" event, with the failure as data.\n"
            "\n"
            "Args:\n"
            "    action: \"write\", \"read\", \"remove\" or \"list\".\n"
            "    slug: the page's slug.\n"
            "    kind: \"page_missing\" or \"store_refused\".\n"
            "    message: its text.",
            Str, Str, Str, Str>(),
    builder<"policy_violated(policy, limit)\n--\n\n"
            "A \"policy_violated\" event, with the limit reached as data.\n"
            "\n"
            "Args:\n"
            "    policy: the run's limit, \"turns\", \"input_tokens\",\n"
            "        \"output_tokens\" or \"time\", or a task's,\n"
            "        \"max_schema_retries\".\n"
            "    limit: the limit (for \"time\", in milliseconds).",
            Str, U64>(),
    builder<"schema_retried(attempt, max_attempts, kind, message)\n--\n\n"
            "A \"schema_retried\" event, with the setback as data.\n"
            "\n"
            "Args:\n"
            "    attempt: the setbacks in a row so far, from 1.\n"
            "    max_attempts: the setbacks allowed (`Policy.max_schema_retries`).\n"
            "    kind: \"schema_failed\" or another setback's kind.\n"
            "    message: what the model was told.",
            U32, U32, Str, Str>(),
    builder<"compaction_started(trigger, total)\n--\n\n"
            "A \"compaction_started\" event, with data `{\"trigger\": trigger, \"total\":\n"
            "total}`.\n"
            "\n"
            "Args:\n"
            "    trigger: \"proactive\" (the threshold was reached) or \"reactive\"\n"
            "        (the service refused a request as too long).\n"
            "    total: the number of parts to summarise.",
            Str, U32>(),
    builder<"compaction_progress(trigger, completed, total)\n--\n\n"
            "A \"compaction_progress\" event, with the progress as data.\n"
            "\n"
            "Args:\n"
            "    trigger: \"proactive\" or \"reactive\".\n"
            "    completed: the parts summarised so far.\n"
            "    total: the number of parts.",
            Str, U32, U32>(),
    builder<"compaction_finished(trigger)\n--\n\n"
            "A \"compaction_finished\" event, with data `{\"trigger\": trigger}`.\n"
            "\n"
            "Args:\n"
            "    trigger: \"proactive\" or \"reactive\".",
            Str>(),
    builder<"compaction_failed(trigger, kind, message)\n--\n\n"
            "A \"compaction_failed\" event, with the failure as data.\n"
            "\n"
            "Args:\n"
            "    trigger: \"proactive\" or \"reactive\".\n"
            "    kind: the failure's kind.\n"
            "    message: its text.",
            Str, Str, Str>(),
    method<"task_id($self, task_id)\n--\n\n"
           "Set the task the event belongs to.\n"
           "\n"
           "Args:\n"
           "    task_id: the task's id, such as \"t-3\"; \"\" for none.",
           set_task_id, Later<Str>>(),
    method<"agent_id($self, agent_id)\n--\n\n"
           "Set the agent that caused the event.\n"
           "\n"
           "Args:\n"
           "    agent_id: the agent's id; \"\" for none.",
           set_agent_id, Later<Str>>(),
    method<"directive($self, directive)\n--\n\n"
           "Set the directive the event carries, the text a model-facing event shows\n"
           "the model.\n"
           "\n"
           "Args:\n"
           "    directive: the text.",
           set_directive, Later<Str>>(),
    method<"data($self, data)\n--\n\n"
           "Replace the event's data.\n"
           "\n"
           "Args:\n"
           "    data: any JSON-compatible value, usually a dict.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the value is not JSON-compatible.",
           set_data, Later<JsonValue>>(),
    method<"get_name($self)\n--\n\n"
           "The event's name.",
           get_name>(),
    method<"get_task_id($self)\n--\n\n"
           "The task's id, or \"\" when the event belongs to no task.",
           get_task_id>(),
    method<"get_agent_id($self)\n--\n\n"
           "The agent's id, or \"\" when no agent caused it.",
           get_agent_id>(),
    method<"get_directive($self)\n--\n\n"
           "The directive, or `None`.",
           get_directive>(),
    method<"get_label($self)\n--\n\n"
           "The label of the event's task, stamped when it is emitted, or `None`.",
           get_label>(),
    method<"get_data($self)\n--\n\n"
           "The data, as a new Python value.",
           get_data>(),
    method<"get_created_at($self)\n--\n\n"
           "When it was emitted, in milliseconds since the Unix epoch; 0 before.",
           get_created_at>(),
    kMethodsEnd,
};

// The class is cached per native type, so calling this again gives the same type and not a second
// class. The name attributes are not set here; code that needs the finished class goes through
// `event_type`.
PyTypeObject* create_event_type() {
  return class_type<Event>(kEventConstructor.spec(kMethods, repr));
}

}  // namespace

PyTypeObject* event_type() {
  // Tells whether the name attributes are in place. A plain flag is enough because callers hold
  // the interpreter lock.
  static bool named = false;
  PyTypeObject* type = create_event_type();
  // Leaves early in two cases: the class could not be created, which passes on nullptr with the
  // exception set, or the attributes were added by an earlier call.
  if (!type || named) return type;
  // The name attributes, upper-case forms of the canonical names, made once.
  for (const std::string_view name : event_names::kAll) {
    // An own copy, both to change its letters and to have the terminating null that `c_str`
    // provides below, which a string view does not promise.
    std::string upper(name);
    // Shifts ASCII letters only, whatever the locale; underscores stay as they are. For 't' this
    // is 116 - 97 + 65 = 84, 'T', so "task_created" becomes "TASK_CREATED".
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // The value keeps the canonical lower-case form, so `Event.TASK_CREATED` equals "task_created"
    // and can be compared with `get_name()`. Setting the attribute takes a reference of its own,
    // so this one is dropped at the end of each round.
    Ref value = Ref::steal(new_str(name));
    if (!value ||
        PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), upper.c_str(), value.get()) < 0)
      return nullptr;
  }
  // Set only after the whole loop. If one attribute fails, the call returns nullptr and the flag
  // stays false, so the next call goes through all the names again; those already set simply get
  // the same value once more.
  named = true;
  return type;
}

// Goes through `event_type` and not `create_event_type`, so the name attributes are in place even
// when the first use of the class is an event made by the core. The builders end here too, by way
// of `built_event`.
PyObject* wrap_event(Event event) {
  return wrap(event_type(), std::move(event));
}

std::optional<Event> read_event(const Arg& arg, PyObject* o) {
  PyTypeObject* type = event_type();
  if (!type) return std::nullopt;
  // This check must come before the borrow below, which treats the object as a wrapper around an
  // `Event`.
  if (!is_a(o, type)) {
    raise_argument_type(arg, "Event", o);
    return std::nullopt;
  }
  // The borrow can fail even for a real `Event`, for instance when Python code run by the
  // conversion in `set_data` passes on the very event being changed.
  Shared<Event> event(o);
  if (!event) return std::nullopt;
  // The copy is made before the borrow ends. Later setter calls on the Python object do not reach
  // it.
  return *event;
}

}  // namespace tarnwick::py
