// The task turn loop against a scripted model client: the system prompt with its knowledge
// section, plain-text results, the answer to a reply without a tool call, retries, draining,
// resuming, stream events and the end of a turn.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agents/knowledge/store.hpp"
#include "agents/loop/loop_support.hpp"
#include "agents/loop/request.hpp"
#include "agents/loop/scripted_provider.hpp"
#include "tools/event.hpp"
#include "tools/task/finish.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using runtime::testing::eventually;
using runtime::testing::run_sync;
using testing::ScriptedProvider;

// Runs whole turns against a scripted model: a test queues replies or failures, adds a task, lets
// the agent claim and work it, and then reads the stored replies, the requests sent and the
// emitted events. The script has to be filled before the turn starts, because running it blocks
// the test until it ends. The fixture gives the agent the scripted provider, a model and the
// finish tool, and shortens the retry delay to keep the tests quick. Tests that need other limits
// change a copy of this policy. The last tests check the rules for plain text, server delays and
// retries on their own.
class TurnTest : public testing::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    agent_ = make_agent();
    agent_.provider(script_.provider()).model(Model::named("m"));
    // The only tool at the start, so a test can count on a request listing exactly `finish`.
    agent_.put_tool(tools::FinishTool{});
    Policy fast;
    fast.request_retry_delay = 1ms;
    tessary_->set_policy(fast);
  }

  // Claims the next task and works it for one turn.
  void work() {
    auto task = agent_.claim_task(*tessary_);
    // A failed assertion here leaves only work(); the checks of the calling test still run.
    ASSERT_TRUE(task);
    // The claimed task is moved into the run, so tests look it up again by its id.
    run_sync(agent_.run_task(std::move(*task), tessary_));
  }

  // Collects the text items of one author in stored order and passes over tool calls and results.
  // For Author::User this covers both the input and the prompts the loop adds when it asks again.
  std::vector<std::string> texts(const Task& t, Author author) const {
    std::vector<std::string> out;
    for (const auto& r : t.replies())
      if (r.author == author)
        for (const auto& item : r.content)
          if (const auto* text = item.get_if<ReplyContent::Text>()) out.push_back(text->text);
    return out;
  }

  ScriptedProvider script_;
  Agent agent_ = make_agent();
};

// A task without a schema takes the text of a reply as its result. The test also follows the
// request: the role is rendered with the task's id, and the input is sent as the user's message.
TEST_F(TurnTest, PlainTextFinishesASchemaLessTask) {
  agent_.role("You work on {{ task_id }}.");
  const auto id = add(Json("say done"));
  // Every text block of the reply counts, joined with nothing between them.
  ModelResponse two = ScriptedProvider::text("do");
  two.content.push_back(ContentBlock::Text{"ne"});
  script_.reply(two);
  work();
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::Finished);
  EXPECT_EQ(t.result(), Json("done"));
  ASSERT_EQ(script_.requests().size(), 1u);
  const auto sent = script_.requests();
  const ModelRequest& r = sent[0];
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.system, "You work on " + id + ".");
  // The system prompt travels in a field of its own, so the input is the only message.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], (Message(Message::User{{ContentBlock::Text{"say done"}}})));
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].name, "finish");
  EXPECT_EQ(named("turn_started").size(), 1u);
  // The start names the model the agent was set to use; the finish names the one the response
  // reports, with its token usage.
  EXPECT_EQ(named("request_started").at(0).data(), (Json{{"model", "m"}}));
  EXPECT_EQ(
      named("request_finished").at(0).data(),
      (Json{{"model", "scripted-model"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}));
  // Stored: the system prompt, the input, the answer.
  EXPECT_EQ(texts(t, Author::System), (std::vector<std::string>{"You work on " + id + "."}));
  EXPECT_EQ(t.replies().size(), 3u);
}

