// The agent loop end to end through the real Anthropic and OpenAI clients against the
// loopback model service: a task finished by a tool call, a 429 with "retry-after" (waited,
// or failed at once past the bound), a stream cut short and retried, and a 400 context
// overflow answered by compacting the conversation.
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/loop/loop_support.hpp"
#include "providers/anthropic.hpp"
#include "providers/openai.hpp"
#include "support/mock_model_server.hpp"
#include "tools/task/finish.hpp"
#include "os/fault.hpp"
#include "persistence/persistence.hpp"
#include "runtime/executor.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using runtime::testing::run_sync;
using testing::MockModelServer;
using testing::StreamOptions;
using testing::StreamReply;
using ServerReply = testing::Reply;

enum class Protocol { Anthropic, OpenAi };

class LoopbackTest : public testing::LoopTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    server_ = MockModelServer::start();
    ASSERT_TRUE(server_);
    const auto env = providers::Environment::from_map({});
    std::shared_ptr<Provider> provider;
    if (GetParam() == Protocol::Anthropic) {
      auto client = providers::Anthropic::create("k", server_->base_url(), env);
      ASSERT_TRUE(client.has_value()) << client.error().message();
      provider = std::make_shared<Provider>(Provider::of(std::move(*client)));
    } else {
      auto client = providers::OpenAi::create("k", server_->base_url(), env);
      ASSERT_TRUE(client.has_value()) << client.error().message();
      provider = std::make_shared<Provider>(Provider::of(std::move(*client)));
    }
    agent_ = make_agent();
    agent_.provider(provider).model(Model::named("mock-model"));
    agent_.put_tool(tools::FinishTool{});
    Tool note = tool("note", [](const Json& args) {
      return Event::tool_call_finished(Json("noted: " + args.value("text", std::string())));
    });
    agent_.put_tool(std::move(note));
    Policy fast;
    fast.request_retry_delay = 1ms;
    tessary_->set_policy(fast);
  }

  const char* path() const {
    return GetParam() == Protocol::Anthropic ? "/v1/messages" : "/v1/chat/completions";
  }
  ServerReply stream(const StreamReply& reply, StreamOptions options = {}) const {
    return GetParam() == Protocol::Anthropic ? testing::anthropic_reply(reply, options)
                                             : testing::openai_reply(reply, options);
  }
  static StreamReply call(std::string id, std::string name, std::string arguments) {
    StreamReply r;
    r.with_tool_call(std::move(id), std::move(name), std::move(arguments));
    r.input_tokens = 20;
    r.output_tokens = 5;
    return r;
  }
  static StreamReply text(std::string t) {
    StreamReply r = StreamReply::text(std::move(t));
    r.input_tokens = 20;
    r.output_tokens = 5;
    return r;
  }

  void work() {
    auto task = agent_.claim_task(*tessary_);
    ASSERT_TRUE(task);
    run_sync(agent_.run_task(std::move(*task), tessary_));
  }

  std::unique_ptr<MockModelServer> server_;
  Agent agent_ = make_agent();
};

TEST_P(LoopbackTest, ATaskFinishedByAToolCall) {
  const auto id = add(Json("take a note, then finish"));
  server_->script("POST", path(),
                  {stream(call("c1", "note", R"({"text":"first"})"), StreamOptions{3}),
                   stream(call("c2", "finish", R"({"result":"all done"})"))});
  work();
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::Finished);
  EXPECT_EQ(t.result(), (Json{{"result", "all done"}}));
  const auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  // The second request carries the call and its result back to the service.
  EXPECT_NE(log[1].body.find("noted: first"), std::string::npos);
  EXPECT_NE(log[1].body.find("\"c1\""), std::string::npos);
  EXPECT_EQ(named("request_started").size(), 2u);
  EXPECT_EQ(named("request_finished").size(), 2u);
  std::vector<std::string> finished;
  for (const auto& e : named("tool_call_finished"))
    finished.push_back(e.data().value("tool_name", std::string()));
  EXPECT_EQ(finished, (std::vector<std::string>{"note", "finish"}));
  EXPECT_EQ(tessary_->stats().usage_for_task(id).size(), 2u);
}

