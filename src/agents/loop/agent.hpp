// The agent loop's entry: the function the run loop spawns for each agent and run (the
// default of `Tessary::agent_loop()`), and the pure pieces of claiming.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/agent.hpp"
#include "agents/policy.hpp"
#include "agents/tasks/task.hpp"

namespace tarnwick::agents::loop {

// `agent.run(tessary)`, owning the agent for the whole loop.
boost::asio::awaitable<void> agent_loop(Agent agent, std::shared_ptr<Tessary> tessary);

// How long until the run's time limit of `policy` is reached, the run clock showing
// `clock_ms`; none without a limit or while the clock does not run.
std::optional<std::chrono::milliseconds> time_limit_in(const Policy& policy,
                                                       std::optional<std::uint64_t> clock_ms);

// Whether pass 2 of claiming may resume `task` for the agent `agent_id`: in progress under
// that id, not cancelled, and for an interactive agent not waiting for the user (its last
// reply is not the assistant's, unless that reply holds tool calls left without results).
bool resumable(const Task& task, const std::string& agent_id, bool interactive);

// The tool-use items of the task's last reply when it is an assistant reply: calls whose
// results were never appended (the process stopped in the middle of a tool turn).
std::vector<ReplyContent::ToolUse> dangling_calls(const Task& task);

}  // namespace tarnwick::agents::loop
