// The Task class: a snapshot of one core task; `to_task` for submitted values.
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

// A task copy, or a view of the core's task for the length of one callback.
struct TaskValue {
  // Filled for a task built in Python or copied from the core; empty in a view until
  // `settle_task_view` fills it.
  std::optional<Task> owned;
  // Borrowed from the core and valid only during the callback; null for a copy.
  const Task* viewed = nullptr;
  // The view wins while it is set. One of the two must be present, as an empty `owned` may not be
  // dereferenced.
  const Task& get() const { return viewed ? *viewed : *owned; }
};

// The task's value is converted last, after the label and the schema are checked.
PyObject* construct(PyTypeObject* type, Later<JsonValue> value, std::optional<std::string> label,
                    PyObject* schema_object) {
  // Copies the shared pointer, so tasks built with one `Schema` object share its compiled schema.
  SchemaPtr schema = schema_object ? value_of<SchemaPtr>(schema_object) : SchemaPtr();
  // The conversion runs here, not while the arguments are read: with both a wrong schema and an
  // unconvertible value, the schema is what gets reported. On an empty result the Python error is
  // already set, so nullptr passes it on.
  auto input = value();
  if (!input) return nullptr;
  Task task(std::move(*input));
  if (label) task.set_label(std::move(*label));
  if (schema) task.schema(std::move(schema));
  return wrap(type, TaskValue{std::move(task), nullptr});
}

// None means absent; an empty text comes back as an empty str.
PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return new_str(*s);
}

// A time of 0 is returned as the int 0; only an absent time is None.
PyObject* optional_time(std::optional<std::uint64_t> t) {
  if (!t) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*t);
}

// The caller of a method takes over the reference it returns, so the shared `True` or `False`
// needs a new one. Returning it borrowed would lower its count on each call.
PyObject* boolean(bool b) {
  return Py_NewRef(b ? Py_True : Py_False);
}

// Like the getters below, reads through `task_of`, so it works alike on a copy and on a view
// inside a callback.
PyObject* get_id(PyObject* self, PyObject*) {
  return new_str(task_of(self).id());
}
PyObject* get_status(PyObject* self, PyObject*) {
  return new_str(to_string(task_of(self).status()));
}
// Converted anew on each call: editing the returned dict or list leaves the task as it was.
PyObject* get_task(PyObject* self, PyObject*) {
  return to_py(task_of(self).task());
}
// A JSON null result also reads as None, so None alone does not prove that there is no result.
PyObject* get_result(PyObject* self, PyObject*) {
  const auto& result = task_of(self).result();
  if (!result) Py_RETURN_NONE;
  return to_py(*result);
}
PyObject* get_label(PyObject* self, PyObject*) {
  return optional_text(task_of(self).label());
}
// The wrapper is made per call, but it shares the task's compiled schema through the pointer.
PyObject* get_schema(PyObject* self, PyObject*) {
  const auto& schema = task_of(self).schema();
  if (!schema) Py_RETURN_NONE;
  return wrap_schema(schema);
}
PyObject* get_reporter(PyObject* self, PyObject*) {
  return new_str(task_of(self).reporter());
}
PyObject* get_assignee(PyObject* self, PyObject*) {
  return optional_text(task_of(self).assignee());
}
PyObject* get_created_at(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(task_of(self).created_at());
}
PyObject* get_started_at(PyObject* self, PyObject*) {
  return optional_time(task_of(self).started_at());
}
PyObject* get_finished_at(PyObject* self, PyObject*) {
  return optional_time(task_of(self).finished_at());
}
PyObject* get_failed_at(PyObject* self, PyObject*) {
  return optional_time(task_of(self).failed_at());
}
PyObject* get_replies(PyObject* self, PyObject*) {
  return replies_to_py(task_of(self).replies());
}
PyObject* get_errors(PyObject* self, PyObject*) {
  return list_of(task_of(self).errors(), [](const Event& e) { return wrap_event(e); });
}
PyObject* is_todo(PyObject* self, PyObject*) {
  return boolean(task_of(self).status() == Status::Todo);
}
PyObject* is_in_progress(PyObject* self, PyObject*) {
  return boolean(task_of(self).status() == Status::InProgress);
}
PyObject* is_finished(PyObject* self, PyObject*) {
  return boolean(task_of(self).status() == Status::Finished);
}
PyObject* is_failed(PyObject* self, PyObject*) {
  return boolean(task_of(self).status() == Status::Failed);
}
PyObject* is_pending(PyObject* self, PyObject*) {
  const Task& t = task_of(self);
  return boolean(!t.cancelled() && !is_final(t.status()));
}
PyObject* is_cancelled(PyObject* self, PyObject*) {
  return boolean(task_of(self).cancelled());
}

PyObject* repr(PyObject* self) {
  const Task& t = task_of(self);
  return new_str(fmt::format("Task(id={}, status={})", text::debug_quote(t.id()),
                             text::debug_quote(to_string(t.status()))));
}

