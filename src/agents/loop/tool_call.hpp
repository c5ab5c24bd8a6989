// The tool-call turn: the calls of one model reply resolved, announced, run (consecutive
// `concurrent` calls together, at most 10 at once, every other call alone), capped, answered
// to the model as one user reply in call order, and reported as events after that reply.
//
// One call (`invoke`) is: lookup among the task's tools, argument validation against the
// tool's schema (with repairs), the handler under the tool's time limit, and the check of the
// handler's event. Every path yields exactly one event; a call whose code fails in any way
// (an exception, memory exhausted) becomes "tool_panicked". The turn is not raced against the
// run's draining: each tool watches the run in its context.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "event/event.hpp"
#include "providers/types.hpp"
#include "tools/tool.hpp"

namespace tarnwick::agents::loop {

inline constexpr std::size_t kToolPermits = 10;

// The names of `tools` sorted by bytes and joined with ", ".
std::string available_names(std::span<const Tool> tools);

// One call's outcome as the reply and the events need it, read once from the event the tool
// framework answered.
struct CallOutcome {
  bool succeeded = false;
  std::string content;               // the output, or the failure's message
  std::string output_path;           // the offloaded output's file; empty when inline
  std::string kind;                  // a failure's kind ("execution_failed" when none given)
  std::vector<std::string> repairs;  // the argument repairs, in order
  Event event{std::string()};        // to emit, carrying the call's tool name and id
};
CallOutcome read_outcome(Event event, const ContentBlock::ToolUse& call);

// One call: always yields an event. Owns everything it touches.
boost::asio::awaitable<Event> invoke(ContentBlock::ToolUse call,
                                     std::shared_ptr<const std::vector<Tool>> tools,
                                     ToolContext context);

}  // namespace tarnwick::agents::loop
