// Idle agents wake on work: every change that gives an agent something to claim or resume
// ends its wait, with no polling tick to find the work instead, and the real loop sleeps
// between tasks until a task is added.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/loop/agent.hpp"
#include "agents/loop/loop_support.hpp"
#include "agents/loop/scripted_provider.hpp"
#include "agents/run.hpp"
#include "tools/task/finish.hpp"

namespace tarnwick {
namespace {

using runtime::testing::eventually;
using runtime::testing::kGuard;
using testing::LoopTest;
using testing::ScriptedProvider;

class WakeTest : public LoopTest {
 public:
  // The cases of the table below reach the session through the fixture.
  using LoopTest::tessary_;

  Task restored(std::string id, Status status, std::optional<std::string> label = {},
                std::optional<std::string> assignee = {}, std::vector<Reply> replies = {}) {
    Task t(Json("work"));
    t.set_id(std::move(id));
    t.set_status(status);
    t.set_label(std::move(label));
    if (assignee) t.set_assignee(*assignee);
    t.set_created_at(1);
    t.set_reporter("user");
    t.set_replies(std::move(replies));
    return t;
  }

  static Reply said(Author author, std::string text) {
    return Reply::create(author, {ReplyContent::Text{std::move(text)}});
  }
};

TEST_F(WakeTest, EveryChangeThatGivesWorkEndsTheWait) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
    bool interactive;
    // Leaves the agent (whose id it is given) nothing to claim or resume.
    std::function<void(WakeTest&, const std::string&)> before;
    // Gives it work.
    std::function<void(WakeTest&, const std::string&)> change;
    std::string expected;  // the task it then claims or resumes
  };
  const std::vector<Case> cases = {
      {"a task added", std::nullopt, false, [](WakeTest&, const std::string&) {},
       [](WakeTest& t, const std::string&) { ASSERT_TRUE(t.tessary_->dispatch(Task(Json(1)))); },
       "t-1"},
      {"a task of its label added", "w", false,
       [](WakeTest& t, const std::string&) {
         ASSERT_TRUE(t.tessary_->dispatch(Task(Json(1))));  // no label: not its work
       },
       [](WakeTest& t, const std::string&) {
         Task labelled(Json(2));
         labelled.set_label("w");
         ASSERT_TRUE(t.tessary_->dispatch(labelled));
       },
       "t-2"},
      {"a task relabelled to its label", "w", false,
       [](WakeTest& t, const std::string&) {
         t.tessary_->restore_tasks({t.restored("t-7", Status::Todo, "other")});
       },
       [](WakeTest& t, const std::string&) {
         ASSERT_TRUE(t.tessary_->edit_task("t-7", std::nullopt, "w"));
       },
       "t-7"},
      {"tasks restored", std::nullopt, false, [](WakeTest&, const std::string&) {},
       [](WakeTest& t, const std::string&) {
         t.tessary_->restore_tasks({t.restored("t-3", Status::Todo)});
       },
       "t-3"},
      {"the user answers an interactive agent", std::nullopt, true,
       [](WakeTest& t, const std::string& me) {
         t.tessary_->restore_tasks({t.restored("t-4", Status::InProgress, std::nullopt, me,
                                              {said(Author::User, "hi"),
                                               said(Author::Assistant, "and?")})});
       },
       [](WakeTest& t, const std::string&) {
         ASSERT_TRUE(t.tessary_->add_reply("t-4", said(Author::User, "go on")));
       },
       "t-4"},
      {"the assistant's last answer edited away", std::nullopt, true,
       [](WakeTest& t, const std::string& me) {
         t.tessary_->restore_tasks({t.restored("t-5", Status::InProgress, std::nullopt, me,
                                              {said(Author::User, "hi"),
                                               said(Author::Assistant, "and?")})});
       },
       [](WakeTest& t, const std::string&) {
         ASSERT_TRUE(t.tessary_->edit_replies("t-5", [](std::vector<Reply>& r) { r.pop_back(); }));
       },
       "t-5"},
      {"cancellations forgotten by a new run", std::nullopt, false,
       [](WakeTest& t, const std::string&) {
         t.tessary_->restore_tasks({t.restored("t-6", Status::Todo)});
         t.tessary_->cancel_all_tasks();
       },
       [](WakeTest& t, const std::string&) { t.tessary_->start(); },
       "t-6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Agent agent = make_agent(c.label, c.interactive);
    c.before(*this, agent.get_id());
    const auto epoch = tessary_->work_epoch();
    ASSERT_FALSE(agent.claim_task(*tessary_));
    auto woken = boost::asio::co_spawn(
        boost::asio::make_strand(runtime::executor()),
        tessary_->until_work(agent.label(), agent.get_id(), epoch), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return tessary_->waiting_for_work() == 1; }));
    // Asleep, and nothing but the change will wake it.
    EXPECT_NE(woken.wait_for(std::chrono::milliseconds(100)), std::future_status::ready);
    c.change(*this, agent.get_id());
    ASSERT_EQ(woken.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(woken.get());
    auto found = agent.claim_task(*tessary_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), c.expected);
    tessary_->run()->set_draining(agents::FinishReason::drained());
  }
}

// The real loop between tasks: after its task the agent sleeps on the bell (no tick), and a
// task added then is claimed and worked.
TEST_F(WakeTest, AnIdleAgentWorksATaskAddedLater) {
  ScriptedProvider script;
  Agent agent = make_agent();
  agent.provider(script.provider()).model(Model::named("m"));
  for (int i = 0; i < 2; ++i) script.reply(ScriptedProvider::text("r" + std::to_string(i)));
  ASSERT_TRUE(tessary_->add_agent(agent));
  add(Json(0));
  tessary_->start();
  ASSERT_TRUE(eventually([&] {
    return named("task_finished").size() == 1 && tessary_->waiting_for_work() == 1;
  }));
  add(Json(1));
  ASSERT_TRUE(eventually([&] { return named("task_finished").size() == 2; }));
  EXPECT_EQ(named("task_started").size(), 2u);
  EXPECT_TRUE(eventually([&] { return tessary_->waiting_for_work() == 1; }));
  tessary_->run()->set_draining(agents::FinishReason::drained());
  EXPECT_TRUE(eventually([&] { return tessary_->waiting_for_work() == 0; }));
}

// An idle agent's own deadline: the moment the run's time limit is reached, in whole
// milliseconds as the limit is checked, so that it wakes to report the limit itself.
TEST(TimeLimitIn, TheMomentTheRunsTimeLimitIsReached) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::optional<nanoseconds> limit;
    std::optional<std::uint64_t> clock_ms;
    std::optional<milliseconds> expected;
  };
  const std::vector<Case> cases = {
      {"no limit", std::nullopt, 100, std::nullopt},
      {"the clock not running yet", milliseconds(1000), std::nullopt, std::nullopt},
      {"time left", milliseconds(1000), 400, milliseconds(600)},
      {"a limit rounded up to whole milliseconds", nanoseconds(1500000), 0, milliseconds(2)},
      {"reached", milliseconds(1000), 1000, milliseconds(0)},
      {"long past", milliseconds(1000), 5000, milliseconds(0)},
      {"a negative limit", milliseconds(-5), 0, milliseconds(0)},
  };
  for (const auto& c : cases) {
    Policy policy;
    policy.max_time = c.limit;
    EXPECT_EQ(agents::loop::time_limit_in(policy, c.clock_ms), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick
