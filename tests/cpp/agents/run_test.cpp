/*
 * Exercises the phase machine of an agent run and the text forms of its finish reason. The phase
 * goes from running through draining to finished, and the reason given on entering draining is
 * carried into finished. Coroutines wait on the phase with until_draining and until_finished; the
 * tests spawn them, poll waiter_count until the waits are registered, then change the phase or
 * destroy the run and join the handles. The reason tests write each form with to_json and
 * to_string, read it back, and compare refusals by their whole message.
 */
#include "agents/run.hpp"
#include "json/json.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/executor.hpp"
#include "runtime/test_support.hpp"
#include "runtime/watch.hpp"

// Test bodies say agents::Run: inside a gtest fixture a bare `Run` names testing::Test::Run.
namespace tarnwick::agents {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::testing::eventually;
using runtime::testing::run_sync;

TEST(AgentsRun, TransitionsHappenOnlyInTheirOrder) {
  agents::Run run;
  EXPECT_EQ(run.phase(), Phase::running());
  EXPECT_FALSE(run.is_finished());

  EXPECT_FALSE(run.set_finished());  // not from Running
  EXPECT_EQ(run.phase(), Phase::running());

  EXPECT_TRUE(run.set_draining(FinishReason::cancelled()));
  EXPECT_FALSE(run.set_draining(FinishReason::drained()));  // the first reason stays
  EXPECT_EQ(run.phase(), Phase::draining(FinishReason::cancelled()));

  EXPECT_TRUE(run.set_finished());
  EXPECT_EQ(run.phase(), Phase::finished(FinishReason::cancelled()));
  EXPECT_TRUE(run.is_finished());
  // A finished run refuses both steps, so a late drain cannot replace the cancelled reason.
  EXPECT_FALSE(run.set_finished());
  EXPECT_FALSE(run.set_draining(FinishReason::drained()));

  // Back to running from finished. The old reason does not hold here: the second pass accepts
  // drained and ends with it.
  run.set_running();
  EXPECT_EQ(run.phase(), Phase::running());
  EXPECT_TRUE(run.set_draining(FinishReason::drained()));
  EXPECT_TRUE(run.set_finished());
  EXPECT_EQ(run.phase(), Phase::finished(FinishReason::drained()));
}

TEST(AgentsRun, ConcurrentDrainAttemptsMakeOneTransition) {
  agents::Run run;
  std::atomic<int> changed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The threads offer different reasons and either kind may win, so the test checks only that
      // the run is draining, not why.
      auto reason = i % 2 ? FinishReason::drained() : FinishReason::cancelled();
      if (run.set_draining(reason)) ++changed;
    });
  for (auto& t : threads) t.join();
  // Testing and changing the phase must be one step inside set_draining; otherwise two threads
  // could both find it running and the count would pass 1.
  EXPECT_EQ(changed.load(), 1);
  EXPECT_TRUE(run.phase().is_draining());
}

TEST(AgentsRun, UntilDrainingCompletesAtOnceWhenNotRunning) {
  agents::Run run;
  // The phase changes only on this thread, so a wait that suspended here would have nobody to wake
  // it. until_draining must also complete when the run is already finished.
  run.set_draining(FinishReason::drained());
  run_sync(run.until_draining());
  run.set_finished();
  run_sync(run.until_draining());
  run_sync(run.until_finished());
  EXPECT_EQ(run.waiter_count(), 0u);
}

// The predicate refuses every value, so this wait ends by cancellation. The shared_ptr parameter
// lives in the coroutine frame and keeps the Watch alive meanwhile.
boost::asio::awaitable<void> forever(std::shared_ptr<runtime::Watch<int>> w) {
  auto never = w->wait_until([](int) { return false; });
  co_await std::move(never);
}

// Answers 0 if the work ended first and 1 if draining did. The run is held by reference, so it
// must outlive the coroutine.
boost::asio::awaitable<std::size_t> work_or_drain(const Run& run,
                                                  std::shared_ptr<runtime::Watch<int>> w) {
  auto work = forever(w);
  auto drain = run.until_draining();
  auto r = co_await (std::move(work) || std::move(drain));
  co_return r.index();
}

