// The tool-call turn: batching, the cap of ten, name repair, lookup and argument failures,
// timeouts, panics, the budget, offloading and the order of events.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agents/loop/loop_support.hpp"
#include "agents/loop/tool_call.hpp"

namespace tarnwick {
namespace {

using runtime::testing::run_sync;
using Call = ContentBlock::ToolUse;

// A call's outcome is read once from the tool's event: what the model sees, the offloaded
// file, the failure's kind, the repairs; the event to emit carries the call's name and id.
TEST(CallOutcomeTest, ReadFromTheToolsEvent) {
  // The name and id checked below come from this call; the arguments are empty because only the
  // event decides the outcome.
  const Call call{"c-1", "grep", Json::object()};
  struct Case {
    const char* name;
    Event event;
    bool succeeded;
    std::string content, path, kind;
    // Entries that are not text are dropped: the "repaired" row lists a string and the number 7
    // and expects the string alone.
    std::vector<std::string> repairs;
  };
  const std::vector<Case> cases = {
      {"output", Event::tool_call_finished("found 3"), true, "found 3", "", "", {}},
      {"offloaded",
       Event(std::string(event_names::kToolCallFinished))
           .data(Json{{"output", "notice"}, {"output_path", "tasks/t-1/outputs/c-1.txt"}}),
       true, "notice", "tasks/t-1/outputs/c-1.txt", "", {}},
      {"repaired",
       Event(std::string(event_names::kToolCallFinished))
           .data(Json{{"output", "ok"}, {"repairs", {"`n` read as a number", 7}}}),
       true, "ok", "", "", {"`n` read as a number"}},
      {"failure with its kind",
       Event(std::string(event_names::kToolCallFailed))
           .data(Json{{"message", "no such file"}, {"kind", "not_found"}}),
       false, "no such file", "", "not_found", {}},
      {"failure without a kind", Event::tool_call_failed("broke"), false, "broke", "",
       "execution_failed", {}},
      {"data that is no object", Event(std::string(event_names::kToolCallFailed)).data(Json(3)),
       false, "", "", "execution_failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Content is taken from "output" on success and from "message" on failure. A failure that
    // gives no kind falls back to "execution_failed", and data without the expected fields leaves
    // the content empty.
    auto out = agents::loop::read_outcome(c.event, call);
    EXPECT_EQ(out.succeeded, c.succeeded);
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(out.output_path, c.path);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.repairs, c.repairs);
    // The last row feeds the bare number 3, which has no keys to look up; its content and fallback
    // kind have been checked above.
    if (out.event.data().is_object()) {
      EXPECT_EQ(out.event.data()["tool_name"], "grep");
      EXPECT_EQ(out.event.data()["call_id"], "c-1");
      // The fallback kind must also be written into the event, so that a listener and the outcome
      // agree: "broke" carries "execution_failed" in both.
      if (!c.succeeded) EXPECT_EQ(out.event.data()["kind"], c.kind);
    }
  }
}

// Counts calls in flight; each call stays a moment so that overlapping ones are seen.
struct Probe {
  std::atomic<int> now{0};
  // The highest value `now` has reached, which is the largest number of calls seen running
  // together.
  std::atomic<int> most{0};
  // Guards the log alone; the two counters are atomic and need no lock.
  std::mutex mutex;
  std::vector<std::string> log;  // "start name", "end name"

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
};

// Runs tool calls through Agent::call_tools directly, without a model. Each test builds a turn for
// the one task in id_, passes it the calls of a reply, then checks three places: the results in
// the task's last reply, the emitted events, and the setback count kept in the turn.
class ToolTurnTest : public testing::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    agent_ = make_agent();
    // The task is put in progress under this agent's id, so the agent must be made first.
    id_ = in_progress(agent_.get_id());
  }

  // A tool that takes `ms` milliseconds and reports to the probe.
  static Tool probed(std::string name, bool concurrent, std::shared_ptr<Probe> probe, int ms = 30) {
    Tool t = Tool::create(name).description("probed");
    t.concurrent = concurrent;
    // Captured by value because the handler runs after this function has returned; the shared
    // pointer keeps the probe alive for as long as the tool holds it.
    t.handler_with_context<Json>([probe, name, ms](Json, ToolContext) -> asio::awaitable<Event> {
      const int in = ++probe->now;
      int seen = probe->most.load();
      // Raises the high-water mark without a lock. A failed exchange reloads `seen`, so the loop
      // ends either when this call has stored its count or when another has stored one at least as
      // high. With 2 stored and in = 3 it tries to replace 2 by 3.
      while (in > seen && !probe->most.compare_exchange_weak(seen, in)) {
      }
      probe->note("start " + name);
      co_await runtime::sleep_for(std::chrono::milliseconds(ms));
      probe->note("end " + name);
      // Lowered only after the wait, so calls that overlap during it are counted together.
      --probe->now;
      co_return Event::tool_call_finished(name + " done");
    });
    return t;
  }

