// The turn's decisions as pure functions: what an agent does next on its task, given what the
// run and the task look like, and what it does with a model's reply. `Agent::run_task` is the
// thin coroutine shell that reads the state, asks, and carries the step out.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::agents::loop {

// What the turn sees before each step, read in one look at the task.
struct TurnState {
  bool running = true;          // the run is in its running phase
  bool limit_reached = false;   // a policy limit is reached
  bool workable = true;         // the task exists, is not cancelled and not final
  bool dangling_calls = false;  // the last reply is the assistant's and calls tools, unanswered
  bool ends_in_answer = false;  // the last reply is the assistant's and calls no tool
  bool interactive = false;     // the agent talks with a user
  bool has_system_prompt = false;
  bool near_window = false;     // the next request nears the model's context window
  bool just_compacted = false;  // a compaction ran since the last request
};

enum class Step : std::uint8_t {
  Stop,              // the turn ends; the task stays as it is
  CloseInterrupted,  // answer the dangling calls as interrupted
  SilenceRetry,      // the model answered without a tool call: prompt it again, or fail
  WritePrompt,       // render the system prompt (and the task's first user reply)
  Compact,           // compact the conversation before the request
  Request,           // send the conversation to the model
};
std::string_view to_string(Step step);

Step next_step(const TurnState& state);

// What a reply that arrived is followed by.
enum class AfterReply : std::uint8_t {
  ToolTurn,  // run its tool calls
  Result,    // its text is the task's result
  Again,     // nothing to do with it: the next step decides (a silence retry, or the user)
};
std::string_view to_string(AfterReply after);

// `calls_tools`: the reply holds tool calls; `has_text`: it ended its turn with text.
AfterReply after_reply(bool calls_tools, bool interactive, bool has_schema, bool has_text);

}  // namespace tarnwick::agents::loop