// The pages of a knowledge store are listed in the system prompt by slug and description. The body
// of a page is not included.
TEST_F(TurnTest, KnowledgeIndexGoesUnderItsHeading) {
  auto store = Knowledge::load(dir_ / "k");
  ASSERT_TRUE(store);
  Page p;
  p.slug = "deploy";
  p.description = "How it deploys";
  p.content = "body";
  ASSERT_TRUE((*store)->pages().save(p));
  agent_.knowledge(*store);
  agent_.role("Role text.");
  const auto a = add(Json("x"));
  script_.reply(ScriptedProvider::text("ok"));
  work();
  EXPECT_EQ(
      texts(task(a), Author::System),
      (std::vector<std::string>{"Role text.\n\n## Knowledge\n\n- **deploy**: How it deploys"}));

  // Without a role the section opens the prompt, with no blank lines in front of the heading.
  agent_.role("");
  const auto b = add(Json("y"));
  script_.reply(ScriptedProvider::text("ok"));
  work();
  EXPECT_EQ(texts(task(b), Author::System),
            (std::vector<std::string>{"## Knowledge\n\n- **deploy**: How it deploys"}));
}

// A store with no pages adds neither a list nor its heading, so the prompt is exactly the role.
TEST_F(TurnTest, EmptyIndexLeavesTheRoleAsItIs) {
  auto store = Knowledge::load(dir_ / "empty");
  ASSERT_TRUE(store);
  agent_.knowledge(*store).role("Only the role.");
  const auto id = add(Json("x"));
  script_.reply(ScriptedProvider::text("ok"));
  work();
  EXPECT_EQ(texts(task(id), Author::System), (std::vector<std::string>{"Only the role."}));
}

// The input asks for the result of a task labelled `none`, and there is no such task. Rendering
// comes before anything is stored or sent, so the task fails with no replies and the model is not
// called.
TEST_F(TurnTest, ARenderFailureStoresNothing) {
  const auto id = add(Json("{{ result: task.label = none }}"));
  work();
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::Failed);
  EXPECT_TRUE(t.replies().empty());
  const auto failed = named("prompt_render_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].data()["message"], "no matching result");
  EXPECT_EQ(failed[0].agent_id(), agent_.get_id());
  EXPECT_TRUE(script_.requests().empty());
}

// With a limit of 2, the first text reply is setback 1: it is announced as attempt 1 of 2 and
// answered with a prompt. The second reply is setback 2, which meets the limit, so the task fails
// without another prompt.
TEST_F(TurnTest, ARepliesWithoutToolCallsAreAnsweredThenTheBudgetEndsIt) {
  Policy policy = tessary_->get_policy();
  policy.max_schema_retries = 2;
  tessary_->set_policy(policy);
  // The schema is what rules out a text result; without one the first reply would finish the task.
  const auto id = add(Json("x"), std::nullopt, schema(Json{{"type", "object"}}));
  script_.reply(ScriptedProvider::text("no tool"));
  script_.reply(ScriptedProvider::text("still none", ResponseStatus::OutputTruncated));
  work();
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::Failed);  // a task with a schema is never finished from text
  const auto retried = named("schema_retried");
  // One, not two: the setback that ends the task is reported as a violated policy and not as a
  // retry.
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].data()["kind"], "tool_not_called");
  EXPECT_EQ(retried[0].data()["attempt"], 1);
  EXPECT_EQ(retried[0].data()["max_attempts"], 2);
  const auto users = texts(t, Author::User);
  ASSERT_EQ(users.size(), 2u);  // the input and one retry prompt
  // The prompt the model receives contains the same message that the event reports.
  EXPECT_NE(users[1].find(retried[0].data()["message"].get<std::string>()), std::string::npos);
  EXPECT_EQ(named("policy_violated").at(0).data(),
            (Json{{"policy", "max_schema_retries"}, {"limit", 2}}));
}

// Text cut by the output limit is not taken as a result, even for a task without a schema: "half"
// is answered with a prompt and "whole" finishes the task.
TEST_F(TurnTest, TruncatedTextIsPromptedAgain) {
  const auto id = add(Json("x"));
  script_.reply(ScriptedProvider::text("half", ResponseStatus::OutputTruncated));
  script_.reply(ScriptedProvider::text("whole"));
  work();
  EXPECT_EQ(task(id).result(), Json("whole"));
  EXPECT_EQ(named("schema_retried").size(), 1u);
  // The second request carried the retry prompt after the assistant's reply.
  ASSERT_EQ(script_.requests().size(), 2u);
  // The input, the assistant's "half" and the retry prompt.
  EXPECT_EQ(script_.requests()[1].messages.size(), 3u);
}

