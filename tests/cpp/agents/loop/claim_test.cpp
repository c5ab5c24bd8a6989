// Agents and claiming: the claim order and label rules, resuming, the interactive rule, the
// end check, the tools of a task, the knowledge store of a new agent, and registering.
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agents/knowledge/store.hpp"
#include "agents/loop/agent.hpp"
#include "agents/loop/loop_support.hpp"
#include "agents/loop/task_tools.hpp"
#include "persistence/persistence.hpp"
#include "tools/event.hpp"
#include "tools/knowledge.hpp"
#include "tools/task/finish.hpp"

namespace tarnwick {
namespace {

using testing::LoopTest;

class ClaimTest : public LoopTest {
 protected:
  // Puts a todo task into the table as it is.
  void todo(std::string id, std::uint64_t created_at, std::optional<std::string> label = {},
            bool cancelled = false) {
    Task t(Json("work"));
    t.set_id(std::move(id));
    // The creation time is given by hand, so tests can force ties and orders that a clock would
    // not give reliably.
    t.set_created_at(created_at);
    t.set_reporter("user");
    t.set_label(std::move(label));
    t.set_cancelled(cancelled);
    // Restoring sets the task down with the id, time and cancelled flag chosen here, so a test can
    // name tasks such as "t-10" directly.
    tessary_->restore_tasks({std::move(t)});
  }
};

// Creation time decides first and the number in the id breaks ties. t-9 and t-10 share time 5, and
// 9 comes before 10, although as text "t-10" would sort before "t-9". t-3 has the smallest number
// but time 7, so it comes last.
TEST_F(ClaimTest, EarliestFirstThenNumericOrder) {
  todo("t-10", 5);
  todo("t-9", 5);
  todo("t-3", 7);
  Agent agent = make_agent();
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto claimed = agent.claim_task(*tessary_);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->status(), Status::InProgress);
    EXPECT_EQ(claimed->assignee(), agent.get_id());
    EXPECT_TRUE(claimed->started_at());
    order.push_back(claimed->id());
    (void)tessary_->set_final_status(claimed->id(), Status::Finished, agent.get_id());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t-9", "t-10", "t-3"}));
  const auto started = named("task_started");
  // One task_started per claim, in the order of the claims.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].task_id(), "t-9");
  EXPECT_EQ(started[0].agent_id(), agent.get_id());
  EXPECT_EQ(started[0].data(), Json::object());
  // The claim is on disk too.
  EXPECT_TRUE(persistence::metadata_readable(task::task_record_path(dir_, "t-9")));
}

// A label has to match in both directions: an agent with label "a" does not take an unlabelled
// task, and an agent without a label does not take a labelled one.
TEST_F(ClaimTest, LabelsMustMatchAndCancelledTasksStay) {
  todo("t-1", 1);
  todo("t-2", 2, "a");
  todo("t-3", 3, "a", /*cancelled=*/true);
  Agent labelled = make_agent("claim-test-a");
  labelled.label("a");
  Agent plain = make_agent();
  auto a = labelled.claim_task(*tessary_);
  ASSERT_TRUE(a);
  // t-1 is older, so only the label rule can make t-2 the first claim here.
  EXPECT_EQ(a->id(), "t-2");
  (void)tessary_->set_final_status("t-2", Status::Finished);
  // t-2 had to be finished first. Still in progress, it would be handed back to this agent as its
  // own work and the claim would not come back empty.
  EXPECT_FALSE(labelled.claim_task(*tessary_));  // t-1 has no label, t-3 is cancelled
  auto p = plain.claim_task(*tessary_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id(), "t-1");
  (void)tessary_->set_final_status("t-1", Status::Finished);
  EXPECT_FALSE(plain.claim_task(*tessary_));
}

// Todo tasks are indexed by label: an edited label moves the task to the new label's agents.
TEST_F(ClaimTest, AnEditedLabelMovesTheTaskToItsNewAgents) {
  todo("t-1", 1, "a");
  todo("t-2", 2, "a");
  todo("t-3", 3);
  Agent a = make_agent();
  a.label("a");
  Agent b = make_agent();
  b.label("b");
  // After the two edits label "b" holds t-1 and label "a" holds t-2 and t-3. t-3 had no label
  // before, so this also covers a task that gains its first label.
  ASSERT_TRUE(tessary_->edit_task("t-1", std::nullopt, std::string("b")));
  ASSERT_TRUE(tessary_->edit_task("t-3", std::nullopt, std::string("a")));
  auto by_b = b.claim_task(*tessary_);
  ASSERT_TRUE(by_b);
  EXPECT_EQ(by_b->id(), "t-1");
  (void)tessary_->set_final_status("t-1", Status::Finished);
  // t-2 still carries "a", so nothing is left for this agent once t-1 is finished.
  EXPECT_FALSE(b.claim_task(*tessary_));
  std::vector<std::string> order;
  // The loop ends only because each claimed task is finished in its body. Otherwise the last one
  // would be resumed again and again.
  while (auto claimed = a.claim_task(*tessary_)) {
    order.push_back(claimed->id());
    (void)tessary_->set_final_status(claimed->id(), Status::Finished);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t-2", "t-3"}));
}

TEST_F(ClaimTest, NewWorkBeforeOwnWorkResumedWithoutTaskStarted) {
  Agent agent = make_agent();
  const std::string mine = in_progress(agent.get_id(), 1);
  (void)in_progress("someone-else", 0);
  todo("t-1", 9);
  auto first = agent.claim_task(*tessary_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "t-1");
  (void)tessary_->set_final_status("t-1", Status::Finished);
  // Counted before the resume, because claiming t-1 has already emitted a task_started. The check
  // below is that the number does not grow.
  const std::size_t started = named("task_started").size();
  auto resumed = agent.claim_task(*tessary_);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->id(), mine);
  EXPECT_EQ(named("task_started").size(), started);
}

// An interactive agent does not resume a conversation that ends with the assistant's text, since
// the next word belongs to the user. A user reply at the end makes the same task claimable again.
TEST_F(ClaimTest, InteractiveAgentsWaitForTheUser) {
  Agent agent = make_agent(std::nullopt, /*interactive=*/true);
  const std::string id =
      in_progress(agent.get_id(), 1, {Reply::assistant({ContentBlock::Text{"hello"}})});
  EXPECT_FALSE(agent.claim_task(*tessary_));
  tessary_->append_reply(id, Reply::user_text("go on"));
  auto resumed = agent.claim_task(*tessary_);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->id(), id);
  EXPECT_TRUE(named("task_started").empty());

