// Agents joining a Tessary: the refusals, the built-in finish tool, what is carried over from
// the private session, the weak link, and joining twice or from another shared session.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"
#include "agents/tasks/tessary_support.hpp"
#include "runtime/time.hpp"

namespace tarnwick {
namespace {

using runtime::testing::run_sync;

// The provider layer is not part of these tests: joining only asks whether a provider is
// set, so a non-null handle that is never used stands in for one.
std::shared_ptr<Provider> stand_in_provider() {
  // The aliasing constructor shares ownership of the int while the stored pointer has the type
  // Provider, so the handle tests as set. Releasing it frees only the int and never runs a
  // Provider destructor. No Provider lives at that address, so a test that calls through the
  // handle needs a real provider instead.
  static const auto owner = std::make_shared<int>(0);
  return std::shared_ptr<Provider>(owner, reinterpret_cast<Provider*>(owner.get()));
}

// The handler ignores its arguments and always answers "ok", so tools made here differ only in
// name and description, which is what the tests compare.
Tool tool_named(std::string name, std::string_view description) {
  return Tool::create(std::move(name))
      .description(description)
      .handler([](Json) -> asio::awaitable<Event> { co_return Event::tool_call_finished("ok"); });
}

// Spawned work must yield a default-constructible value.
asio::awaitable<std::optional<Event>> call_once(Tool tool, Json arguments, ToolContext context) {
  // The tool and its arguments are parameters by value, so they live in the coroutine frame until
  // the awaited call ends, whatever the caller does with its own copies. The co_return wraps the
  // Event in the optional.
  co_return co_await tool.call(std::move(arguments), std::move(context));
}

// Gives each test a shared session, tessary_, and agents that still own a private session in
// another folder. Tests that want both sessions on one directory must call set_dir on the private
// one themselves.
class JoinTest : public testing::TessaryTest {
 protected:
  void SetUp() override {
    TessaryTest::SetUp();
    events_ = record();
  }

  // A ready agent whose private session writes under `<tmp>/private`.
  Agent agent(std::optional<std::string> label = std::nullopt) {
    auto a = Agent::create();
    // EXPECT and not ASSERT, because ASSERT leaves the function with a plain return and this one
    // has to return an Agent.
    EXPECT_TRUE(a.has_value());
    a->provider(stand_in_provider()).model(Model::named("test-model")).label(std::move(label));
    a->tessary()->set_dir(dir_ / "private");
    a->tessary()->on_event([](auto&, auto&) {});
    return std::move(*a);
  }

  // Keeps the order of the agent's tool list, so comparing the result also checks where a tool was
  // placed.
  std::vector<std::string> tool_names(const Agent& a) {
    std::vector<std::string> out;
    for (const auto& t : a.tools()) out.push_back(t.name);
    return out;
  }

