#include "agents/loop/step.hpp"

namespace tarnwick::agents::loop {

std::string_view to_string(Step step) {
  switch (step) {
    case Step::Stop:
      return "stop";
    case Step::CloseInterrupted:
      return "close_interrupted";
    case Step::SilenceRetry:
      return "silence_retry";
    case Step::WritePrompt:
      return "write_prompt";
    case Step::Compact:
      return "compact";
    case Step::Request:
      return "request";
  }
  return "stop";
}

std::string_view to_string(AfterReply after) {
  switch (after) {
    case AfterReply::ToolTurn:
      return "tool_turn";
    case AfterReply::Result:
      return "result";
    case AfterReply::Again:
      return "again";
  }
  return "again";
}

Step next_step(const TurnState& s) {
  if (!s.running || s.limit_reached || !s.workable) return Step::Stop;
  // Calls left without results (the process stopped in the middle of a tool turn) are
  // answered first, so the service is never sent a dangling call.
  if (s.dangling_calls) return Step::CloseInterrupted;
  // An answer without a tool call ends an interactive turn (the user speaks next); any other
  // agent is told to call a tool.
  if (s.ends_in_answer) return s.interactive ? Step::Stop : Step::SilenceRetry;
  if (!s.has_system_prompt) return Step::WritePrompt;
  // One compaction before a request: one that could not shrink the conversation must not
  // run again and again.
  if (s.near_window && !s.just_compacted) return Step::Compact;
  return Step::Request;
}

AfterReply after_reply(bool calls_tools, bool interactive, bool has_schema, bool has_text) {
  if (calls_tools) return AfterReply::ToolTurn;
  // A task without a schema is finished by the text of a reply that ends its turn.
  if (!interactive && !has_schema && has_text) return AfterReply::Result;
  return AfterReply::Again;
}

}  // namespace tarnwick::agents::loop