// The arguments of the finish call become the task's result, here an object and not text.
TEST_F(TurnTest, AToolCallFinishesTheTask) {
  const auto id =
      add(Json("x"), std::nullopt,
          schema(Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}));
  script_.reply(ScriptedProvider::calls({{"c1", "finish", Json{{"n", 3}}}}));
  work();
  EXPECT_EQ(task(id).status(), Status::Finished);
  EXPECT_EQ(task(id).result(), (Json{{"n", 3}}));
  // The finish tool the model saw carried the task's schema.
  EXPECT_EQ(script_.requests().at(0).tools.at(0).schema()->source()["properties"]["n"]["type"],
            "integer");
}

// The tools an agent keeps for its tasks never go stale: each request carries the schema of
// its own task, and a tool the agent gained shows in its next task's request.
TEST_F(TurnTest, EachRequestCarriesItsTasksSchemaAndTheAgentsToolsNow) {
  // The two schemas differ only in the name of their property, so one left over from an earlier
  // task would show in the comparison.
  auto shaped = [&](std::string_view property) {
    return schema(Json{{"type", "object"},
                       {"properties", {{property, {{"type", "integer"}}}}},
                       {"required", {property}}});
  };
  const SchemaPtr n = shaped("n"), m = shaped("m");
  struct Case {
    SchemaPtr schema;
    Json result;
    bool with_note;  // the agent has the "note" tool by then
  };
  // The order matters: n, m, n would reveal a schema kept from the task before, both on a change
  // and on the way back. The fourth row keeps the schema and gains a tool, and the last has no
  // schema at all.
  const Case cases[] = {{n, Json{{"n", 1}}, false},
                        {m, Json{{"m", 2}}, false},
                        {n, Json{{"n", 3}}, false},
                        {n, Json{{"n", 4}}, true},
                        {nullptr, Json{{"answer", "done"}}, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The tool is added once, at the first row that wants it; the agent keeps it for the row
    // after.
    if (c.with_note && !agent_.get_tool("note"))
      agent_.put_tool(tool("note", [](const Json&) { return Event::tool_call_finished("ok"); }));
    const auto id = add(Json("x"), std::nullopt, c.schema);
    script_.reply(ScriptedProvider::calls({{"c", "finish", c.result}}));
    work();
    EXPECT_EQ(task(id).status(), Status::Finished) << i;
    // Each row finishes with one request, so the row's index is also the index of its request.
    const ModelRequest sent = script_.requests().at(i);
    std::vector<std::string> names;
    for (const auto& t : sent.tools) names.push_back(t.name);
    // `finish` is listed last although it was given to the agent first, which is why the schema
    // check below takes the last tool.
    const std::vector<std::string> expected_names = c.with_note
                                                        ? std::vector<std::string>{"note", "finish"}
                                                        : std::vector<std::string>{"finish"};
    EXPECT_EQ(names, expected_names) << i;
    // A task without a schema is shown the default document of the finish tool, and an answer in
    // that form finishes it.
    const Json shown = c.schema ? c.schema->source() : tools::event::finish_schema_document();
    EXPECT_EQ(sent.tools.back().schema()->source(), shown) << i;
  }
}

// Three retries allow four attempts. The first three failures, each of a different kind, are
// retried; the fourth is of a kind that may be retried too, but none are left, so it fails the
// task.
TEST_F(TurnTest, RetriedKindsAndTheirAttempts) {
  Policy policy = tessary_->get_policy();
  policy.max_request_retries = 3;
  tessary_->set_policy(policy);
  const auto id = add(Json("x"));
  script_.fail(ProviderError::connection_failed("refused"));
  script_.fail(ProviderError::stream_interrupted("cut"));
  // A delay of zero seconds lets the test go on without a wait imposed by the service.
  script_.fail(ProviderError::rate_limited(429, std::chrono::seconds(0), "slow down"));
  script_.fail(ProviderError::status_unclassified(503, true, std::nullopt, "busy"));
  work();
  const auto retried = named("request_retried");
  ASSERT_EQ(retried.size(), 3u);
  // Attempts are numbered from 1 and counted across kinds of failure: a new kind does not start
  // the count again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(retried[i].data()["attempt"], i + 1);
    EXPECT_EQ(retried[i].data()["max_attempts"], 3);
    EXPECT_EQ(retried[i].data()["model"], "m");
  }
  EXPECT_EQ(retried[0].data()["kind"], "connection_failed");
  EXPECT_EQ(retried[2].data()["kind"], "rate_limited");
  EXPECT_EQ(retried[2].data()["message"], "Rate limited (status 429): slow down");
  const auto failed = named("request_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].data(),
            (Json{{"model", "m"},
                  {"kind", "status_unclassified"},
                  {"message", "HTTP error (status 503): busy (retryable: true)"}}));
  // The retries belong to one request: it is announced once, not once for each attempt.
  EXPECT_EQ(named("request_started").size(), 1u);
  EXPECT_EQ(task(id).status(), Status::Failed);
}

