// TQL over the session's records: rows for a task, an event and an event paired with its
// task, host predicates on tasks and on events, and the sort operations of the task store.
//
// Rows borrow their records: they must not outlive them. Field texts are borrowed where
// the record holds them (ids, names, labels, string inputs and results) and built
// otherwise (status words, flags, decimal times, compact JSON).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/query/eval.hpp"
#include "agents/query/query.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "event/event_log.hpp"

namespace tarnwick::query {

// The value of a task field of a task (none for an event field).
std::optional<FieldText> of_task(Field field, const Task& task);
// The value of an event field of an event (none for a task field).
std::optional<FieldText> of_event(Field field, const Event& event);
// The same for a line of the event log, read without building the event.
std::optional<FieldText> of_line(Field field, const event_log::LineView& line);

// Texts every event line the condition holds for carries as a JSON string: the values of
// the equalities on event names, ids and labels that all rows must meet (those under AND
// from the top), as far as `event_log::needle_text` takes them. Scans pass them to
// `event_log::scan` to skip lines without reading them.
std::vector<std::string> line_needles(const Condition& condition);

class TaskRow final : public Row {
 public:
  explicit TaskRow(const Task& task) : task_(&task) {}
  RowKind kind() const override { return RowKind::Task; }
  std::optional<FieldText> value(Field field) const override { return of_task(field, *task_); }
  bool test(const Predicate& predicate) const override;

 private:
  const Task* task_;
};

class EventRow final : public Row {
 public:
  explicit EventRow(const Event& event) : event_(&event) {}
  RowKind kind() const override { return RowKind::Event; }
  std::optional<FieldText> value(Field field) const override { return of_event(field, *event_); }
  bool test(const Predicate& predicate) const override;

 private:
  const Event* event_;
};

class PairRow final : public Row {
 public:
  PairRow(const Task& task, const Event& event) : task_(&task), event_(&event) {}
  RowKind kind() const override { return RowKind::Pair; }
  std::optional<FieldText> value(Field field) const override {
    return field.kind() == FieldKind::Task ? of_task(field, *task_) : of_event(field, *event_);
  }
  bool test(const Predicate& predicate) const override;

 private:
  const Task* task_;
  const Event* event_;
};

// An event row over a line of the event log: conditions on the event's fields are decided
// without building it; its data is built when a condition reads it, the whole event only for
// a host predicate.
class LineRow final : public Row {
 public:
  explicit LineRow(const event_log::LineView& line) : line_(&line) {}
  RowKind kind() const override { return RowKind::Event; }
  std::optional<FieldText> value(Field field) const override { return of_line(field, *line_); }
  bool test(const Predicate& predicate) const override;

 private:
  const event_log::LineView* line_;
  mutable std::optional<Event> event_;
};

// A task paired with a line of the event log.
class LinePairRow final : public Row {
 public:
  LinePairRow(const Task& task, const event_log::LineView& line) : task_(&task), line_(&line) {}
  RowKind kind() const override { return RowKind::Pair; }
  std::optional<FieldText> value(Field field) const override {
    return field.kind() == FieldKind::Task ? of_task(field, *task_) : of_line(field, *line_);
  }
  bool test(const Predicate& predicate) const override;

 private:
  const Task* task_;
  const event_log::LineView* line_;
  mutable std::optional<Event> event_;
};

// A host predicate on tasks: called with the task of a task row or a pair.
class TaskPredicate final : public Predicate {
 public:
  explicit TaskPredicate(std::function<bool(const Task&)> fn) : fn_(std::move(fn)) {}
  On on() const override { return On::Tasks; }
  bool operator()(const Task& task) const { return fn_ && fn_(task); }

 private:
  std::function<bool(const Task&)> fn_;
};

// A host predicate on events: called with the event of an event row or a pair.
class EventPredicate final : public Predicate {
 public:
  explicit EventPredicate(std::function<bool(const Event&)> fn) : fn_(std::move(fn)) {}
  On on() const override { return On::Events; }
  bool operator()(const Event& event) const { return fn_ && fn_(event); }

 private:
  std::function<bool(const Event&)> fn_;
};

// `Condition::Custom` nodes around a host function.
Condition task_predicate(std::function<bool(const Task&)> fn);
Condition event_predicate(std::function<bool(const Event&)> fn);

// A task-event pair as the task store forms it.
using TaskEvent = std::pair<Task, Event>;

// Stable sorts. Tasks without a sort come out by creation time, then task number; tasks
// that tie on those come out by id. Events and pairs without a sort keep the order given.
void sort_tasks(const std::optional<Sort>& sort, std::vector<const Task*>& tasks);
void sort_tasks(const std::optional<Sort>& sort, std::vector<Task>& tasks);
void sort_events(const std::optional<Sort>& sort, std::vector<const Event*>& events);
void sort_events(const std::optional<Sort>& sort, std::vector<Event>& events);
void sort_joined(const std::optional<Sort>& sort, std::vector<TaskEvent>& pairs);

}  // namespace tarnwick::query
