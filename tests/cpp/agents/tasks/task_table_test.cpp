// The task table's answers to queries: whatever plan finds the candidates, the answer is the
// one a walk over every task gives, in the same order, while tasks change status and label.
#include "agents/tasks/task_table.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "persistence/temp_dir.hpp"
#include "agents/query/plan.hpp"
#include "persistence/session_writer.hpp"

namespace tarnwick {
namespace {

using query::Plan;
using query::Query;

constexpr const char* kLabels[] = {"a", "b", "c"};
constexpr const char* kStatusWords[] = {"todo", "in_progress", "finished", "failed"};

std::vector<std::string> task_ids(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.id());
  return out;
}

// Builds random query text from a small grammar in which any joins all with OR, all joins unary
// with AND, and unary yields a term, a NOT or a bracketed any. It draws from the caller's
// generator, so one seed fixes both the tasks and the queries asked of them.
class QueryGen {
 public:
  explicit QueryGen(std::mt19937& rng) : rng_(rng) {}

  // Depth 2 is the number of bracket levels allowed. One query in four also gets a sort key, and
  // half of those are descending.
  std::string query() {
    std::string text = any(2);
    if (pick(4) == 0) {
      constexpr const char* kSorts[] = {"task.created", "task.label", "task.status", "task.id",
                                        "task.started"};
      text += fmt::format(" ORDER BY {}{}", kSorts[pick(5)], pick(2) ? " DESC" : "");
    }
    return text;
  }

 private:
  // Both bounds are inclusive, so n must be at least 1: with 0, n - 1 would wrap to the largest
  // size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Numbers 0 to 23 match the 24 tasks first loaded, but some of those carry an "x-" or "n" id
  // instead, so a query can also name an id that is absent.
  std::string id() { return fmt::format("t-{}", pick(24)); }
  std::string label() { return kLabels[pick(3)]; }
  std::string status() { return kStatusWords[pick(4)]; }

  // Each of the eleven forms is equally likely. The two draws of an IN list are independent, so a
  // list can hold the same value twice, as in "task.id IN (t-4, t-4)".
  std::string term() {
    switch (pick(11)) {
      case 0:
        return "task.id = " + id();
      case 1:
        return id();
      case 2:
        return fmt::format("task.id IN ({}, {})", id(), id());
      case 3:
        return "task.status = " + status();
      case 4:
        return fmt::format("task.status IN ({}, {})", status(), status());
      case 5:
        return "task.label = " + label();
      case 6:
        return fmt::format("task.label IN ({}, {})", label(), label());
      case 7:
        return label();
      case 8:
        // Generated creation times run from 0 to 5, so "> 5" matches none of the generated tasks
        // and "> 0" leaves out just those made at 0.
        return fmt::format("task.created > {}", pick(6));
      case 9:
        return "task.label IS EMPTY";
      default:
        // Generated inputs are the digits 0 to 4 held as strings, the same range as searched for
        // here.
        return "task.input ~ " + std::to_string(pick(5));
    }
  }

  // With depth left, k runs from 0 to 5 and 5 opens a bracket one level down. At depth 0 it stops
  // at 4, so brackets cannot nest further. NOT keeps the depth and ends by chance, since a further
  // NOT comes up at most one time in five.
  std::string unary(int depth) {
    const std::size_t k = pick(depth > 0 ? 6 : 5);
    if (k == 0) return "NOT " + unary(depth);
    if (k == 5) return "(" + any(depth - 1) + ")";
    return term();
  }

  std::string all(int depth) {
    std::string out = unary(depth);
    for (std::size_t n = pick(3); n > 0; --n) out += " AND " + unary(depth);
    return out;
  }

  // A coin is tossed before each further OR, so the loop often stops before its drawn count. The
  // result has one to three AND groups.
  std::string any(int depth) {
    std::string out = all(depth);
    for (std::size_t n = pick(3); n > 0 && pick(2); --n) out += " OR " + all(depth);
    return out;
  }

  // Held by reference: the generator must outlive this object, and each draw moves the caller's
  // sequence on.
  std::mt19937& rng_;
};

class TaskTableQueries : public testing::TempDirTest {
 protected:
  // Tasks with ids that tie on their number ("x-3" beside "t-3") or have none, and creation
  // times that tie, so the order past the sort keys counts too.
  static std::vector<Task> generated(std::mt19937& rng, std::size_t n) {
    std::vector<Task> out;
    for (std::size_t i = 0; i < n; ++i) {
      // The input is a JSON string such as "3", not a number, which gives the "~" term text to
      // search.
      Task t(Json(std::to_string(rng() % 5)));
      const std::size_t shape = rng() % 8;
      // The index goes into the id once, so ids within one batch are unique. Index 3 gives "x-3",
      // "n3" or, six times in eight, "t-3".
      t.set_id(shape == 0 ? fmt::format("x-{}", i) : shape == 1 ? fmt::format("n{}", i) : fmt::format("t-{}", i));
      t.set_created_at(rng() % 6);
      // About a quarter of the tasks stay without a label, so IS EMPTY and sorting by label meet
      // absent values.
      if (rng() % 4 != 0) t.set_label(kLabels[rng() % 3]);
      t.set_status(static_cast<Status>(rng() % 4));
      if (t.status() != Status::Todo) t.set_started_at(rng() % 6);
      out.push_back(std::move(t));
    }
    return out;
  }