// Errors that another attempt would not cure fail the task on the first one. The status 500 here
// is marked as not retryable, and it is that mark which decides.
TEST_F(TurnTest, FinalKindsFailAtOnce) {
  const std::vector<ProviderError> finals = {
      ProviderError::authentication_failed("key"),
      ProviderError::status_unclassified(500, false, std::nullopt, "no"),
      ProviderError::model_not_found("m"),
      ProviderError::response_malformed("junk"),
  };
  for (const auto& error : finals) {
    // A fresh task for each error, since the one before has already failed.
    const auto id = add(Json("x"));
    script_.fail(error);
    work();
    EXPECT_EQ(task(id).status(), Status::Failed) << error.message();
  }
  EXPECT_TRUE(named("request_retried").empty());
  // One failure event for each error, and none of them was preceded by a retry.
  EXPECT_EQ(named("request_failed").size(), finals.size());

  // No retries allowed: the first rate limit fails the task.
  Policy none = tessary_->get_policy();
  none.max_request_retries = 0;
  tessary_->set_policy(none);
  const auto id = add(Json("x"));
  script_.fail(ProviderError::rate_limited(429, std::nullopt, "slow"));
  work();
  EXPECT_EQ(task(id).status(), Status::Failed);
  EXPECT_TRUE(named("request_retried").empty());
}

// When the run drains, the loop gives up a request that is still waiting for its answer. The task
// is neither finished nor failed, so it stays in progress.
TEST_F(TurnTest, DrainingAbandonsARequestInFlight) {
  const auto id = add(Json("x"));
  // The model accepts the request but gives no answer, so only draining can end the turn.
  script_.hang();
  auto task_copy = agent_.claim_task(*tessary_);
  ASSERT_TRUE(task_copy);
  // A second thread is needed because running the task blocks this one until the drain.
  std::thread drainer([&] {
    // Waits until the request has been sent; draining earlier would stop the turn before it and
    // test something else.
    ASSERT_TRUE(eventually([&] { return script_.requests().size() == 1; }));
    tessary_->run()->set_draining(agents::FinishReason::drained());
  });
  run_sync(agent_.run_task(std::move(*task_copy), tessary_));
  drainer.join();
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::InProgress);
  // The two replies are the system prompt and the input.
  EXPECT_EQ(t.replies().size(), 2u);  // nothing recorded for the abandoned request
  EXPECT_TRUE(named("request_finished").empty());
  EXPECT_TRUE(named("request_failed").empty());
}

// A delay the service asked for is waited in full, however long; only draining ends it.
TEST_F(TurnTest, DrainingEndsTheLongestRetryWait) {
  const auto id = add(Json("x"));
  // The longest delay that is waited at all: 15 minutes.
  script_.fail(ProviderError::rate_limited(429, std::chrono::seconds(900), "come back later"));
  auto task_copy = agent_.claim_task(*tessary_);
  ASSERT_TRUE(task_copy);
  std::thread drainer([&] {
    // The retry event shows that the failure has been handled and the long wait comes next.
    ASSERT_TRUE(eventually([&] { return !named("request_retried").empty(); }));
    // Gives the loop a moment to enter the wait, so that the drain interrupts the wait itself.
    std::this_thread::sleep_for(50ms);
    tessary_->run()->set_draining(agents::FinishReason::drained());
  });
  run_sync(agent_.run_task(std::move(*task_copy), tessary_));
  drainer.join();
  // The wait was ended, not shortened: no second request follows it.
  EXPECT_EQ(script_.requests().size(), 1u);
  EXPECT_EQ(task(id).status(), Status::InProgress);
  EXPECT_TRUE(named("request_failed").empty());
}

