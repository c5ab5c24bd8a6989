/*
 * Goes through a session's optional limits one at a time and stops at the first one its counters
 * have reached, so limits reached further down the order go unreported.
 */
#include "agents/policy.hpp"

namespace tarnwick::tasks {

std::optional<std::pair<PolicyViolation, std::uint64_t>> policy_violated(const Policy& policy,
                                                                         const Stats& stats) {
  if (policy.max_turns && stats.event_count(event_names::kTurnStarted) >= *policy.max_turns)
    return std::pair{PolicyViolation::Turns, std::uint64_t{*policy.max_turns}};
  if (policy.max_input_tokens && stats.input_total() >= *policy.max_input_tokens)
    return std::pair{PolicyViolation::InputTokens, *policy.max_input_tokens};
  if (policy.max_output_tokens && stats.output_total() >= *policy.max_output_tokens)
    return std::pair{PolicyViolation::OutputTokens, *policy.max_output_tokens};
  if (policy.max_time) {
    // A clock that gives no reading skips this limit.
    if (auto reading = stats.clock_reading()) {
      // reading ms >= max_time, i.e. reading >= max_time rounded up to whole milliseconds.
      const auto ns = policy.max_time->count();
      // A negative limit counts as 0; the cast alone would turn it into a huge unsigned value.
      const std::uint64_t limit_ns = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
      const std::uint64_t whole_ms = limit_ns / 1000000;
      const std::uint64_t needed = whole_ms + (limit_ns % 1000000 != 0 ? 1 : 0);
      // With a limit of 1,500,000 ns, whole_ms is 1 and needed is 2, so a reading of 2 is the
      // first to violate it, reported as 1.
      if (*reading >= needed) return std::pair{PolicyViolation::Time, whole_ms};
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::tasks