// The finish call's result is in the conversation on disk by the time the task is reported
// finished (after a kill at that moment the conversation ends answered).
TEST_P(LoopbackTest, AFinishCallIsAnsweredOnDiskBeforeTheTaskIsFinal) {
  const auto id = add(Json("finish"));
  const auto replies = task::replies_path(tessary_->get_dir(), id);
  auto seen = std::make_shared<std::string>();
  tessary_->on_event([seen, replies](const auto&, const Event& e) {
    if (e.name() != event_names::kTaskFinished) return;
    std::ifstream in(replies);
    seen->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  server_->script("POST", path(), {stream(call("c1", "finish", R"({"result":"done"})"))});
  work();
  EXPECT_EQ(task(id).status(), Status::Finished);
  EXPECT_NE(seen->find("marked finished"), std::string::npos) << *seen;
}

// A claim whose task.json cannot be written holds its first request back until the writer's
// retry writes it: a process killed as the request leaves reloads the claim.
TEST_P(LoopbackTest, TheFirstRequestLeavesOnlyAfterTheClaimIsOnDisk) {
  const auto id = add(Json("finish"));
  server_->script("POST", path(), {stream(call("c1", "finish", R"({"result":"done"})"))});
  os::fault::arm({{.calls = os::fault::kRename,
                   .path = (tessary_->get_dir() / "tasks" / id).string(),
                   .error = ENOSPC}});
  auto task = agent_.claim_task(*tessary_);
  ASSERT_TRUE(task);
  auto worked = runtime::spawn(agent_.run_task(std::move(*task), tessary_));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server_->requests().empty()) << "a request left before its claim was written";
  os::fault::disarm();
  ASSERT_TRUE(run_sync(worked.join()));
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(this->task(id).status(), Status::Finished);
  auto loaded = Tessary::load(tessary_->get_dir());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ((*loaded)->get_task(id)->status(), Status::Finished);
}

TEST_P(LoopbackTest, A429WithRetryAfterIsWaitedThenRetried) {
  const auto id = add(Json("answer in text"));
  ServerReply limited = ServerReply::json(
      429, Json{{"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}});
  limited.headers.emplace_back("retry-after", "1");
  server_->script("POST", path(), {limited, stream(text("the answer"))});
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(task(id).status(), Status::Finished);
  EXPECT_EQ(task(id).result(), Json("the answer"));
  EXPECT_EQ(server_->requests().size(), 2u);
  const auto retried = named("request_retried");
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].data()["kind"], "rate_limited");
  EXPECT_EQ(retried[0].data()["attempt"], 1);
  // The service's delay, not the 1 ms base delay of the policy.
  EXPECT_GE(took, 1s);
  EXPECT_EQ(named("request_started").size(), 1u);  // one request, retried inside it
  EXPECT_TRUE(named("request_failed").empty());
}

// A delay past the bound is not waited: the request fails at once with the service's
// rate-limit error, whether the number fits 64 bits or not.
TEST_P(LoopbackTest, ARetryAfterPastTheBoundFailsAtOnce) {
  for (std::string delay : {"901", "3000000000", "18446744073709551615", "18446744073709551616",
                            "99999999999999999999999999"}) {
    const auto id = add(Json("answer in text"));
    server_->clear_requests();
    ServerReply limited = ServerReply::json(
        429, Json{{"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}});
    limited.headers.emplace_back("retry-after", delay);
    server_->script("POST", path(), {limited, stream(text("never asked for"))});
    work();
    EXPECT_EQ(task(id).status(), Status::Failed) << delay;
    EXPECT_EQ(server_->requests().size(), 1u) << delay;
    const auto failed = named("request_failed");
    ASSERT_FALSE(failed.empty()) << delay;
    EXPECT_EQ(failed.back().task_id(), id);
    EXPECT_EQ(failed.back().data()["kind"], "rate_limited") << delay;
  }
  EXPECT_TRUE(named("request_retried").empty());
}

TEST_P(LoopbackTest, ACutStreamIsRetried) {
  const auto id = add(Json("answer in text"));
  StreamOptions cut;
  cut.ending = ServerReply::Ending::Cut;
  StreamReply partial = text("the begin");
  partial.delta_bytes = 2;
  partial.without_end = true;  // cut before the end of the message, after which nothing counts
  server_->script("POST", path(), {stream(partial, cut), stream(text("the whole answer"))});
  work();
  EXPECT_EQ(task(id).status(), Status::Finished);
  EXPECT_EQ(task(id).result(), Json("the whole answer"));
  const auto retried = named("request_retried");
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].data()["kind"], "stream_interrupted");
  // Only the finished attempt is stored: the input and one answer.
  const auto replies = task(id).replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies.back().author, Author::Assistant);
}

// The output limit cuts the reply inside a call's arguments: the call is declined, never run;
// the model is told its reply was cut (not that its arguments had the wrong type), and the
// conversation sent back states the call as the model wrote it.
TEST_P(LoopbackTest, ACallCutByTheOutputLimitIsAnsweredNotRun) {
  const auto id = add(Json("take a note, then finish"));
  StreamReply cut = call("c1", "note", R"({"text":"a very long no)");
  cut.stop_reason = GetParam() == Protocol::Anthropic ? "max_tokens" : "length";
  server_->script("POST", path(),
                  {stream(cut), stream(call("c2", "finish", R"({"result":"done"})"))});
  work();
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::Finished);
  EXPECT_TRUE(named("tool_call_failed").empty());
  const auto started = named("tool_call_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].data()["call_id"], "c2");
  const auto declined = named("tool_call_declined");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].data(), (Json{{"tool_name", "note"}, {"kind", "output_truncated"}}));
  EXPECT_EQ(declined[0].task_id(), id);

  // Stored: the call with the text the model wrote, answered by the reason it was not made.
  const auto& replies = t.replies();
  ASSERT_GE(replies.size(), 4u);
  const auto* use = replies[2].content.back().get_if<ReplyContent::ToolUse>();
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->input, Json(R"({"text":"a very long no)"));
  ASSERT_EQ(replies[3].content.size(), 1u);
  const auto* result = replies[3].content[0].get_if<ReplyContent::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "c1");
  EXPECT_FALSE(result->succeeded);
  EXPECT_EQ(result->content,
            "Your reply was cut off by the output limit while it was writing the arguments of "
            "`note`, so that call was not made. Call it again with arguments short enough to "
            "fit: split long content over several calls.");

  // Sent back: the arguments as written, never quoted, nor replaced by other arguments.
  const auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  const std::string as_written =
      GetParam() == Protocol::Anthropic
          ? R"({"text":"{\"text\":\"a very long no","type":"text"})"
          : R"({"function":{"arguments":"{\"text\":\"a very long no","name":"note"})";
  EXPECT_NE(log[1].body.find(as_written), std::string::npos) << log[1].body;
  EXPECT_EQ(log[1].body.find("expected type object"), std::string::npos);
}

