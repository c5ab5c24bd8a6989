// The task store: selection by TQL over the table and the event log; results, final status,
// replies, tool outputs and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agents/query/rows.hpp"
#include "agents/tasks/tessary.hpp"
#include "agents/tasks/tessary_support.hpp"
#include "json/json.hpp"
#include "persistence/persistence.hpp"

namespace tarnwick {
namespace {

using testing::TessaryTest;

// Builds a task in any state directly, without the store's transitions, so a finished one has no
// finish time or assignee unless a test sets it. The id doubles as the input and is copied into it
// before being moved away.
Task made(std::string id, std::uint64_t created, std::optional<std::string> label = std::nullopt,
          Status status = Status::Todo, std::optional<Json> result = std::nullopt) {
  Task t{Json(id)};
  t.set_id(std::move(id));
  t.set_created_at(created);
  t.set_label(std::move(label));
  t.set_status(status);
  t.set_result(std::move(result));
  return t;
}

// The explicit stamp replaces the clock. An empty task_id stands for an event that belongs to no
// task.
Event logged_event(std::string name, std::string task_id, std::uint64_t created) {
  Event e(std::move(name));
  e.task_id(std::move(task_id));
  e.stamp(created, std::nullopt);
  return e;
}

std::vector<std::string> ids_of(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id());
  return out;
}

std::vector<std::uint64_t> times_of(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.created_at());
  return out;
}

// A table and an event log written by hand, so times and order are exact.
class SelectionTest : public TessaryTest {
 protected:
  // The table and the log disagree on purpose. The log names t-9, which the table lacks, and has
  // one event with no task; t-4, t-5 and t-7 have no events at all; t-3 finishes twice. Expected
  // lists in the tests below follow from these rows, so a changed row changes them too.
  void SetUp() override {
    TessaryTest::SetUp();
    record();
    tessary_->restore_tasks({
        made("t-1", 10, "x"),
        made("t-2", 20, "x"),
        made("t-3", 30, "y", Status::Finished, Json{{"r", 3}}),
        made("t-4", 40, std::nullopt, Status::Finished),
        made("t-5", 50, "x", Status::Failed, Json("failed result")),
        made("t-6", 60, "x", Status::Finished, Json("x6")),
        made("t-7", 70, "x", Status::Finished, Json("x7")),
    });
    const std::vector<Event> log = {
        logged_event("turn_started", "t-2", 90),      logged_event("task_started", "t-1", 100),
        logged_event("tool_call_failed", "t-2", 110), logged_event("tool_call_failed", "", 115),
        logged_event("tool_call_failed", "t-1", 120), logged_event("task_failed", "t-2", 130),
        logged_event("tool_call_failed", "t-9", 135), logged_event("task_failed", "t-1", 140),
        logged_event("task_finished", "t-3", 150),    logged_event("task_finished", "t-6", 160),
        logged_event("task_finished", "t-3", 170),
    };
    // The stream closes at the end of SetUp, which puts the lines on disk before a test body reads
    // the log.
    std::ofstream out(persistence::events_path(dir_));
    for (std::size_t i = 0; i < log.size(); ++i) {
      out << log[i].to_line() << "\n";
      // The bad line falls between the events at 120 and 130, so a reader that stopped there would
      // miss the six events after it.
      if (i == 4) out << "this line is not an event\n";
    }
  }
};

TEST_F(SelectionTest, TasksByQuery) {
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  };
  // An event query lists tasks in the order their events match, not by creation. The failed calls
  // are logged for t-2 at 110, nobody at 115, t-1 at 120 and t-9 at 135; dropping those without a
  // task in the table leaves t-2, t-1, and the descending order gives t-1, t-2.
  const std::vector<Case> cases = {
      {"task.label = x", {"t-1", "t-2", "t-5", "t-6", "t-7"}},
      {"task.label = x ORDER BY task.created DESC", {"t-7", "t-6", "t-5", "t-2", "t-1"}},
      {"event.name = tool_call_failed", {"t-2", "t-1"}},
      {"event.name = tool_call_failed ORDER BY event.created DESC", {"t-1", "t-2"}},
      {"event.name = task_started AND task.label = x", {"t-1"}},
      {"event.name = knowledge_read", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(tessary_->tasks_selected_by(tql(c.text))), c.ids) << c.text;
}