  // Calls left without results are resumed too, so they can be answered.
  Agent other = make_agent(std::nullopt, true);
  // The last reply is again the assistant's, but it holds call c1 with no result. That makes it
  // resumable without a user reply. A second agent is used so the first one's task cannot be
  // picked up instead.
  const std::string dangling =
      in_progress(other.get_id(), 1,
                  {Reply::assistant({ContentBlock::ToolUse{"c1", "read_file", Json::object()}})});
  auto again = other.claim_task(*tessary_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), dangling);
}

// A session loaded from its directory hands out its todo tasks and its work in progress.
TEST_F(ClaimTest, LoadedTasksAreClaimedAndResumed) {
  Agent agent = make_agent();
  const auto first = add(Json("one"));
  const auto second = add(Json("two"));
  // This claim goes through the first session. The loaded one can learn of it only from the
  // directory.
  ASSERT_EQ(agent.claim_task(*tessary_)->id(), first);
  auto loaded = Tessary::load(dir_);
  ASSERT_TRUE(loaded);
  auto claimed = agent.claim_task(**loaded);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id(), second);
  (void)(*loaded)->set_final_status(second, Status::Finished);
  auto resumed = agent.claim_task(**loaded);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->id(), first);
  (void)(*loaded)->set_final_status(first, Status::Failed);
  // A failed task is as final as a finished one, so it is not resumed.
  EXPECT_FALSE(agent.claim_task(**loaded));
}

// Eight threads compete for 300 tasks in one table. A claim that is not atomic would show up as a
// task started twice.
TEST_F(ClaimTest, EightAgentsClaimEachTaskOnce) {
  for (int i = 0; i < 300; ++i) add(Json(i));
  std::vector<std::thread> threads;
  std::vector<Agent> agents;
  // All agents are in the vector before the first thread starts. The threads hold references to
  // its elements, and a push_back that reallocates would leave those dangling.
  for (int i = 0; i < 8; ++i) agents.push_back(make_agent());
  for (auto& agent : agents)
    threads.emplace_back([&] {
      // Each thread runs until a claim comes back empty. Finishing the task inside the loop keeps
      // it from being resumed by the same agent.
      while (auto task = agent.claim_task(*tessary_))
        (void)tessary_->set_final_status(task->id(), Status::Finished, agent.get_id());
    });
  for (auto& t : threads) t.join();
  // A multiset keeps duplicates. 300 entries together with 300 distinct ids mean that no task was
  // started twice and none was left out.
  std::multiset<std::string> claimed;
  for (const auto& e : named("task_started")) claimed.insert(e.task_id());
  EXPECT_EQ(claimed.size(), 300u);
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), 300u);
  for (const auto& t : tessary_->get_tasks()) EXPECT_EQ(t.status(), Status::Finished) << t.id();
}