TEST_P(LoopbackTest, AContextOverflowCompactsAndTheTurnGoesOn) {
  const auto id = add(Json("take a note, then finish"));
  const ServerReply overflow = ServerReply::json(
      400, Json{{"error",
                 {{"type", "invalid_request_error"},
                  {"message", "prompt is too long: 250000 tokens > 200000 maximum"}}}});
  server_->script("POST", path(),
                  {stream(call("c1", "note", R"({"text":"first"})")), overflow,
                   stream(text("The user asked for a note; it was taken.")),
                   stream(call("c2", "finish", R"({"result":"done"})"))});
  work();
  const Task t = task(id);
  EXPECT_EQ(t.status(), Status::Finished);
  const auto started = named("compaction_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].data()["trigger"], "reactive");
  EXPECT_EQ(named("compaction_finished").size(), 1u);
  EXPECT_TRUE(named("compaction_failed").empty());
  EXPECT_TRUE(named("request_failed").empty());

  const auto log = server_->requests();
  ASSERT_EQ(log.size(), 4u);
  // The summary request declares no tools; the request after it sends the summary as the
  // conversation.
  EXPECT_EQ(log[2].body.find("\"finish\""), std::string::npos);
  EXPECT_NE(log[3].body.find("The user asked for a note; it was taken."), std::string::npos);
  EXPECT_EQ(log[3].body.find("noted: first"), std::string::npos);
  // Stored: the system prompt, the summary, then the last exchange.
  ASSERT_GE(t.replies().size(), 2u);
  EXPECT_EQ(t.replies()[0].author, Author::System);
  ASSERT_EQ(t.replies()[1].content.size(), 1u);
  const auto* summary = t.replies()[1].content[0].get_if<ReplyContent::Text>();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->text, "The user asked for a note; it was taken.");
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, LoopbackTest,
                         ::testing::Values(Protocol::Anthropic, Protocol::OpenAi),
                         [](const auto& info) {
                           return info.param == Protocol::Anthropic ? "Anthropic" : "OpenAi";
                         });

}  // namespace
}  // namespace tarnwick
