// The module's classes as the other binding files see them: each class's type (created on
// first use) and the conversions between Python objects and core values that several
// classes share. The interpreter lock must be held for all of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/query/query.hpp"
#include "agents/tasks/reply.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "py/python.hpp"
#include "schemas/schema.hpp"

namespace tarnwick {
class Tessary;
}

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

// The event an `Event` object holds, copied; none with TypeError set for another object.
std::optional<Event> event_of(PyObject* o, std::string_view function, std::string_view param);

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

}  // namespace tarnwick::py
