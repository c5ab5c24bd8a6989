// Agent-loop tests on a Tessary with a temporary session directory: agents built in the
// test's working directory (a scratch folder: creating an agent opens ".tarnwick/knowledge"
// there), and tools whose handlers are plain functions.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent.hpp"
#include "agents/loop/turn.hpp"
#include "agents/tasks/tessary_support.hpp"
#include "runtime/time.hpp"

namespace tarnwick::testing {

class LoopTest : public TessaryTest {
 protected:
  void SetUp() override {
    TessaryTest::SetUp();
    events_ = record();
  }

  static Agent make_agent(std::optional<std::string> label = std::nullopt,
                          bool interactive = false) {
    auto a = Agent::create();
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    a->label(std::move(label)).interactive(interactive);
    return std::move(*a);
  }

  // A tool answering every call with `answer(arguments)`.
  static Tool tool(std::string name, std::function<Event(const Json&)> answer,
                   bool concurrent = false) {
    Tool t = Tool::create(std::move(name)).description("a test tool");
    t.concurrent = concurrent;
    auto shared = std::make_shared<std::function<Event(const Json&)>>(std::move(answer));
    t.handler_with_context<Json>([shared](Json arguments, ToolContext) -> asio::awaitable<Event> {
      co_return (*shared)(arguments);
    });
    return t;
  }

  // A turn on task `id` with these tools and the session's policy.
  agents::loop::Turn turn(const std::string& id, std::vector<Tool> tools) const {
    agents::loop::Turn t;
    t.tessary = tessary_;
    t.task_id = id;
    t.tools = std::make_shared<const std::vector<Tool>>(std::move(tools));
    t.policy = tessary_->get_policy();
    return t;
  }

  // Puts a task into the table in progress under `agent` (no event, no file).
  std::string in_progress(const std::string& agent, std::uint64_t created_at = 1,
                          std::vector<tarnwick::Reply> replies = {}) {
    Task t(Json("work"));
    const std::string id = "t-" + std::to_string(++restored_);
    t.set_id(id);
    t.set_status(Status::InProgress);
    t.set_assignee(agent);
    t.set_created_at(created_at);
    t.set_reporter("user");
    t.set_replies(std::move(replies));
    tessary_->restore_tasks({std::move(t)});
    return id;
  }

  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (const auto& e : events_->events())
      if (e.name() == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<Recorder> events_;
  int restored_ = 1000;
};

}  // namespace tarnwick::testing
