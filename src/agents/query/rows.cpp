/*
 * Evaluates query conditions and sorts over tasks, events and raw event-log lines. Field reads go
 * through a row's `value` into of_task, of_event or of_line. Host functions go through `test`,
 * where the predicate's dynamic type decides which record it is called with. An empty optional
 * means that the record has nothing for the field, or that the field belongs to the other kind of
 * record. The sort functions wrap each element in a short-lived row, so the elements themselves
 * must stay alive and in place while rows look at them.
 */
#include "agents/query/rows.hpp"

#include <string>

#include <fmt/format.h>

#include "json/json.hpp"

namespace tarnwick::query {

namespace {

// The digits exist only in this function's temporary string, so the result has to own them; a
// borrowed text would dangle on return.
FieldText decimal(std::uint64_t millis) {
  return FieldText::built(fmt::format("{}", millis));
}

std::optional<FieldText> optional_decimal(const std::optional<std::uint64_t>& millis) {
  if (!millis) return std::nullopt;
  return decimal(*millis);
}

// Borrows from the string passed in, so the argument must live in the record and not in a
// temporary.
std::optional<FieldText> optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return FieldText::borrowed(*text);
}

// A string as it is, any other value as compact JSON.
FieldText json_text(const Json& value) {
  // `get_ref` reaches the string inside the value without copying it, so a JSON string comes out
  // without quotes: "ok" gives ok, while {"a":1} gives its JSON text.
  if (value.is_string()) return FieldText::borrowed(value.get_ref<const std::string&>());
  return FieldText::built(json::compact(value));
}

// Events and log lines carry their ids as plain strings, so an empty one is turned into "no value"
// here and does not compare as an empty text.
std::optional<FieldText> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return FieldText::borrowed(text);
}

}  // namespace

std::optional<FieldText> of_task(Field field, const Task& task) {
  switch (field.id()) {
    case Field::TaskId:
      return FieldText::borrowed(task.id());
    case Field::TaskLabel:
      return optional_text(task.label());
    case Field::TaskStatus:
      return FieldText::borrowed(to_string(task.status()));
    case Field::TaskPending: {
      // Cancellation is a flag beside the status, so both are checked: an InProgress task that is
      // cancelled answers "false". Borrowing the literals is fine, as they live as long as the
      // program.
      const bool open = task.status() == Status::Todo || task.status() == Status::InProgress;
      return FieldText::borrowed(open && !task.cancelled() ? "true" : "false");
    }
    case Field::TaskCancelled:
      return FieldText::borrowed(task.cancelled() ? "true" : "false");
    case Field::TaskAssignee:
      return optional_text(task.assignee());
    case Field::TaskInput:
      return json_text(task.task());
    case Field::TaskResult:
      if (!task.result()) return std::nullopt;
      return json_text(*task.result());
    case Field::TaskErrors: {
      // A task without failures has no value here, not the text "[]".
      if (task.errors().empty()) return std::nullopt;
      // The recorded failures in their event-log record form, as one compact array.
      std::string out = "[";
      // `write_line` adds each record to the end of `out`, and the comma goes before every record
      // but the first: two failures a and b become [a,b].
      for (std::size_t i = 0; i < task.errors().size(); ++i) {
        if (i > 0) out += ',';
        task.errors()[i].write_line(out);
      }
      out += ']';
      return FieldText::built(std::move(out));
    }
    case Field::TaskCreated:
      return decimal(task.created_at());
    case Field::TaskStarted:
      return optional_decimal(task.started_at());
    case Field::TaskFinished:
      return optional_decimal(task.finished_at());
    case Field::TaskFailed:
      return optional_decimal(task.failed_at());
    default:
      return std::nullopt;
  }
}

std::optional<FieldText> of_event(Field field, const Event& event) {
  switch (field.id()) {
    case Field::EventName:
      return FieldText::borrowed(event.name());
    case Field::EventAgentId:
      return non_empty(event.agent_id());
    case Field::EventTaskId:
      return non_empty(event.task_id());
    case Field::EventLabel:
      return optional_text(event.label());
    case Field::EventCreated:
      return decimal(event.created_at());
    case Field::EventData:
      return FieldText::built(json::compact(event.data()));
    default:
      return std::nullopt;
  }
}

// Must agree with of_event field by field, since a condition may be decided on a log line in place
// of the event built from it.
std::optional<FieldText> of_line(Field field, const event_log::LineView& line) {
  switch (field.id()) {
    case Field::EventName:
      return FieldText::borrowed(line.name());
    case Field::EventAgentId:
      return non_empty(line.agent_id());
    case Field::EventTaskId:
      return non_empty(line.task_id());
    case Field::EventLabel:
      if (!line.label()) return std::nullopt;
      return FieldText::borrowed(*line.label());
    case Field::EventCreated:
      return decimal(line.created_at());
    case Field::EventData:
      return FieldText::built(json::compact(line.data()));
    default:
      return std::nullopt;
  }
}