// The stored conversation ends in a tool call without a result. The loop answers it as failed with
// "interrupted" before it sends anything, so the request holds a result for the call.
TEST_F(TurnTest, AResumedTaskKeepsItsSystemPromptAndClosesDanglingCalls) {
  // Differs from the stored prompt to show that a task under way keeps the prompt it began with.
  agent_.role("a new role");
  const std::string id = in_progress(
      agent_.get_id(), 1,
      {Reply::system_text("the old prompt"), Reply::user_text("the input"),
       Reply::assistant({ContentBlock::ToolUse{"c9", "read_file", Json{{"path", "x"}}}})});
  script_.reply(ScriptedProvider::text("done"));
  work();
  ASSERT_EQ(script_.requests().size(), 1u);
  const auto sent = script_.requests();
  const ModelRequest& r = sent[0];
  EXPECT_EQ(r.system, "the old prompt");
  // The input, the assistant's call and the result added for it. The system prompt is again not
  // among them.
  ASSERT_EQ(r.messages.size(), 3u);
  const auto* results = r.messages[2].get_if<Message::User>();
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->content.size(), 1u);
  const auto* result = results->content[0].get_if<ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "c9");
  EXPECT_EQ(result->content, "interrupted");
  EXPECT_FALSE(result->succeeded);
  const auto failed = named("tool_call_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].data()["call_id"], "c9");
  EXPECT_EQ(failed[0].data()["message"], "interrupted");
  EXPECT_TRUE(named("schema_retried").empty());  // no setback counted
  EXPECT_EQ(task(id).result(), Json("done"));
}

// What the model's stream reports while a reply arrives is passed on as events of the task. Chunks
// are not joined: "h" and "i" make two events.
TEST_F(TurnTest, StreamEventsBecomeEvents) {
  const auto id = add(Json("x"));
  ScriptedProvider::Step step{ScriptedProvider::text("hi"), {}, {}, {}};
  step.stream = {StreamEvent::TextChunk{"h"}, StreamEvent::TextChunk{"i"},
                 StreamEvent::ToolCallRepaired{"grep", "c1"},
                 StreamEvent::ToolCallDeclined{"glob", ToolDeclineKind::AlreadyDelivered}};
  script_.push(step);
  work();
  const auto chunks = named("text_chunk_received");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].data(), (Json{{"content", "h"}}));
  EXPECT_EQ(chunks[0].task_id(), id);
  // A call rebuilt from text is reported with the same event and kind as a repaired tool name; the
  // message tells them apart.
  EXPECT_EQ(named("tool_call_repaired").at(0).data(), (Json{{"tool_name", "grep"},
                                                            {"call_id", "c1"},
                                                            {"kind", "call_malformed"},
                                                            {"message", "rebuilt from text"}}));
  EXPECT_EQ(named("tool_call_declined").at(0).data(),
            (Json{{"tool_name", "glob"}, {"kind", "already_delivered"}}));
}

// An interactive agent's text is an answer to the user and not a result. The task stays in
// progress, the model is not prompted again, and the agent cannot claim the task while its own
// answer is the last word.
TEST_F(TurnTest, AnInteractiveTurnEndsWithTheAnswer) {
  agent_.interactive(true);
  const auto id = add(Json("hello"));
  script_.reply(ScriptedProvider::text("hi there"));
  work();
  EXPECT_EQ(task(id).status(), Status::InProgress);
  EXPECT_EQ(script_.requests().size(), 1u);
  EXPECT_TRUE(named("schema_retried").empty());
  // Not resumed until the user answers.
  EXPECT_FALSE(agent_.claim_task(*tessary_));
}

// The agent joins the run and finish() works its tasks to the end, with no claim or turn started
// by the test itself.
TEST_F(TurnTest, TheRealLoopIsTheDefault) {
  Agent joined = make_agent();
  ScriptedProvider script;
  joined.provider(script.provider()).model(Model::named("m"));
  // One reply for each of the three tasks added below, so each finishes after a single request.
  for (int i = 0; i < 3; ++i) script.reply(ScriptedProvider::text("r" + std::to_string(i)));
  ASSERT_TRUE(tessary_->add_agent(joined));
  for (int i = 0; i < 3; ++i) add(Json(i));
  const auto results = run_sync(tessary_->finish());
  EXPECT_EQ(results.size(), 3u);
  EXPECT_EQ(named("task_finished").size(), 3u);
}

