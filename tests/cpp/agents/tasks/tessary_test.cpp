// The Tessary core: numbering, insertion, the emission order, plain and awaited handlers,
// the default logger, and refused re-entry from callbacks under the task table.
#include "agents/tasks/tessary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "agents/query/rows.hpp"
#include "agents/tasks/tessary_support.hpp"
#include "runtime/time.hpp"

namespace tarnwick {
namespace {

using runtime::testing::run_sync;
using testing::Recorder;
using testing::TessaryTest;

// Creates `tasks` as well, so a case may add an entry before the folder exists. With `folder`
// false the entry is a plain file holding one byte, which lets a case check how the scan treats
// files that carry a number.
void make_entry(const std::filesystem::path& tasks, const std::string& name, bool folder) {
  std::filesystem::create_directories(tasks);
  if (folder)
    std::filesystem::create_directories(tasks / name);
  else
    std::ofstream(tasks / name) << "x";
}

// The name is a raw C string, so a case can hold bytes that are not valid UTF-8, such as
// "\xff-90".
struct Entry {
  const char* name;
  bool folder;
};

// Checks the directory scan on its own first, then its effect on numbering: the next two tasks
// must take the two numbers above the highest one found.
TEST_F(TessaryTest, NumbersFromTheTaskFoldersAlreadyPresent) {
  struct Case {
    const char* what;
    bool make_tasks_folder;
    std::vector<Entry> entries;
    std::uint64_t highest;
  };
  // The scan takes the maximum, not the last entry or the number of entries. It also counts plain
  // files and bare numbers: with t-3, t-12 and a file named "40" the highest is 40, so the next
  // tasks are t-41 and t-42. An entry that yields no usable number is passed over without spoiling
  // the others, so "\xff-90" beside t-2 gives 2.
  const std::vector<Case> cases = {
      {"missing tasks folder", false, {}, 0},
      {"empty tasks folder", true, {}, 0},
      {"one folder", true, {{"t-7", true}}, 7},
      {"folders and plain files",
       true,
       {{"t-3", true}, {"t-12", true}, {"notes.txt", false}, {"40", false}},
       40},
      {"names without numbers", true, {{"abc", true}, {"t-x", true}, {"t-", false}}, 0},
      {"largest 32-bit number counts as none", true, {{"t-4294967295", true}, {"t-5", true}}, 5},
      {"name that is not UTF-8", true, {{"\xff-90", true}, {"t-2", true}}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory per case keeps the folders of one case, and the tasks dispatched in it, from
    // raising the highest number of the next.
    const auto dir = dir_ / std::to_string(n++);
    std::filesystem::create_directories(dir);
    if (c.make_tasks_folder) std::filesystem::create_directories(dir / "tasks");
    for (const auto& e : c.entries) make_entry(dir / "tasks", e.name, e.folder);
    // Has to come before the dispatches below, which write tasks into the same directory and would
    // raise the number found.
    EXPECT_EQ(store::max_existing_task_id(dir), c.highest) << c.what;

    auto t = Tessary::create();
    // The handler does nothing; registering it keeps the default logger from writing to stderr.
    t->set_dir(dir).on_event([](const auto&, const auto&) {});
    EXPECT_EQ(t->dispatch(Task(Json(1))), fmt::format("t-{}", c.highest + 1)) << c.what;
    EXPECT_EQ(t->dispatch(Task(Json(2))), fmt::format("t-{}", c.highest + 2)) << c.what;
  }
}

// The next number is one above the larger of the session's own counter and the highest number in
// the new directory. Here that gives 8 from t-7, 9 in the empty directory, 21 from t-20, and 22 on
// returning to `a`, where the highest folder is only t-8.
TEST_F(TessaryTest, ChangingTheDirectoryNeverReusesATaskFolder) {
  record();
  make_entry(dir_ / "a" / "tasks", "t-7", true);
  make_entry(dir_ / "c" / "tasks", "t-20", true);
  std::filesystem::create_directories(dir_ / "b");
  tessary_->set_dir(dir_ / "a");
  EXPECT_EQ(tessary_->dispatch(Task(Json(1))), "t-8");
  tessary_->set_dir(dir_ / "b");  // empty: the counter goes on
  EXPECT_EQ(tessary_->dispatch(Task(Json(1))), "t-9");
  tessary_->set_dir(dir_ / "c");  // t-20 exists there: numbers go above it
  EXPECT_EQ(tessary_->dispatch(Task(Json(1))), "t-21");
  tessary_->set_dir(dir_ / "a");  // back: the counter is already above
  EXPECT_EQ(tessary_->dispatch(Task(Json(1))), "t-22");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "c" / "tasks" / "t-20"));
  // The older folder must stay as it was: a record inside it would mean that a new task had been
  // written over an existing number.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c" / "tasks" / "t-20" / "task.json"));
}

// The template carries state that a new task must not inherit. Input, label and schema are kept,
// while status, result and assignee are dropped and the id, reporter and creation time are set by
// the insertion.
TEST_F(TessaryTest, InsertBuildsTheTaskAfreshWritesItAndAnnouncesIt) {
  auto events = record();
  Task templ(Json{{"q", 1}});
  templ.set_label("x");
  templ.set_schema(schema(Json{{"type", "object"}}));
  templ.set_status(Status::Finished);
  templ.set_result(Json(5));
  templ.set_assignee("someone");
  // A failed insertion becomes an empty id, which the ASSERT below catches before the id is used
  // to look up the task.
  const std::string id = tessary_->insert(templ, "agent-9").value_or("");
  ASSERT_EQ(id, "t-1");

  Task t = task(id);
  EXPECT_EQ(t.id(), "t-1");
  EXPECT_EQ(t.task(), (Json{{"q", 1}}));
  EXPECT_EQ(t.label(), "x");
  EXPECT_TRUE(t.schema());
  EXPECT_EQ(t.status(), Status::Todo);
  EXPECT_FALSE(t.result());
  EXPECT_FALSE(t.assignee());
  EXPECT_EQ(t.reporter(), "agent-9");
  EXPECT_GT(t.created_at(), 0u);
  EXPECT_TRUE(std::filesystem::exists(task::task_record_path(dir_, id)));

  // Comparing the whole list also shows that insertion emits a single event. The label travels in
  // the event's own field, so its data stays an empty object.
  ASSERT_EQ(events->names(), std::vector<std::string>{"task_created"});
  EXPECT_EQ(events->events()[0].task_id(), id);
  EXPECT_EQ(events->events()[0].label(), "x");
  EXPECT_EQ(events->events()[0].data(), Json::object());
  EXPECT_EQ(tessary_->dispatch(Task(Json(1))), "t-2");
  // `dispatch` takes no reporter argument and records "user", unlike `insert`, which was given
  // "agent-9" above.
  EXPECT_EQ(task("t-2").reporter(), "user");
}

// Each case checks the stamp in three places that must agree: the event returned by the emission,
// the one handed to the handler and the one read back from the log.
TEST_F(TessaryTest, EmissionStampsTheLabelOfTheNamedTask) {
  auto events = record();
  const auto labelled = add(Json(1), "x");
  const auto plain = add(Json(2));
  // The label an event carries is the task's label when it is emitted: after an edit, and for
  // tasks put in by a load.
  const auto relabelled = add(Json(3), "old");
  ASSERT_TRUE(tessary_->edit_task(relabelled, std::nullopt, std::string("new")));
  const auto given = add(Json(4));
  ASSERT_TRUE(tessary_->edit_task(given, std::nullopt, std::string("given")));
  Task loaded(Json(5));
  // A restored task brings its own id instead of taking the next number, so t-40 can follow t-4
  // directly.
  loaded.set_id("t-40");
  loaded.set_label("loaded");
  tessary_->restore_tasks({loaded});
  struct Case {
    const char* what;
    std::string task_id;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"labelled task", labelled, "x"},
      {"task without label", plain, std::nullopt},
      {"label replaced by an edit", relabelled, "new"},
      {"label given by an edit", given, "given"},
      {"task put in by a load", "t-40", "loaded"},
      {"unknown task", "t-99", std::nullopt},
      {"no task", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Event e("turn_started");
    // Gives the event a zero time and a wrong label in advance. Emission must overwrite both, and
    // where there is no task or no label it must clear "stale" rather than leave it.
    e.stamp(0, "stale");
    e.task_id(c.task_id);
    const Event out = tessary_->emit_event(e);
    EXPECT_EQ(out.label(), c.expected) << c.what;
    EXPECT_GT(out.created_at(), 0u) << c.what;
    // The last recorded event is the one just emitted, because plain handlers have finished by the
    // time `emit_event` returns.
    EXPECT_EQ(events->events().back().label(), c.expected) << c.what;
    EXPECT_EQ(logged().back().label(), c.expected) << c.what;
  }
}

// The schema reaches the session on a restored task rather than through `dispatch`, and still has
// to be enforced: "n" as text is refused, then "n" as the integer 3 is accepted.
TEST_F(TessaryTest, TheResultOfALoadedTaskMeetsItsSchema) {
  Task loaded(Json(1));
  loaded.set_id("t-7");
  loaded.set_status(Status::InProgress);
  loaded.set_schema(schema(Json{{"type", "object"},
                                 {"properties", {{"n", {{"type", "integer"}}}}},
                                 {"required", {"n"}}}));
  tessary_->restore_tasks({loaded});
  EXPECT_FALSE(tessary_->set_result("t-7", Json{{"n", "text"}}));
  auto kept = tessary_->set_result("t-7", Json{{"n", 3}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value, (Json{{"n", 3}}));
}

TEST_F(TessaryTest, EmissionRecordsBeforeHandlersRunAndKeepsChunksOutOfTheLog) {
  // Added before the handler is registered, so `task_created` appears in the log but not in
  // `seen`. That is why the log ends with four names that differ from the four events seen.
  const auto id = add(Json(1));
  // What a handler can already see when it is called.
  struct Seen {
    std::uint64_t counted = 0;
    bool in_log = false;
    std::size_t errors = 0;
  };
  std::vector<std::pair<std::string, Seen>> seen;
  // The handler reads the stats, the log and the task from inside the emission. This relies on
  // plain handlers running outside the task table; under it, `get_task` would be refused as in the
  // re-entry test below.
  tessary_->on_event([&](const std::shared_ptr<Tessary>& t, const Event& e) {
    Seen s;
    s.counted = t->stats().event_count(e.name());
    // Compares whole events, not names, so the line in the log must already match what the handler
    // received, stamped fields included.
    for (const auto& l : logged()) s.in_log |= l == e;
    s.errors = t->get_task(id)->errors().size();
    seen.emplace_back(e.name(), s);
  });
  tessary_->emit_event(Event::tool_call_failed("boom").task_id(id));
  tessary_->emit_event(Event::task_failed().task_id(id));
  tessary_->emit_event(Event(std::string(event_names::kTextChunkReceived)).task_id(id));
  // A failure naming an unknown task is still logged, but must not end up among the errors of t-1,
  // which stay at one.
  tessary_->emit_event(Event::tool_call_failed("other task").task_id("t-99"));

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "tool_call_failed");
  EXPECT_EQ(seen[0].second.counted, 1u);
  EXPECT_TRUE(seen[0].second.in_log);
  EXPECT_EQ(seen[0].second.errors, 1u);  // recorded failure copied before handlers
  EXPECT_EQ(seen[1].first, "task_failed");
  EXPECT_TRUE(seen[1].second.in_log);
  EXPECT_EQ(seen[1].second.errors, 1u);  // task_failed is not a recorded failure
  EXPECT_EQ(seen[2].first, "text_chunk_received");
  EXPECT_EQ(seen[2].second.counted, 1u);  // counted and handed to handlers ...
  EXPECT_FALSE(seen[2].second.in_log);    // ... but never logged

  std::vector<std::string> names;
  for (const auto& e : logged()) names.push_back(e.name());
  EXPECT_EQ(names, (std::vector<std::string>{"task_created", "tool_call_failed", "task_failed",
                                             "tool_call_failed"}));
  const Task t = task(id);
  ASSERT_EQ(t.errors().size(), 1u);
  EXPECT_EQ(t.errors()[0].data()["message"], "boom");
  EXPECT_EQ(t.errors()[0].task_id(), id);
}

// The vectors need no lock because the handlers run on the thread that emits, which here is the
// test's own.
TEST_F(TessaryTest, HandlersRunInRegistrationOrderOnTheEmittingThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 3; ++i)
    tessary_->on_event([&, i](const auto&, const Event&) {
      // `i` is captured by copy, as the loop variable is gone by the time the event is emitted.
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  tessary_->emit_event(Event::run_started());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// Both kinds of handler need the event's task to exist, and the result handler also needs a result
// to be present. Three emissions therefore reach the task handler, while only the last reaches the
// result handler.
TEST_F(TessaryTest, TaskAndResultHandlersSeeACopyOfTheTask) {
  const auto id = add(Json(1), "x");
  std::vector<std::string> task_events;
  std::vector<Json> results;
  tessary_->on_task_event([](const Event& e) { return tessary::is_task_event(e); },
                          [&](const auto&, const Event& e, const Task& t) {
                            task_events.push_back(e.name() + "@" + t.id());
                          });
  tessary_->on_result([&](const auto&, const Task&, const Json& r) { results.push_back(r); });
  tessary_->emit_event(Event::task_started().task_id(id));
  tessary_->emit_event(Event::task_started().task_id("t-99"));  // no such task: not called
  tessary_->emit_event(Event::task_finished().task_id(id));     // no result yet
  // Storing a result does not call either handler by itself; the `task_finished` emitted next
  // does. Otherwise `task_events` would hold more than three entries.
  ASSERT_TRUE(tessary_->set_result(id, Json(7)).has_value());
  tessary_->emit_event(Event::task_finished().task_id(id));
  EXPECT_EQ(task_events, (std::vector<std::string>{"task_started@t-1", "task_finished@t-1",
                                                   "task_finished@t-1"}));
  EXPECT_EQ(results, std::vector<Json>{Json(7)});
}

// Any registration switches the default logger off, even an awaited handler whose filter accepts
// nothing, as here. The second capture must then stay empty for both a bare event and an inserted
// task.
TEST_F(TessaryTest, DefaultLoggerIsUsedUntilTheFirstRegistration) {
  ::testing::internal::CaptureStderr();
  tessary_->emit_event(Event::run_started());
  const std::string before = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(before.find("run"), std::string::npos) << before;

  std::atomic<int> called{0};
  tessary_->on_awaited([](const Event&) { return false; },
                       [&](auto, auto, auto, auto) -> Tessary::AwaitedWork {
                         ++called;
                         co_return;
                       });
  ::testing::internal::CaptureStderr();
  tessary_->emit_event(Event::run_started());
  add(Json(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  run_sync(tessary_->await_handlers());
  EXPECT_EQ(called.load(), 0);  // nothing was queued
}

// The drain finishes all handlers of one event, in registration order, before it goes on to the
// next event. Handlers running side by side would put "B start e1" before "A end e1" in the trace.
TEST_F(TessaryTest, AwaitedHandlersRunOneAtATimeInEventOrderWithTheCallersScope) {
  std::mutex m;
  std::vector<std::string> trace;
  auto note = [&](std::string s) {
    std::lock_guard lock(m);
    trace.push_back(std::move(s));
  };
  auto scope_value = std::make_shared<int>(42);
  CallScope scope{scope_value};
  std::atomic<int> wrong_scope{0};
  // Each handler's work completes from another thread, through a WorkCompletion.
  auto make = [&](std::string who) {
    // A lambda coroutine reads its captures from the closure object, so the stored handler has to
    // outlive the work it started. The event and scope are taken by value and live in the
    // coroutine frame.
    return [&, who](std::shared_ptr<Tessary>, Event e, CallScope s) -> Tessary::AwaitedWork {
      if (s.data != scope.data) ++wrong_scope;
      note(who + " start " + e.task_id());
      auto done = WorkCompletion::create();
      // The thread is detached and may still be inside `complete()` when the handler resumes, so
      // it holds its own copy of `done`.
      std::thread([done] { done->complete(); }).detach();
      co_await done->wait();
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
      note(who + " end " + e.task_id());
    };
  };
  tessary_->on_event_async(make("A"));
  tessary_->on_event_async(make("B"));
  tessary_->emit_event(Event::turn_started().task_id("e1"));
  tessary_->emit_event(Event::turn_started().task_id("e2"));
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(trace.empty());  // nothing runs until a caller awaits
  }
  run_sync(tessary_->await_handlers(scope));
  EXPECT_EQ(trace, (std::vector<std::string>{"A start e1", "A end e1", "B start e1", "B end e1",
                                             "A start e2", "A end e2", "B start e2", "B end e2"}));
  EXPECT_EQ(wrong_scope.load(), 0);
  trace.clear();
  run_sync(tessary_->await_handlers(scope));  // the queue was drained
  EXPECT_TRUE(trace.empty());
}

// The result changes from 1 to 2 between emission and drain. The queued copy must still show 1, so
// a handler sees the task as the event left it, not as it is when the drain runs.
TEST_F(TessaryTest, QueuedTaskCopiesAreTakenAtEmission) {
  const auto id = add(Json(1));
  std::vector<std::optional<Task>> seen;
  std::vector<std::string> names;
  tessary_->on_awaited([](const Event& e) { return e.name() != "task_created"; },
                       [&](auto, Event e, std::optional<Task> t, auto) -> Tessary::AwaitedWork {
                         names.push_back(e.name());
                         seen.push_back(std::move(t));
                         co_return;
                       });
  ASSERT_TRUE(tessary_->set_result(id, Json(1)).has_value());
  tessary_->emit_event(Event::task_finished().task_id(id));
  ASSERT_TRUE(tessary_->set_result(id, Json(2)).has_value());
  tessary_->emit_event(Event::task_finished().task_id("t-99"));
  tessary_->emit_event(Event::turn_started().task_id(id));  // not a task event: no copy
  run_sync(tessary_->await_handlers());
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[0].has_value());
  EXPECT_EQ(seen[0]->result(), Json(1));  // as it was when emitted
  EXPECT_FALSE(seen[1].has_value());
  EXPECT_FALSE(seen[2].has_value());
}

// The order follows the events first and the registrations second: for the last `task_finished` of
// t-1 the task handler runs before the result handler. `tool_call_failed` goes to the failure
// handler alone, although it names an existing task.
TEST_F(TessaryTest, AsyncRegistrationsFilterAndUnpack) {
  const auto id = add(Json(1));
  std::vector<std::string> calls;
  tessary_->on_task_async([&](auto, Event e, Task t, auto) -> Tessary::AwaitedWork {
    calls.push_back("task " + e.name() + " " + t.id());
    co_return;
  });
  tessary_->on_failure_async([&](auto, Event e, Task, auto) -> Tessary::AwaitedWork {
    calls.push_back("failure " + e.name());
    co_return;
  });
  tessary_->on_result_async([&](auto, Task t, Json r, auto) -> Tessary::AwaitedWork {
    calls.push_back("result " + t.id() + " " + r.dump());
    co_return;
  });
  tessary_->emit_event(Event::task_started().task_id(id));
  tessary_->emit_event(Event::tool_call_failed("x").task_id(id));
  tessary_->emit_event(Event::task_finished().task_id(id));  // no result: result handler skips
  ASSERT_TRUE(tessary_->set_result(id, Json{{"a", 1}}).has_value());
  tessary_->emit_event(Event::task_finished().task_id(id));
  tessary_->emit_event(Event::task_failed().task_id("t-99"));  // no task: none called
  run_sync(tessary_->await_handlers());
  EXPECT_EQ(calls, (std::vector<std::string>{"task task_started t-1", "failure tool_call_failed",
                                             "task task_finished t-1", "task task_finished t-1",
                                             "result t-1 {\"a\":1}"}));
}

// An exception from one handler's work must neither reach the caller of `await_handlers` nor stop
// the queue. The name is noted before the throw, so both events show up in `calls`.
TEST_F(TessaryTest, FailingAwaitedWorkIsDropped) {
  std::vector<std::string> calls;
  tessary_->on_event_async([&](auto, Event e, auto) -> Tessary::AwaitedWork {
    calls.push_back(e.name());
    if (e.name() == "run_started") throw std::runtime_error("handler failed");
    co_return;
  });
  tessary_->emit_event(Event::run_started());
  tessary_->emit_event(Event::turn_started());
  run_sync(tessary_->await_handlers());
  EXPECT_EQ(calls, (std::vector<std::string>{"run_started", "turn_started"}));
}

// A drain cancelled partway leaves every event for the handlers still due, wherever the
// cancellation lands: while a handler's work fails of it (the item goes back after that
// handler), or while a handler's work that ignores it still completes (the item goes back
// before the next handler, which has not run). A later drain delivers the rest: each handler
// sees each event once, in order.
TEST_F(TessaryTest, ADrainCancelledPartwayPutsTheItemBackForTheHandlersStillDue) {
  enum class Way { WorkFails, WorkCompletes };
  for (const Way way : {Way::WorkFails, Way::WorkCompletes}) {
    SCOPED_TRACE(way == Way::WorkFails ? "work fails of the cancellation"
                                       : "work completes despite the cancellation");
    // Each way gets a session and directory of its own, so nothing queued or logged in the first
    // pass reaches the second.
    auto tessary = Tessary::create();
    tessary->set_dir(dir_ / (way == Way::WorkFails ? "fails" : "completes"));
    std::mutex m;
    std::vector<std::string> seen;
    // The two promises fix the order: `entered` tells the test that the drain is inside A, and
    // `release` holds A there until the abort has been requested. Without them the drain could
    // finish before the abort.
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    std::atomic<bool> first_call{true};
    auto note = [&](std::string s) {
      std::lock_guard lock(m);
      seen.push_back(std::move(s));
    };
    // A stops the first drain inside its first call: the test aborts the drain, then lets A
    // go on. In WorkFails A then waits in a cancellable sleep (which the abort ends); in
    // WorkCompletes it waits in a post, which no cancellation reaches, and returns normally.
    tessary->on_event_async([&, way](auto, Event e, auto) -> Tessary::AwaitedWork {
      note("A " + e.task_id());
      // Only the first call takes part in the handshake. A later call has to return at once, since
      // setting `entered` or taking the future of `release` a second time would throw.
      if (!first_call.exchange(false)) co_return;
      entered->set_value();
      release->get_future().wait();
      if (way == Way::WorkFails)
        co_await runtime::sleep_for(std::chrono::seconds(30));
      else
        co_await asio::post(asio::use_awaitable);
    });
    tessary->on_event_async([&](auto, Event e, auto) -> Tessary::AwaitedWork {
      note("B " + e.task_id());
      co_return;
    });
    tessary->emit_event(Event::turn_started().task_id("e1"));
    tessary->emit_event(Event::turn_started().task_id("e2"));

    auto drain = runtime::spawn(tessary->await_handlers());
    entered->get_future().wait();
    drain.abort();  // the cancellation reaches the drain at its next suspension
    release->set_value();
    auto joined = run_sync(drain.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
    {
      std::lock_guard lock(m);
      // B must not have run for e1, even when A's work completed normally after the abort.
      EXPECT_EQ(seen, std::vector<std::string>{"A e1"});
    }
    run_sync(tessary->await_handlers());
    std::lock_guard lock(m);
    // The second drain resumes with B for e1. A is not called again for that event, even where its
    // work failed, and e2 then goes to both handlers.
    EXPECT_EQ(seen, (std::vector<std::string>{"A e1", "B e1", "A e2", "B e2"}));
  }
}

// NaN needs a case of its own, because its comparisons with the bounds are all false and a plain
// clamp would let it through. It becomes 1.0, while an unset threshold stays unset.
TEST_F(TessaryTest, SetPolicyClampsTheCompactionThreshold) {
  struct Case {
    const char* what;
    std::optional<double> given;
    std::optional<double> stored;
  };
  const std::vector<Case> cases = {
      {"above one", 1.5, 1.0},
      {"below zero", -0.2, 0.0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 1.0},
      {"inside", 0.5, 0.5},
      {"unset", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Policy p;
    p.compaction_threshold = c.given;
    // An unrelated field, to show that adjusting the threshold leaves the rest of the policy
    // alone.
    p.max_turns = 3;
    tessary_->set_policy(p);
    EXPECT_EQ(tessary_->get_policy().compaction_threshold, c.stored) << c.what;
    EXPECT_EQ(tessary_->get_policy().max_turns, 3u) << c.what;
  }
}

TEST_F(TessaryTest, NewSessionDefaults) {
  auto t = Tessary::create();
  EXPECT_EQ(t->get_dir(), std::filesystem::path(".tarnwick"));
  EXPECT_EQ(t->get_policy(), Policy{});
  EXPECT_EQ(t->get_policy().max_schema_retries, 10u);
  EXPECT_TRUE(t->run()->phase().is_running());
  EXPECT_FALSE(t->has_run_loop());
  EXPECT_EQ(t->finalizing(), 0u);
  EXPECT_FALSE(t->get_duration());
  EXPECT_FALSE(t->get_finish_reason());
  // A repeated key keeps its last value, so "a" ends as 3, and `set_template` adds to the values
  // already set instead of replacing them.
  t->set_templates({{"a", "1"}, {"b", "2"}, {"a", "3"}}).set_template("c", "4");
  EXPECT_EQ(t->template_values(),
            (std::map<std::string, std::string, std::less<>>{{"a", "3"}, {"b", "2"}, {"c", "4"}}));
}

// Callbacks run under the task table must not hang the session when they call back.
TEST_F(TessaryTest, CallbacksThatCallBackAreRefusedInsteadOfDeadlocking) {
  // Silences the default logger, so the stderr captured below is not filled with lines for
  // ordinary events.
  record();
  const auto id = add(Json(1), "x");
  auto self = tessary_;

  // A host predicate of a selection.
  ::testing::internal::CaptureStderr();
  // `get_task` is refused inside the predicate, which then answers false. The selection must still
  // report `Reentered`, as an empty success would look like "no task matches"; `tasks_selected_by`
  // has no error to return and gives an empty list.
  auto reentering = query::Query{
      query::task_predicate([self](const Task& t) { return self->get_task(t.id()).has_value(); }),
      std::nullopt, query::QueryOrigin::Tasks};
  auto selected = testing::within_guard([&] { return tessary_->matching_tasks(reentering); });
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().kind(), TessaryError::Kind::Reentered);
  EXPECT_TRUE(
      testing::within_guard([&] { return tessary_->tasks_selected_by(reentering); }).empty());

  // A reply editor.
  auto edited = testing::within_guard([&] {
    return tessary_->edit_replies(id, [&](std::vector<Reply>& replies) {
      self->append_reply(id, Reply::user_text("inner"));
      replies.push_back(Reply::user_text("outer"));
    });
  });
  ASSERT_FALSE(edited.has_value());
  EXPECT_NE(edited.error().message().find("Tessary::edit_replies"), std::string::npos);
  // The refused inner append added nothing; the editor's own change stays.
  ASSERT_EQ(task(id).replies().size(), 1u);

  // A final-status write from an editor answers the refusal as its error.
  std::optional<std::string> inner_error;
  (void)testing::within_guard([&] {
    return tessary_->edit_replies(id, [&](std::vector<Reply>&) {
      // The refusal comes back as this call's own error, and names the inner `set_final_status`
      // step rather than `set_task_failed`.
      auto r = self->set_task_failed(id);
      if (!r) inner_error = r.error().message();
    });
  });
  ASSERT_TRUE(inner_error);
  EXPECT_NE(inner_error->find("Tessary::set_final_status"), std::string::npos);
  EXPECT_EQ(task(id).status(), Status::Todo);
  // The refused write must not leave the session counting a task as still being finalized.
  EXPECT_EQ(tessary_->finalizing(), 0u);

  // A recorded cancellation whose predicate inserts while a task is being inserted.
  // (A weak link: the recorded filter lives in the session it calls.)
  std::weak_ptr<Tessary> weak = tessary_;
  tessary_->cancel_tasks(query::Query{query::task_predicate([weak](const Task&) {
                                        auto t = weak.lock();
                                        return t && t->dispatch(Task(Json(0))).has_value();
                                      }),
                                      std::nullopt, query::QueryOrigin::Tasks});
  const auto outer =
      testing::within_guard([&] { return tessary_->dispatch(Task(Json(2))).value_or(""); });
  EXPECT_FALSE(outer.empty());
  EXPECT_FALSE(task(outer).cancelled());  // the predicate's inner insert was refused: false
  // The capture has run since before the first query, so it holds the reports of both refused
  // calls. The inner `dispatch` is reported under `insert`, the method that does its work.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Tessary::get_task"), std::string::npos) << err;
  EXPECT_NE(err.find("Tessary::insert"), std::string::npos) << err;
  // Just the first task and `outer`: none of the predicate's own insertions got through.
  EXPECT_EQ(tessary_->get_tasks().size(), 2u);
}

// Eight threads emitting 50 events each must give exactly 400 log entries and a count of 400. No
// task is added, so no other event is mixed in, and a lost or merged line would change the total.
TEST_F(TessaryTest, ConcurrentEmittersEachGetOneLine) {
  record();
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k)
        tessary_->emit_event(Event::turn_started().agent_id(fmt::format("a{}", i)));
    });
  // All threads must have ended before the totals are read, or the counts could still be growing.
  for (auto& th : threads) th.join();
  EXPECT_EQ(logged().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(tessary_->stats().event_count("turn_started"),
            static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tarnwick
