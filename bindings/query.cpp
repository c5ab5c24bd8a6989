// The Query class, and query arguments: a `Query`, a TQL text or a predicate.
#include <utility>

#include "agents/query/rows.hpp"
#include "agents/tasks/tessary.hpp"
#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/gil.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

struct PyQuery {
  query::Query query;
  std::string text;
};

PyObject* construct(PyTypeObject* type, std::string text) {
  auto q = query::Query::create(text);
  if (!q) return raise_error(q.error());
  return wrap(type, PyQuery{std::move(*q), std::move(text)});
}

PyObject* repr(PyObject* self) {
  return new_str("Query(" + text::debug_quote(value_of<PyQuery>(self).text) + ")");
}

// Calls `predicate(record)` under the interpreter lock: an exception, or a result whose
// truth cannot be taken, is no match and prints nothing. A call back into the Tessary that
// the core refused (it holds its task table) is the predicate's failure too: no match, and
// forgotten, so the operation that ran the predicate (and may have changed the session)
// reports no failure. Runs on the thread that evaluates the query, possibly under the
// core's task table lock (the interpreter lock comes second).
template <class Record, class WrapFn, class Settle>
bool call_predicate(const SharedRef& predicate, const Record& record, WrapFn wrap_record,
                    Settle settle) {
  Gil gil;
  if (!gil.ok()) return false;
  const Tessary::Refusals before = Tessary::refusals_on_this_thread();
  Ref arg = Ref::steal(wrap_record(record));
  Ref result =
      arg ? Ref::steal(PyObject_CallFunctionObjArgs(predicate.get(), arg.get(), nullptr)) : Ref();
  int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) PyErr_Clear();
  result = Ref();
  if (arg) settle(arg.get());
  if (Tessary::refusals_on_this_thread().count != before.count) {
    Tessary::forget_refusals_since(before);
    truth = 0;
  }
  return truth == 1;
}

std::optional<query::Query> from_query_or_text(PyObject* o, bool& done) {
  done = true;
  PyTypeObject* type = query_type();
  if (!type) return std::nullopt;
  if (is_a(o, type)) return value_of<PyQuery>(o).query;
  if (PyUnicode_Check(o)) {
    auto text = utf8(o);
    if (!text) return std::nullopt;
    auto q = query::Query::create(*text);
    if (!q) {
      raise_error(q.error());
      return std::nullopt;
    }
    return std::move(*q);
  }
  done = false;
  return std::nullopt;
}

constexpr Constructor kQueryConstructor = constructor<
    "Query(query)\n--\n\nSelects tasks, events, or joined task-event rows by "
    "qualified field values."
    "\n\nMethods that select take a TQL text directly as well; a `Query` is\n"
    "parsed once. See docs/tql.md for the language.\n"
    "\n"
    "Args:\n"
    "    query: the TQL text, e.g. \"task.status = failed ORDER BY task.id\".\n"
    "\n"
    "Raises:\n"
    "    ValueError: the text does not parse; the message says why in one\n"
    "        sentence.",
    construct, Str>();

}  // namespace

std::optional<query::Query> to_task_matcher(PyObject* o) {
  bool done = false;
  auto q = from_query_or_text(o, done);
  if (done) return q;
  query::Query out;
  out.condition = query::task_predicate([predicate = SharedRef::borrow(o)](const Task& task) {
    return call_predicate(
        predicate, task, [](const Task& t) { return wrap_task_view(t); }, settle_task_view);
  });
  return out;
}

std::optional<query::Query> to_event_matcher(PyObject* o) {
  bool done = false;
  auto q = from_query_or_text(o, done);
  if (done) return q;
  query::Query out;
  // An event query: left without an origin, selecting events would read it as a task query
  // and hand the tasks to a predicate that expects events.
  out.origin = query::QueryOrigin::Events;
  out.condition = query::event_predicate([predicate = SharedRef::borrow(o)](const Event& event) {
    return call_predicate(
        predicate, event, [](const Event& e) { return wrap_event(e); }, [](PyObject*) {});
  });
  return out;
}

PyTypeObject* query_type() {
  return class_type<PyQuery>(kQueryConstructor.spec(nullptr, repr));
}

}  // namespace tarnwick::py