// A query on events alone reads the log as it is, so the events at 115 and 135 count here although
// no task in the table belongs to them. A query on tasks selects the tasks first and then gathers
// their events, which is why 90 comes after 140 in the first case.
TEST_F(SelectionTest, EventsByQuery) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> times;
  };
  const std::vector<Case> cases = {
      // The events of each selected task, grouped in task order, each group in log order.
      {"task.label = x", {100, 120, 140, 90, 110, 130, 160}},
      {"event.name = tool_call_failed", {110, 115, 120, 135}},
      {"event.name = tool_call_failed ORDER BY event.created DESC", {135, 120, 115, 110}},
      {"event.name = task_started AND task.label = x", {100}},
      {"event.name = task_failed AND task.id = t-2", {130}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(times_of(tessary_->events_selected_by(tql(c.text))), c.times) << c.text;
}

TEST_F(SelectionTest, SingleLookups) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> event_time;
    std::optional<std::string> task_id;
  };
  // The first task_failed in the log is that of t-2 at 130, though t-1 was created earlier. Event
  // and task are looked up separately, so one query can give an event of one task and the id of
  // another.
  const std::vector<Case> cases = {
      {"event.name = task_failed", 130, "t-2"},
      {"event.name = task_failed ORDER BY event.created DESC", 140, "t-1"},
      // The first logged event of the earliest-created task labelled x, not the earliest
      // event of any labelled task.
      {"task.label = x", 100, "t-1"},
      // t-7 has no events: the first group is that of t-6.
      {"task.label = x ORDER BY task.created DESC", 160, "t-7"},
      {"task.label = nobody", std::nullopt, std::nullopt},
      {"event.name = knowledge_read", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = tessary_->find_event(tql(c.text));
    ASSERT_EQ(e.has_value(), c.event_time.has_value()) << c.text;
    if (e) EXPECT_EQ(e->created_at(), *c.event_time) << c.text;
    auto t = tessary_->find_task(tql(c.text));
    ASSERT_EQ(t.has_value(), c.task_id.has_value()) << c.text;
    if (t) EXPECT_EQ(t->id(), *c.task_id) << c.text;
  }
}

TEST_F(SelectionTest, Results) {
  struct Case {
    const char* text;
    std::vector<Json> results;
  };
  // A task query that says nothing about status takes finished tasks only, so the result of t-5 is
  // missing from the first case; asking for failed tasks brings it back. The event query meets t-3
  // at 150 and 170 but gives its result once, and leaves out t-7, which has no event.
  const std::vector<Case> cases = {
      {"task.label = x", {Json("x6"), Json("x7")}},
      {"task.status = failed AND task.label = x", {Json("failed result")}},
      {"event.name = task_finished", {Json{{"r", 3}}, Json("x6")}},
      {"task.label = nobody", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessary_->find_results(tql(c.text)), c.results) << c.text;
    // The single lookup must agree with the head of the list, and be empty exactly when the list
    // is.
    auto first = tessary_->find_result(tql(c.text));
    ASSERT_EQ(first.has_value(), !c.results.empty()) << c.text;
    if (first) EXPECT_EQ(*first, c.results.front()) << c.text;
  }
  // Every finished task with a result, in creation order; t-4 (no result) and t-5 (failed)
  // are left out.
  EXPECT_EQ(tessary_->get_results(), (std::vector<Json>{Json{{"r", 3}}, Json("x6"), Json("x7")}));
}

