// The agent loop on the local server, over both protocols: free-text tasks, a task with a
// result schema and its retry budget, and tool calls reaching their tools. Each run must be
// sound whatever the model answers: requests answered with counted tokens that add up, text
// streamed as it was stored, a result for every finished task, the run drained.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent.hpp"
#include "agents/tasks/tessary_support.hpp"
#include "json/json.hpp"
#include "real_model/local_server.hpp"

namespace tarnwick {
namespace {

using testing::LocalServer;
using testing::Protocol;
using namespace std::chrono_literals;

class RealModelAgent : public testing::TessaryTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override {
    auto s = testing::local_server();
    if (!s) GTEST_SKIP() << testing::kNoServer;
    server_ = *s;
    TessaryTest::SetUp();
    events_ = record();
    Policy policy;
    policy.max_request_tokens = 96;
    policy.max_schema_retries = 2;
    policy.max_request_retries = 2;
    policy.request_retry_delay = 200ms;
    // A model that keeps calling a tool that succeeds is never out of retries: this ends it.
    policy.max_output_tokens = 4000;
    tessary_->set_policy(policy);
  }

  Agent agent() const {
    auto a = Agent::create();
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    a->provider(std::make_shared<Provider>(testing::client(GetParam(), server_)))
        .model(Model::create(server_.model))
        .role("You are a helpful assistant. Answer briefly.");
    return std::move(*a);
  }

  std::vector<Json> work(Agent a) {
    auto joined = tessary_->add_agent(std::move(a));
    EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error().message());
    return testing::run_long(tessary_->finish());
  }

  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (const auto& e : events_->events())
      if (e.name() == name) out.push_back(e);
    return out;
  }

  // Every run: requests answered with counted tokens that add up to the session's totals,
  // streamed text seen live but never logged, a result for each finished task, and the run
  // drained with every task final (or stopped by the output-token limit).
  void expect_a_sound_run(const std::vector<std::string>& ids, const std::vector<Json>& results) {
    const auto started = named("request_started");
    const auto finished = named("request_finished");
    const auto failed = named("request_failed");
    EXPECT_GE(started.size(), ids.size());
    EXPECT_EQ(started.size(), finished.size() + failed.size());
    EXPECT_TRUE(failed.empty()) << failed.at(0).data().dump();
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    for (const auto& e : finished) {
      const Json& usage = e.data()["usage"];
      EXPECT_GT(usage["input_tokens"].get<std::uint64_t>(), 0u);
      EXPECT_GT(usage["output_tokens"].get<std::uint64_t>(), 0u);
      in += usage["input_tokens"].get<std::uint64_t>();
      out += usage["output_tokens"].get<std::uint64_t>();
    }
    EXPECT_EQ(tessary_->get_input_tokens(), in);
    EXPECT_EQ(tessary_->get_output_tokens(), out);

    // Streamed text goes to handlers but not to the log.
    for (const auto& e : logged()) EXPECT_NE(e.name(), "text_chunk_received");

    const auto reason = tessary_->get_finish_reason();
    ASSERT_TRUE(reason.has_value());
    const bool drained = reason->kind() == agents::FinishReason::Kind::Drained;
    if (!drained) {
      EXPECT_EQ(reason->kind(), agents::FinishReason::Kind::PolicyViolated);
      std::printf("  the run ended by %s\n", to_string(*reason).c_str());
    }
    std::size_t with_result = 0;
    for (const auto& id : ids) {
      const Task t = task(id);
      if (drained) EXPECT_TRUE(is_final(t.status())) << id << " ended " << to_string(t.status());
      if (t.status() == Status::Finished) with_result += t.result().has_value();
      std::printf("  %s %s: %s\n", id.c_str(), std::string(to_string(t.status())).c_str(),
                  t.result() ? json::compact(*t.result()).c_str() : "(no result)");
      for (const auto& e : t.errors())
        std::printf("    %s %s\n", e.name().c_str(), json::compact(e.data()).c_str());
      expect_streamed_as_replied(t);
    }
    EXPECT_EQ(results.size(), with_result);
  }

  // The text chunks of a task, joined, are the text of its assistant replies, unless frame
  // recovery took a call written as text out of the text (and said so).
  void expect_streamed_as_replied(const Task& t) const {
    std::string streamed;
    bool recovered = false;
    for (const auto& e : events_->events()) {
      if (e.task_id() != t.id()) continue;
      if (e.name() == "text_chunk_received") streamed += e.data()["content"].get<std::string>();
      recovered = recovered || e.name() == "tool_call_repaired" || e.name() == "tool_call_declined";
    }
    std::string replied;
    for (const auto& r : t.replies())
      if (r.author == Author::Assistant)
        for (const auto& item : r.content)
          if (const auto* text = item.get_if<ReplyContent::Text>()) replied += text->text;
    if (!recovered) EXPECT_EQ(streamed, replied) << t.id();
  }

  LocalServer server_;
  std::shared_ptr<testing::Recorder> events_;
};