// No entry changes the task, so a Python `Task` is read-only once built.
PyMethodDef kMethods[] = {
    method<"get_id($self)\n--\n\n"
           "\"t-\" and a number; empty for a task built in Python.",
           get_id>(),
    method<"get_status($self)\n--\n\n`\"todo\"`, `\"in_progress\"`, `\"finished\"`, or "
           "`\"failed\"`.",
           get_status>(),
    method<"get_task($self)\n--\n\n"
           "The input, as a new Python value.",
           get_task>(),
    method<"get_result($self)\n--\n\n"
           "The result, as a new Python value, or `None`.",
           get_result>(),
    method<"get_label($self)\n--\n\n"
           "The label, or `None`.",
           get_label>(),
    method<"get_schema($self)\n--\n\nOptional schema the result must satisfy.", get_schema>(),
    method<"get_reporter($self)\n--\n\nName of the agent that created the task.", get_reporter>(),
    method<"get_assignee($self)\n--\n\nName of the agent that claimed the task.", get_assignee>(),
    method<"get_created_at($self)\n--\n\n"
           "Milliseconds since the Unix epoch; 0 for a task built in Python.",
           get_created_at>(),
    method<"get_started_at($self)\n--\n\n"
           "When an agent claimed the task, in milliseconds, or `None`.",
           get_started_at>(),
    method<"get_finished_at($self)\n--\n\n"
           "When the task finished, in milliseconds, or `None`.",
           get_finished_at>(),
    method<"get_failed_at($self)\n--\n\n"
           "When the task failed, in milliseconds, or `None`.",
           get_failed_at>(),
    method<"get_replies($self)\n--\n\nThe messages exchanged with the model, built on "
           "access so a handler that\nnever asks never pays for them.",
           get_replies>(),
    method<"get_errors($self)\n--\n\nThe failures recorded against the task, as events, "
           "in the order they\nhappened. A failed tool call or request does not fail the "
           "task, so a\nfinished task can carry some.",
           get_errors>(),
    method<"is_todo($self)\n--\n\nCheck whether the task is waiting to be claimed.", is_todo>(),
    method<"is_in_progress($self)\n--\n\nCheck whether an agent is working on the task.",
           is_in_progress>(),
    method<"is_finished($self)\n--\n\nCheck whether the task finished.", is_finished>(),
    method<"is_failed($self)\n--\n\nCheck whether the task failed.", is_failed>(),
    method<"is_pending($self)\n--\n\nCheck whether the task still has work for an agent "
           "in this run.",
           is_pending>(),
    method<"is_cancelled($self)\n--\n\nCheck whether this run has excluded the task from "
           "scheduling.",
           is_cancelled>(),
    kMethodsEnd,
};

// The three converters match the parameters of `construct` after `type`, in order. `Later` is what
// lets `construct` choose when the value is converted.
constexpr Constructor kTaskConstructor = constructor<
    "Task(task, *, label=None, schema=None)\n--\n\nA `Task` is a task plus what "
    "assigns and validates it."
    "\n\nBuild one to submit a task with a label or a schema; tasks read from a\n"
    "`Tessary` are copies of its tasks.\n"
    "\n"
    "Args:\n"
    "    task: the input: a `str` or any JSON-compatible value.\n"
    "    label: only agents with this label take the task. Default: none,\n"
    "        for agents without a label.\n"
    "    schema: the `Schema` the result must satisfy. Default: none (a\n"
    "        plain-text answer is then the result).\n"
    "\n"
    "Raises:\n"
    "    ValueError: the input is not JSON-compatible.",
    construct, Later<JsonValue>, OptStr, OptInstance<schema_type>>();

}  // namespace

PyTypeObject* task_type() {
  return class_type<TaskValue>(kTaskConstructor.spec(kMethods, repr));
}

// `o` must be a `Task` object: nothing is checked here, and `to_task` tests with `is_a` first. The
// reference lasts no longer than `o`, and for a view no longer than the callback.
const Task& task_of(PyObject* o) {
  return value_of<TaskValue>(o).get();
}

PyObject* wrap_task(Task task) {
  return wrap(task_type(), TaskValue{std::move(task), nullptr});
}

// Copies nothing, so running a predicate over many tasks stays cheap. Whoever calls this must keep
// `task` alive and unchanged in place, and pass the object to `settle_task_view` before the
// callback's scope ends, as `call_predicate` in query.cpp does.
PyObject* wrap_task_view(const Task& task) {
  return wrap(task_type(), TaskValue{std::nullopt, &task});
}

void settle_task_view(PyObject* o) {
  // Still referenced after the call (the callback kept it): it takes a copy of its own now.
  auto* v = object_of<TaskValue>(o)->value();
  // A copy, or a view settled before, has nothing to detach.
  if (!v->viewed) return;
  // The caller's own reference counts as one. A predicate that appended the task to a list makes
  // it two, so the task is copied while the view is still valid. Other temporary references must
  // be dropped first: `call_predicate` clears the result beforehand, as a predicate may return the
  // task itself.
  if (Py_REFCNT(o) > 1) v->owned = *v->viewed;
  // From here `get` reads `owned`. With no other reference it stays empty, and the object must be
  // dropped without being read again.
  v->viewed = nullptr;
}

// Nullopt comes with the Python error set, unlike in `py_to_replies`.
std::optional<Task> to_task(PyObject* o) {
  PyTypeObject* type = task_type();
  if (!type) return std::nullopt;
  // Copies the whole task, label and schema included, also out of a view, so the result is
  // independent of the Python object.
  if (is_a(o, type)) return task_of(o);
  auto value = to_value(o);
  if (!value) return std::nullopt;
  // Any other value, a str included, becomes the input of a task on which no label or schema is
  // set.
  return Task(std::move(*value));
}

}  // namespace tarnwick::py