// Registering one agent from many threads at once is one step: one entry in the list and the
// private session's tasks moved once.
TEST_F(TurnTest, ConcurrentRegistrationIsOneStep) {
  Agent agent = make_agent();
  agent.provider(script_.provider()).model(Model::named("m"));
  // Given out before the agent has joined a run, so the task waits in the agent's private session
  // and has to be moved on registration.
  ASSERT_TRUE(agent.dispatch(Task(Json("queued"))));
  tessary_->append_agent(make_agent());  // someone already serving
  // Copies keep the agent's id, so all eight threads register the same agent and not eight
  // different ones.
  std::vector<Agent> copies(8, agent);
  std::vector<std::thread> threads;
  for (auto& copy : copies)
    threads.emplace_back([&, copy]() mutable { (void)tessary_->add_agent(copy); });
  for (auto& t : threads) t.join();
  std::size_t entries = 0;
  // Each comparison adds 0 or 1, which counts the entries with this agent's id.
  for (const auto& a : tessary_->clone_agents()) entries += a.get_id() == agent.get_id();
  EXPECT_EQ(entries, 1u);
  // A task moved by more than one of the threads would appear here several times.
  EXPECT_EQ(tessary_->get_tasks().size(), 1u);
  EXPECT_EQ(named("task_created").size(), 1u);
  // Only copies were registered, yet the original knows its run as well: copies of an agent share
  // this state.
  EXPECT_EQ(agent.tessary(), tessary_);
}

// Empty text still counts as plain text and gives an empty result, which is not the same as no
// result. A reply stopped by a stop sequence gives none, although its text is the same, and
// neither does one that calls a tool.
TEST(PlainText, Qualifies) {
  using agents::loop::plain_text_result;
  ModelResponse r = ScriptedProvider::text("");
  EXPECT_EQ(plain_text_result(r), "");
  r.status = ResponseStatus::StopSequence;
  EXPECT_EQ(plain_text_result(r), std::nullopt);
  EXPECT_EQ(plain_text_result(ScriptedProvider::calls({{"c", "t", Json::object()}})), std::nullopt);
}

// The delay is given in seconds and returned in milliseconds, so 90 becomes 90,000. An error
// without a delay yields nothing and not zero, which would be a delay of its own.
TEST(ServerDelay, OnlyForRateLimitsAndUnclassifiedStatuses) {
  using agents::loop::server_delay_ms;
  EXPECT_EQ(server_delay_ms(ProviderError::rate_limited(429, std::chrono::seconds(90), "m")),
            90'000u);
  EXPECT_EQ(
      server_delay_ms(ProviderError::status_unclassified(503, true, std::chrono::seconds(2), "m")),
      2'000u);
  EXPECT_EQ(server_delay_ms(ProviderError::rate_limited(429, std::nullopt, "m")), std::nullopt);
  EXPECT_EQ(server_delay_ms(ProviderError::connection_failed("m")), std::nullopt);
}

// Two things decide: the kind of error must be a passing one, and a delay named by the service
// must not be longer than 15 minutes. An error without a delay is judged by its kind alone.
TEST(IsRetried, TransientKindsWithinTheDelayBound) {
  using agents::loop::is_retried;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    ProviderError error;
    bool retried;
  };
  // The bound is inclusive: 900 seconds is retried and 901 is not. The delay of 3,000,000,000
  // seconds does not fit a signed 32-bit number, so the comparison has to be made in a wider type.
  // A short delay does not rescue the status 400, which is marked as not retryable.
  const Case cases[] = {
      {"rate limited", ProviderError::rate_limited(429, std::nullopt, "m"), true},
      {"delay of 15 minutes exactly", ProviderError::rate_limited(429, seconds(900), "m"), true},
      {"delay past 15 minutes", ProviderError::rate_limited(429, seconds(901), "m"), false},
      {"saturated delay", ProviderError::rate_limited(429, ProviderError::kMaxRetryAfter, "m"),
       false},
      {"retryable status, long delay",
       ProviderError::status_unclassified(503, true, seconds(3'000'000'000), "m"), false},
      {"retryable status, short delay",
       ProviderError::status_unclassified(503, true, seconds(2), "m"), true},
      {"not retryable status", ProviderError::status_unclassified(400, false, seconds(2), "m"),
       false},
      {"cut stream", ProviderError::stream_interrupted("m"), true},
      {"connection", ProviderError::connection_failed("m"), true},
      {"malformed", ProviderError::response_malformed("m"), false},
      {"authentication", ProviderError::authentication_failed("m"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retried(c.error), c.retried) << c.name;
}

}  // namespace
}  // namespace tarnwick