  // Runs one tool turn to its end. True means the task may go on, false that the setback budget
  // has failed it. `cut` is a call whose arguments the output limit broke off; it is passed apart
  // from the complete calls because it must not run.
  bool call(agents::loop::Turn& turn, std::vector<Call> calls,
            std::optional<Call> cut = std::nullopt) {
    return run_sync(agent_.call_tools(turn, std::move(calls), std::move(cut)));
  }

  // The results of the last reply.
  std::vector<ReplyContent::ToolResult> results() const {
    std::vector<ReplyContent::ToolResult> out;
    const auto t = task(id_);
    // Before the first tool turn the task may hold no reply, and back() on an empty list is
    // undefined.
    if (t.replies().empty()) return out;
    for (const auto& item : t.replies().back().content)
      if (const auto* r = item.get_if<ReplyContent::ToolResult>()) out.push_back(*r);
    return out;
  }

  // Only a starting value: SetUp replaces it before the test body runs.
  Agent agent_ = make_agent();
  std::string id_;
};

// Neighbouring calls to concurrent tools form one batch, while a call to a tool that is not
// concurrent waits for the batch before it and runs alone.
TEST_F(ToolTurnTest, ConsecutiveConcurrentCallsRunTogetherOthersAlone) {
  auto probe = std::make_shared<Probe>();
  auto t = turn(id_, {probed("read_file", true, probe), probed("write_file", false, probe)});
  ASSERT_TRUE(call(t, {{"c1", "read_file", Json::object()},
                       {"c2", "read_file", Json::object()},
                       {"c3", "read_file", Json::object()},
                       {"c4", "write_file", Json::object()}}));
  // Exactly three: fewer would mean the reads ran one after another, four that the write joined
  // them.
  EXPECT_EQ(probe->most.load(), 3);
  // The write starts only after all three reads have ended.
  const auto& log = probe->log;
  // Four calls with two lines each make 8 lines. The reads fill indices 0 to 5 in whatever order
  // they overlap, so the write must begin at index 6.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[6], "start write_file");
  const auto r = results();
  ASSERT_EQ(r.size(), 4u);
  // Results stand in the order of the calls, not in the order in which the calls ended.
  EXPECT_EQ(r[0].tool_use_id, "c1");
  EXPECT_EQ(r[3].tool_use_id, "c4");
  EXPECT_EQ(r[3].content, "write_file done");
  EXPECT_TRUE(r[3].succeeded);
}

// Twelve calls go past the cap by two. The extra ones wait for their turn and are not dropped,
// which is why all twelve have results.
TEST_F(ToolTurnTest, AtMostTenCallsRunAtOnce) {
  auto probe = std::make_shared<Probe>();
  auto t = turn(id_, {probed("look", true, probe, 40)});
  std::vector<Call> calls;
  for (int i = 0; i < 12; ++i) calls.push_back({"c" + std::to_string(i), "look", Json::object()});
  ASSERT_TRUE(call(t, calls));
  // Equality checks both sides: no more than ten at once, and the cap is really used.
  EXPECT_EQ(probe->most.load(), 10);
  EXPECT_EQ(results().size(), 12u);
}

// A name that matches no tool as written is normalised and looked up again: `Read-File` becomes
// `read_file`. The call then runs as usual, and the repair is reported in an event of its own.
TEST_F(ToolTurnTest, NamesResolvedAfterNormalisingAreRepaired) {
  auto t =
      turn(id_, {tool("read_file", [](const Json&) { return Event::tool_call_finished("x"); })});
  ASSERT_TRUE(call(t, {{"c1", "Read-File", Json::object()}}));
  const auto repaired = named("tool_call_repaired");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].data(), (Json{{"tool_name", "read_file"},
                                      {"call_id", "c1"},
                                      {"kind", "call_malformed"},
                                      {"message", "resolved from `Read-File`"}}));
  const auto started = named("tool_call_started");
  ASSERT_EQ(started.size(), 1u);
  // From here on events carry the tool's registered name; what the model wrote remains only in the
  // repair message.
  EXPECT_EQ(started[0].data()["tool_name"], "read_file");
  EXPECT_EQ(named("tool_call_finished").at(0).data()["tool_name"], "read_file");
}

