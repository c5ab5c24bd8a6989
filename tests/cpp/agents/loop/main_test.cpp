// The run lifecycle with scripted agent loops: starting, the run loop, ending reasons,
// draining, and finish calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agents/tasks/tessary.hpp"
#include "agents/tasks/tessary_support.hpp"
#include "json/json.hpp"
#include "runtime/time.hpp"

namespace tarnwick {
namespace {

using agents::FinishReason;
using runtime::testing::eventually;
using runtime::testing::run_sync;
using testing::TessaryTest;

// Waits a moment for new work, or less when the run leaves Running. (How an agent polls;
// no test synchronises on it.)
asio::awaitable<void> idle(const std::shared_ptr<Tessary>& t) {
  using namespace asio::experimental::awaitable_operators;
  // Both waits are awaitables that do not run until co_awaited. The || operator resumes when the
  // first one completes and cancels the other, so a nap ends early once draining begins and no
  // timer is left behind. Awaitables are move-only, hence the moves.
  auto nap = runtime::sleep_for(std::chrono::milliseconds(1));
  auto drained = t->run()->until_draining();
  co_await (std::move(nap) || std::move(drained));
}

// Claims the tasks of its label and finishes each with "done <id>".
asio::awaitable<void> finisher(Agent agent, std::shared_ptr<Tessary> t) {
  // The phase is checked between tasks, so a task already claimed is finished even if draining
  // begins meanwhile. When nothing is claimable the loop naps instead of leaving, which lets it
  // pick up tasks added later in the run.
  while (t->run()->phase().is_running()) {
    auto task = t->claim_todo(agent.label(), agent.get_id(), tasks::now_millis());
    if (!task) {
      co_await idle(t);
      continue;
    }
    t->emit_event(Event::task_started().task_id(task->id()).agent_id(agent.get_id()));
    t->emit_event(Event::turn_started().task_id(task->id()).agent_id(agent.get_id()));
    (void)t->set_task_finished(task->id(), Json("done " + task->id()));
  }
}

// Never claims anything.
asio::awaitable<void> bystander(Agent, std::shared_ptr<Tessary> t) {
  co_await t->run()->until_draining();
}

// Claims one task, then emits turns until the run leaves Running.
asio::awaitable<void> turner(Agent agent, std::shared_ptr<Tessary> t) {
  // The claim happens once, before the loop. If there is nothing to claim, id stays empty and
  // turns are still emitted under that empty id. The task is not finished here, so it stays
  // InProgress after the run ends.
  auto task = t->claim_todo(agent.label(), agent.get_id(), tasks::now_millis());
  const std::string id = task ? task->id() : std::string();
  if (task) t->emit_event(Event::task_started().task_id(id).agent_id(agent.get_id()));
  while (t->run()->phase().is_running()) {
    // One round reports one turn, 10 input tokens and 5 output tokens. The policy tests choose
    // their limits to fit these amounts.
    Event turn = Event::turn_started().task_id(id).agent_id(agent.get_id());
    Event request =
        Event(std::string(event_names::kRequestFinished))
            .task_id(id)
            .data(Json{{"model", "m"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
    t->emit_event(std::move(turn));
    t->emit_event(std::move(request));
    co_await idle(t);
  }
}

// An interactive agent: claims a task and answers it in plain text, then waits for the user.
asio::awaitable<void> conversant(Agent agent, std::shared_ptr<Tessary> t) {
  while (t->run()->phase().is_running()) {
    // A claimed task becomes InProgress, so later rounds do not claim it again and the agent
    // greets it once. After that the loop just polls, leaving the task open with an assistant
    // reply as its last one.
    auto task = t->claim_todo(agent.label(), agent.get_id(), tasks::now_millis());
    if (task) {
      t->emit_event(Event::task_started().task_id(task->id()).agent_id(agent.get_id()));
      // As a model request does: the reply first, then its event.
      t->append_reply(task->id(), Reply::assistant({ContentBlock{ContentBlock::Text{"hello"}}}));
      t->emit_event(Event(std::string(event_names::kRequestFinished)).task_id(task->id()));
    }
    co_await idle(t);
  }
}

asio::awaitable<void> thrower(Agent, std::shared_ptr<Tessary>) {
  throw std::runtime_error("agent loop failed");
  // This unreachable co_return makes the function a coroutine. Without it the exception would
  // leave the plain function call, before any awaitable existed, instead of surfacing while the
  // loop is being awaited.
  co_return;
}

class RunTest : public TessaryTest {
 protected:
  void SetUp() override {
    TessaryTest::SetUp();
    // The recorder follows the tessary_ that exists at this moment. A test that replaces tessary_
    // must call record() again, or events_ keeps showing the old session.
    events_ = record();
  }
  void TearDown() override {
    // No run outlives its test.
    if (tessary_->has_run_loop() || !tessary_->run()->phase().is_running()) {
      // Draining is requested first because bystander and similar loops leave only when the run
      // stops being Running. The condition skips a session with no run loop whose phase still
      // reads Running, as in tests that only claim or query tasks: there, no loop exists to end
      // the wait.
      tessary_->run()->set_draining(FinishReason::drained());
      run_sync(tessary_->run()->until_finished());
    }
    TessaryTest::TearDown();
  }

  // Sets the loop for the whole session, not just for this agent, and does so before appending,
  // because an agent appended during a run is started right away. The returned reference points
  // into agents_, so a later add_agent call may invalidate it. Without a label the agent claims
  // tasks that have no label.
  Agent& add_agent(Tessary::AgentLoop loop, std::optional<std::string> label = std::nullopt,
                   bool interactive = false) {
    tessary_->set_agent_loop(std::move(loop));
    auto agent = Agent::create();
    EXPECT_TRUE(agent.has_value());
    agent->label(std::move(label)).interactive(interactive);
    tessary_->append_agent(*agent);
    agents_.push_back(std::move(*agent));
    return agents_.back();
  }

  // Blocks the test thread until the finish call completes. The call starts a run by itself if one
  // is needed, so most tests have no explicit start().
  std::vector<Json> finish() { return run_sync(tessary_->finish()); }
  std::vector<Json> finish_tasks(std::string_view text) {
    return run_sync(tessary_->finish_tasks(tql(text)));
  }

  // Reads the first run_finished event of the recording, and returns a null Json when there is
  // none. A test with several runs has to collect the outcomes itself.
  Json outcome() const {
    for (const auto& e : events_->events())
      if (e.name() == "run_finished") return e.data()["outcome"];
    return Json();
  }

  std::shared_ptr<testing::Recorder> events_;
  std::vector<Agent> agents_;
};

TEST_F(RunTest, ARunDrainsWhenNothingIsPending) {
  add_agent(finisher);
  for (int i = 0; i < 3; ++i) add(Json(i));
  // Ids are given in the order of the add calls, starting at t-1, and the results come back in
  // that same order.
  EXPECT_EQ(finish(), (std::vector<Json>{Json("done t-1"), Json("done t-2"), Json("done t-3")}));
  EXPECT_EQ(tessary_->run()->phase(), agents::Phase::finished(FinishReason::drained()));
  EXPECT_EQ(outcome(), Json("drained"));
  EXPECT_FALSE(tessary_->has_run_loop());  // the finish call dropped the finished loop
  const auto names = events_->names();
  // The tasks were added before finish() started the run, so their creation comes ahead of
  // run_started.
  EXPECT_EQ(names.front(), "task_created");
  EXPECT_EQ(events_->count("run_started"), 1u);
  EXPECT_EQ(names.back(), "run_finished");
  EXPECT_EQ(tessary_->waiting_finish_calls(), 0u);
  EXPECT_EQ(tessary_->finalizing(), 0u);
  EXPECT_TRUE(tessary_->get_duration());

  // Finished, nothing claimable: a finish call answers at once and starts nothing.
  EXPECT_EQ(finish().size(), 3u);
  EXPECT_EQ(events_->count("run_started"), 1u);
}

TEST_F(RunTest, FinishCallsRunTheAwaitedHandlersWithTheirScope) {
  add_agent(finisher);
  std::mutex m;
  std::vector<std::string> seen;
  // The handler compares this pointer by identity, so the test passes only if the very same scope
  // object reaches it, not an equal copy.
  auto scope_data = std::make_shared<int>(1);
  tessary_->on_result_async(
      [&](std::shared_ptr<Tessary>, Task t, Json r, CallScope s) -> Tessary::AwaitedWork {
        // The handler may run on a runtime thread while the test thread owns the vector, so both
        // sides take the lock.
        std::lock_guard lock(m);
        seen.push_back(t.id() + (s.data == scope_data ? " in scope " : " without scope ") +
                       r.get<std::string>());
        // Makes the lambda a coroutine, as its awaited return type demands, although it has
        // nothing to wait for.
        co_return;
      });
  add(Json(1));
  add(Json(2));
  auto results = run_sync(tessary_->finish(CallScope{scope_data}));
  EXPECT_EQ(results.size(), 2u);
  // No extra wait is needed before reading seen: finish() returns after the awaited handlers have
  // completed.
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"t-1 in scope done t-1", "t-2 in scope done t-2"}));
}

TEST_F(RunTest, ResultsLeaveOutFailedAndResultlessTasks) {
  add_agent(bystander);
  const auto a = add(Json(1));
  const auto b = add(Json(2));
  const auto c = add(Json(3));
  // Three ways for a task to end before the run starts: failed, finished without a result, and
  // finished with one. Only the last adds an entry to the results; the others leave no null
  // placeholder.
  ASSERT_TRUE(tessary_->set_task_failed(a));
  ASSERT_TRUE(tessary_->set_final_status(b, Status::Finished));
  ASSERT_TRUE(tessary_->set_task_finished(c, Json("c")));
  EXPECT_EQ(finish(), std::vector<Json>{Json("c")});
}

TEST_F(RunTest, EachPolicyLimitEndsTheRun) {
  struct Case {
    const char* what;
    Policy policy;
    const char* violation;
  };
  // Builds a Policy with one field changed inside an expression, so the table below can be const
  // and each row sets a single limit.
  auto with = [](auto set) {
    Policy p;
    set(p);
    return p;
  };
  // With the amounts turner reports, the token limits are crossed on the third request: input goes
  // 10, 20, 30 against 25, and output goes 5, 10, 15 against 12. The time row needs no count,
  // since turner keeps its task open until the run ends.
  const std::vector<Case> cases = {
      {"turns", with([](Policy& p) { p.max_turns = 3; }), "turns"},
      {"input tokens", with([](Policy& p) { p.max_input_tokens = 25; }), "input_tokens"},
      {"output tokens", with([](Policy& p) { p.max_output_tokens = 12; }), "output_tokens"},
      {"time", with([](Policy& p) { p.max_time = std::chrono::milliseconds(5); }), "time"},
  };
  for (const auto& c : cases) {
    // A fresh session with its own directory gives each row new counters and a first task called
    // t-1. The recorder is renewed right after, so outcome() reads this row's run and not the
    // previous one.
    tessary_ = Tessary::create();
    tessary_->set_dir(dir_ / c.what);
    events_ = record();
    tessary_->set_policy(c.policy);
    add_agent(turner);
    add(Json(1));
    EXPECT_TRUE(finish().empty()) << c.what;  // the task stayed in progress
    EXPECT_EQ(outcome(), (Json{{"policy_violated", c.violation}})) << c.what;
    auto reason = tessary_->get_finish_reason();
    ASSERT_TRUE(reason) << c.what;
    // The reason has two forms: an object with a policy_violated key in the event, and this flat
    // text, for example policy_violated(turns).
    EXPECT_EQ(agents::to_string(*reason), fmt::format("policy_violated({})", c.violation))
        << c.what;
    EXPECT_TRUE(tessary_->run()->is_finished()) << c.what;
    EXPECT_EQ(task("t-1").status(), Status::InProgress) << c.what;
  }
}

TEST_F(RunTest, ACancelledRunEndsCancelledAndANewStartForgetsIt) {
  add_agent(bystander);
  add(Json(1));
  add(Json(2));
  // The order matters: a start that begins a new run drops the cancel filters, as the second half
  // of this test shows. Cancelling first and letting finish() start the run would lose the
  // cancellation.
  tessary_->start();
  tessary_->cancel_all_tasks();
  EXPECT_TRUE(finish().empty());
  EXPECT_EQ(outcome(), Json("cancelled"));
  EXPECT_EQ(tessary_->get_finish_reason(), FinishReason::cancelled());

  // Cancelled tasks are not claimable, so only an explicit start runs them again.
  tessary_->set_agent_loop(finisher);
  // The new loop is set before this start so that the second run uses it. By the time start()
  // returns, the filters are gone and the tasks read as not cancelled, so they can be claimed
  // again.
  tessary_->start();
  EXPECT_EQ(events_->count("run_started"), 2u);
  EXPECT_TRUE(tessary_->cancel_filters().empty());
  EXPECT_FALSE(task("t-1").cancelled());
  EXPECT_EQ(finish(), (std::vector<Json>{Json("done t-1"), Json("done t-2")}));
}

// Another process reading the session, or the caller reading the file, sees the run's end
// as soon as the finish call returns, however the run ended.
TEST_F(RunTest, WhenFinishReturnsTheRunsEventsAreInTheLog) {
  struct Case {
    const char* what;
    Tessary::AgentLoop loop;
    bool limit;
    bool cancel;
    // Compared with the compact JSON text of the event's outcome, so a plain string keeps its
    // quotes here.
    const char* outcome;
  };
  // The two cancelled rows differ in their agent: bystander leaves both tasks unclaimed, while
  // turner may already be working on one when the cancellation arrives.
  const std::vector<Case> cases = {
      {"drained", finisher, false, false, "\"drained\""},
      {"limit", turner, true, false, "{\"policy_violated\":\"turns\"}"},
      {"cancelled", bystander, false, true, "\"cancelled\""},
      {"cancelled while worked", turner, false, true, "\"cancelled\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tessary_ = Tessary::create();
    tessary_->set_dir(dir_ / c.what);
    events_ = record();
    // The run's end is told before the run counts as finished.
    std::atomic<int> finished_before_its_event{-1};
    // The counter has three readings: -1 means the event never came, 0 that the run was not yet
    // finished when it came, and 1 that it already was. Starting at -1 keeps a missing event from
    // passing as 0.
    tessary_->on_event([&](const std::shared_ptr<Tessary>& t, const Event& e) {
      if (e.name() == "run_finished") finished_before_its_event = t->run()->is_finished();
    });
    if (c.limit) {
      Policy p;
      p.max_turns = 3;
      tessary_->set_policy(p);
    }
    add_agent(c.loop);
    add(Json(1));
    add(Json(2));
    // The run has to be going before the cancellation, because starting a new run would clear it.
    if (c.cancel) {
      tessary_->start();
      tessary_->cancel_all_tasks();
    }
    (void)finish();
    // Read at once: the handlers saw every event, and the file holds the same, in order.
    const auto in_file = logged();
    ASSERT_FALSE(in_file.empty());
    EXPECT_EQ(in_file.back().name(), "run_finished");
    EXPECT_EQ(json::compact(in_file.back().data()["outcome"]), c.outcome);
    // Equal sizes show that no event was still waiting to be written, and none was written without
    // reaching the handlers.
    EXPECT_EQ(in_file.size(), events_->events().size());
    EXPECT_EQ(finished_before_its_event, 0);
    EXPECT_EQ(std::count_if(in_file.begin(), in_file.end(),
                            [](const Event& e) { return e.name() == "run_started"; }),
              1);
  }
}

TEST_F(RunTest, StartDuringARunChangesNothing) {
  add_agent(bystander);
  add(Json(1));
  tessary_->start();
  // This filter is what the second start must not touch. While a run is going, start() neither
  // emits run_started nor clears the filters, unlike a start after a finished run.
  tessary_->cancel_tasks(tql("task.id = t-1"));
  tessary_->start();
  EXPECT_EQ(events_->count("run_started"), 1u);
  EXPECT_EQ(tessary_->cancel_filters().size(), 1u);  // still recorded
  EXPECT_TRUE(task("t-1").cancelled());
}

TEST_F(RunTest, ConcurrentStartsSpawnOneRunLoop) {
  // Counts calls of the agent loop. With one agent, a second run loop would call it again and
  // raise the count to 2.
  std::atomic<int> loops{0};
  add_agent([&loops](Agent a, std::shared_ptr<Tessary> t) {
    ++loops;
    return bystander(std::move(a), std::move(t));
  });
  // A "run_started" handler that starts again must not start a second run either.
  tessary_->on_event([](const std::shared_ptr<Tessary>& t, const Event& e) {
    // This calls start() from inside the first start's own event, so it also shows that the nested
    // call returns instead of blocking or recursing.
    if (e.name() == "run_started") t->start();
  });
  // Holds the threads in a spin until all eight exist, so that their start() calls overlap as much
  // as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      tessary_->start();
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(events_->count("run_started"), 1u);
  // Polled because start() can return before the agent loop has been called on its worker.
  ASSERT_TRUE(eventually([&] { return loops.load() == 1; }));
  // The run is ended here and not left to TearDown because the agent loop refers to the local
  // counter, which must outlive it. It also lets the last check catch a second loop that started
  // late.
  tessary_->run()->set_draining(FinishReason::drained());
  run_sync(tessary_->run()->until_finished());
  EXPECT_EQ(loops.load(), 1);
}

TEST_F(RunTest, FinishCallsReturnForTheirOwnTasksWhileTheRunGoesOn) {
  add_agent(finisher, "a");
  add(Json(1), "a");
  add(Json(2), "b");  // nobody claims it
  add(Json(3), "a");
  // The call waits for the tasks its query selects, t-1 and t-3, while draining looks at all
  // tasks. The unclaimed t-2 therefore keeps the run going after the call has its answer.
  EXPECT_EQ(finish_tasks("task.label = a"),
            (std::vector<Json>{Json("done t-1"), Json("done t-3")}));
  EXPECT_TRUE(tessary_->run()->phase().is_running());  // t-2 is still pending elsewhere
  EXPECT_EQ(events_->count("run_finished"), 0u);

  // A fixed selection by events, and one that selects nothing.
  EXPECT_EQ(finish_tasks("event.name = task_finished AND task.label = a"),
            (std::vector<Json>{Json("done t-1"), Json("done t-3")}));
  // An empty selection has nothing to wait for, so the call returns with no results and does not
  // end the run.
  EXPECT_TRUE(finish_tasks("event.name = knowledge_read").empty());
  EXPECT_TRUE(tessary_->run()->phase().is_running());
}

TEST_F(RunTest, SeveralFinishCallsWaitAtOnce) {
  add_agent(bystander);
  for (int i = 0; i < 3; ++i) add(Json(i), fmt::format("l{}", i));
  std::vector<runtime::JoinHandle<std::vector<Json>>> waits;
  for (int i = 0; i < 3; ++i)
    waits.push_back(
        runtime::spawn(tessary_->finish_tasks(tql(fmt::format("task.label = l{}", i)))));
  // All three calls must be registered before any task ends; otherwise a late one would find its
  // task already done and never wait beside the others.
  ASSERT_TRUE(eventually([&] { return tessary_->waiting_finish_calls() == 3; }));
  // Tasks end in reverse order, t-3 first, so a call that answered for whichever task ended first
  // would return the wrong value. For i = 2 the task is t-3, its label is l2 and its result is 2.
  for (int i = 2; i >= 0; --i)
    ASSERT_TRUE(tessary_->set_task_finished(fmt::format("t-{}", i + 1), Json(i)));
  for (int i = 0; i < 3; ++i) {
    auto got = run_sync(waits[i].join());
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, std::vector<Json>{Json(i)}) << i;
  }
  EXPECT_EQ(tessary_->waiting_finish_calls(), 0u);
  EXPECT_EQ(outcome(), Json("drained"));  // the last one found nothing pending anywhere
}

TEST_F(RunTest, AnInteractiveTaskWaitingForTheUserIsNotWaitedFor) {
  add_agent(conversant, std::nullopt, /*interactive=*/true);
  const auto id = add(Json("hi"));
  // The answer is empty because the task has no result. The call returns once the agent has
  // replied in plain text, since the next move is then the user's.
  EXPECT_FALSE(run_sync(tessary_->finish_task(tql("task.id = " + id))));
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::InProgress);
  EXPECT_FALSE(t.replies().empty());
  // The waiting task is InProgress, yet it still counts here, and this goes with the run staying
  // open for the user's answer.
  EXPECT_TRUE(tessary_->anything_claimable());
  EXPECT_TRUE(tessary_->run()->phase().is_running());  // not drained
  EXPECT_EQ(tessary_->interactive_agents(),
            (std::set<std::string, std::less<>>{agents_.back().get_id()}));
  // The host closes it.
  ASSERT_TRUE(tessary_->set_task_finished(id, Json("closed")));
  EXPECT_EQ(finish(), std::vector<Json>{Json("closed")});
}

TEST_F(RunTest, DroppingAWaitingCallLeavesTheRunAlone) {
  add_agent(bystander);
  add(Json(1));
  auto wait = runtime::spawn(tessary_->finish());
  // Aborting before the call is registered would prove nothing about the cleanup of a waiting
  // call.
  ASSERT_TRUE(eventually([&] { return tessary_->waiting_finish_calls() == 1; }));
  const auto phase = tessary_->run()->phase();
  wait.abort();
  auto joined = run_sync(wait.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  // Cancelling must undo the call's registration. A count left above zero would describe a caller
  // that no longer exists.
  EXPECT_EQ(tessary_->waiting_finish_calls(), 0u);
  EXPECT_EQ(tessary_->finalizing_waiters(), 0u);
  EXPECT_EQ(tessary_->run()->phase(), phase);
  EXPECT_TRUE(tessary_->has_run_loop());
  EXPECT_EQ(events_->count("run_finished"), 0u);
  // The run still answers a later caller.
  ASSERT_TRUE(tessary_->set_task_finished("t-1", Json(1)));
  EXPECT_EQ(finish(), std::vector<Json>{Json(1)});
}

TEST_F(RunTest, AgentsAddedDuringARunAreStarted) {
  // The run starts with neither agents nor tasks and has to stay open. Appending the agent
  // afterwards is enough to get its loop going, without another start().
  tessary_->start();
  add(Json(1));
  add_agent(finisher);
  EXPECT_EQ(finish(), std::vector<Json>{Json("done t-1")});
}

TEST_F(RunTest, AFailingAgentLoopDoesNotStopTheRun) {
  add_agent(thrower);
  // There is no task to wait for, so the run drains as usual. The exception ends the agent's loop
  // without reaching the finish call or changing the outcome.
  EXPECT_TRUE(finish().empty());
  EXPECT_EQ(outcome(), Json("drained"));
}

TEST_F(RunTest, EachRunMeasuresItsOwnTime) {
  add_agent(finisher);
  add(Json(1));
  ASSERT_EQ(finish().size(), 1u);
  ASSERT_TRUE(tessary_->get_duration());  // stopped by run_finished
  // A second run restarts the clock: max_time measures from its own first task.
  Policy p;
  p.max_time = std::chrono::milliseconds(20);
  tessary_->set_policy(p);
  // turner never finishes t-2, so the time limit is what ends the second run. The loop and the
  // policy are set between the runs, before the finish call starts the next one.
  tessary_->set_agent_loop(turner);
  add(Json(2));
  EXPECT_TRUE(finish_tasks("task.id = t-2").empty());
  std::vector<Json> outcomes;
  for (const auto& e : events_->events())
    if (e.name() == "run_finished") outcomes.push_back(e.data()["outcome"]);
  EXPECT_EQ(outcomes, (std::vector<Json>{Json("drained"), Json{{"policy_violated", "time"}}}));
}

TEST_F(RunTest, ClaimTakesTheEarliestTodoTaskOfItsLabel) {
  // Builds a task with a chosen creation time and status, which add() gives no way to set here.
  // The id is used as the body first and moved afterwards; the other order would read a moved-from
  // string.
  auto made = [](std::string id, std::uint64_t created, std::optional<std::string> label,
                 Status status = Status::Todo) {
    Task t{Json(id)};
    t.set_id(std::move(id));
    t.set_created_at(created);
    t.set_label(std::move(label));
    t.set_status(status);
    return t;
  };
  tessary_->restore_tasks({made("t-10", 5, std::nullopt), made("t-2", 5, std::nullopt),
                           made("t-1", 9, std::nullopt), made("t-3", 1, "x"),
                           made("t-4", 2, std::nullopt, Status::InProgress),
                           made("t-5", 3, std::nullopt)});
  tessary_->cancel_tasks(tql("task.id = t-5"));
  std::vector<std::string> order;
  // Unlabelled claims skip t-3 (label x), t-4 (already InProgress) and t-5 (cancelled), although
  // these are the oldest. Of the rest, t-2 and t-10 share creation time 5 and the number in the id
  // decides, where comparing text would put t-10 first. t-1 follows with time 9.
  while (auto t = tessary_->claim_todo(std::nullopt, "agent-7", 42)) {
    EXPECT_EQ(t->status(), Status::InProgress);
    EXPECT_EQ(t->assignee(), "agent-7");
    EXPECT_EQ(t->started_at(), 42u);
    order.push_back(t->id());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t-2", "t-10", "t-1"}));
  EXPECT_EQ(tessary_->claim_todo("x", "agent-8", 1)->id(), "t-3");
  EXPECT_FALSE(tessary_->claim_todo("x", "agent-8", 1));
  EXPECT_EQ(task("t-2").status(), Status::InProgress);
  // The claim is also written to disk: the task's record already names the assignee when
  // claim_todo has returned.
  auto text = persistence::read_file(task::task_record_path(dir_, "t-2"));
  ASSERT_TRUE(text);
  EXPECT_EQ(Task::read_record(*text)->assignee(), "agent-7");
  // A task finished while still todo is never claimed later.
  add(Json(1));
  // The new task is t-11 because numbering continues after the highest restored id, t-10.
  ASSERT_TRUE(tessary_->set_task_failed("t-11"));
  EXPECT_FALSE(tessary_->claim_todo(std::nullopt, "agent-7", 1));
}

TEST_F(RunTest, PendingRules) {
  add_agent(bystander, std::nullopt, true);
  const auto id = add(Json(1));
  // An empty list is not pending, and neither is an unknown id. One pending id in the list is
  // enough, so t-99 does not spoil the answer for the list that also holds the real task.
  EXPECT_FALSE(tessary_->pending_ids({}));
  EXPECT_TRUE(tessary_->pending_ids({id, "t-99"}));
  EXPECT_FALSE(tessary_->pending_ids({"t-99"}));
  EXPECT_TRUE(tessary_->pending(tql("task.id = " + id)));
  // Waiting on the user: assigned to an interactive agent, last reply from the assistant
  // without a tool call.
  auto claimed = tessary_->claim_todo(std::nullopt, agents_.back().get_id(), 1);
  ASSERT_TRUE(claimed);
  tessary_->append_reply(id, Reply::assistant({ContentBlock{ContentBlock::Text{"?"}}}));
  EXPECT_FALSE(tessary_->pending(tql("task.id = " + id)));
  EXPECT_FALSE(tessary_->pending_ids({id}));
  // The two questions differ on purpose: a finish call need not wait for a task that is waiting on
  // the user, but the task still counts as open work for the session.
  EXPECT_TRUE(tessary_->anything_pending());
  // The user's reply is now the last one, so the next move is the agent's and the task is pending
  // again.
  tessary_->append_reply(id, Reply::user_text("answer"));
  EXPECT_TRUE(tessary_->pending_ids({id}));
  EXPECT_EQ(tessary_->get_model_for_agent(agents_.back().get_id()), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