TEST(AgentsRun, DrainingAbandonsWorkRacingIt) {
  agents::Run run;
  auto work = std::make_shared<runtime::Watch<int>>(0);
  auto handle = runtime::spawn(work_or_drain(run, work));
  // Both waits must be pending first; if draining came earlier, until_draining would complete at
  // once and no waiting work would be abandoned.
  ASSERT_TRUE(eventually([&] { return run.waiter_count() == 1 && work->waiter_count() == 1; }));
  run.set_draining(FinishReason::policy_violated(PolicyViolation::Time));
  auto r = run_sync(handle.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  // The || operator resumes only after the cancelled side has ended too, so once the join returns
  // the count can be read without polling.
  EXPECT_EQ(work->waiter_count(), 0u);
  EXPECT_EQ(run.waiter_count(), 0u);
}

TEST(AgentsRun, WaitsCompleteWhenTheRunIsDestroyed) {
  auto run = std::make_unique<agents::Run>();
  auto draining = runtime::spawn(run->until_draining());
  auto finished = runtime::spawn(run->until_finished());
  // Without this, a coroutine could first run after the reset and use a destroyed Run.
  ASSERT_TRUE(eventually([&] { return run->waiter_count() == 2; }));
  run.reset();
  EXPECT_TRUE(run_sync(draining.join()).has_value());
  EXPECT_TRUE(run_sync(finished.join()).has_value());
}

TEST(AgentsRun, UntilFinishedIgnoresDraining) {
  agents::Run run;
  auto finished = runtime::spawn(run.until_finished());
  ASSERT_TRUE(eventually([&] { return run.waiter_count() == 1; }));
  run.set_draining(FinishReason::drained());
  // The waiter is still registered after the draining step; only set_finished below releases it.
  EXPECT_EQ(run.waiter_count(), 1u);
  EXPECT_FALSE(finished.is_finished());
  run.set_finished();
  EXPECT_TRUE(run_sync(finished.join()).has_value());
}

TEST(FinishReason, JsonAndDisplayForms) {
  struct Case {
    FinishReason reason;
    const char* json;
    const char* display;
  };
  const Case cases[] = {
      {FinishReason::drained(), R"("drained")", "drained"},
      {FinishReason::cancelled(), R"("cancelled")", "cancelled"},
      {FinishReason::policy_violated(PolicyViolation::Turns), R"({"policy_violated":"turns"})",
       "policy_violated(turns)"},
      {FinishReason::policy_violated(PolicyViolation::InputTokens),
       R"({"policy_violated":"input_tokens"})", "policy_violated(input_tokens)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(to_json(c.reason)), c.json) << c.display;
    EXPECT_EQ(to_string(c.reason), c.display);
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed.has_value());
    auto back = finish_reason_from_json(*parsed);
    // The streamed back.error() is evaluated only when the assertion fails, so it is not read from
    // a good result.
    ASSERT_TRUE(back.has_value()) << c.display << ": " << back.error();
    EXPECT_EQ(*back, c.reason) << c.display;
  }
}

TEST(FinishReason, ReadingRefusesOtherForms) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"("policy_violated")", "invalid type: unit variant, expected newtype variant"},
      {R"("finished")",
       "unknown variant `finished`, expected one of `drained`, `policy_violated`, `cancelled`"},
      {R"({"finished": null})",
       "unknown variant `finished`, expected one of `drained`, `policy_violated`, `cancelled`"},
      {R"({})", "invalid type: map, expected map with a single key"},
      {R"({"drained": null, "cancelled": null})",
       "invalid type: map, expected map with a single key"},
      {R"({"drained": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"policy_violated": "bogus"})",
       "unknown variant `bogus`, expected one of `turns`, `input_tokens`, `output_tokens`, "
       "`max_schema_retries`, `time`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  // Each text is valid JSON, so the parse must succeed and the refusal comes from
  // finish_reason_from_json.
  for (const auto& c : cases) {
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json;
    auto r = finish_reason_from_json(*parsed);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // The unit variants also read in their one-key object form.
  auto drained = finish_reason_from_json(*json::parse(R"({"drained": null})"));
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(*drained, FinishReason::drained());
}

}  // namespace
}  // namespace tarnwick::agents