TEST_F(ClaimTest, EachAgentReportsTheLimitItself) {
  Policy policy;
  // With a limit of zero turns the run is over before a first turn is made.
  policy.max_turns = 0;
  tessary_->set_policy(policy);
  Agent a = make_agent(), b = make_agent();
  EXPECT_TRUE(a.run_is_over(*tessary_));
  EXPECT_TRUE(b.run_is_over(*tessary_));
  const auto violated = named("policy_violated");
  // The second agent emits its own event although the first has already reported the same limit.
  // No task is involved, so the task id is empty.
  ASSERT_EQ(violated.size(), 2u);
  EXPECT_EQ(violated[0].agent_id(), a.get_id());
  EXPECT_EQ(violated[1].agent_id(), b.get_id());
  EXPECT_EQ(violated[0].task_id(), "");
  EXPECT_EQ(violated[0].data(), (Json{{"policy", "turns"}, {"limit", 0}}));

  // A run that left its running phase ends the loop without an event.
  tessary_->set_policy(Policy{});
  // The answer is worked out anew on each call: with the default policy back, the same agent may
  // go on.
  EXPECT_FALSE(a.run_is_over(*tessary_));
  tessary_->run()->set_draining(agents::FinishReason::drained());
  EXPECT_TRUE(a.run_is_over(*tessary_));
  EXPECT_EQ(named("policy_violated").size(), 2u);
}

TEST_F(ClaimTest, ToolsOfATaskCarryItsSchema) {
  Agent agent = make_agent();
  Task plain(Json("x"));
  // Nothing has been registered yet, and a task without a schema adds no tools of its own.
  EXPECT_TRUE(agent.get_tools(plain).empty());

  auto noop = [](const Json&) { return Event::tool_call_finished("ok"); };
  agent.put_tool(tools::FinishTool{});
  agent.put_tool(tools::EventTool{});
  agent.put_tool(tool("a", noop));
  agent.put_tool(tool("b", noop));
  agent.put_tool(tool("a", noop));  // moves to the end of the registered ones
  std::vector<std::string> names;
  Task shaped(Json("x"));
  shaped.set_schema(
      schema(Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}));
  const auto tools = agent.get_tools(shaped);
  for (const auto& t : tools) names.push_back(t.name);
  // Registering "a" again moves it behind "b". The finish and event tools come last although they
  // were registered first.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "finish", "event"}));
  // The finish tool takes the task's schema as its own arguments. The event tool below holds it
  // deeper, under the data property of a conditional branch.
  EXPECT_EQ(tools[2].schema()->source()["properties"]["n"]["type"], "integer");
  EXPECT_EQ(tools[3].schema()->source()["allOf"][0]["then"]["properties"]["data"]["properties"]["n"]
                                       ["type"],
            "integer");
}

