// TQL on the session's records: field values of tasks and events, matching and ordering.
#include "agents/query/rows.hpp"

#include <gtest/gtest.h>

#include "agents/query/query.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"

namespace tarnwick::query {
namespace {

// The default input is a plain JSON string, and the matching test counts on it: its task.input ~
// "do it" case holds for just the two tasks built without an input of their own.
Task make_task(std::string id, std::uint64_t created, Json input = "do it") {
  Task t(std::move(input));
  t.set_id(std::move(id));
  t.set_created_at(created);
  return t;
}

// Stamps the creation time with no label. A test that needs a label stamps the event again,
// passing the same time so that event.created stays as it was.
Event make_event(std::string name, std::string task_id, std::uint64_t created) {
  Event e(std::move(name));
  e.task_id(std::move(task_id));
  e.stamp(created, std::nullopt);
  return e;
}

// A text that fails to parse is recorded as a failure with its message, then a default Query is
// returned so that the calling test goes on to its other cases instead of dereferencing an error.
Query parse(std::string_view text) {
  auto q = Query::create_at(text, 1'000'000);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  return q ? *q : Query{};
}

// Keeps an absent value apart from an empty one: nullopt stays nullopt, while an empty text
// becomes "". The copy into a string lets the result outlive the FieldText temporary that the view
// reads from.
std::optional<std::string> text_of(const std::optional<FieldText>& v) {
  if (!v) return std::nullopt;
  return std::string(v->view());
}

TEST(TqlRows, FieldValuesOfTasks) {
  // The keys are given as b, then a, while the expected text has a first and no spaces, so this
  // pins the sorted, compact form that task.input is matched against.
  Task full = make_task("t-3", 1000, Json::parse(R"({"b":[true,null],"a":"x y"})"));
  full.set_label("review");
  full.set_status(Status::Failed);
  full.set_assignee("agent-1");
  full.set_started_at(1100);
  full.set_failed_at(1200);
  full.set_result(Json::parse(R"({"n":1.5})"));
  Event failure = Event::tool_call_failed("boom").task_id("t-3").agent_id("agent-1");
  failure.stamp(1150, "review");
  // The second error is neither stamped nor tied to a task. The expected value joins the to_line()
  // of both events with a comma inside brackets, so this case follows the event line format
  // without spelling it out.
  full.set_errors({failure, Event("request_failed")});

  Task bare = make_task("t-4", 2000);
  bare.set_result("The ALPHA run");
  bare.set_cancelled(true);

  using V = std::optional<std::string>;
  // Each row holds the wanted text for the full task, then for the bare one; nullopt means the
  // field has no value. A string result comes out without JSON quotes, and event fields give
  // nothing on a task, not an empty text.
  const std::pair<Field, std::pair<V, V>> cases[] = {
      {Field::TaskId, {"t-3", "t-4"}},
      {Field::TaskLabel, {"review", std::nullopt}},
      {Field::TaskStatus, {"failed", "todo"}},
      {Field::TaskPending, {"false", "false"}},  // failed; cancelled todo
      {Field::TaskCancelled, {"false", "true"}},
      {Field::TaskAssignee, {"agent-1", std::nullopt}},
      {Field::TaskInput, {R"({"a":"x y","b":[true,null]})", "do it"}},
      {Field::TaskResult, {R"({"n":1.5})", "The ALPHA run"}},
      {Field::TaskErrors,
       {"[" + failure.to_line() + "," + Event("request_failed").to_line() + "]", std::nullopt}},
      {Field::TaskCreated, {"1000", "2000"}},
      {Field::TaskStarted, {"1100", std::nullopt}},
      {Field::TaskFinished, {std::nullopt, std::nullopt}},
      {Field::TaskFailed, {"1200", std::nullopt}},
      {Field::EventName, {std::nullopt, std::nullopt}},
      {Field::EventCreated, {std::nullopt, std::nullopt}},
  };
  for (const auto& [field, want] : cases) {
    EXPECT_EQ(text_of(of_task(field, full)), want.first) << field.name();
    EXPECT_EQ(text_of(of_task(field, bare)), want.second) << field.name();
  }
  // Both tasks above are not pending, one failed and one cancelled, so a third one is needed to
  // show the true side: a task in progress still counts as pending.
  Task open = make_task("t-5", 1);
  open.set_status(Status::InProgress);
  EXPECT_EQ(text_of(of_task(Field::TaskPending, open)), V("true"));
}

TEST(TqlRows, FieldValuesOfEvents) {
  Event full = make_event("tool_call_failed", "t-1", 1234);
  full.agent_id("agent-2").data(Json::parse(R"({"message":"Disk FULL","kind":"io"})"));
  full.stamp(1234, "triage");
  // Never stamped, so the table shows the defaults: creation reads as "0" and data as "{}", both
  // real values, whereas agent, task id and label are absent.
  const Event bare("run_started");
  using V = std::optional<std::string>;
  const std::pair<Field, std::pair<V, V>> cases[] = {
      {Field::EventName, {"tool_call_failed", "run_started"}},
      {Field::EventAgentId, {"agent-2", std::nullopt}},
      {Field::EventTaskId, {"t-1", std::nullopt}},
      {Field::EventLabel, {"triage", std::nullopt}},
      {Field::EventCreated, {"1234", "0"}},
      {Field::EventData, {R"({"kind":"io","message":"Disk FULL"})", "{}"}},
      {Field::TaskId, {std::nullopt, std::nullopt}},
  };
  for (const auto& [field, want] : cases) {
    EXPECT_EQ(text_of(of_event(field, full)), want.first) << field.name();
    EXPECT_EQ(text_of(of_event(field, bare)), want.second) << field.name();
  }
}

TEST(TqlRows, MatchingTasksEventsAndPairs) {
  // The capital T sits in a key, not a value. The query task.input ~ topic still matches, so the
  // search covers the whole JSON text and ignores case.
  Task labelled = make_task("t-1", 10, Json::parse(R"({"Topic":"x"})"));
  labelled.set_label("x");
  labelled.set_result("The ALPHA run");
  Task empty_label = make_task("t-2", 20);
  // An empty label is a value, not a missing one: IS EMPTY is false for this task and task.label
  // != x is true.
  empty_label.set_label("");
  // This task has no label at all. A comparison on a missing value is false, even !=, but NOT
  // turns that false into true, so task.label != x and NOT task.label = x differ here.
  Task cancelled = make_task("t-3", 30);
  cancelled.set_cancelled(true);
  Event no_agent = make_event("task_failed", "t-1", 40);
  Event with_agent = make_event("task_failed", "t-1", 50);
  with_agent.agent_id("a-1");

  struct Case {
    const char* query;
    bool labelled, empty_label, cancelled;
  };
  // The three flags follow the order of the tasks above. For pending, = compares case exactly, so
  // TRUE matches no task, while ~ finds Alpha in "The ALPHA run".
  const Case task_cases[] = {
      {"task.label IS EMPTY", false, false, true}, {"task.label != x", false, true, false},
      {"NOT task.label = x", false, true, true},   {"task.result ~ Alpha", true, false, false},
      {"task.input ~ topic", true, false, false},  {"task.input ~ \"do it\"", false, true, true},
      {"task.pending = true", true, true, false},  {"task.pending = TRUE", false, false, false},
      {"task.started > 0", false, false, false},   {"task.started IS EMPTY", true, true, true},
      {"task.errors IS EMPTY", true, true, true},  {"task.cancelled = true", false, false, true},
      {"t-2 OR t-3", false, true, true},
  };
  for (const Case& c : task_cases) {
    const Query q = parse(c.query);
    EXPECT_EQ(Query::matches_task(q, labelled), c.labelled) << c.query;
    EXPECT_EQ(Query::matches_task(q, empty_label), c.empty_label) << c.query;
    EXPECT_EQ(Query::matches_task(q, cancelled), c.cancelled) << c.query;
  }

  // Events follow the same rule for missing values as tasks: without an agent, IS EMPTY holds and
  // != does not. NOT IN is checked on the event that has an agent, a-1, which is outside the list.
  EXPECT_TRUE(parse("event.agent_id IS EMPTY").condition.matches(EventRow(no_agent)));
  EXPECT_FALSE(parse("event.agent_id IS EMPTY").condition.matches(EventRow(with_agent)));
  EXPECT_FALSE(parse("event.agent_id != a-2").condition.matches(EventRow(no_agent)));
  EXPECT_TRUE(parse("event.agent_id NOT IN (a-2)").condition.matches(EventRow(with_agent)));
  // Naming fields of both records makes the origin Both. Such a condition needs a PairRow: on the
  // event alone task.label has no value, so its equality fails and the AND with it.
  const Query joined = parse("event.name = task_failed AND task.label = x");
  EXPECT_EQ(joined.origin, QueryOrigin::Both);
  EXPECT_TRUE(joined.condition.matches(PairRow(labelled, no_agent)));
  EXPECT_FALSE(joined.condition.matches(PairRow(empty_label, no_agent)));
  EXPECT_FALSE(joined.condition.matches(EventRow(no_agent)));
}

// Only equalities every matching event meets, on fields read from the line, give needles.
TEST(TqlRows, LineNeedlesComeFromEqualitiesUnderAnd) {
  using Needles = std::vector<std::string>;
  // A needle must occur in the line of every matching event, or skipping lines without it would
  // lose results. Under OR, t-1 would drop the lines for t-2. Nested ANDs are flattened in query
  // order, and the range on event.created and the equality on task.id add nothing.
  const std::pair<const char*, Needles> cases[] = {
      {R"(event.task_id = "t-77")", {"t-77"}},
      {R"(event.name = task_started AND event.agent_id = a-1 AND event.label = "x y")",
       {"task_started", "a-1", "x y"}},
      {R"((event.task_id = t-1 AND event.name = n) AND event.created > 5)", {"t-1", "n"}},
      {R"(event.task_id = t-1 OR event.task_id = t-2)", {}},
      {R"(NOT event.task_id = t-1)", {}},
      {R"(event.task_id != t-1)", {}},
      {R"(event.task_id IN (t-1, t-2))", {}},
      {R"(event.data ~ "t-1")", {}},
      {R"(task.id = t-1 AND event.name = n)", {"n"}},
      // Texts a writer may spell with escapes filter nothing.
      {R"(event.task_id = "a\b")", {}},
      {R"(event.label = "café")", {}},
  };
  for (const auto& [text, needles] : cases)
    EXPECT_EQ(line_needles(parse(text).condition), needles) << text;
}

TEST(TqlRows, HostPredicatesOnRecords) {
  Task labelled = make_task("t-1", 10);
  labelled.set_label("x");
  const Event failed = make_event("task_failed", "t-1", 40);
  // The lambda sees a whole Task, so it can only be asked when the row carries one. For an event
  // row the condition is false without a task to pass, and negating it therefore gives true.
  const Condition on_task = task_predicate([](const Task& t) { return t.label() == "x"; });
  const Condition on_event =
      event_predicate([](const Event& e) { return e.name() == "task_failed"; });

  EXPECT_TRUE(on_task.matches(TaskRow(labelled)));
  EXPECT_FALSE(on_task.matches(EventRow(failed)));
  EXPECT_TRUE(Condition::negate(on_task).matches(EventRow(failed)));
  EXPECT_TRUE(on_task.matches(PairRow(labelled, failed)));
  EXPECT_FALSE(on_event.matches(TaskRow(labelled)));
  EXPECT_TRUE(on_event.matches(EventRow(failed)));
  EXPECT_TRUE(Condition::all({on_task, on_event}).matches(PairRow(labelled, failed)));
  // A null predicate is accepted and matches nothing, so building such a condition does not throw
  // when it is evaluated.
  EXPECT_FALSE(task_predicate(nullptr).matches(TaskRow(labelled)));
  // Built by hand because query text cannot carry a host predicate. It shows that a predicate and
  // a parsed condition combine under one all-of and run through matches_task.
  const Query mixed{Condition::all({on_task, parse("task.id = t-1").condition}), std::nullopt,
                    QueryOrigin::Tasks};
  EXPECT_TRUE(Query::matches_task(mixed, labelled));
}

std::vector<std::string> ids(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.id());
  return out;
}

using Ids = std::vector<std::string>;

TEST(TqlRows, SortingTasks) {
  std::vector<Task> tasks;
  tasks.push_back(make_task("t-10", 5));
  tasks.push_back(make_task("t-2", 5));
  tasks.push_back(make_task("t-1", 9));
  tasks.push_back(make_task("t-7", 1));
  tasks[0].set_started_at(300);
  tasks[2].set_started_at(100);
  tasks[0].set_status(Status::Finished);
  tasks[1].set_status(Status::Failed);
  tasks[2].set_status(Status::InProgress);

  struct Case {
    const char* query;
    Ids want;
  };
  const Case cases[] = {
      {"t-1", {"t-7", "t-2", "t-10", "t-1"}},  // creation order, same millisecond by number
      {"ORDER BY task.id", {"t-1", "t-2", "t-7", "t-10"}},
      {"ORDER BY task.started DESC", {"t-10", "t-1", "t-7", "t-2"}},
      {"ORDER BY task.status DESC", {"t-2", "t-10", "t-1", "t-7"}},
      {"ORDER BY task.created DESC", {"t-1", "t-2", "t-10", "t-7"}},
  };
  for (const Case& c : cases) {
    // Sorting works in place, so each case takes a fresh copy. The pointers below refer into the
    // untouched original, which must not be resized while they are in use.
    std::vector<Task> copy = tasks;
    sort_tasks(parse(c.query).sort, copy);
    EXPECT_EQ(ids(copy), c.want) << c.query;
    std::vector<const Task*> refs;
    for (const Task& t : tasks) refs.push_back(&t);
    sort_tasks(parse(c.query).sort, refs);
    Ids by_ref;
    for (const Task* t : refs) by_ref.push_back(t->id());
    EXPECT_EQ(by_ref, c.want) << c.query << " (references)";
  }
}

TEST(TqlRows, SortingEventsAndPairs) {
  // Without a sort, events keep the order given. By name descending, the b events come first and
  // ties go by ascending creation: t-3 (10), t-1 (30). The two a events tie on creation too, at
  // 20, and stay in given order.
  std::vector<Event> events = {make_event("b", "t-1", 30), make_event("a", "t-2", 20),
                               make_event("b", "t-3", 10), make_event("a", "t-4", 20)};
  auto task_ids = [](const std::vector<Event>& list) {
    Ids out;
    for (const Event& e : list) out.push_back(e.task_id());
    return out;
  };
  std::vector<Event> kept = events;
  sort_events(std::nullopt, kept);
  EXPECT_EQ(task_ids(kept), (Ids{"t-1", "t-2", "t-3", "t-4"}));
  std::vector<Event> by_name = events;
  sort_events(parse("ORDER BY event.name DESC").sort, by_name);
  EXPECT_EQ(task_ids(by_name), (Ids{"t-3", "t-1", "t-2", "t-4"}));
  std::vector<const Event*> refs;
  for (const Event& e : events) refs.push_back(&e);
  sort_events(parse("ORDER BY event.created").sort, refs);
  EXPECT_EQ(refs.front()->task_id(), "t-3");
  EXPECT_EQ(refs.back()->task_id(), "t-1");

  // Task and event times disagree on purpose, so the result shows which one broke a tie. All names
  // are equal, giving event times 100, 200, 300; all statuses are equal too, giving t-7 (created
  // 1), then t-2 before t-10 by number.
  std::vector<TaskEvent> pairs = {
      {make_task("t-10", 5), make_event("x", "t-10", 100)},
      {make_task("t-2", 5), make_event("x", "t-2", 300)},
      {make_task("t-7", 1), make_event("x", "t-7", 200)},
  };
  auto pair_ids = [](const std::vector<TaskEvent>& list) {
    Ids out;
    for (const auto& p : list) out.push_back(p.first.id());
    return out;
  };
  std::vector<TaskEvent> a = pairs;
  sort_joined(std::nullopt, a);
  EXPECT_EQ(pair_ids(a), (Ids{"t-10", "t-2", "t-7"}));
  std::vector<TaskEvent> b = pairs;
  sort_joined(parse("ORDER BY event.name DESC").sort, b);  // ties on event creation
  EXPECT_EQ(pair_ids(b), (Ids{"t-10", "t-7", "t-2"}));
  std::vector<TaskEvent> c = pairs;
  sort_joined(parse("ORDER BY task.status DESC").sort, c);  // ties on task creation, number
  EXPECT_EQ(pair_ids(c), (Ids{"t-7", "t-2", "t-10"}));
}

}  // namespace
}  // namespace tarnwick::query
