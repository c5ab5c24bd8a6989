// Evaluation and ordering on rows seen only through their field values.
#include "agents/query/eval.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <initializer_list>

#include "agents/query/query.hpp"

namespace tarnwick::query {
namespace {

// What a host predicate of these tests sees of a record.
struct FakeRecord {
  std::string name;
};

// Wraps a callable so that a test can choose which kind of record the predicate is for and watch
// its calls. FakeRow::test recognises it by dynamic_cast and hands it the row's record.
class FakePredicate final : public Predicate {
 public:
  FakePredicate(On on, std::function<bool(const FakeRecord&)> fn) : on_(on), fn_(std::move(fn)) {}
  On on() const override { return on_; }
  bool operator()(const FakeRecord& r) const { return fn_(r); }

 private:
  On on_;
  std::function<bool(const FakeRecord&)> fn_;
};

// A predicate type that FakeRow::test cannot cast to. It declares itself for tasks, so when a task
// row gives false the kind is not the reason; the failed cast is.
class UnknownPredicate final : public Predicate {
 public:
  On on() const override { return On::Tasks; }
};

using Values = std::initializer_list<std::pair<Field, const char*>>;

// A row built from literal field values. A field left out has no value, while a field given as an
// empty string has one: IS EMPTY is true for the first and false for the second.
class FakeRow final : public Row {
 public:
  // Copies each text into the row, so nothing refers back to the initializer list afterwards. If a
  // field is listed twice, the later text replaces the earlier one.
  FakeRow(RowKind kind, Values values, std::string name = {})
      : kind_(kind), record_{std::move(name)} {
    for (const auto& [f, v] : values) values_[f.id()] = std::string(v);
  }
  RowKind kind() const override { return kind_; }
  // Binds a reference to the stored slot, so the borrowed text is taken from the row's own string
  // and not from a local copy that dies on return.
  std::optional<FieldText> value(Field field) const override {
    const auto& v = values_[field.id()];
    if (!v) return std::nullopt;
    return FieldText::borrowed(*v);
  }
  // A predicate of a foreign type casts to null and gives false before the call is reached. The
  // row's kind is not checked here; holding back a predicate of the wrong kind is left to
  // Condition.
  bool test(const Predicate& predicate) const override {
    const auto* p = dynamic_cast<const FakePredicate*>(&predicate);
    return p != nullptr && (*p)(record_);
  }