// A call that cannot be matched or validated becomes a failed result and the turn goes on. c1
// names no known tool, c2 lacks the required `n`, and c3 gives `n` the text "x", which cannot be
// read as an integer.
TEST_F(ToolTurnTest, UnknownToolsAndRejectedArgumentsAreFailedResults) {
  Tool strict = tool("strict", [](const Json&) { return Event::tool_call_finished("ran"); });
  // The result of schema() has to be dereferenced and assigned back for `strict` to carry the
  // schema.
  strict = *strict.schema(Json{
      {"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}, {"required", {"n"}}});
  Tool other = tool("alpha", [](const Json&) { return Event::tool_call_finished(""); });
  auto t = turn(id_, {strict, other});
  ASSERT_TRUE(call(t, {{"c1", "nope", Json::object()},
                       {"c2", "strict", Json::object()},
                       {"c3", "strict", Json{{"n", "x"}}}}));
  // All three count, whether the name or the arguments were at fault.
  EXPECT_EQ(t.setbacks, 3u);
  const auto r = results();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].succeeded);
  // The answer to an unknown name lists what can be called, sorted by name: `strict` was
  // registered first but comes second.
  EXPECT_NE(r[0].content.find("alpha, strict"), std::string::npos) << r[0].content;
  EXPECT_NE(r[1].content.find("Schema validation failed:"), std::string::npos) << r[1].content;

  const auto failed = named("tool_call_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].data()["kind"], "not_found");
  EXPECT_EQ(failed[0].directive(), "tool_not_found");
  EXPECT_EQ(failed[1].data()["kind"], "schema_failed");
  EXPECT_EQ(failed[1].directive(), "arguments_rejected");
  EXPECT_EQ(failed[1].data()["tool_name"], "strict");
  EXPECT_EQ(failed[1].data()["call_id"], "c2");
  // One "schema_retried" with the first schema failure and the count after the turn.
  const auto retried = named("schema_retried");
  ASSERT_EQ(retried.size(), 1u);
  // The attempt number is the setback count of the whole turn, so the unknown tool c1 is counted
  // too. The kind and message come from c2, the first call that failed its schema.
  EXPECT_EQ(retried[0].data()["attempt"], 3);
  EXPECT_EQ(retried[0].data()["max_attempts"], 10);
  EXPECT_EQ(retried[0].data()["kind"], "schema_failed");
  EXPECT_EQ(retried[0].data()["message"], r[1].content);
}

// An empty tool list has a directive of its own, apart from the one for a name that is missing
// from a list.
TEST_F(ToolTurnTest, NoToolsAtAll) {
  auto t = turn(id_, {});
  ASSERT_TRUE(call(t, {{"c1", "anything", Json::object()}}));
  EXPECT_EQ(named("tool_call_failed").at(0).directive(), "no_tools_registered");
}

// The text "5" is turned into the integer 5 to fit the schema before the handler runs. The handler
// returns its arguments as it received them, so the result shows the repaired value.
TEST_F(ToolTurnTest, RepairedArgumentsAreReportedBeforeTheOutcome) {
  Tool typed = tool("typed", [](const Json& a) { return Event::tool_call_finished(a.dump()); });
  typed = *typed.schema(Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}});
  auto t = turn(id_, {typed});
  ASSERT_TRUE(call(t, {{"c1", "typed", Json{{"n", "5"}}}}));
  EXPECT_EQ(results().at(0).content, R"({"n":5})");
  const auto names = events_->names();
  const auto repaired = std::find(names.begin(), names.end(), "tool_call_repaired");
  const auto finished = std::find(names.begin(), names.end(), "tool_call_finished");
  ASSERT_NE(repaired, names.end());
  // A listener learns that the arguments were changed before it sees what the call made of them.
  EXPECT_LT(repaired, finished);
  EXPECT_EQ(named("tool_call_repaired")[0].data()["kind"], "value_mistyped");
  // The changed value is named by its path in the arguments, here the top-level field `n`.
  EXPECT_EQ(named("tool_call_repaired")[0].data()["message"], "/n retyped");
}

