// The wait before a retry: the service's delay exactly, else doubling from the base with a
// cap and a jitter below a quarter, all in saturating arithmetic.
#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "agents/loop/retry.hpp"

namespace tarnwick::agents::loop {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RetryWait, Table) {
  // An empty server value means the service gave no delay. n counts retries from zero, so n = 0 is
  // the first retry, and subsec is the number the jitter is taken from.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> server;
    std::chrono::nanoseconds base;
    std::uint32_t n;
    std::uint64_t subsec;
    std::uint64_t want;
  };
  // For n = 0 the wait is 500 and the jitter is subsec modulo a quarter of it, 125, so 999999999
  // adds 124 and gives 624. For n = 5 it is 500 times 32, or 16000; n = 6 reaches the cap of
  // 32000. A 3 ms wait has a quarter of zero, so the modulo must be skipped.
  const std::vector<Case> cases = {
      {"first retry, no jitter", {}, 500ms, 0, 0, 500},
      {"first retry, jitter below 125", {}, 500ms, 0, 999'999'999, 500 + 999'999'999 % 125},
      {"second doubles", {}, 500ms, 1, 0, 1000},
      {"sixth", {}, 500ms, 5, 0, 16000},
      {"seventh capped", {}, 500ms, 6, 7, 32000 + 7},
      {"shift stops at 31", {}, 500ms, 4'000'000'000u, 0, 32000},
      {"product overflowing 64 bits", {}, std::chrono::nanoseconds::max(), 31, 0, 32000},
      {"sub-millisecond base", {}, 999'999ns, 3, 5, 0},
      {"base in whole milliseconds", {}, 1'999'999ns, 0, 0, 1},
      {"tiny wait has no jitter", {}, 3ms, 0, 123, 3},
      {"negative base", {}, -5ms, 0, 0, 0},
      {"server delay wins, uncapped", 90'000, 500ms, 3, 17, 90'000},
      {"server delay zero", 0, 500ms, 0, 17, 0},
      {"server delay huge", kMax, 500ms, 0, 0, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_wait_ms(c.server, c.base, c.n, c.subsec), c.want) << c.name;
}

TEST(RetryWait, DeadlinesSaturate) {
  // Read once, so both sides of the comparisons start from the same instant.
  const auto now = runtime::Clock::now();
  EXPECT_EQ(deadline_after(now, 1500), now + 1500ms);
  // Plain addition would wrap and could put the deadline in the past.
  EXPECT_EQ(deadline_after(now, kMax), runtime::Clock::time_point::max());
  EXPECT_EQ(deadline_after(runtime::Clock::time_point::max(), 1),
            runtime::Clock::time_point::max());
  // 2^64 - 1 seconds as milliseconds saturates before it reaches the clock.
  EXPECT_EQ(deadline_after(now, kMax / 1000 * 1000), runtime::Clock::time_point::max());
  EXPECT_LT(wall_clock_subsec_nanos(), 1'000'000'000u);
}

}  // namespace
}  // namespace tarnwick::agents::loop
