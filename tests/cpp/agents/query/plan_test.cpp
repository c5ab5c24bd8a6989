// The planner: which queries are answered from the task table's indexes, and by which keys.
#include "agents/query/plan.hpp"

#include <gtest/gtest.h>

#include "agents/query/rows.hpp"

namespace tarnwick::query {
namespace {

PlanKey id(const char* v) {
  return PlanKey{Field::TaskId, v};
}
PlanKey status(const char* v) {
  return PlanKey{Field::TaskStatus, v};
}
PlanKey label(const char* v) {
  return PlanKey{Field::TaskLabel, v};
}

TEST(Plan, QueriesToPlans) {
  struct Case {
    const char* text;
    Plan want;
  };
  const Case cases[] = {
      {"task.id = t-77", Plan::lookup({id("t-77")})},
      {"t-77", Plan::lookup({id("t-77")})},
      {"review", Plan::lookup({label("review")})},
      {"task.status = TODO", Plan::lookup({status("todo")})},
      {"task.label = a", Plan::lookup({label("a")})},
      {"task.id IN (t-1, t-2)", Plan::lookup({id("t-1"), id("t-2")})},
      {"task.status IN (todo, failed)", Plan::lookup({status("todo"), status("failed")})},
      // An all-of offers each member's keys: ids, then labels, then statuses, then fewer keys.
      {"task.status = todo AND task.id = t-3", Plan::lookup_any({{id("t-3")}, {status("todo")}})},
      {"task.status = todo AND task.label = a",
       Plan::lookup_any({{label("a")}, {status("todo")}})},
      {"task.label IN (a, b) AND task.label = c",
       Plan::lookup_any({{label("c")}, {label("a"), label("b")}})},
      {"task.input ~ x AND task.status = failed", Plan::lookup({status("failed")})},
      {"task.status = todo AND task.label IN (a, b) AND task.id IN (t-1, t-2)",
       Plan::lookup_any({{id("t-1"), id("t-2")}, {label("a"), label("b")}, {status("todo")}})},
      // An any-of of all-ofs joins the first choice of each.
      {"(task.status = todo AND t-1) OR task.label = b", Plan::lookup({id("t-1"), label("b")})},
      // An any-of looks up only when each member does.
      {"task.id = t-1 OR task.label = a", Plan::lookup({id("t-1"), label("a")})},
      {"task.id = t-1 OR task.input ~ x", Plan::walk()},
      {"(task.id = t-1 OR t-2) AND task.input ~ x", Plan::lookup({id("t-1"), id("t-2")})},
      {"NOT NOT task.id = t-1", Plan::lookup({id("t-1")})},
      // What no index answers.
      {"NOT task.id = t-1", Plan::walk()},
      {"task.id != t-1", Plan::walk()},
      {"task.status NOT IN (todo)", Plan::walk()},
      {"task.label IS EMPTY", Plan::walk()},
      {"task.assignee = agent-1", Plan::walk()},
      {"task.created > 5", Plan::walk()},
      {"ORDER BY task.created", Plan::walk()},
      {"event.task_id = t-1", Plan::walk()},
  };
  for (const Case& c : cases) {
    auto q = Query::create_at(c.text, 1'000'000);
    ASSERT_TRUE(q.has_value()) << c.text;
    EXPECT_EQ(plan(q->condition), c.want) << c.text;
  }
}

TEST(Plan, BuiltConditions) {
  // An empty any-of never holds: a lookup of nothing. An empty all-of always holds.
  EXPECT_EQ(plan(Condition::any({})), Plan::lookup({}));
  EXPECT_EQ(plan(Condition::all({})), Plan::walk());
  // A host predicate gives no keys, but narrows nothing away under an all-of.
  auto custom = task_predicate([](const Task&) { return true; });
  EXPECT_EQ(plan(custom), Plan::walk());
  std::vector<Condition> members;
  members.push_back(custom);
  members.push_back(Condition::compare(Field::TaskId, Match{Match::Eq{"t-9"}}));
  EXPECT_EQ(plan(Condition::all(std::move(members))), Plan::lookup({id("t-9")}));
  // The combinators of the task store keep the user's keys.
  Query narrowed = Query::default_task_status(*Query::create_at("t-4", 0), Status::Todo);
  EXPECT_EQ(plan(narrowed.condition), Plan::lookup_any({{id("t-4")}, {status("todo")}}));
}

// Narrowing to tasks that also have one of some keys (the table's live statuses, for what is
// still pending): a walk becomes a lookup of them, a lookup gains them as one more choice.
TEST(Plan, AlsoAmong) {
  const KeySet live = {status("todo"), status("in_progress")};
  struct Case {
    const char* text;
    Plan want;
  };
  const Case cases[] = {
      {"ORDER BY task.created", Plan::lookup(live)},
      {"task.input ~ x", Plan::lookup(live)},
      {"task.id = t-3", Plan::lookup_any({{id("t-3")}, live})},
      {"task.label = a", Plan::lookup_any({{label("a")}, live})},
      // Fewer keys of the same field first.
      {"task.status = failed", Plan::lookup_any({{status("failed")}, live})},
      {"task.status IN (todo, in_progress, failed)",
       Plan::lookup_any({live, {status("todo"), status("in_progress"), status("failed")}})},
  };
  for (const Case& c : cases) {
    auto q = Query::create_at(c.text, 1'000'000);
    ASSERT_TRUE(q.has_value()) << c.text;
    EXPECT_EQ(also_among(plan(q->condition), live), c.want) << c.text;
  }
  EXPECT_EQ(also_among(plan(Query::match_all_tasks().condition), live), Plan::lookup(live));
}

}  // namespace
}  // namespace tarnwick::query