  // Counts events by name from set-up onwards. A test that measures one step takes the count
  // before it and compares the difference.
  std::shared_ptr<testing::Recorder> events_;
};

TEST_F(JoinTest, AnAgentWithoutProviderOrModelIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    bool provider;
    bool model;
    std::string_view message;
  };
  // The "neither" row fixes the order of the checks: with both missing, the provider message is
  // the one reported.
  const Case cases[] = {
      {"neither", false, false, agents::kProviderRequired},
      {"no provider", false, true, agents::kProviderRequired},
      {"no model", true, false, agents::kModelRequired},
  };
  // The loop below compares against these constants, so it would still pass if their wording
  // changed; the literal text is pinned here.
  EXPECT_EQ(agents::kProviderRequired,
            "provider required: call Agent::provider(..), or Agent::from_env()");
  EXPECT_EQ(agents::kModelRequired, "model required: call Agent::model(..), or Agent::from_env()");
  for (const auto& c : cases) {
    auto a = Agent::create();
    ASSERT_TRUE(a.has_value());
    a->tessary()->set_dir(dir_ / "private");
    a->tessary()->on_event([](auto&, auto&) {});
    if (c.provider) a->provider(stand_in_provider());
    if (c.model) a->model(Model::named("m"));
    // Queued before the join so that a refusal has something to disturb: the task must still be in
    // the private session afterwards and must not appear in the shared one.
    ASSERT_TRUE(a->dispatch(Task(Json("queued"))).has_value());
    const auto private_session = a->tessary();

    auto joined = tessary_->add_agent(*a);
    ASSERT_FALSE(joined.has_value()) << c.name;
    EXPECT_EQ(joined.error().message(), c.message) << c.name;
    EXPECT_TRUE(tessary_->clone_agents().empty()) << c.name;
    EXPECT_TRUE(tessary_->get_tasks().empty()) << c.name;
    // Compares the handles, so an agent that was relinked to another session with equal contents
    // would still fail.
    EXPECT_EQ(a->tessary(), private_session) << c.name;
    EXPECT_EQ(private_session->get_tasks().size(), 1u) << c.name;
    // No tool was registered, so an empty list shows that the refusal came before the built-in
    // finish tool was installed.
    EXPECT_TRUE(a->tools().empty()) << c.name;
  }
}

TEST_F(JoinTest, ANonInteractiveAgentGetsTheBuiltInFinishInPlaceOfItsOwn) {
  auto a = agent();
  ASSERT_TRUE(a.register_tool(tool_named("finish", "my own finish")));
  ASSERT_TRUE(a.register_tool(tool_named("search", "looks things up")));
  ASSERT_TRUE(tessary_->add_agent(a));

  const auto listed = tessary_->clone_agents();
  ASSERT_EQ(listed.size(), 1u);
  // The agent's own finish was registered first, yet the list ends with finish: its own is removed
  // and the built-in one is appended after search. The use of back() below relies on this order.
  EXPECT_EQ(tool_names(listed[0]), (std::vector<std::string>{"search", "finish"}));
  const Tool& finish = listed[0].tools().back();
  ASSERT_TRUE(finish.description().has_value());
  EXPECT_EQ(*finish.description(),
            "Finish the current task with a structured final result.\n\n"
            "- Pass one JSON object using the fields shown for the task.\n"
            "- NEVER encode the object as a string, because the call will be rejected.");

  // The built-in one finishes the current task with its arguments as the result.
  const std::string id = add(Json("work"));
  // The tool gets no task id in its arguments, so the session, the task and the agent it acts for
  // all come from this context.
  ToolContext context;
  context.set_tessary(tessary_);
  context.task_id = id;
  context.agent_id = a.get_id();
  const auto outcome = run_sync(call_once(finish, Json{{"answer", 1}}, context));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->name(), "tool_call_finished");
  EXPECT_EQ(outcome->data().at("output"), "Task " + id + " marked finished");
  EXPECT_EQ(task(id).status(), Status::Finished);
  // The arguments object is stored as the result just as it was passed, with no wrapper around it.
  EXPECT_EQ(task(id).result(), (Json{{"answer", 1}}));
}

TEST_F(JoinTest, AnInteractiveAgentKeepsItsTools) {
  auto a = agent();
  // Has to be set before add_agent, because joining is the moment when the finish tool is replaced
  // or left alone.
  a.interactive(true);
  ASSERT_TRUE(a.register_tool(tool_named("finish", "my own finish")));
  ASSERT_TRUE(tessary_->add_agent(a));
  const auto listed = tessary_->clone_agents();
  ASSERT_EQ(listed.size(), 1u);
  // One entry means that the agent's finish was not joined by a second, built-in one. It is an
  // ASSERT because the next line indexes the list.
  ASSERT_EQ(tool_names(listed[0]), std::vector<std::string>{"finish"});
  EXPECT_EQ(listed[0].tools()[0].description(), "my own finish");
}