  // Every query answered both ways, and the first of the answer both ways.
  void check_queries(const TaskTable& table, std::mt19937& rng, int count) {
    QueryGen gen(rng);
    for (int i = 0; i < count; ++i) {
      const std::string text = gen.query();
      auto q = Query::create_at(text, 1'000);
      if (!q) continue;  // a refused combination (two `=` on one field in a group)
      // Plan::walk() forces the visit to every task and serves as the reference. The call without
      // a plan, below, leaves the choice to the table. The id lists are compared as vectors, so a
      // right set in a wrong order fails too.
      const auto walked = task_ids(table.matching(*q, Plan::walk()));
      ASSERT_EQ(task_ids(table.matching(*q)), walked) << text;
      const auto first = table.first_matching(*q);
      ASSERT_EQ(first.has_value(), !walked.empty()) << text;
      if (first) ASSERT_EQ(first->id(), walked.front()) << text;
      ++checked_;
    }
  }

  // Counts the queries really compared. Refused ones are skipped, so the test needs this to show
  // that it did not pass by comparing almost nothing.
  int checked_ = 0;
};

TEST_F(TaskTableQueries, PlannedAnswersEqualTheWalkWhileTasksChange) {
  const SessionDir dir = SessionDir::at(dir_);
  // Sequence number of the latest write handed to the session writer, waited for at the end so
  // that the test does not finish with writes still pending under dir_.
  std::uint64_t last_write = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    TaskTable table;
    table.restore(generated(rng, 24));
    check_queries(table, rng, 60);
    for (int step = 0; step < 30; ++step) {
      // Ids reach t-29 while the first batch stops at index 23, so some steps aim at a task that
      // may not exist. Such a step may change nothing, and the queries must still agree.
      const std::string id = fmt::format("t-{}", rng() % 30);
      switch (rng() % 5) {
        case 0: {
          std::optional<std::string> label;
          if (rng() % 3) label = kLabels[rng() % 3];
          if (auto claimed = table.claim(label, "agent-1", 9, dir)) last_write = claimed->second;
          break;
        }
        case 1:
          // The result has two levels, and both must hold a value before the sequence number can
          // be read.
          if (auto done = table.finalize(id, rng() % 2 ? Status::Finished : Status::Failed, 9, dir);
              done && *done)
            last_write = (*done)->seq;
          break;
        case 2:
          table.edit_task(id, std::nullopt, std::string(kLabels[rng() % 3]));
          break;
        case 3: {
          Task templ(Json("3"));
          if (rng() % 2) templ.set_label(kLabels[rng() % 3]);
          const auto inserted = table.insert(templ, "me", rng() % 6, dir, {});
          table.publish(inserted.id);  // its file is as good as written here
          last_write = inserted.seq;
          break;
        }
        // A batch of three uses indices 0 to 2 again, so an id such as t-1 can meet a task already
        // loaded, now with another status and label.
        default: {
          // Loading again over tasks already there replaces them.
          std::vector<Task> again = generated(rng, 3);
          table.restore(std::move(again));
          break;
        }
      }
      // Asking after every step ties a mismatch to the one change that caused it.
      check_queries(table, rng, 8);
    }
  }
  // Each seed asks 60 + 30 * 8 = 300 queries, 3600 over twelve seeds, so up to 1599 may be refused
  // before this fails.
  EXPECT_GT(checked_, 2000);
  persistence::SessionWriter::get().wait_written(last_write);
}

TEST_F(TaskTableQueries, LookupsFollowStatusAndLabelChanges) {
  const SessionDir dir = SessionDir::at(dir_);
  TaskTable table;
  Task a(Json("x"));
  a.set_label("a");
  // The table assigns the ids, so one template can be inserted twice and give two distinct tasks.
  const auto first = table.insert(a, "me", 1, dir, {});
  const auto second = table.insert(a, "me", 2, dir, {});
  table.publish(first.id);
  table.publish(second.id);
  // Returns task ids, not labels. The query is dereferenced unchecked, so the text passed in must
  // be a valid one.
  const auto labels = [&](const char* text) { return task_ids(table.matching(*Query::create_at(text, 0))); };
  EXPECT_EQ(labels("task.label = a"), (std::vector<std::string>{first.id, second.id}));
  EXPECT_EQ(labels("task.status = todo"), (std::vector<std::string>{first.id, second.id}));
  // Both tasks carry label "a"; the claim takes the one created first, which the next two lookups
  // rely on.
  ASSERT_TRUE(table.claim(std::string("a"), "agent-1", 3, dir));
  EXPECT_EQ(labels("task.status = todo"), (std::vector<std::string>{second.id}));
  EXPECT_EQ(labels("task.status = in_progress"), (std::vector<std::string>{first.id}));
  ASSERT_TRUE(table.edit_task(second.id, std::nullopt, std::string("b")));
  EXPECT_EQ(labels("task.label = a"), (std::vector<std::string>{first.id}));
  EXPECT_EQ(labels("task.label = b"), (std::vector<std::string>{second.id}));
  auto done = table.finalize(first.id, Status::Finished, 4, dir);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(labels("task.status = in_progress"), std::vector<std::string>{});
  EXPECT_EQ(labels("task.status = finished"), (std::vector<std::string>{first.id}));
  EXPECT_EQ(labels(first.id.c_str()), (std::vector<std::string>{first.id}));
  // Taken out, the tasks leave the lookups with the table.
  EXPECT_EQ(table.take_all().size(), 2u);
  // Both queries found a task just before take_all, so an empty answer here means that the entries
  // really went away.
  EXPECT_EQ(labels("task.label = b"), std::vector<std::string>{});
  EXPECT_EQ(labels("task.status = finished"), std::vector<std::string>{});
  persistence::SessionWriter::get().wait_written((*done)->seq);
}

TEST_F(TaskTableQueries, AFinalTaskKeepsNoSpareRoomForReplies) {
  const SessionDir dir = SessionDir::at(dir_);
  TaskTable table;
  const auto inserted = table.insert(Task(Json("x")), "me", 1, dir, {});
  table.publish(inserted.id);
  ASSERT_TRUE(table.claim(std::nullopt, "agent-1", 2, dir));
  for (int i = 0; i < 5; ++i) {
    Reply reply = Reply::user_text(fmt::format("reply {}", i));
    // The line is built before the reply is moved from in the append call.
    std::string line = reply.to_line().value();
    (void)table.append_reply(inserted.id, std::move(reply), std::move(line), dir);
  }
  std::size_t capacity = 0;
  table.with_task(inserted.id, [&](const Task& t) { capacity = t.replies().capacity(); });
  // If growth happened to leave room for exactly five, the check after finalize would prove
  // nothing, so the test stops here instead.
  ASSERT_GT(capacity, 5u);  // the growth the final write gives back
  auto done = table.finalize(inserted.id, Status::Finished, 3, dir);
  ASSERT_TRUE(done && *done);
  table.with_task(inserted.id, [&](const Task& t) {
    EXPECT_EQ(t.replies().size(), 5u);
    EXPECT_EQ(t.replies().capacity(), 5u);
  });
  persistence::SessionWriter::get().wait_written((*done)->seq);
}

TEST_F(TaskTableQueries, LabelAndSchemaLookupsAnswerForFinalTasks) {
  const SessionDir dir = SessionDir::at(dir_);
  TaskTable table;
  auto schema = Schema::create(Json{{"type", "object"}});
  ASSERT_TRUE(schema);
  Task plain(Json("x"));
  plain.schema(*schema);
  Task labelled(Json("y"));
  labelled.set_label("a");
  const auto first = table.insert(plain, "me", 1, dir, {});
  const auto second = table.insert(labelled, "me", 2, dir, {});
  std::uint64_t last = 0;
  for (const auto& id : {first.id, second.id}) {
    table.publish(id);
    auto done = table.finalize(id, Status::Finished, 3, dir);
    ASSERT_TRUE(done && *done);
    last = (*done)->seq;
  }
  struct Case {
    std::string id;
    // The outer optional says whether the task is listed, the inner one whether it has a label. A
    // listed task without a label and an unknown id therefore compare as different.
    std::optional<std::optional<std::string>> label;
    bool schema;
  };
  const Case cases[] = {
      {first.id, std::optional<std::string>(), true},
      {second.id, std::optional<std::string>("a"), false},
      {"t-99", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.label_of(c.id), c.label) << c.id;
    EXPECT_EQ(table.schema_of(c.id) != nullptr, c.schema) << c.id;
  }
  ASSERT_TRUE(table.edit_task(first.id, std::nullopt, std::string("b")));
  EXPECT_EQ(table.label_of(first.id), std::optional<std::optional<std::string>>("b"));
  ASSERT_TRUE(table.edit_task(second.id, std::nullopt, std::string("c")));
  EXPECT_EQ(table.label_of(second.id), std::optional<std::optional<std::string>>("c"));
  // Asked from inside the table (a host callback), an unlisted task reads as having none.
  table.with_task(first.id, [&](const Task&) {
    // The callback for the first task is still running, so label_of has to answer without waiting
    // for it to end.
    EXPECT_EQ(table.label_of("t-99"), std::nullopt);
  });
  persistence::SessionWriter::get().wait_written(last);
}

}  // namespace
}  // namespace tarnwick