TEST_P(RealModelAgent, FreeTextTasksFinish) {
  const std::vector<std::string> ids = {add(Json("Name a colour.")),
                                        add(Json("Say hello to Ada."))};
  const auto results = work(agent());
  expect_a_sound_run(ids, results);
  // A task without a schema takes a plain-text answer as its result, so a small model gets
  // at least one of two done.
  EXPECT_FALSE(results.empty());
  EXPECT_GE(named("turn_started").size(), ids.size());
}

TEST_P(RealModelAgent, ASchemaTaskEndsValidatedOrSpendsItsBudget) {
  const Json doc = Json::parse(
      R"({"type": "object", "properties": {"colour": {"type": "string"}}, "required": ["colour"]})");
  const std::string id = add(Json("Name a colour."), std::nullopt, schema(doc));
  const auto results = work(agent());
  expect_a_sound_run({id}, results);
  const Task t = task(id);
  if (t.status() == Status::Finished) {
    ASSERT_TRUE(t.result().has_value());
    EXPECT_TRUE(t.result()->is_object());
    EXPECT_TRUE((*t.result())["colour"].is_string()) << json::compact(*t.result());
  }
  // Retries are counted against the budget of two, and a spent budget fails the task.
  for (const auto& e : named("schema_retried")) {
    EXPECT_EQ(e.data()["max_attempts"], 2);
    EXPECT_LT(e.data()["attempt"].get<int>(), 2);
  }
  if (t.status() == Status::Failed) {
    bool spent = false;
    for (const auto& e : named("policy_violated"))
      spent = spent || e.data()["policy"] == "max_schema_retries";
    EXPECT_TRUE(spent);
  }
}

TEST_P(RealModelAgent, ToolCallsReachTheirTools) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto adder = Tool::create("add")
                   .description("Adds two integers and returns the sum.")
                   .schema(testing::add_schema());
  ASSERT_TRUE(adder.has_value());
  adder->handler<Json>([calls](Json args) -> asio::awaitable<Event> {
    ++*calls;
    const auto sum = args["a"].get<long long>() + args["b"].get<long long>();
    co_return Event::tool_call_finished(std::to_string(sum));
  });
  Agent a = agent();
  ASSERT_TRUE(a.register_tool(std::move(*adder)).has_value());
  const std::string id = add(Json("What is 2 plus 3? Use the add tool, then finish with the sum."));
  const auto results = work(std::move(a));
  expect_a_sound_run({id}, results);

  // Each call started is answered once, with the same id; the add calls that passed their
  // schema reached the handler.
  const auto started = named("tool_call_started");
  std::set<std::string> answered;
  for (const auto& e : named("tool_call_finished"))
    answered.insert(e.data()["call_id"].get<std::string>());
  for (const auto& e : named("tool_call_failed"))
    if (e.data().contains("call_id")) answered.insert(e.data()["call_id"].get<std::string>());
  std::size_t finish_calls = 0;
  std::size_t add_calls_finished = 0;
  for (const auto& e : started) {
    const std::string call_id = e.data()["call_id"].get<std::string>();
    EXPECT_TRUE(answered.contains(call_id)) << call_id;
    EXPECT_TRUE(e.data()["input"].is_object());
    const std::string name = e.data()["tool_name"].get<std::string>();
    if (name == "finish") ++finish_calls;
  }
  for (const auto& e : named("tool_call_finished"))
    if (e.data()["tool_name"] == "add") ++add_calls_finished;
  EXPECT_EQ(static_cast<std::size_t>(calls->load()), add_calls_finished);
  std::printf("  %zu tool calls (%d add, %zu finish)\n", started.size(), calls->load(),
              finish_calls);
  EXPECT_FALSE(started.empty()) << "the model made no tool call";
  // A finish call that went through finished the task.
  for (const auto& e : named("tool_call_finished"))
    if (e.data()["tool_name"] == "finish") EXPECT_EQ(task(id).status(), Status::Finished);
}

INSTANTIATE_TEST_SUITE_P(RealModel, RealModelAgent,
                         ::testing::Values(Protocol::Anthropic, Protocol::OpenAi),
                         testing::protocol_name);

}  // namespace
}  // namespace tarnwick