TEST_F(SelectionTest, UnsetOriginDependsOnTheOperation) {
  // A conjunction of no conditions holds for every row, so the answers differ only by which source
  // each operation reads.
  const query::Query any{query::Condition::all({}), std::nullopt, query::QueryOrigin::Unset};
  auto first_event = tessary_->find_event(any);
  ASSERT_TRUE(first_event);
  EXPECT_EQ(first_event->created_at(), 90u);         // against the log
  EXPECT_EQ(tessary_->find_task(any)->id(), "t-1");  // against the table
  EXPECT_EQ(tessary_->tasks_selected_by(any).size(), 7u);
  // Taken as a task query: groups for t-1, t-2, t-3 and t-6 in creation order, nine of the eleven
  // events. Those at 115 and 135 belong to no held task.
  EXPECT_EQ(times_of(tessary_->events_selected_by(any)),
            (std::vector<std::uint64_t>{100, 120, 140, 90, 110, 130, 150, 170, 160}));
  // Building blocks take it as their own kind.
  EXPECT_EQ(tessary_->collect_events(any)->size(), 11u);  // the bad line is skipped
  // The second argument caps how many events are collected.
  EXPECT_EQ(tessary_->collect_events(any, 2)->size(), 2u);
  EXPECT_EQ(tessary_->matching_task_events(any)->size(), 9u);  // events of tasks held
}

// Each building block reads one source, the table or the log, and returns an error for a query
// meant for another, rather than an empty list that would look like no match. A query over both
// sources is refused as well.
TEST_F(SelectionTest, BuildingBlocksRefuseAnotherOrigin) {
  auto events_query = tql("event.name = task_failed");
  auto task_query = tql("task.label = x");
  auto both_query = tql("event.name = task_failed AND task.label = x");
  const std::string text = "query resolver must match its source";
  EXPECT_EQ(tessary_->matching_tasks(events_query).error().message(), text);
  EXPECT_EQ(tessary_->first_matching_task(both_query).error().message(), text);
  EXPECT_EQ(tessary_->collect_events(task_query).error().message(), text);
  EXPECT_EQ(tessary_->matching_task_events(task_query).error().message(), text);
}

TEST_F(TessaryTest, TaskOrderIsCreationTimeThenNumber) {
  tessary_->restore_tasks({made("t-10", 5), made("t-2", 5), made("t-1", 9)});
  // At the equal time 5 the ids compare by number, so 2 comes before 10; as text, t-10 would come
  // first.
  EXPECT_EQ(ids_of(tessary_->get_tasks()), (std::vector<std::string>{"t-2", "t-10", "t-1"}));
  // The counter goes on above the restored tasks.
  record();
  // The next number follows the highest one, 10, and not the number of tasks or the last in order,
  // t-1.
  EXPECT_EQ(add(Json(1)), "t-11");
}

// With nothing logged, a query that needs events answers with nothing found instead of an error,
// even for a task the table does hold.
TEST_F(TessaryTest, EventQueriesOverAMissingOrDamagedLog) {
  tessary_->restore_tasks({made("t-1", 1)});
  EXPECT_FALSE(tessary_->find_event(tql("event.name = task_failed")));
  EXPECT_TRUE(tessary_->events_selected_by(tql("task.id = t-1")).empty());
  EXPECT_TRUE(tessary_->tasks_selected_by(tql("event.name = task_failed")).empty());
}

// ---- results and final status ----

TEST_F(TessaryTest, ResultsAreStoredOnlyForLiveTasks) {
  record();
  const auto open = add(Json(1));
  // A task need not be claimed to take a result; being neither final nor cancelled is enough.
  // Memory and the result file are checked after the first write and again after the replacement.
  ASSERT_EQ(tessary_->set_result(open, Json(1))->value, Json(1));
  EXPECT_EQ(task(open).result(), Json(1));
  EXPECT_EQ(TaskResult::load(dir_, open)->result, Json(1));
  ASSERT_TRUE(tessary_->set_result(open, Json(2)));  // still running: replaced
  EXPECT_EQ(TaskResult::load(dir_, open)->result, Json(2));

  const auto finished = add(Json(2));
  const auto failed = add(Json(3));
  const auto cancelled = add(Json(4), "c");
  ASSERT_TRUE(tessary_->set_final_status(finished, Status::Finished));
  ASSERT_TRUE(tessary_->set_final_status(failed, Status::Failed));
  // The cancelled task still has a status that is not final, so this covers cancellation as a
  // separate reason to refuse a result.
  tessary_->cancel_tasks(tql("task.label = c"));
  for (const auto& id : {finished, failed, cancelled}) {
    // A late result is no error for the caller, who gets the value back, but it reaches neither
    // the table nor the disk. An unknown id is answered the same way.
    auto answer = tessary_->set_result(id, Json("late"));
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->value, Json("late")) << id;  // answered, not stored
    EXPECT_FALSE(task(id).result()) << id;
    EXPECT_FALSE(std::filesystem::exists(task::result_path(dir_, id))) << id;
  }
  EXPECT_EQ(tessary_->set_result("t-99", Json(1))->value, Json(1));
}

