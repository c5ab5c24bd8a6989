// The Task class: a snapshot of one core task; `to_task` for submitted values.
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

// A task copy, or a view of the core's task for the length of one callback.
struct TaskValue {
  std::optional<Task> owned;
  const Task* viewed = nullptr;
  const Task& get() const { return viewed ? *viewed : *owned; }
};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Task", {"task", "label", "schema"}, 1, 1};
  Args a;
  if (!parse(sig, args, kwargs, a)) return nullptr;
  // Read in the order label, schema, task.
  auto label = optional_str_arg(sig, a, 1);
  if (!label) return nullptr;
  SchemaPtr schema;
  if (a.given(2) && a[2] != Py_None) {
    PyTypeObject* schema_class = schema_type();
    if (!schema_class) return nullptr;
    if (!is_a(a[2], schema_class)) return raise_argument_type(sig, 2, "Schema or None", a[2]);
    schema = value_of<SchemaPtr>(a[2]);
  }
  auto input = to_value(a[0]);
  if (!input) return nullptr;
  Task task(std::move(*input));
  if (*label) task.set_label(std::move(*label));
  if (schema) task.schema(std::move(schema));
  return wrap(type, TaskValue{std::move(task), nullptr});
}

PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return new_str(*s);
}

PyObject* optional_time(std::optional<std::uint64_t> t) {
  if (!t) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*t);
}

PyObject* boolean(bool b) {
  return Py_NewRef(b ? Py_True : Py_False);
}

PyObject* get_id(PyObject* self, PyObject*) {
  return new_str(task_of(self).id());
}
PyObject* get_status(PyObject* self, PyObject*) {
  return new_str(to_string(task_of(self).status()));
}
PyObject* get_task(PyObject* self, PyObject*) {
  return to_py(task_of(self).task());
}
PyObject* get_result(PyObject* self, PyObject*) {
  const auto& result = task_of(self).result();
  if (!result) Py_RETURN_NONE;
  return to_py(*result);
}
PyObject* get_label(PyObject* self, PyObject*) {
  return optional_text(task_of(self).label());
}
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
  const auto& errors = task_of(self).errors();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(errors.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    PyObject* e = wrap_event(errors[i]);
    if (!e) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), e);
  }
  return list.release();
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

PyMethodDef kMethods[] = {
    noargs_method("get_id", get_id, "get_id($self)\n--\n\n"),
    noargs_method("get_status", get_status,
                  "get_status($self)\n--\n\n`\"todo\"`, `\"in_progress\"`, `\"finished\"`, or "
                  "`\"failed\"`."),
    noargs_method("get_task", get_task, "get_task($self)\n--\n\n"),
    noargs_method("get_result", get_result, "get_result($self)\n--\n\n"),
    noargs_method("get_label", get_label, "get_label($self)\n--\n\n"),
    noargs_method("get_schema", get_schema,
                  "get_schema($self)\n--\n\nOptional schema the result must satisfy."),
    noargs_method("get_reporter", get_reporter,
                  "get_reporter($self)\n--\n\nName of the agent that created the task."),
    noargs_method("get_assignee", get_assignee,
                  "get_assignee($self)\n--\n\nName of the agent that claimed the task."),
    noargs_method("get_created_at", get_created_at, "get_created_at($self)\n--\n\n"),
    noargs_method("get_started_at", get_started_at, "get_started_at($self)\n--\n\n"),
    noargs_method("get_finished_at", get_finished_at, "get_finished_at($self)\n--\n\n"),
    noargs_method("get_failed_at", get_failed_at, "get_failed_at($self)\n--\n\n"),
    noargs_method("get_replies", get_replies,
                  "get_replies($self)\n--\n\nThe messages exchanged with the model, built on "
                  "access so a handler that\nnever asks never pays for them."),
    noargs_method("get_errors", get_errors,
                  "get_errors($self)\n--\n\nThe failures recorded against the task, as events, "
                  "in the order they\nhappened. A failed tool call or request does not fail the "
                  "task, so a\nfinished task can carry some."),
    noargs_method("is_todo", is_todo,
                  "is_todo($self)\n--\n\nCheck whether the task is waiting to be claimed."),
    noargs_method("is_in_progress", is_in_progress,
                  "is_in_progress($self)\n--\n\nCheck whether an agent is working on the task."),
    noargs_method("is_finished", is_finished,
                  "is_finished($self)\n--\n\nCheck whether the task finished."),
    noargs_method("is_failed", is_failed, "is_failed($self)\n--\n\nCheck whether the task failed."),
    noargs_method("is_pending", is_pending,
                  "is_pending($self)\n--\n\nCheck whether the task still has work for an agent "
                  "in this run."),
    noargs_method("is_cancelled", is_cancelled,
                  "is_cancelled($self)\n--\n\nCheck whether this run has excluded the task from "
                  "scheduling."),
    kMethodsEnd,
};

}  // namespace

PyTypeObject* task_type() {
  static const ClassSpec spec{
      "Task",
      "Task(task, *, label=None, schema=None)\n--\n\nA `Task` is a task plus what assigns and "
      "validates it.",
      kMethods, repr, construct};
  return class_type<TaskValue>(spec);
}

const Task& task_of(PyObject* o) {
  return value_of<TaskValue>(o).get();
}

PyObject* wrap_task(Task task) {
  return wrap(task_type(), TaskValue{std::move(task), nullptr});
}

PyObject* wrap_task_view(const Task& task) {
  return wrap(task_type(), TaskValue{std::nullopt, &task});
}

void settle_task_view(PyObject* o) {
  // Still referenced after the call (the callback kept it): it takes a copy of its own now.
  auto* v = object_of<TaskValue>(o)->value();
  if (!v->viewed) return;
  if (Py_REFCNT(o) > 1) v->owned = *v->viewed;
  v->viewed = nullptr;
}

std::optional<Task> to_task(PyObject* o) {
  PyTypeObject* type = task_type();
  if (!type) return std::nullopt;
  if (is_a(o, type)) return task_of(o);
  auto value = to_value(o);
  if (!value) return std::nullopt;
  return Task(std::move(*value));
}

}  // namespace tarnwick::py
