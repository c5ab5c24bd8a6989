// The turn's decisions: the next step from what the run and the task look like, and what a
// reply is followed by.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/loop/step.hpp"

namespace tarnwick::agents::loop {
namespace {

// Checks the two decisions of a turn as tables: next_step picks the step from a TurnState, and
// after_reply picks what follows a reply from four facts about it. Rows that set several flags at
// once fix the order of precedence: stopping comes before closing dangling calls, then writing the
// prompt, then compaction. Both loops compare the names that to_string gives, so a failing row
// prints readable steps.
TEST(TurnStep, NextStepTable) {
  struct Case {
    const char* name;
    TurnState state;
    Step want;
  };
  // A default TurnState yields WritePrompt; with only this flag set the table expects Request, so
  // each row built on it differs by just what it tests.
  auto ready = [] {
    TurnState s;
    s.has_system_prompt = true;
    return s;
  };
  // Starts from a new ready() state for each row, so a change made for one row cannot reach
  // another.
  auto with = [&](auto change) {
    TurnState s = ready();
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"a fresh task wants its prompt", TurnState{}, Step::WritePrompt},
      {"ready: request", ready(), Step::Request},
      {"the run drains", with([](TurnState& s) { s.running = false; }), Step::Stop},
      {"a limit is reached", with([](TurnState& s) { s.limit_reached = true; }), Step::Stop},
      {"the task is gone, cancelled or final", with([](TurnState& s) { s.workable = false; }),
       Step::Stop},
      // Stopping wins over everything the task holds.
      {"draining with dangling calls",
       with([](TurnState& s) {
         s.running = false;
         s.dangling_calls = true;
       }),
       Step::Stop},
      {"dangling calls are closed first",
       with([](TurnState& s) {
         // Each of the three conditions alone would name a different step, so this row proves that
         // CloseInterrupted comes first.
         s.dangling_calls = true;
         s.has_system_prompt = false;
         s.near_window = true;
       }),
       Step::CloseInterrupted},
      {"an answer without a call is retried", with([](TurnState& s) { s.ends_in_answer = true; }),
       Step::SilenceRetry},
      {"an interactive answer waits for the user",
       with([](TurnState& s) {
         s.ends_in_answer = true;
         s.interactive = true;
       }),
       Step::Stop},
      {"an interactive agent works a user reply", with([](TurnState& s) { s.interactive = true; }),
       Step::Request},
      {"near the window: compact", with([](TurnState& s) { s.near_window = true; }), Step::Compact},
      {"compacted once: request even if still near",
       with([](TurnState& s) {
         // Near the window alone gives Compact; the second flag keeps a task that is still large
         // from being compacted again and again.
         s.near_window = true;
         s.just_compacted = true;
       }),
       Step::Request},
      {"the prompt comes before a compaction",
       with([](TurnState& s) {
         s.has_system_prompt = false;
         s.near_window = true;
       }),
       Step::WritePrompt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(next_step(c.state)), to_string(c.want)) << c.name;
}

TEST(TurnStep, AfterReplyTable) {
  struct Case {
    // The order of these fields is the order of the arguments to after_reply. A tool call decides
    // alone: the second row is also interactive with a schema and still expects ToolTurn.
    bool calls_tools, interactive, has_schema, has_text;
    AfterReply want;
  };
  const std::vector<Case> cases = {
      {true, false, false, true, AfterReply::ToolTurn},
      {true, true, true, false, AfterReply::ToolTurn},
      {false, false, false, true, AfterReply::Result},
      {false, false, true, true, AfterReply::Again},   // a schema wants `finish`
      {false, true, false, true, AfterReply::Again},   // the user answers an interactive turn
      {false, false, false, false, AfterReply::Again}, // silence: retried next
  };
  // Rows here have no name, so the four flags in column order identify a failing one.
  for (const auto& c : cases)
    EXPECT_EQ(to_string(after_reply(c.calls_tools, c.interactive, c.has_schema, c.has_text)),
              to_string(c.want))
        << c.calls_tools << c.interactive << c.has_schema << c.has_text;
}

}  // namespace
}  // namespace tarnwick::agents::loop