TEST_F(TessaryTest, ResultsAreValidatedAndRepaired) {
  record();
  auto s = schema(Json{
      {"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}, {"required", {"n"}}});
  const auto id = add(Json(1), std::nullopt, s);
  // The string "5" can be read as the integer the schema asks for, so 5 is stored and the repair
  // is reported by its place in the document, /n.
  auto repaired = tessary_->set_result(id, Json{{"n", "5"}});
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->value, (Json{{"n", 5}}));
  EXPECT_EQ(repaired->repairs, std::vector<std::string>{"/n"});
  EXPECT_EQ(task(id).result(), (Json{{"n", 5}}));

  auto rejected = tessary_->set_result(id, Json{{"m", 1}});
  ASSERT_FALSE(rejected);
  EXPECT_FALSE(rejected.error().violations.empty());
  EXPECT_EQ(task(id).result(), (Json{{"n", 5}}));  // the earlier result stays

  // Validation comes before the change of status, so a result that fails leaves the task open to
  // be finished again.
  auto finish = tessary_->set_task_finished(id, Json("not an object"));
  ASSERT_FALSE(finish);
  EXPECT_TRUE(finish.error().message().starts_with("Schema validation failed:"))
      << finish.error().message();
  EXPECT_EQ(task(id).status(), Status::Todo);
}

// The first final status wins. A second call succeeds but changes nothing: in the last case the
// task stays finished, no task_failed is emitted, and the agent is still the one named in the
// first call.
TEST_F(TessaryTest, FinalStatusIsWrittenOnceWithItsEvent) {
  auto events = record();
  struct Case {
    const char* what;
    std::optional<Json> result;
    Status first;
    std::optional<Status> second;
    std::string event;
    Json data;
  };
  const std::vector<Case> cases = {
      {"finished with result", Json{{"a", 1}}, Status::Finished, std::nullopt, "task_finished",
       Json{{"a", 1}}},
      {"finished without result", std::nullopt, Status::Finished, std::nullopt, "task_finished",
       Json::object()},
      {"failed keeps no data", Json{{"a", 1}}, Status::Failed, std::nullopt, "task_failed",
       Json::object()},
      {"failing a finished task", std::nullopt, Status::Finished, Status::Failed, "task_finished",
       Json::object()},
  };
  for (const auto& c : cases) {
    const auto id = add(Json(1));
    if (c.result) ASSERT_TRUE(tessary_->set_result(id, *c.result));
    // Counted after the result is stored, so the difference covers only the calls that set the
    // status.
    const auto before = events->events().size();
    ASSERT_TRUE(tessary_->set_final_status(id, c.first, "agent-3")) << c.what;
    if (c.second) ASSERT_TRUE(tessary_->set_final_status(id, *c.second)) << c.what;
    auto after = events->events();
    ASSERT_EQ(after.size(), before + 1) << c.what;  // one event, also for the second call
    EXPECT_EQ(after.back().name(), c.event) << c.what;
    // The event of a finished task carries its stored result, or an empty object without one. A
    // failure carries an empty object even when a result was stored.
    EXPECT_EQ(after.back().data(), c.data) << c.what;
    EXPECT_EQ(after.back().agent_id(), "agent-3") << c.what;
    const Task t = task(id);
    EXPECT_EQ(t.status(), c.first) << c.what;
    EXPECT_EQ(t.finished_at().has_value(), c.first == Status::Finished) << c.what;
    EXPECT_EQ(t.failed_at().has_value(), c.first == Status::Failed) << c.what;
    auto text = persistence::read_file(task::task_record_path(dir_, id));
    ASSERT_TRUE(text);
    EXPECT_EQ(Task::read_record(*text)->status(), c.first) << c.what;
    EXPECT_EQ(tessary_->finalizing(), 0u) << c.what;
  }
  auto missing = tessary_->set_task_failed("t-99");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Task t-99 not found");
  // InProgress is not a final status and is refused. The count of running writes must be back at
  // zero after refusals too, or anything that waits for it to drop would wait for ever.
  EXPECT_FALSE(tessary_->set_final_status(add(Json(1)), Status::InProgress));
  EXPECT_EQ(tessary_->finalizing(), 0u);
}

TEST_F(TessaryTest, FinalizingCoversTheEventOfTheWrite) {
  const auto id = add(Json(1));
  std::uint64_t during = 0;
  // The handler reads the count from inside the event. It has to run before set_task_finished
  // returns, since during is checked right after, and the write must still be counted at that
  // moment: 1 inside, 0 afterwards.
  tessary_->on_event([&](const std::shared_ptr<Tessary>& t, const Event& e) {
    if (e.name() == "task_finished") during = t->finalizing();
  });
  ASSERT_TRUE(tessary_->set_task_finished(id, Json(1)));
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(tessary_->finalizing(), 0u);
}

// Sixteen threads race, odd ones to finish the task and even ones to fail it. Which one wins is
// open, so the test asks for one event of either kind and for the same status in memory and on
// disk.
TEST_F(TessaryTest, ConcurrentFinalStatusCallsEmitOneEvent) {
  auto events = record();
  const auto id = add(Json(1));
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      (void)tessary_->set_final_status(id, i % 2 ? Status::Finished : Status::Failed);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(events->count("task_finished") + events->count("task_failed"), 1u);
  EXPECT_EQ(tessary_->finalizing(), 0u);
  const Status final_status = task(id).status();
  auto text = persistence::read_file(task::task_record_path(dir_, id));
  EXPECT_EQ(Task::read_record(*text)->status(), final_status);
}

// Finishing a cancelled task succeeds, but the new result is dropped as for any cancelled task.
// The task and its event both carry the value stored before the cancellation.
TEST_F(TessaryTest, CancelledTaskFinishesWithItsEarlierResult) {
  auto events = record();
  const auto id = add(Json(1), "c");
  ASSERT_TRUE(tessary_->set_result(id, Json("before")));
  tessary_->cancel_tasks(tql("task.label = c"));
  ASSERT_TRUE(tessary_->set_task_finished(id, Json("after")));
  EXPECT_EQ(task(id).status(), Status::Finished);
  EXPECT_EQ(task(id).result(), Json("before"));
  EXPECT_EQ(events->events().back().data(), Json("before"));
}

// A copy taken early (a claim) must not land on disk after the final status.
TEST_F(TessaryTest, TaskRecordOnDiskEndsAtTheLatestState) {
  record();
  for (int round = 0; round < 5; ++round) {
    const auto id = add(Json(round));
    std::atomic<bool> stop{false};
    // Saves the same task over and over while it is being finished. If a save could take its copy
    // before the change and write it afterwards, the file would go back to an open task; the join
    // comes before the read so that no save is still under way.
    std::thread saver([&] {
      while (!stop) tessary_->save_task(id);
    });
    ASSERT_TRUE(tessary_->set_task_finished(id, Json(round)));
    stop = true;
    saver.join();
    auto text = persistence::read_file(task::task_record_path(dir_, id));
    ASSERT_TRUE(text);
    EXPECT_EQ(Task::read_record(*text)->status(), Status::Finished) << round;
  }
}

// ---- replies ----

TEST_F(TessaryTest, RepliesFileEndsEqualToMemoryUnderConcurrentAppendsAndEdits) {
  record();
  const auto id = add(Json(1));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k)
        tessary_->append_reply(id, Reply::user_text(fmt::format("{}-{}", i, k)));
    });
  // The editor rewrites the file while others append to it, but only changes a time and adds or
  // removes nothing, so 4 threads of 10 replies must still give 40. Matching the file against
  // memory shows that no rewrite lost an append or wrote it twice.
  threads.emplace_back([&] {
    for (int k = 0; k < kEach; ++k)
      (void)tessary_->edit_replies(id, [k](std::vector<Reply>& replies) {
        // The editor may run before the first append, and front of an empty vector is undefined.
        if (!replies.empty()) replies.front().created_at = 1000 + k;
      });
  });
  for (auto& th : threads) th.join();
  const auto memory = task(id).replies();
  EXPECT_EQ(memory.size(), static_cast<std::size_t>(kThreads * kEach));
  auto disk = Replies::load(dir_, id);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->replies, memory);
}

