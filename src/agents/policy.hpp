// Policy: the run limits and request settings of a session, and the check that names the
// first limit reached. Every limit compares with "at least": a limit of 0 is reached at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "agents/policy_violation.hpp"
#include "agents/stats.hpp"

namespace tarnwick {

struct Policy {
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint32_t> max_request_tokens;
  std::optional<std::uint32_t> max_schema_retries = 10;
  std::uint32_t max_request_retries = 10;
  std::chrono::nanoseconds request_retry_delay = std::chrono::milliseconds(500);
  std::optional<std::chrono::nanoseconds> max_time;
  std::optional<double> compaction_threshold;

  friend bool operator==(const Policy&, const Policy&) = default;
};

namespace tasks {

// The first limit reached, in the order turns, input_tokens, output_tokens, time, with the
// limit's value (milliseconds for time, the sub-millisecond rest dropped); none otherwise.
std::optional<std::pair<PolicyViolation, std::uint64_t>> policy_violated(const Policy& policy,
                                                                         const Stats& stats);

}  // namespace tasks
}  // namespace tarnwick