TEST_F(JoinTest, QueuedTasksAndTemplateValuesMoveFromThePrivateSession) {
  // Takes t-1 in the shared session, so the two private tasks cannot keep the numbers they have
  // there and must come out as t-2 and t-3.
  add(Json("already here"));  // t-1 of the shared session
  tessary_->set_template("shared", "kept");
  // The name "both" is set in the two sessions with different values. The shared value must
  // survive the join, while "own", known only to the private session, is added.
  tessary_->set_template("both", "shared wins");

  auto a = agent("writer");
  auto schema = this->schema(Json{{"type", "object"}});
  Task labelled(Json("first"));
  labelled.set_label("writer");
  labelled.set_schema(schema);
  ASSERT_TRUE(a.dispatch(labelled));
  ASSERT_TRUE(a.dispatch(Task(Json("second"))));
  ASSERT_TRUE(a.set_templates({{"both", "private"}, {"own", "carried"}}));
  auto private_session = a.tessary();
  // Watches the private session without keeping it alive, so the end of the test can tell whether
  // the agent still holds it.
  const std::weak_ptr<Tessary> private_weak = private_session;
  ASSERT_EQ(entries(dir_ / "private" / "tasks").size(), 2u);

  // The add above has already raised one task_created, so only the difference counts: one event
  // for each moved task, two in all.
  const std::size_t created_before = events_->count("task_created");
  auto joined = tessary_->add_agent(a);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(joined->get(), tessary_.get());

  EXPECT_EQ(events_->count("task_created") - created_before, 2u);
  const auto tasks = tessary_->get_tasks();
  ASSERT_EQ(tasks.size(), 3u);
  std::vector<std::string> inputs;
  // Index 0 is t-1, which was there before. Which of the moved tasks becomes t-2 and which t-3 is
  // left open, so either id is accepted and the inputs are sorted before they are compared.
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    EXPECT_TRUE(t.id() == "t-2" || t.id() == "t-3") << t.id();
    EXPECT_EQ(t.reporter(), a.get_id());
    EXPECT_EQ(t.status(), Status::Todo);
    inputs.push_back(t.task().get<std::string>());
    if (t.task() == Json("first")) {
      EXPECT_EQ(t.label(), std::optional<std::string>("writer"));
      EXPECT_EQ(t.schema(), schema);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{"first", "second"}));

  EXPECT_TRUE(private_session->get_tasks().empty());
  // The old folders are gone, so loading the private directory finds nothing twice.
  EXPECT_TRUE(entries(dir_ / "private" / "tasks").empty());
  // Reads the directory afresh, because an empty list in memory would not show that a task was
  // left behind on disk.
  auto reloaded = Tessary::load(dir_ / "private");
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE((*reloaded)->get_tasks().empty());

  const auto values = tessary_->template_values();
  EXPECT_EQ(values.at("shared"), "kept");
  EXPECT_EQ(values.at("both"), "shared wins");
  EXPECT_EQ(values.at("own"), "carried");

  // The link is weak now: the private session went with its last handle.
  EXPECT_EQ(a.tessary(), tessary_);
  private_session.reset();
  EXPECT_TRUE(private_weak.expired());
}

TEST_F(JoinTest, SessionsSharingOneDirectoryKeepEachTaskOnce) {
  add(Json("shared first"));  // t-1, written to the directory both sessions use
  auto a = agent();
  // Both sessions now write to the same tasks folder. The private one numbers above the t-1 it
  // finds there, which is why its tasks start at t-2.
  a.tessary()->set_dir(dir_);
  ASSERT_EQ(a.dispatch(Task(Json("queued a"))), "t-2");
  ASSERT_EQ(a.dispatch(Task(Json("queued b"))), "t-3");
  ASSERT_TRUE(tessary_->add_agent(a));
  // The shared counter stood at 1, so one moved task took t-2 again: that folder is now its
  // own and stays; the other old folder goes.
  auto reloaded = Tessary::load(dir_);
  // The check goes through a reload because the danger is on disk: if the join deleted each old
  // folder by its old id, it would also delete a moved task that had been given that id again.
  ASSERT_TRUE(reloaded.has_value());
  // Ids and inputs are compared as two separate lists, since which queued task ends up under which
  // id is not fixed.
  std::vector<std::string> ids;
  for (const auto& t : (*reloaded)->get_tasks()) ids.push_back(t.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"t-1", "t-2", "t-3"}));
  std::vector<std::string> inputs;
  for (const auto& t : (*reloaded)->get_tasks()) inputs.push_back(t.task().get<std::string>());
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{"queued a", "queued b", "shared first"}));
}