// Three handlers that give no proper outcome: one runs too long, one throws, one returns an event
// that is neither finished nor failed. Each is turned into a failed call and a setback, and the
// other calls are still answered.
TEST_F(ToolTurnTest, TimeoutsAndPanicsAreFailedCalls) {
  Tool slow = Tool::create("slow").description("sleeps");
  slow.timeout = ToolTimeout::fixed(std::chrono::milliseconds(20));
  slow.handler_with_context<Json>([](Json, ToolContext) -> asio::awaitable<Event> {
    // Far longer than the 20 ms timeout, so the call can only end in time by being cut off.
    co_await runtime::sleep_for(std::chrono::seconds(30));
    co_return Event::tool_call_finished("late");
  });
  Tool broken = Tool::create("broken").description("throws");
  broken.handler_with_context<Json>([](Json, ToolContext) -> asio::awaitable<Event> {
    throw std::runtime_error("boom");
    // Not reached, but a co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the plain call and not the awaited one.
    co_return Event::tool_call_finished("never");
  });
  Tool bad = tool("bad", [](const Json&) { return Event("not_an_outcome"); });
  auto t = turn(id_, {slow, broken, bad});
  ASSERT_TRUE(call(t, {{"c1", "slow", Json::object()},
                       {"c2", "broken", Json::object()},
                       {"c3", "bad", Json::object()}}));
  const auto failed = named("tool_call_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].directive(), "tool_timed_out");
  // The message tells the model the limit that was passed, 20 ms.
  EXPECT_NE(failed[0].data()["message"].get<std::string>().find("20"), std::string::npos);
  EXPECT_EQ(failed[1].directive(), "tool_panicked");
  EXPECT_EQ(failed[2].data()["tool_name"], "bad");
  EXPECT_EQ(t.setbacks, 3u);
}

// Setbacks are counted in call order and a success sets them back to zero. Fail then ok leaves 0,
// ok then fail leaves 1, and a further failure in the next reply makes 2.
TEST_F(ToolTurnTest, TheBudgetCountsSetbacksSinceTheLastSuccess) {
  auto ok = tool("ok", [](const Json&) { return Event::tool_call_finished("fine"); });
  auto fail = tool("fail", [](const Json&) { return Event::tool_call_failed("no"); });
  auto t = turn(id_, {ok, fail});
  ASSERT_TRUE(call(t, {{"c1", "fail", Json::object()}, {"c2", "ok", Json::object()}}));
  EXPECT_EQ(t.setbacks, 0u);
  ASSERT_TRUE(call(t, {{"c3", "ok", Json::object()}, {"c4", "fail", Json::object()}}));
  EXPECT_EQ(t.setbacks, 1u);
  ASSERT_TRUE(call(t, {{"c5", "fail", Json::object()}}));
  EXPECT_EQ(t.setbacks, 2u);  // across replies

  // Two setbacks are already counted, so the failure of c6 makes 3. Reaching the limit is enough
  // to end the task; it need not be passed.
  t.policy.max_schema_retries = 3;
  EXPECT_FALSE(call(t, {{"c6", "fail", Json::object()}}));
  const auto violated = named("policy_violated");
  ASSERT_EQ(violated.size(), 1u);
  EXPECT_EQ(violated[0].data(), (Json{{"policy", "max_schema_retries"}, {"limit", 3}}));
  EXPECT_EQ(violated[0].task_id(), id_);
  EXPECT_EQ(task(id_).status(), Status::Failed);
}

// A call the output limit cut is answered after the calls that ran, without running: its
// result names the tool as the agent knows it and says why; it counts as a setback, so a model
// that keeps writing calls too long for its limit spends its budget.
TEST_F(ToolTurnTest, ACallTheOutputLimitCutIsAnsweredNotRun) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto ok = tool("ok", [](const Json&) { return Event::tool_call_finished("fine"); });
  auto write = tool("write_file", [ran](const Json&) {
    ++*ran;
    return Event::tool_call_finished("written");
  });
  auto t = turn(id_, {ok, write});
  // The cut call's arguments are a JSON string with the text that arrived, not an object. Its name
  // is still resolved, so the result can speak of `write_file`.
  ASSERT_TRUE(call(t, {{"c1", "ok", Json::object()}}, Call{"c2", "Write-File", Json("{\"pa")}));
  EXPECT_EQ(ran->load(), 0);
  // The success of c1 resets the count first; the cut call is counted after it, which leaves 1.
  EXPECT_EQ(t.setbacks, 1u);
  const auto r = results();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].succeeded);
  EXPECT_EQ(r[1].tool_use_id, "c2");
  EXPECT_FALSE(r[1].succeeded);
  EXPECT_EQ(r[1].content,
            "Your reply was cut off by the output limit while it was writing the arguments of "
            "`write_file`, so that call was not made. Call it again with arguments short enough "
            "to fit: split long content over several calls.");
  // Announced and answered: only the call that ran.
  ASSERT_EQ(named("tool_call_started").size(), 1u);
  EXPECT_EQ(named("tool_call_finished").size(), 1u);
  // The failed result exists only for the model: no failure event is emitted for a call that was
  // never announced.
  EXPECT_TRUE(named("tool_call_failed").empty());

  t.policy.max_schema_retries = 2;
  // With no complete call to reset the count, the cut call raises it from 1 to 2 and meets the
  // limit.
  EXPECT_FALSE(call(t, {}, Call{"c3", "write_file", Json("")}));
  EXPECT_EQ(ran->load(), 0);
  EXPECT_EQ(named("policy_violated").size(), 1u);
  EXPECT_EQ(task(id_).status(), Status::Failed);
}