TEST_F(TessaryTest, EditRepliesRewritesOnlyOnChange) {
  record();
  const auto id = add(Json(1));
  tessary_->append_reply(id, Reply::user_text("one"));
  const auto path = task::replies_path(dir_, id);
  // The marker is not a reply, so any rewrite from memory would replace it. It survives an edit
  // that changes nothing and is gone after one that does.
  ASSERT_TRUE(persistence::write_atomic(path, "marker\n"));

  ASSERT_TRUE(tessary_->edit_replies(id, [](std::vector<Reply>&) {}));
  EXPECT_EQ(*persistence::read_file(path), "marker\n");  // untouched

  ASSERT_TRUE(tessary_->edit_replies(id, [](std::vector<Reply>& r) { r[0].created_at = 7; }));
  auto disk = Replies::load(dir_, id);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->replies, task(id).replies());
  EXPECT_EQ(disk->replies[0].created_at, 7u);

  bool called = false;
  // An unknown task is no error: the call succeeds without running the callback, and an append
  // leaves no file behind.
  ASSERT_TRUE(tessary_->edit_replies("t-99", [&](std::vector<Reply>&) { called = true; }));
  EXPECT_FALSE(called);
  tessary_->append_reply("t-99", Reply::user_text("nobody"));
  EXPECT_FALSE(std::filesystem::exists(task::replies_path(dir_, "t-99")));
}