TEST_F(JoinTest, JoiningASecondSharedSessionLeavesTheFirstOneItsTasks) {
  auto a = agent();
  ASSERT_TRUE(tessary_->add_agent(a));
  // Dispatched after the join, so it goes straight to the shared session, as the count on the next
  // line shows.
  ASSERT_TRUE(a.dispatch(Task(Json("for the first session"))));
  ASSERT_EQ(tessary_->get_tasks().size(), 1u);

  auto second = Tessary::create();
  second->set_dir(dir_ / "second");
  second->on_event([](auto&, auto&) {});
  // Only tasks waiting in a private session move with an agent. This one leaves a shared session,
  // whose tasks may be meant for other agents, so the second session starts empty and only the
  // link changes.
  ASSERT_TRUE(second->add_agent(a));
  EXPECT_EQ(tessary_->get_tasks().size(), 1u);
  EXPECT_TRUE(second->get_tasks().empty());
  EXPECT_EQ(a.tessary(), second);
  EXPECT_EQ(second->clone_agents().size(), 1u);
}

TEST_F(JoinTest, AddingTheSameAgentTwiceStartsOneLoop) {
  // The loop captures this by reference, so it must outlive the run. It is atomic so that the
  // count holds whichever thread the loop runs on.
  std::atomic<int> loops{0};
  // Stands in for the real agent loop and is set before any agent joins. It counts its starts,
  // finishes whatever it can claim, and ends when the run phase is no longer running.
  tessary_->set_agent_loop(
      [&loops](Agent agent, std::shared_ptr<Tessary> session) -> asio::awaitable<void> {
        ++loops;
        while (session->run()->phase().is_running()) {
          if (auto t = session->claim_todo(agent.label(), agent.get_id(), tasks::now_millis()))
            (void)session->set_task_finished(t->id(), Json(agent.get_id()));
          // Waiting between rounds suspends the coroutine and lets other work proceed; without it
          // the loop would spin and could keep finish() from advancing.
          co_await runtime::sleep_for(std::chrono::milliseconds(5));
        }
      });
  auto a = agent();
  // A copy stands for the same agent, so adding it must not create a second entry or a second
  // loop.
  Agent copy = a;
  ASSERT_TRUE(tessary_->add_agent(a));
  ASSERT_TRUE(tessary_->add_agent(a));
  ASSERT_TRUE(tessary_->add_agent(copy));
  EXPECT_EQ(tessary_->clone_agents().size(), 1u);

  // Gives the run one task to complete, so that finish() has a result to return and the loop has
  // really been started when it is counted.
  add(Json("once"));
  auto results = run_sync(tessary_->finish());
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(loops.load(), 1);
}

TEST_F(JoinTest, RegisterAndStartUseTheSessionTheLinkReaches) {
  auto a = agent();
  ASSERT_TRUE(tessary_->add_agent(a));
  // The agent is already in the session it is linked to, so registering again returns that session
  // and adds no second entry.
  auto registered = a.register_agent();
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(*registered, tessary_);
  EXPECT_EQ(tessary_->clone_agents().size(), 1u);

  auto started = a.start();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(tessary_->has_run_loop());
  (void)run_sync(tessary_->finish());

  // An agent whose session is gone is refused.
  auto lone = agent();
  auto gone = Tessary::create();
  ASSERT_TRUE(gone->add_agent(lone));
  // A joined agent holds its session weakly, so dropping this last handle destroys it and leaves
  // the agent with a link that reaches nothing.
  gone.reset();
  auto refused = lone.register_agent();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Agent execution requires a bound Tessary");
  EXPECT_FALSE(lone.start().has_value());
}

// An agent that never joined a shared session registers on its own private one. Nothing is moved:
// the queued task is neither lost nor doubled, and the link stays where it was.
TEST_F(JoinTest, RegisteringOnThePrivateSessionHandsItBack) {
  auto a = agent();
  ASSERT_TRUE(a.dispatch(Task(Json("mine"))));
  auto registered = a.register_agent();
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  EXPECT_EQ((*registered)->get_tasks().size(), 1u);
  EXPECT_EQ((*registered)->clone_agents().size(), 1u);
  EXPECT_EQ(a.tessary(), *registered);
}

}  // namespace
}  // namespace tarnwick