// Zero setbacks already meet a limit of zero, so the task fails even though its only call
// succeeded.
TEST_F(ToolTurnTest, ABudgetOfZeroFailsEveryTurn) {
  auto ok = tool("ok", [](const Json&) { return Event::tool_call_finished("fine"); });
  auto t = turn(id_, {ok});
  t.policy.max_schema_retries = 0;
  EXPECT_FALSE(call(t, {{"c1", "ok", Json::object()}}));
  EXPECT_EQ(task(id_).status(), Status::Failed);
}

// An output of 60,000 characters is too large to hand to the model whole. The full text goes to a
// file, and the result holds a shorter text with the file's path.
TEST_F(ToolTurnTest, LargeOutputsAreOffloaded) {
  const std::string big(60'000, 'x');
  // The handler refers to `big`, which must therefore outlive the turn.
  auto t = turn(id_, {tool("big", [&](const Json&) { return Event::tool_call_finished(big); })});
  ASSERT_TRUE(call(t, {{"c1", "big", Json::object()}}));
  const auto r = results();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].path);
  EXPECT_LT(r[0].content.size(), big.size());
  const auto finished = named("tool_call_finished");
  EXPECT_TRUE(finished.at(0).data().contains("output_path"));
  // The path in the result is relative to the test's directory.
  auto stored = persistence::read_file(dir_ / *r[0].path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, big);
}

// Both starts are announced before any result is stored. The results are then stored as one reply,
// and only after that do the outcome events go out, so a listener that hears of an outcome can
// already find it in the task.
TEST_F(ToolTurnTest, EventsFollowTheResultReplyInCallOrder) {
  std::vector<std::string> order;
  std::mutex mutex;
  // The handler notes how many replies the task holds when each event arrives.
  tessary_->on_event([&](const std::shared_ptr<Tessary>& t, const Event& e) {
    // An event without a task id has no replies to count.
    if (e.task_id().empty()) return;
    auto current = t->get_task(e.task_id());
    // Taken after the lookup, so it is held only while the shared list is extended.
    std::lock_guard lock(mutex);
    order.push_back(e.name() + "@" + std::to_string(current ? current->replies().size() : 0));
  });
  auto ok = tool("ok", [](const Json&) { return Event::tool_call_finished("fine"); });
  auto fail = tool("fail", [](const Json&) { return Event::tool_call_failed("no"); });
  auto t = turn(id_, {ok, fail});
  ASSERT_TRUE(call(t, {{"c1", "ok", Json::object()}, {"c2", "fail", Json::object()}}));
  // The number after @ is the count of replies. It goes from 0 to 1 once for both calls, and the
  // outcomes keep the order of c1 and c2 although one succeeded and the other failed.
  EXPECT_EQ(order, (std::vector<std::string>{"tool_call_started@0", "tool_call_started@0",
                                             "tool_call_finished@1", "tool_call_failed@1"}));
  const auto finished = named("tool_call_finished");
  EXPECT_EQ(finished[0].data()["call_id"], "c1");
  EXPECT_EQ(finished[0].agent_id(), agent_.get_id());
  EXPECT_EQ(finished[0].task_id(), id_);
}

// Upper case sorts before lower case in byte order, so "B" comes ahead of "a_b"; sorting without
// regard to case would put it later.
TEST(AvailableNames, SortedByBytes) {
  std::vector<Tool> tools = {Tool::create("b"), Tool::create("B"), Tool::create("a_b")};
  EXPECT_EQ(agents::loop::available_names(tools), "B, a_b, b");
}

}  // namespace
}  // namespace tarnwick