// ---- tool outputs ----

TEST_F(TessaryTest, ToolOutputsStayInsideTheTasksOutputsFolder) {
  struct Case {
    const char* what;
    std::string task_id;
    std::string name;
    bool kept;     // the name is used as it is
    bool written;  // anything written at all
  };
  // An unusable name is replaced and the output still written, but an unusable task id is refused.
  // Taken literally, ../../escape would climb from tasks/t-4/outputs to tasks/escape. The name
  // with a nul needs its length of 3, or the string would end at a.
  const std::vector<Case> cases = {
      {"plain", "t-4", "c1", true, true},
      {"anthropic id", "t-4", "toolu_01AbCdEf", true, true},
      {"openai id", "t-4", "call_abc", true, true},
      {"parent", "t-4", "..", false, true},
      {"dot", "t-4", ".", false, true},
      {"empty", "t-4", "", false, true},
      {"slash", "t-4", "../../escape", false, true},
      {"backslash", "t-4", "a\\b", false, true},
      {"nul", "t-4", std::string("a\0b", 3), false, true},
      {"too long", "t-4", std::string(300, 'a'), false, true},
      {"unsafe task id", "../t-4", "c1", false, false},
      {"empty task id", "", "c1", false, false},
  };
  for (const auto& c : cases) {
    auto rel = tessary_->write_tool_output(c.task_id, c.name, "content");
    ASSERT_EQ(rel.has_value(), c.written) << c.what;
    if (!rel) continue;
    // The returned path is relative to the session folder and must lie directly in outputs,
    // whatever the name was; joined to the folder, it has to lead to the content.
    EXPECT_EQ(rel->parent_path(), std::filesystem::path("tasks") / c.task_id / "outputs") << c.what;
    if (c.kept) EXPECT_EQ(*rel, persistence::output_path(c.task_id, c.name)) << c.what;
    EXPECT_EQ(*persistence::read_file(dir_ / *rel), "content") << c.what;
  }
  // Nothing outside the one outputs folder.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"tasks"});
  // Also shows that the refused task ids left no folder behind.
  EXPECT_EQ(entries(dir_ / "tasks"), std::vector<std::string>{"t-4"});
  EXPECT_EQ(entries(dir_ / "tasks" / "t-4"), std::vector<std::string>{"outputs"});

  ASSERT_TRUE(persistence::write_atomic(dir_ / "file", "x"));
  // With a plain file where the session folder should be, no folder can be made below it, and the
  // failure comes back as a value.
  tessary_->set_dir(dir_ / "file");  // not a folder: nothing can be written
  EXPECT_FALSE(tessary_->write_tool_output("t-4", "c1", "content"));
}

