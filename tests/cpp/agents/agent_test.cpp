// The Agent value: ids, copies, the Tessary link, builders and tools.
#include "agents/agent.hpp"

#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"

namespace tarnwick {
namespace {

// EXPECT is used because gtest's ASSERT macros return without a value and so need a void function.
Agent make() {
  auto a = Agent::create();
  EXPECT_TRUE(a.has_value());
  return std::move(*a);
}

// Takes the digits after the last hyphen, so hyphens inside the label don't matter:
// "agent-test-review-7" gives 7.
std::uint64_t number_of(const std::string& id) {
  return std::stoull(id.substr(id.rfind('-') + 1));
}

// The number is drawn by get_id(), not by create() or label(). Since a is asked before b, b's
// number is one higher; comparing the two avoids relying on where the counter stands.
TEST(Agent, IdsAreDrawnPerNameOnFirstUse) {
  Agent a = make();
  a.label("agent-test-review");
  Agent b = make();
  b.label("agent-test-review");
  const std::string first = a.get_id();
  const std::string second = b.get_id();
  EXPECT_TRUE(first.starts_with("agent-test-review-")) << first;
  EXPECT_EQ(number_of(second), number_of(first) + 1);
  a.label("other");
  EXPECT_EQ(a.get_id(), first);  // fixed once drawn
  // Without a label the prefix falls back to "agent".
  EXPECT_TRUE(make().get_id().starts_with("agent-"));
  // A name not drawn before starts at 1, so this label must stay unique to this line.
  EXPECT_EQ(agents::next_agent_id("agent-test-fresh"), "agent-test-fresh-1");
}

TEST(Agent, CopiesShareIdLinkAndProviderButNotTools) {
  Agent a = make();
  a.label("agent-test-copy");
  Agent b = a;  // draws a's id first
  EXPECT_EQ(a.get_id(), b.get_id());
  EXPECT_EQ(a.tessary_ref(), b.tessary_ref());
  EXPECT_EQ(a.tessary(), b.tessary());

  auto other = Tessary::create();
  // Only b is appended, yet a sees the new session too, and the session still lists a single
  // agent.
  other->append_agent(b);  // rebinds the shared slot
  EXPECT_EQ(a.tessary(), other);
  ASSERT_EQ(other->clone_agents().size(), 1u);
  EXPECT_EQ(other->clone_agents()[0].get_id(), a.get_id());

  // put_tool accepts a tool with neither description nor handler, which register_tool refuses.
  a.put_tool(Tool::create("t"));
  EXPECT_EQ(a.tools().size(), 1u);
  EXPECT_TRUE(b.tools().empty());

  // The weak link does not keep the session alive.
  other.reset();
  EXPECT_EQ(a.tessary(), nullptr);
  auto refused = a.dispatch(Task(Json(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Agent execution requires a bound Tessary");
}

TEST(Agent, BuildersAndDirectives) {
  Agent a = make();
  // The role loses its surrounding whitespace and line breaks; the space inside "be brief" stays.
  a.role("  \n  be brief \t").model(Model::named("m1")).interactive(true);
  EXPECT_EQ(a.role(), "be brief");
  EXPECT_EQ(a.model()->name, "m1");
  EXPECT_TRUE(a.interactive());
  EXPECT_FALSE(a.dir().empty());

  a.directive("reply_rejected", "one");
  Agent b = a;
  // A key already present is replaced and a new one is added, both in b's store alone.
  b.directives({{"reply_rejected", "two"}, {"no_tool_called", "three"}});
  EXPECT_EQ(a.directive_store().find("reply_rejected"), "one");  // copy on write
  EXPECT_EQ(b.directive_store().find("reply_rejected"), "two");
  EXPECT_EQ(b.directive_store().find("no_tool_called"), "three");
}

TEST(Agent, RegisteringToolsChecksAndReplacesByName) {
  Agent a = make();
  auto bare = a.register_tool(Tool::create("x"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(),
            "description required for tool `x`: call Tool::description(..)");

  auto with_handler = [](std::string name, std::string description) {
    return Tool::create(std::move(name))
        .description(description)
        .handler([](Json) -> asio::awaitable<Event> { co_return Event::tool_call_finished("ok"); });
  };
  ASSERT_TRUE(a.register_tool(with_handler("x", "first")));
  ASSERT_TRUE(a.register_tool(with_handler("y", "y")));
  // The replaced tool moves to the end: x, y becomes y, x, with "second" as the description of x.
  ASSERT_TRUE(a.register_tool(with_handler("x", "second")));
  ASSERT_EQ(a.tools().size(), 2u);
  EXPECT_EQ(a.tools()[0].name, "y");
  EXPECT_EQ(a.tools()[1].description(), "second");
  EXPECT_EQ(a.get_tool("x")->description(), "second");
  EXPECT_FALSE(a.get_tool("z"));
}

TEST(Agent, PrivateTessaryTakesTasksAndTemplates) {
  Agent a = make();
  a.label("agent-test-private");
  // No session was bound here, yet the agent already has one that accepts templates and tasks.
  auto t = a.tessary();
  ASSERT_TRUE(t);
  t->on_event([](const auto&, const auto&) {});
  t->set_dir(std::filesystem::temp_directory_path() / "tarnwick-agent-test-unused");
  ASSERT_TRUE(a.set_template("k", "v"));
  EXPECT_EQ(t->template_values().at("k"), "v");
  auto id = a.dispatch(Task(Json("work")));
  ASSERT_TRUE(id);
  EXPECT_EQ(t->get_task(*id)->reporter(), a.get_id());
  // The error code keeps remove_all from throwing if the removal fails.
  std::error_code ec;
  std::filesystem::remove_all(t->get_dir(), ec);
}

TEST(Agent, SessionAnswersAboutItsAgents) {
  auto t = Tessary::create();
  Agent a = make();
  a.model(Model::named("alpha"));
  Agent b = make();
  b.interactive(true);
  t->append_agent(a).append_agent(b);
  EXPECT_EQ(t->get_model_for_agent(a.get_id()), "alpha");
  // A known agent without a model gets the same answer as an unknown id.
  EXPECT_EQ(t->get_model_for_agent(b.get_id()), std::nullopt);
  EXPECT_EQ(t->get_model_for_agent("nobody-1"), std::nullopt);
  EXPECT_EQ(t->interactive_agents(), (std::set<std::string, std::less<>>{b.get_id()}));
}

}  // namespace
}  // namespace tarnwick
