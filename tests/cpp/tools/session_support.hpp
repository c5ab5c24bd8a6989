// Tool tests against a real Tessary on a temporary session directory: contexts as the agent
// loop builds them, calls of a tool run to their end, and tasks put into the table in a
// given state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/tasks/tessary_support.hpp"
#include "runtime/test_support.hpp"
#include "tools/tool.hpp"

namespace tarnwick::testing {

class ToolSessionTest : public TessaryTest {
 protected:
  void SetUp() override {
    TessaryTest::SetUp();
    recorder_ = record();  // also keeps the progress log off the test output
  }

  // A context of an agent's tool turn on this session.
  ToolContext context(std::optional<std::string> agent_id = "agent-1",
                      std::optional<std::string> task_id = std::nullopt) const {
    ToolContext ctx(dir_);
    ctx.set_tessary(tessary_);
    ctx.agent_id = std::move(agent_id);
    ctx.task_id = std::move(task_id);
    return ctx;
  }

  static Event call(const Tool& tool, Json arguments, ToolContext ctx) {
    return run_event(tool.call(std::move(arguments), std::move(ctx)));
  }

  // Runs a call's work to its end (under the runtime tests' guard).
  static Event run_event(boost::asio::awaitable<Event> work) {
    auto wrapped =
        [](boost::asio::awaitable<Event> w) -> boost::asio::awaitable<std::optional<Event>> {
      co_return co_await std::move(w);
    };
    auto done = runtime::testing::run_sync(wrapped(std::move(work)));
    return done ? *std::move(done) : Event("no outcome");
  }

  // Puts a numbered task into the table as it is (no event, no file).
  void restore(std::string id, Status status, std::optional<std::string> assignee = std::nullopt,
               std::uint64_t created_at = 1, Json input = "work",
               std::optional<Json> result = std::nullopt, bool cancelled = false) {
    Task t(std::move(input));
    t.set_id(std::move(id));
    t.set_status(status);
    t.set_assignee(std::move(assignee));
    t.set_created_at(created_at);
    t.set_reporter("user");
    t.set_result(std::move(result));
    t.set_cancelled(cancelled);
    tessary_->restore_tasks({std::move(t)});
  }

  static std::string output(const Event& e) {
    EXPECT_EQ(e.name(), "tool_call_finished") << e.to_line();
    auto it = e.data().find("output");
    return it != e.data().end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  static std::string message(const Event& e) {
    EXPECT_EQ(e.name(), "tool_call_failed") << e.to_line();
    EXPECT_EQ(e.data().value("kind", ""), "execution_failed") << e.to_line();
    auto it = e.data().find("message");
    return it != e.data().end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  std::shared_ptr<Recorder> recorder_;
};

}  // namespace tarnwick::testing