// The lists are kept per task schema, and a change of the agent's tools shows in the next
// list while a copy made before the change keeps what it had.
TEST_F(ClaimTest, ToolListsAreKeptPerSchemaUntilTheToolsChange) {
  auto noop = [](const Json&) { return Event::tool_call_finished("ok"); };
  Agent agent = make_agent();
  agent.put_tool(tools::FinishTool{});
  agent.put_tool(tools::EventTool{});
  agent.put_tool(tool("a", noop));
  auto numbered = [&](std::string_view property) {
    Task t(Json("x"));
    t.set_schema(
        schema(Json{{"type", "object"}, {"properties", {{property, {{"type", "integer"}}}}}}));
    return t;
  };
  // Two schemas that differ only in the property name, so a list built for the wrong one can be
  // told apart.
  const Task n = numbered("n"), m = numbered("m");
  const Task plain(Json("x")), other_plain(Json("y"));
  auto names = [](const std::vector<Tool>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.name);
    return out;
  };
  // Relies on lists ending with finish and then event. With fewer than two tools the index wraps
  // around and at() throws.
  auto finish_of = [](const std::vector<Tool>& list) { return list.at(list.size() - 2); };

  const auto for_n = agent.task_tools(n);
  EXPECT_EQ(agent.task_tools(n), for_n);  // kept
  const auto for_m = agent.task_tools(m);
  EXPECT_NE(for_m, for_n);
  EXPECT_TRUE(finish_of(*for_n).schema()->source()["properties"].contains("n"));
  EXPECT_TRUE(finish_of(*for_m).schema()->source()["properties"].contains("m"));
  // The finish tool carries the very schema held by the task, which is what the last loop of this
  // test compares too.
  EXPECT_EQ(finish_of(*for_n).schema(), n.schema());
  // Without a schema: the built-in result document, the same list for every such task.
  const auto for_plain = agent.task_tools(plain);
  EXPECT_EQ(agent.task_tools(other_plain), for_plain);
  EXPECT_EQ(finish_of(*for_plain).schema()->source(), tools::event::finish_schema_document());
  EXPECT_EQ(for_plain->back().schema()->source(), tools::event::event_arguments_schema(nullptr));
  EXPECT_EQ(agent.get_tools(n).size(), for_n->size());

  // A tool added, then one replaced (same name, another description): the next lists show it.
  const Agent before = agent;
  agent.put_tool(tool("b", noop));
  EXPECT_EQ(names(*agent.task_tools(n)), (std::vector<std::string>{"a", "b", "finish", "event"}));
  // The list for tasks without a schema was kept as well and has to be rebuilt too.
  EXPECT_EQ(names(*agent.task_tools(plain)),
            (std::vector<std::string>{"a", "b", "finish", "event"}));
  EXPECT_EQ(before.task_tools(n), for_n);  // the copy's tools did not change
  agent.put_tool(Tool(tool("a", noop)).description("another text"));
  const auto replaced = agent.task_tools(n);
  // Replacing "a" moves it to the end of the registered tools, so it now sits at index 1 behind
  // "b".
  EXPECT_EQ(names(*replaced), (std::vector<std::string>{"b", "a", "finish", "event"}));
  EXPECT_EQ(replaced->at(1).description(), std::optional<std::string>("another text"));

  // Past the schemas kept, every list is still the one of its own schema.
  std::vector<Task> many;
  // Four more schemas than are kept, asked for in two rounds. The second round returns to schemas
  // whose lists may have been dropped, and a list filed under the wrong schema would show a
  // different finish schema.
  for (std::size_t i = 0; i < agents::loop::TaskToolSets::kMaxKept + 4; ++i)
    many.push_back(numbered("p" + std::to_string(i)));
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < many.size(); ++i)
      EXPECT_EQ(finish_of(*agent.task_tools(many[i])).schema(), many[i].schema()) << i;
}

TEST(AgentStore, NewAgentOpensTheDefaultStoreInTheCurrentDirectory) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-agent-XXXXXX").string();
  // mkdtemp() replaces the X characters in the buffer itself, so the path may be read from it only
  // after the call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path scratch = tmpl;
  // The current directory belongs to the whole process. It is put back before any of the later
  // checks, so a failed one cannot leave other tests running in the scratch directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(scratch);

  auto agent = Agent::create();
  // Results are stored rather than checked at once, because an ASSERT that returns here would skip
  // the cleanup.
  const bool opened = agent.has_value() && agent->knowledge() != nullptr;
  const bool pages = std::filesystem::is_directory(scratch / ".tarnwick/knowledge/pages");

  // A store that cannot be opened fails the construction with its error.
  std::filesystem::remove_all(scratch / ".tarnwick");
  (void)persistence::write_atomic(scratch / ".tarnwick", "not a folder");
  // A plain file now stands where the store's parent directory should be, so creating the folders
  // below it fails with "Not a directory".
  auto refused = Agent::create();

  std::filesystem::current_path(previous);
  std::error_code ec;
  // The overload with an error code does not throw, so trouble while cleaning up does not hide the
  // results below.
  std::filesystem::remove_all(scratch, ec);

  EXPECT_TRUE(opened);
  EXPECT_TRUE(pages);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open knowledge store: Not a directory (os error 20)");
}

TEST_F(ClaimTest, KnowledgeBuilderRegistersTheTool) {
  Agent agent = make_agent();
  agent.put_tool(tool("knowledge", [](const Json&) { return Event::tool_call_finished(""); }));
  agent.put_tool(tool("z", [](const Json&) { return Event::tool_call_finished(""); }));
  auto store = Knowledge::load(dir_ / "k");
  ASSERT_TRUE(store);
  agent.knowledge(*store);
  EXPECT_EQ(agent.knowledge(), *store);
  ASSERT_EQ(agent.tools().size(), 2u);
  EXPECT_EQ(agent.tools()[1].name, "knowledge");
  // The description tells the real tool from the one registered above, which shares its name.
  EXPECT_EQ(agent.tools()[1].description(), Tool(tools::KnowledgeTool{*store}).description());
  Agent copy = agent;
  EXPECT_EQ(copy.knowledge(), agent.knowledge());  // shared by copies
}

}  // namespace
}  // namespace tarnwick
