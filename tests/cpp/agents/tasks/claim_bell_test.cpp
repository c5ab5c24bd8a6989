// The bell idle agents wait on: whom a changed task concerns, whom a ring wakes, and that no
// ring is lost between a claim attempt and the wait.
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/tasks/claim_bell.hpp"
#include "runtime/executor.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

namespace tarnwick {
namespace {

using runtime::testing::eventually;
using runtime::testing::kGuard;

TEST(RingFor, WhomAChangedTaskConcerns) {
  struct Case {
    const char* name;
    Status status;
    std::optional<std::string> label;
    std::optional<std::string> assignee;
    bool cancelled;
    std::optional<Ring> expected;
  };
  const std::vector<Case> cases = {
      {"todo without a label", Status::Todo, {}, {}, false, Ring::of_label(std::nullopt)},
      {"todo with a label", Status::Todo, "a", {}, false, Ring::of_label("a")},
      {"todo, cancelled", Status::Todo, "a", {}, true, std::nullopt},
      {"in progress", Status::InProgress, "a", "a-1", false, Ring::of_agent("a-1")},
      {"in progress, cancelled", Status::InProgress, {}, "agent-1", true, std::nullopt},
      {"in progress, nobody's", Status::InProgress, {}, {}, false, std::nullopt},
      {"finished", Status::Finished, {}, "agent-1", false, std::nullopt},
      {"failed", Status::Failed, "a", "a-1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Task t(Json("work"));
    t.set_id("t-1");
    t.set_status(c.status);
    t.set_label(c.label);
    if (c.assignee) t.set_assignee(*c.assignee);
    t.set_cancelled(c.cancelled);
    EXPECT_EQ(ring_for(t), c.expected) << c.name;
  }
}

// One wait on the bell, observed from the test thread.
struct Waiting {
  std::future<bool> woken;
  bool done() const { return woken.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

Waiting wait_on(ClaimBell& bell, std::optional<std::string> label, std::string agent,
                std::uint64_t epoch) {
  return {boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                bell.wait(std::move(label), std::move(agent), epoch),
                                boost::asio::use_future)};
}

bool rung(Waiting& w) {
  return w.woken.wait_for(kGuard) == std::future_status::ready && w.woken.get();
}

TEST(ClaimBell, ALabelRingWakesTheLongestWaitingAgentOfThatLabelOnly) {
  ClaimBell bell;
  const auto epoch = bell.epoch();
  auto first = wait_on(bell, "a", "a-1", epoch);
  ASSERT_TRUE(eventually([&] { return bell.waiting() == 1; }));
  auto second = wait_on(bell, "a", "a-2", epoch);
  auto other = wait_on(bell, "b", "b-1", epoch);
  auto plain = wait_on(bell, std::nullopt, "agent-1", epoch);
  ASSERT_TRUE(eventually([&] { return bell.waiting() == 4; }));

  bell.ring(Ring::of_label("a"));
  EXPECT_TRUE(rung(first));
  EXPECT_EQ(bell.waiting(), 3u);
  EXPECT_FALSE(second.done());
  bell.ring(Ring::of_label("a"));
  EXPECT_TRUE(rung(second));
  bell.ring(Ring::of_label("a"));  // nobody left of that label: nobody else is woken
  EXPECT_EQ(bell.waiting(), 2u);
  EXPECT_FALSE(other.done());
  EXPECT_FALSE(plain.done());

  bell.ring(Ring::of_label(std::nullopt));
  EXPECT_TRUE(rung(plain));
  EXPECT_FALSE(other.done());
  bell.ring(Ring::everyone());
  EXPECT_TRUE(rung(other));
  EXPECT_EQ(bell.waiting(), 0u);
}

TEST(ClaimBell, AnAgentRingWakesEveryWaitOfThatAgent) {
  ClaimBell bell;
  const auto epoch = bell.epoch();
  auto mine = wait_on(bell, "a", "a-1", epoch);
  auto again = wait_on(bell, "a", "a-1", epoch);
  auto theirs = wait_on(bell, "a", "a-2", epoch);
  ASSERT_TRUE(eventually([&] { return bell.waiting() == 3; }));
  bell.ring(Ring::of_agent("a-1"));
  EXPECT_TRUE(rung(mine));
  EXPECT_TRUE(rung(again));
  EXPECT_EQ(bell.waiting(), 1u);
  EXPECT_FALSE(theirs.done());
  bell.ring(Ring::everyone());
  EXPECT_TRUE(rung(theirs));
}

// A ring that came after the epoch was read, before the wait began, ends the wait at once: the
// agent tries to claim again instead of sleeping through the work.
TEST(ClaimBell, ARingBetweenTheClaimAndTheWaitIsNotLost) {
  ClaimBell bell;
  const auto epoch = bell.epoch();
  bell.ring(Ring::of_label("elsewhere"));
  auto late = wait_on(bell, "a", "a-1", epoch);
  EXPECT_TRUE(rung(late));
  EXPECT_EQ(bell.waiting(), 0u);
}

TEST(ClaimBell, ACancelledWaitLeavesNothingBehind) {
  ClaimBell bell;
  using namespace boost::asio::experimental::awaitable_operators;
  const auto epoch = bell.epoch();
  auto raced = [&]() -> boost::asio::awaitable<bool> {
    auto outcome = co_await (bell.wait("a", "a-1", epoch) ||
                             runtime::nap_for(std::chrono::milliseconds(1)));
    co_return outcome.index() == 0;
  };
  EXPECT_FALSE(runtime::testing::run_sync(raced()));
  EXPECT_EQ(bell.waiting(), 0u);
  // The next ring of the label goes to the next waiter, not to the one that left.
  auto next = wait_on(bell, "a", "a-2", bell.epoch());
  ASSERT_TRUE(eventually([&] { return bell.waiting() == 1; }));
  bell.ring(Ring::of_label("a"));
  EXPECT_TRUE(rung(next));
}

}  // namespace
}  // namespace tarnwick
