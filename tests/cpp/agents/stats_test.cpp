/*
 * Checks how Stats turns recorded events into counts, token usage and a run clock, and how
 * tasks::policy_violated holds these against a Policy. Events go in through record: each adds to
 * the count of its name, request_finished also feeds the token totals and its task's list, and
 * task_started and run_finished set the clock. Timestamps are chosen by hand, so the clock tests
 * do not depend on real time. policy_violated answers the first limit reached together with its
 * value, or nothing. The last test covers the JSON form of a violation.
 */
#include "agents/stats.hpp"
#include "json/json.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "agents/policy.hpp"

namespace tarnwick {
namespace {

// Builds an event with a fixed creation time in milliseconds, the unit in which the clock readings
// below are given.
Event at(std::string_view name, std::uint64_t created_at, std::string task_id = "") {
  Event e{std::string(name)};
  e.task_id(std::move(task_id));
  e.stamp(created_at, std::nullopt);
  return e;
}

// The usage is passed on as given, so malformed shapes take the same path through record as good
// ones.
Event finished_request(std::string task_id, Json usage) {
  return Event("request_finished")
      .task_id(std::move(task_id))
      .data(Json{{"model", "m"}, {"usage", usage}});
}

TEST(Stats, FreshStatsAreEmpty) {
  const Stats s;
  EXPECT_EQ(s.event_count("turn_started"), 0u);
  EXPECT_TRUE(s.usage_for_task("t-1").empty());
  EXPECT_EQ(s.input_total(), 0u);
  // Without a task_started there is no reading at all, which differs from a reading of 0.
  EXPECT_EQ(s.clock_reading(), std::nullopt);
  EXPECT_EQ(tasks::policy_violated(Policy{}, s), std::nullopt);
}

TEST(Stats, CountsPerName) {
  Stats s;
  for (int i = 0; i < 3; ++i) s.record(Event::turn_started());
  s.record(Event("anything"));
  EXPECT_EQ(s.event_count("turn_started"), 3u);
  EXPECT_EQ(s.event_count("anything"), 1u);
  EXPECT_EQ(s.event_count("task_started"), 0u);
}

TEST(Stats, TokenUsagePerTaskAndInTotal) {
  Stats s;
  // Usage as an object: the unknown key x does not make it unreadable.
  s.record(finished_request("t-1", Json{{"input_tokens", 10}, {"output_tokens", 3}, {"x", 1}}));
  // Usage as an array is read by position, input first and then output.
  s.record(finished_request("t-1", Json::array({5, 2})));
  s.record(finished_request("t-2", Json{{"input_tokens", 1}, {"output_tokens", 1}}));
  // An empty task id gets a list of its own and counts in the totals: 10 + 5 + 1 + 4 = 20 input, 3
  // + 2 + 1 + 0 = 6 output.
  s.record(finished_request("", Json{{"input_tokens", 4}, {"output_tokens", 0}}));
  EXPECT_EQ(s.input_total(), 20u);
  EXPECT_EQ(s.output_total(), 6u);
  EXPECT_EQ(s.usage_for_task("t-1"), (std::vector<TokenUsage>{{10, 3}, {5, 2}}));
  EXPECT_EQ(s.usage_for_task(""), (std::vector<TokenUsage>{{4, 0}}));

  // Unreadable usage: counted, nothing else.
  const Json unreadable[] = {Json{{"input_tokens", 10}},
                             Json{{"input_tokens", -1}, {"output_tokens", 1}},
                             Json{{"input_tokens", 1.0}, {"output_tokens", 1}},
                             Json::array({1}),
                             Json("10/3"),
                             Json()};
  // Each is refused as a whole: a missing field, a negative number, a float even with a whole
  // value, a short array, a string and null.
  for (const auto& u : unreadable) s.record(finished_request("t-1", u));
  // Here the event's data is itself an array, so there is no usage key to find; the event must
  // still be counted.
  s.record(Event("request_finished").task_id("t-1").data(Json::array()));
  // 4 readable + 6 unreadable + 1 without a usage key = 11.
  EXPECT_EQ(s.event_count("request_finished"), 4u + std::size(unreadable) + 1);
  EXPECT_EQ(s.input_total(), 20u);
  EXPECT_EQ(s.usage_for_task("t-1").size(), 2u);

  // A reset empties the list of this one task; the totals keep what it had used.
  s.reset_usage("t-1");
  EXPECT_TRUE(s.usage_for_task("t-1").empty());
  EXPECT_EQ(s.input_total(), 20u);
  EXPECT_EQ(s.usage_for_task("t-2").size(), 1u);
  // After a reset the task's list starts again, in order, however long it grows.
  for (std::uint64_t i = 1; i <= 3; ++i)
    s.record(finished_request("t-1", Json::array({i, 0})));
  EXPECT_EQ(s.usage_for_task("t-1"), (std::vector<TokenUsage>{{1, 0}, {2, 0}, {3, 0}}));
}

TEST(Stats, RunClock) {
  Stats s;
  s.record(at("task_started", 1000));
  // Only the first task_started sets the start; this one leaves it at 1000.
  s.record(at("task_started", 5000));
  EXPECT_EQ(s.clock_start(), 1000u);
  EXPECT_EQ(s.clock_reading_at(1600), 600u);
  EXPECT_EQ(s.clock_reading_at(900), 0u);                     // now earlier than the start
  EXPECT_EQ(s.clock_reading_at(std::nullopt), std::nullopt);  // clock before the epoch
  s.record(at("run_finished", 9000));
  EXPECT_EQ(s.clock_end(), 9000u);
  // Once the run has an end, the reading is end minus start: 9000 - 1000.
  EXPECT_EQ(s.clock_reading(), 8000u);
  // Unlike the start, the end moves with a later event: 9500 - 1000 = 8500.
  s.record(at("run_finished", 9500));
  EXPECT_EQ(s.clock_reading(), 8500u);
  // Both ends of the clock are forgotten, so the next task_started can set a new start.
  s.restart_clock();
  EXPECT_EQ(s.clock_reading(), std::nullopt);
  s.record(at("task_started", 20000));
  EXPECT_EQ(s.clock_start(), 20000u);
  // A run_finished earlier than the start: the clock runs on from the start.
  s.record(at("run_finished", 100));
  EXPECT_EQ(s.clock_reading_at(20300), 300u);
}

TEST(Stats, RecordingFromManyThreads) {
  Stats s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        s.record(Event::turn_started());
        // Four threads write to each task, so they contend for the same list as well as for the
        // totals.
        s.record(finished_request(t % 2 ? "t-1" : "t-2",
                                  Json{{"input_tokens", 2}, {"output_tokens", 1}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.event_count("turn_started"), 8000u);
  EXPECT_EQ(s.input_total(), 16000u);
  EXPECT_EQ(s.output_total(), 8000u);
  // 8 threads of 1000 requests: an append lost to a race would make the sum fall short of 8000.
  EXPECT_EQ(s.usage_for_task("t-1").size() + s.usage_for_task("t-2").size(), 8000u);
}

TEST(Policy, Defaults) {
  const Policy p;
  EXPECT_EQ(p.max_turns, std::nullopt);
  EXPECT_EQ(p.max_schema_retries, 10u);
  EXPECT_EQ(p.max_request_retries, 10u);
  EXPECT_EQ(p.request_retry_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(p.max_time, std::nullopt);
  EXPECT_EQ(p.compaction_threshold, std::nullopt);
}

TEST(Policy, EachLimitBelowAtAndAbove) {
  using V = std::optional<std::pair<PolicyViolation, std::uint64_t>>;
  // The numbers are what gets recorded before the check; expected pairs the limit reached with its
  // configured value, not with the amount used.
  struct Case {
    const char* what;
    Policy policy;
    int turns;
    std::uint64_t input, output;
    V expected;
  };
  Policy turns;
  turns.max_turns = 2;
  Policy input;
  input.max_input_tokens = 100;
  Policy output;
  output.max_output_tokens = 50;
  Policy zero;
  // A limit of 0 is reached before anything is recorded, because being at the limit already
  // counts.
  zero.max_turns = 0;
  const Case cases[] = {
      {"turns below", turns, 1, 0, 0, std::nullopt},
      {"turns at", turns, 2, 0, 0, V{{PolicyViolation::Turns, 2}}},
      {"turns above", turns, 3, 0, 0, V{{PolicyViolation::Turns, 2}}},
      {"zero turns", zero, 0, 0, 0, V{{PolicyViolation::Turns, 0}}},
      {"input below", input, 0, 99, 0, std::nullopt},
      {"input at", input, 0, 100, 0, V{{PolicyViolation::InputTokens, 100}}},
      {"input above", input, 0, 101, 0, V{{PolicyViolation::InputTokens, 100}}},
      {"output below", output, 0, 0, 49, std::nullopt},
      {"output at", output, 0, 0, 50, V{{PolicyViolation::OutputTokens, 50}}},
      {"output above", output, 0, 1000, 51, V{{PolicyViolation::OutputTokens, 50}}},
  };
  for (const auto& c : cases) {
    Stats s;
    for (int i = 0; i < c.turns; ++i) s.record(Event::turn_started());
    // The turn cases record no request, so they hold turn events alone.
    if (c.input || c.output)
      s.record(
          finished_request("t-1", Json{{"input_tokens", c.input}, {"output_tokens", c.output}}));
    EXPECT_EQ(tasks::policy_violated(c.policy, s), c.expected) << c.what;
  }
}

TEST(Policy, TimeLimit) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds max_time;
    std::uint64_t reading;
    bool reached;
    std::uint64_t limit;
  };
  // The clock has whole milliseconds but max_time may not. With 1500500us, which is 1500.5 ms, a
  // reading of 1500 is still below and 1501 is reached, while the limit is reported cut down to
  // 1500.
  const Case cases[] = {
      {1500ms, 1499, false, 1500},    {1500ms, 1500, true, 1500},    {1500ms, 1501, true, 1500},
      {1500500us, 1500, false, 1500}, {1500500us, 1501, true, 1500}, {0ns, 0, true, 0},
  };
  for (const auto& c : cases) {
    Stats s;
    s.record(at("task_started", 10000));
    s.record(at("run_finished", 10000 + c.reading));
    Policy p;
    p.max_time = c.max_time;
    const auto v = tasks::policy_violated(p, s);
    EXPECT_EQ(v.has_value(), c.reached) << c.max_time.count() << "ns at " << c.reading;
    // The limit column matters only in rows where the time is reached.
    if (v) {
      EXPECT_EQ(v->first, PolicyViolation::Time);
      EXPECT_EQ(v->second, c.limit);
    }
  }
  // No task started: no violation however long the run has lasted.
  Stats idle;
  // An end without a start gives no reading, so even a limit of 0 is not reached.
  idle.record(at("run_finished", 99999999));
  Policy p;
  p.max_time = 0ns;
  EXPECT_EQ(tasks::policy_violated(p, idle), std::nullopt);
}

TEST(Policy, LimitsAreCheckedInOrder) {
  using namespace std::chrono_literals;
  // The events reach all four limits at once: 1 turn, 10 input and 10 output tokens, and 1000 ms
  // against 1 ms. Lifting the limit just reported uncovers the next in the order turns, input,
  // output, time.
  Stats s;
  s.record(Event::turn_started());
  s.record(finished_request("t-1", Json{{"input_tokens", 10}, {"output_tokens", 10}}));
  s.record(at("task_started", 1));
  s.record(at("run_finished", 1001));
  Policy p;
  p.max_turns = 1;
  p.max_input_tokens = 1;
  p.max_output_tokens = 1;
  p.max_time = 1ms;
  EXPECT_EQ(tasks::policy_violated(p, s)->first, PolicyViolation::Turns);
  p.max_turns.reset();
  EXPECT_EQ(tasks::policy_violated(p, s)->first, PolicyViolation::InputTokens);
  p.max_input_tokens.reset();
  EXPECT_EQ(tasks::policy_violated(p, s)->first, PolicyViolation::OutputTokens);
  p.max_output_tokens.reset();
  EXPECT_EQ(tasks::policy_violated(p, s)->first, PolicyViolation::Time);
}

TEST(Policy, ReplayedHistoryCountsButTheClockRestarts) {
  using namespace std::chrono_literals;
  Stats s;
  for (const auto& e : {at("task_started", 1000), at("turn_started", 1100),
                        at("turn_started", 1200), at("run_finished", 600000)})
    s.record(e);
  // Before this the clock stood at 600000 - 1000 = 599000 ms, far over the 1s limit set below.
  s.restart_clock();
  Policy p;
  p.max_turns = 2;
  p.max_time = 1s;
  // The two replayed turns still count after the restart and reach the limit of 2.
  EXPECT_EQ(tasks::policy_violated(p, s), (std::pair{PolicyViolation::Turns, std::uint64_t{2}}));
  p.max_turns.reset();
  // With the turn limit lifted only time is left, and the restarted clock has no start to measure
  // from.
  EXPECT_EQ(tasks::policy_violated(p, s), std::nullopt);
}

TEST(PolicyViolationJson, ReadAndWrite) {
  EXPECT_EQ(json::compact(to_json(PolicyViolation::InputTokens)), "\"input_tokens\"");
  EXPECT_EQ(policy_violation_from_json(Json("time")), PolicyViolation::Time);
  // The one-key object form is read only with null as its value; the 1 on the next line is
  // refused.
  EXPECT_EQ(policy_violation_from_json(Json{{"time", nullptr}}), PolicyViolation::Time);
  EXPECT_FALSE(policy_violation_from_json(Json{{"time", 1}}).has_value());
  // Two keys are refused even though each would be read on its own.
  EXPECT_EQ(policy_violation_from_json(Json{{"time", nullptr}, {"turns", nullptr}}).error(),
            "invalid type: map, expected map with a single key");
  // Names are matched with their case.
  EXPECT_EQ(policy_violation_from_json(Json("Time")).error(),
            "unknown variant `Time`, expected one of `turns`, `input_tokens`, `output_tokens`, "
            "`max_schema_retries`, `time`");
  EXPECT_EQ(policy_violation_from_json(Json(3)).error(),
            "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace tarnwick
