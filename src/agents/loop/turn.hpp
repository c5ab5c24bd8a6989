// The state of one `Agent::run_task` call (one stint of an agent on a task), shared by the
// request, tool-call and compaction steps of the loop. Lives in the turn's coroutine frame.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/policy.hpp"
#include "tools/tool.hpp"

namespace tarnwick {
class Tessary;
}

namespace tarnwick::agents::loop {

inline constexpr std::uint32_t kUnlimited = std::numeric_limits<std::uint32_t>::max();

struct Turn {
  std::shared_ptr<Tessary> tessary;
  std::string task_id;
  // The task's tools (`Agent::get_tools`), computed once; shared with the calls in flight.
  std::shared_ptr<const std::vector<Tool>> tools;
  Policy policy;  // a copy taken once
  std::optional<std::string> system_prompt;
  // Failed tool calls and replies without a tool call since the last successful call.
  std::uint32_t setbacks = 0;
};

// `max_schema_retries`, or the largest 32-bit value when unset.
inline std::uint32_t schema_retry_limit(const Policy& policy) {
  return policy.max_schema_retries.value_or(kUnlimited);
}

// One more setback, saturating.
inline void add_setback(Turn& turn) {
  if (turn.setbacks < kUnlimited) ++turn.setbacks;
}

}  // namespace tarnwick::agents::loop