namespace {

// Descends only through All nodes, because each of their members has to hold. Any other node apart
// from a comparison adds nothing: a row may satisfy the condition without containing its texts.
// For All(name = "x", other node), the result is just "x".
void collect_needles(const Condition& condition, std::vector<std::string>& out) {
  if (const auto* all = std::get_if<Condition::All>(&condition.v)) {
    for (const Condition& member : all->members) collect_needles(member, out);
    return;
  }
  const auto* compare = std::get_if<Condition::Compare>(&condition.v);
  if (compare == nullptr) return;
  // Only equality fixes a whole text that the line must contain; other matches are passed over.
  const auto* eq = std::get_if<Match::Eq>(&compare->match.v);
  if (eq == nullptr) return;
  switch (compare->field.id()) {
    case Field::EventName:
    case Field::EventAgentId:
    case Field::EventTaskId:
    case Field::EventLabel:
      // A value that `needle_text` refuses is left out, which is harmless: with fewer needles a
      // scan skips fewer lines, and the full condition still decides.
      if (event_log::needle_text(eq->value)) out.push_back(eq->value);
      break;
    default:
      break;
  }
}

}  // namespace

std::vector<std::string> line_needles(const Condition& condition) {
  std::vector<std::string> out;
  collect_needles(condition, out);
  return out;
}

// The event is built at the first event predicate and kept for later ones on the same row. That
// write happens in a const method without a lock, so one row must not be tested from two threads
// at once.
bool LineRow::test(const Predicate& predicate) const {
  const auto* p = dynamic_cast<const EventPredicate*>(&predicate);
  if (p == nullptr) return false;
  if (!event_) event_ = line_->event();
  return (*p)(*event_);
}

bool LinePairRow::test(const Predicate& predicate) const {
  // Task predicates are tried first and return before the line is turned into an event, so they
  // never pay for building it.
  if (const auto* p = dynamic_cast<const TaskPredicate*>(&predicate)) return (*p)(*task_);
  if (const auto* p = dynamic_cast<const EventPredicate*>(&predicate)) {
    if (!event_) event_ = line_->event();
    return (*p)(*event_);
  }
  return false;
}

bool TaskRow::test(const Predicate& predicate) const {
  // A predicate on the other kind of record fails the cast and answers false; it is not an error.
  const auto* p = dynamic_cast<const TaskPredicate*>(&predicate);
  return p != nullptr && (*p)(*task_);
}

bool EventRow::test(const Predicate& predicate) const {
  const auto* p = dynamic_cast<const EventPredicate*>(&predicate);
  return p != nullptr && (*p)(*event_);
}

bool PairRow::test(const Predicate& predicate) const {
  if (const auto* p = dynamic_cast<const TaskPredicate*>(&predicate)) return (*p)(*task_);
  if (const auto* p = dynamic_cast<const EventPredicate*>(&predicate)) return (*p)(*event_);
  return false;
}

// An empty function is accepted: the predicate then answers false for every task instead of
// throwing.
Condition task_predicate(std::function<bool(const Task&)> fn) {
  return Condition::custom(std::make_shared<const TaskPredicate>(std::move(fn)));
}

Condition event_predicate(std::function<bool(const Event&)> fn) {
  return Condition::custom(std::make_shared<const EventPredicate>(std::move(fn)));
}

bool Query::matches_task(const Query& query, const Task& task) {
  // The temporary row lives until the end of the full expression, long enough for the match that
  // reads through it.
  return query.condition.matches(TaskRow(task));
}

// Tasks that tie on every key come out by id, so the order never depends on where the
// tasks were found.
void sort_tasks(const std::optional<Sort>& sort, std::vector<const Task*>& tasks) {
  // Ids are compared as text, character by character, so "t10" comes before "t2" when all keys
  // tie.
  sort_rows(
      tasks, sort, true, [](const Task* t) { return TaskRow(*t); },
      [](const Task* a, const Task* b) { return a->id().compare(b->id()); });
}

void sort_tasks(const std::optional<Sort>& sort, std::vector<Task>& tasks) {
  sort_rows(
      tasks, sort, true, [](const Task& t) { return TaskRow(t); },
      [](const Task& a, const Task& b) { return a.id().compare(b.id()); });
}

void sort_events(const std::optional<Sort>& sort, std::vector<const Event*>& events) {
  // No tie-breaker is passed, unlike for tasks: events that tie keep the order they came in.
  sort_rows(events, sort, false, [](const Event* e) { return EventRow(*e); });
}

void sort_events(const std::optional<Sort>& sort, std::vector<Event>& events) {
  sort_rows(events, sort, false, [](const Event& e) { return EventRow(e); });
}

void sort_joined(const std::optional<Sort>& sort, std::vector<TaskEvent>& pairs) {
  // A PairRow reads both halves, so one sort can mix task fields and event fields as keys.
  sort_rows(pairs, sort, false, [](const TaskEvent& p) { return PairRow(p.first, p.second); });
}

}  // namespace tarnwick::query