// ---- cancellation ----

TEST_F(TessaryTest, CancellingByTaskQueryCatchesLaterTasks) {
  record();
  const auto x = add(Json(1), "x");
  const auto y = add(Json(2), "y");
  ASSERT_TRUE(tessary_->set_final_status(add(Json(3), "x"), Status::Finished));
  tessary_->cancel_tasks(tql("task.label = x"));
  EXPECT_TRUE(task(x).cancelled());
  EXPECT_FALSE(task(y).cancelled());
  EXPECT_TRUE(task("t-3").cancelled());  // whatever its status
  EXPECT_EQ(task("t-3").status(), Status::Finished);
  const auto later = add(Json(4), "x");
  EXPECT_TRUE(task(later).cancelled());
  EXPECT_FALSE(task(add(Json(5), "y")).cancelled());
  ASSERT_EQ(tessary_->cancel_filters().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CancelFilter::Query>(tessary_->cancel_filters()[0].value));
}

// A query on events is settled at once into the ids it selects. The later task gets the same kind
// of event but is not in the kept set, which holds only the first task.
TEST_F(TessaryTest, CancellingByEventQueryAffectsOnlyTasksSelectedNow) {
  record();
  const auto a = add(Json(1));
  const auto b = add(Json(2));
  tessary_->emit_event(Event::tool_call_failed("x").task_id(a));
  tessary_->cancel_tasks(tql("event.name = tool_call_failed"));
  EXPECT_TRUE(task(a).cancelled());
  EXPECT_FALSE(task(b).cancelled());
  const auto later = add(Json(3));
  tessary_->emit_event(Event::tool_call_failed("x").task_id(later));
  EXPECT_FALSE(task(later).cancelled());
  const auto filters = tessary_->cancel_filters();
  ASSERT_EQ(filters.size(), 1u);
  const auto& ids = std::get<CancelFilter::Ids>(filters[0].value).ids;
  EXPECT_EQ(ids, (std::set<std::string, std::less<>>{a}));
}

// Cancellation is a mark beside the status: finished and failed tasks take it and keep their
// status, and a task added afterwards has it from the start.
TEST_F(TessaryTest, CancellingEverything) {
  record();
  const auto done = add(Json(1));
  const auto failed = add(Json(2));
  const auto open = add(Json(3));
  ASSERT_TRUE(tessary_->set_final_status(done, Status::Finished));
  ASSERT_TRUE(tessary_->set_final_status(failed, Status::Failed));
  tessary_->cancel_all_tasks();
  for (const auto& id : {done, failed, open}) EXPECT_TRUE(task(id).cancelled()) << id;
  EXPECT_EQ(task(done).status(), Status::Finished);
  EXPECT_EQ(task(failed).status(), Status::Failed);
  EXPECT_TRUE(task(add(Json(4))).cancelled());
}

// An insertion running while a cancellation runs cannot escape it.
TEST_F(TessaryTest, TasksInsertedDuringACancellationAreCancelled) {
  record();
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> go{false};
    std::thread inserter([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) add(Json(i), "r");
    });
    go = true;
    tessary_->cancel_tasks(tql("task.label = r"));
    inserter.join();
    // Checked only after the join, when the round's 20 insertions are done; the list also holds
    // the tasks of earlier rounds.
    for (const auto& t : tessary_->get_tasks()) EXPECT_TRUE(t.cancelled()) << t.id();
  }
}

}  // namespace
}  // namespace tarnwick