 private:
  RowKind kind_;
  std::array<std::optional<std::string>, Field::kCount> values_;
  FakeRecord record_;
};

FakeRow task(Values v, std::string name = "task") {
  return FakeRow(RowKind::Task, v, std::move(name));
}
FakeRow event(Values v, std::string name = "event") {
  return FakeRow(RowKind::Event, v, std::move(name));
}

// A refused text is recorded as a failure and gives a default Query, so the test runs on through
// its table. The ASSERT macros cannot be used here because they return void.
Query parse(std::string_view text) {
  auto q = Query::create_at(text, 1'000'000);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  return q ? *q : Query{};
}

struct Case {
  const char* query;
  bool labelled;    // task labelled "x", result "The ALPHA run, ÄÖ", started at 500
  bool unlabelled;  // task without label, result or start
  bool blank;       // task labelled with the empty text, empty result
};

// A comparison on a field without a value is false whichever way it is phrased, except IS EMPTY,
// and NOT then inverts the finished result. For the row without a label, `task.label != x` is
// false but `NOT task.label = x` is true.
TEST(TqlEval, ComparisonsOnTasksIncludingMissingValues) {
  const FakeRow labelled = task({{Field::TaskId, "t-1"},
                                 {Field::TaskLabel, "x"},
                                 {Field::TaskStatus, "todo"},
                                 {Field::TaskPending, "true"},
                                 {Field::TaskResult, "The ALPHA run, ÄÖ"},
                                 {Field::TaskInput, "{\"Key\":1}"},
                                 {Field::TaskCreated, "100"},
                                 {Field::TaskStarted, "500"}});
  const FakeRow unlabelled = task({{Field::TaskId, "t-2"},
                                   {Field::TaskStatus, "finished"},
                                   {Field::TaskPending, "false"},
                                   {Field::TaskInput, "plain text"},
                                   {Field::TaskCreated, "200"}});
  // Its label and result are present but empty, so `task.label != x` holds here where it fails for
  // the unlabelled row. It has no start time and no pending value at all.
  const FakeRow blank = task({{Field::TaskId, "t-3"},
                              {Field::TaskLabel, ""},
                              {Field::TaskStatus, "failed"},
                              {Field::TaskResult, ""},
                              {Field::TaskInput, ""},
                              {Field::TaskCreated, "not a number"}});
  // Equality respects case: label x does not equal X. Containment ignores it, beyond ASCII as
  // well, so `run, äö` is found in `The ALPHA run, ÄÖ`. An empty needle is found in a present
  // text, even an empty one, but not in a missing one. `task.status = FAILED` matches because a
  // status name is put in lower case in parsing.
  const Case cases[] = {
      {"task.label = x", true, false, false},
      {"task.label != x", false, false, true},  // no label: != is false
      {"NOT task.label = x", false, true, true},
      {"task.label NOT IN (x, y)", false, false, true},
      {"NOT task.label IN (x, y)", false, true, true},
      {"task.label IN (y, x)", true, false, false},
      {"task.label = X", false, false, false},
      {"task.label IS EMPTY", false, true, false},
      {"task.label IS NOT EMPTY", true, false, true},
      {"task.label = \"\"", false, false, true},
      {"task.result IS EMPTY", false, true, false},
      {"task.result ~ Alpha", true, false, false},
      {"task.result ~ ÄÖ", true, false, false},
      {"task.result ~ \"run, äö\"", true, false, false},
      {"task.result !~ alpha", false, false, true},
      {"task.result ~ \"\"", true, false, true},
      {"task.input ~ key", true, false, false},
      {"task.input ~ \"{\"", true, false, false},
      {"task.input ~ TEXT", false, true, false},
      {"task.input !~ text", true, false, true},
      {"task.started > 0", true, false, false},
      {"task.started IS EMPTY", false, true, true},
      {"NOT task.started > 0", false, true, true},
      {"task.started >= 500 AND task.started <= 500", true, false, false},
      {"task.started < 500", false, false, false},
      {"task.created < 150", true, false, true},  // "not a number" reads as 0
      {"task.created > 100", false, true, false},
      {"task.pending = true", true, false, false},
      {"task.pending = TRUE", false, false, false},
      {"task.status IN (finished, failed)", false, true, true},
      {"task.status = FAILED", false, false, true},
      {"t-2", false, true, false},
      {"x OR t-3", true, false, true},
      {"event.name = task_failed", false, false, false},
      {"NOT event.name = task_failed", true, true, true},
      {"event.agent_id IS EMPTY", true, true, true},  // an event field has no value on a task
      {"ORDER BY task.id", true, true, true},
      {"(x OR t-2) AND NOT task.status = todo", false, true, false},
      {"NOT NOT NOT x", false, true, true},
  };
  for (const Case& c : cases) {
    const Query q = parse(c.query);
    EXPECT_EQ(q.condition.matches(labelled), c.labelled) << c.query << " / labelled";
    EXPECT_EQ(q.condition.matches(unlabelled), c.unlabelled) << c.query << " / unlabelled";
    EXPECT_EQ(q.condition.matches(blank), c.blank) << c.query << " / blank";
  }
  // With no members, any has nothing that could hold and all has nothing that could fail. The
  // second is why `ORDER BY task.id` matches all three rows above.
  EXPECT_FALSE(Condition::any({}).matches(labelled));
  EXPECT_TRUE(Condition::all({}).matches(labelled));
}

// An event row has no task fields, so a task comparison on it is false and `NOT task.label = x` is
// true. A pair row answers for fields of both records, which lets one query join `event.name` and
// `task.label`.
TEST(TqlEval, ComparisonsOnEventsAndPairs) {
  const FakeRow with_agent = event({{Field::EventName, "task_failed"},
                                    {Field::EventAgentId, "a-1"},
                                    {Field::EventTaskId, "t-1"},
                                    {Field::EventCreated, "1000"},
                                    {Field::EventData, "{\"message\":\"Disk FULL\"}"}});
  const FakeRow without_agent = event({{Field::EventName, "run_started"},
                                       {Field::EventAgentId, ""},
                                       {Field::EventCreated, "10"},
                                       {Field::EventData, "{}"}});
  // The adapters report an empty agent id as no value; this row models that.
  const FakeRow no_agent = event({{Field::EventName, "run_started"}, {Field::EventData, "{}"}});
  const FakeRow pair = FakeRow(RowKind::Pair, {{Field::EventName, "task_failed"},
                                               {Field::EventCreated, "1000"},
                                               {Field::TaskLabel, "x"},
                                               {Field::TaskCreated, "5"}});
  struct EventCase {
    const char* query;
    bool with_agent, no_agent, pair;
  };
  const EventCase cases[] = {
      {"event.name = task_failed", true, false, true},
      {"event.agent_id IS EMPTY", false, true, true},
      {"event.agent_id != a-2", true, false, false},
      {"event.data ~ \"disk full\"", true, false, false},
      {"event.data ~ message", true, false, false},
      {"event.created > 999", true, false, true},
      {"event.name = task_failed AND task.label = x", false, false, true},
      {"task.label = x", false, false, true},
      {"NOT task.label = x", true, true, false},
      {"task.created < 10", false, false, true},
  };
  for (const EventCase& c : cases) {
    const Query q = parse(c.query);
    EXPECT_EQ(q.condition.matches(with_agent), c.with_agent) << c.query;
    EXPECT_EQ(q.condition.matches(no_agent), c.no_agent) << c.query;
    EXPECT_EQ(q.condition.matches(pair), c.pair) << c.query;
  }
  EXPECT_FALSE(parse("event.agent_id IS EMPTY").condition.matches(without_agent));
}

// A predicate is consulted for its own kind of row and for pairs; for the other kind the condition
// is false without a call.
TEST(TqlEval, HostPredicatesSeeOnlyTheirKind) {
  int calls = 0;
  auto on_tasks = std::make_shared<FakePredicate>(Predicate::On::Tasks, [&](const FakeRecord& r) {
    ++calls;
    return r.name == "task";
  });
  auto on_events = std::make_shared<FakePredicate>(
      Predicate::On::Events, [&](const FakeRecord& r) { return r.name == "event"; });
  const Condition t = Condition::custom(on_tasks);
  const Condition e = Condition::custom(on_events);
  const FakeRow task_row = task({}, "task");
  const FakeRow event_row = event({}, "event");
  const FakeRow pair_of_task = FakeRow(RowKind::Pair, {}, "task");
  const FakeRow pair_of_event = FakeRow(RowKind::Pair, {}, "event");

  EXPECT_TRUE(t.matches(task_row));
  EXPECT_FALSE(t.matches(event_row));  // not called on an event row
  EXPECT_TRUE(Condition::negate(t).matches(event_row));
  EXPECT_TRUE(t.matches(pair_of_task));
  // One call came from task_row and one from pair_of_task. The two matches against event_row,
  // plain and negated, added none.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(e.matches(task_row));
  EXPECT_TRUE(e.matches(event_row));
  EXPECT_TRUE(e.matches(pair_of_event));
  EXPECT_FALSE(Condition::custom(std::make_shared<UnknownPredicate>()).matches(task_row));
  EXPECT_FALSE(Condition::custom(nullptr).matches(task_row));

  // Copies share the predicate and compare equal through it.
  const Condition tree = Condition::all({Condition::negate(t), e});
  const Condition copy = tree;
  EXPECT_EQ(copy, tree);
  EXPECT_NE(Condition::custom(std::make_shared<UnknownPredicate>()),
            Condition::custom(std::make_shared<UnknownPredicate>()));
  EXPECT_FALSE(tree.mentions(Field::TaskStatus));
  // The temporaries that built the tree are gone by this point. A deep copy of the predicate would
  // lower this count and a stray reference would raise it.
  EXPECT_EQ(on_tasks.use_count(), 4);  // ours, t, tree, copy
}

std::vector<std::string> labels(const std::vector<FakeRow>& rows) {
  std::vector<std::string> out;
  for (const FakeRow& r : rows) {
    const auto v = r.value(Field::TaskLabel);
    out.emplace_back(v ? v->view() : "-");
  }
  return out;
}

// Takes the rows by value, so the caller's table keeps its order for the next case. Of the query
// just the sort is used, so a text like `x` means no sort and drops no rows. Without a sort,
// creation true orders by creation and false keeps the order given.
std::vector<FakeRow> sorted(std::vector<FakeRow> rows, std::string_view query, bool creation) {
  const Query q = parse(query);
  // The lambda states its return type because it would otherwise return a copy of the row.
  sort_rows(rows, q.sort, creation, [](const FakeRow& r) -> const Row& { return r; });
  return rows;
}

using Labels = std::vector<std::string>;

// Ties go to the creation time and then to the number in the task id. With creation times c 1, a
// and b 5, e 7, d 9, the default order is c, then b before a because 2 is less than 10, then e and
// d.
TEST(TqlEval, TaskOrderWithTieBreaks) {
  // Labels name the rows; created and id decide the tie-break.
  const std::vector<FakeRow> rows = {
      task({{Field::TaskLabel, "a"},
            {Field::TaskId, "t-10"},
            {Field::TaskCreated, "5"},
            {Field::TaskStatus, "todo"},
            {Field::TaskStarted, "30"}}),
      task({{Field::TaskLabel, "b"},
            {Field::TaskId, "t-2"},
            {Field::TaskCreated, "5"},
            {Field::TaskStatus, "failed"}}),
      task({{Field::TaskLabel, "c"},
            {Field::TaskId, "t-x"},
            {Field::TaskCreated, "1"},
            {Field::TaskStatus, "todo"},
            {Field::TaskStarted, "40"}}),
      task({{Field::TaskLabel, "d"},
            {Field::TaskId, "t-3"},
            {Field::TaskCreated, "9"},
            {Field::TaskStatus, "finished"},
            {Field::TaskStarted, "10"}}),
      task({{Field::TaskLabel, "e"},
            {Field::TaskId, "t-1"},
            {Field::TaskCreated, "7"},
            {Field::TaskStatus, "in_progress"}}),
  };
  struct OrderCase {
    const char* query;
    Labels want;
  };
  const OrderCase cases[] = {
      {"x", {"c", "b", "a", "e", "d"}},  // no sort: created, then task number
      {"ORDER BY task.id", {"e", "b", "d", "a", "c"}},
      {"ORDER BY task.id DESC", {"c", "a", "d", "b", "e"}},
      {"ORDER BY task.started DESC", {"c", "a", "d", "b", "e"}},  // unstarted last, by created
      {"ORDER BY task.started", {"d", "a", "c", "b", "e"}},
      {"ORDER BY task.status DESC", {"b", "d", "e", "c", "a"}},  // within a status: creation
      {"ORDER BY task.status", {"c", "a", "e", "d", "b"}},
      {"ORDER BY task.label DESC", {"e", "d", "c", "b", "a"}},
      {"ORDER BY task.created DESC", {"d", "e", "b", "a", "c"}},  // t-2 before t-10 in a tie
      {"ORDER BY event.created", {"c", "b", "a", "e", "d"}},      // no values: tie-break only
  };
  for (const OrderCase& c : cases)
    EXPECT_EQ(labels(sorted(rows, c.query, true)), c.want) << c.query;
}

TEST(TqlEval, ByteOrderAndStatusRanks) {
  EXPECT_EQ(status_rank("todo"), 0);
  EXPECT_EQ(status_rank("in_progress"), 1);
  EXPECT_EQ(status_rank("finished"), 2);
  EXPECT_EQ(status_rank("failed"), 3);
  EXPECT_EQ(status_rank("Todo"), 4);
  const std::vector<FakeRow> rows = {
      task({{Field::TaskLabel, "1"},
            {Field::TaskPending, "true"},
            {Field::TaskCreated, "1"},
            {Field::TaskAssignee, "ab"}}),
      task({{Field::TaskLabel, "2"},
            {Field::TaskPending, "false"},
            {Field::TaskCreated, "2"},
            {Field::TaskAssignee, "a"}}),
      task({{Field::TaskLabel, "3"},
            {Field::TaskPending, "false"},
            {Field::TaskCreated, "3"},
            {Field::TaskAssignee, "B"}}),
  };
  // Text sorts by bytes: false comes before true, and the two false rows fall back to creation
  // order, also under DESC.
  EXPECT_EQ(labels(sorted(rows, "ORDER BY task.pending", true)), (Labels{"2", "3", "1"}));
  EXPECT_EQ(labels(sorted(rows, "ORDER BY task.pending DESC", true)), (Labels{"1", "2", "3"}));
  // The upper-case B has a smaller byte than the lower-case a, and a comes before ab as its
  // prefix.
  EXPECT_EQ(labels(sorted(rows, "ORDER BY task.assignee", true)), (Labels{"3", "2", "1"}));
  EXPECT_EQ(read_decimal("18446744073709551615"), 18446744073709551615ull);
  // One above the largest unsigned 64-bit value gives 0 instead of wrapping or stopping at the
  // maximum. A sign or an empty text gives 0 as well, so a caller cannot tell those from a real
  // zero.
  EXPECT_EQ(read_decimal("18446744073709551616"), 0u);
  EXPECT_EQ(read_decimal("+5"), 0u);
  EXPECT_EQ(read_decimal(""), 0u);
}

TEST(TqlEval, EventAndPairOrder) {
  const std::vector<FakeRow> events = {
      event({{Field::TaskLabel, "a"}, {Field::EventName, "n2"}, {Field::EventCreated, "30"}}),
      event({{Field::TaskLabel, "b"}, {Field::EventName, "n1"}, {Field::EventCreated, "20"}}),
      event({{Field::TaskLabel, "c"}, {Field::EventName, "n2"}, {Field::EventCreated, "10"}}),
      event({{Field::TaskLabel, "d"}, {Field::EventName, "n1"}, {Field::EventCreated, "20"}}),
  };
  // Without a sort events keep the order given.
  EXPECT_EQ(labels(sorted(events, "event.name = x", false)), (Labels{"a", "b", "c", "d"}));
  // Within n2 the times 10 and 30 give c, a. Both n1 rows were created at 20, so b and d keep the
  // order given.
  EXPECT_EQ(labels(sorted(events, "ORDER BY event.name DESC", false)),
            (Labels{"c", "a", "b", "d"}));  // ties by creation ascending, then stable
  EXPECT_EQ(labels(sorted(events, "ORDER BY event.created DESC", false)),
            (Labels{"a", "b", "d", "c"}));

  auto pair = [](const char* label, const char* task_created, const char* id,
                 const char* event_created, const char* name) {
    return FakeRow(RowKind::Pair, {{Field::TaskLabel, label},
                                   {Field::TaskCreated, task_created},
                                   {Field::TaskId, id},
                                   {Field::EventCreated, event_created},
                                   {Field::EventName, name}});
  };
  // Event names are equal and no pair has a status, so both sorts below tie throughout and show
  // the tie-break alone. By event time 100, 200, 300 the order is p, r, q. By task creation r is
  // first with 1; q and p share 5, and task numbers 2 and 10 decide.
  const std::vector<FakeRow> pairs = {
      pair("p", "5", "t-10", "100", "same"),
      pair("q", "5", "t-2", "300", "same"),
      pair("r", "1", "t-7", "200", "same"),
  };
  EXPECT_EQ(labels(sorted(pairs, "x", false)), (Labels{"p", "q", "r"}));
  // An event sort field ties on the events' creation times.
  EXPECT_EQ(labels(sorted(pairs, "ORDER BY event.name DESC", false)), (Labels{"p", "r", "q"}));
  // A task sort field ties on the tasks' creation times, then task numbers.
  EXPECT_EQ(labels(sorted(pairs, "ORDER BY task.status DESC", false)), (Labels{"r", "q", "p"}));
}

}  // namespace
}  // namespace tarnwick::query
