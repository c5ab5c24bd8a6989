// Compaction with a scripted model: proactive and reactive runs, their events and the new
// conversation, every failure path, and replies that arrive while summaries are written.
#include <chrono>

#include <gtest/gtest.h>

#include "agents/loop/compact.hpp"
#include "agents/loop/compaction.hpp"
#include "agents/loop/loop_support.hpp"
#include "agents/loop/scripted_provider.hpp"
#include "persistence/persistence.hpp"
#include "tools/task/finish.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using agents::CompactReason;
using runtime::testing::run_sync;
using testing::ScriptedProvider;

// Runs an agent's compaction against a scripted model and checks the task, its replies file, the
// events and the usage record. A test usually builds a conversation with conversation(), queues
// model steps in the order they will be asked for, and calls compact(). Long conversations are cut
// into chunks, one summary is requested per chunk, and the joined summaries take the place of the
// old replies. The conversation is only swapped after the summaries are in, so the tests also
// cover failures and changes that happen in between.
class CompactTest : public testing::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // Replaces the agent made by the member initializer, now that the base fixture is set up. The
    // provider, model and tool below belong to this one.
    agent_ = make_agent();
    Model model = Model::named("m");
    model.context_window = 1000;  // a chunk budget of 700 tokens: 2,800 bytes
    agent_.provider(script_.provider()).model(model);
    // Needed by the test that runs a whole task, where the model ends the work by calling finish.
    agent_.put_tool(tools::FinishTool{});
  }

  // A task in progress with a system prompt and a conversation of `pieces` user texts of
  // `bytes` bytes each, alternating with short assistant replies.
  std::string conversation(int pieces, std::size_t bytes) {
    std::vector<Reply> replies = {Reply::system_text("the prompt")};
    for (int i = 0; i < pieces; ++i) {
      // Each piece repeats its own letter, "a" for the first and "b" for the second, so the texts
      // differ.
      replies.push_back(Reply::user_text(std::string(bytes, static_cast<char>('a' + i))));
      replies.push_back(Reply::assistant({ContentBlock::Text{"ok " + std::to_string(i)}}));
    }
    // Two pieces give six replies in the end: the system prompt, two pairs of user and assistant,
    // and the "last" appended below.
    const std::string id = in_progress(agent_.get_id(), 1, std::move(replies));
    // On disk as well, so a rewrite can be seen.
    tessary_->append_reply(id, Reply::user_text("last"));
    return id;
  }

  // Builds the turn from the task as it stands now, so the task has to exist. True means the turn
  // may go on, also when nothing was replaced; false means it ends here.
  bool compact(const std::string& id, CompactReason reason) {
    auto t = turn(id, agent_.get_tools(task(id)));
    t.system_prompt = "the prompt";
    return run_sync(agent_.compact(t, reason));
  }

  // A file that cannot be read gives a marker text, so a comparison fails visibly and does not
  // dereference an empty result.
  std::string replies_file(const std::string& id) const {
    auto text = persistence::read_file(task::replies_path(dir_, id));
    return text ? *text : std::string("<missing>");
  }

  ScriptedProvider script_;
  Agent agent_ = make_agent();
};

TEST_F(CompactTest, ProactiveCompactionReplacesTheConversation) {
  // The size is 2 x 1,500 for the user texts, 2 x 4 for "ok 0" and "ok 1", and 4 for "last". The
  // system prompt is not counted.
  const auto id = conversation(2, 1500);  // 3,012 bytes: two chunks of 2,262 bytes
  script_.reply(ScriptedProvider::text("summary one"));
  script_.reply(ScriptedProvider::text("summary two"));
  tessary_->emit_event(
      Event(std::string(event_names::kRequestFinished))
          .task_id(id)
          .data(Json{{"model", "m"}, {"usage", {{"input_tokens", 900}, {"output_tokens", 1}}}}));
  // Makes sure there is usage to lose. Without it the later check for an empty record would pass
  // for no reason.
  ASSERT_FALSE(tessary_->stats().usage_for_task(id).empty());

  ASSERT_TRUE(compact(id, CompactReason::Proactive));
  const Task t = task(id);
  // The system prompt stays as the first reply, and both summaries go into one user reply, joined
  // by a blank line.
  ASSERT_EQ(t.replies().size(), 2u);
  EXPECT_EQ(t.replies()[0].author, Author::System);
  EXPECT_EQ(t.replies()[1].author, Author::User);
  EXPECT_EQ(t.replies()[1].content,
            (std::vector<ReplyContent>{ReplyContent::Text{"summary one\n\nsummary two"}}));
  // The recorded 900 input tokens describe the old conversation. Kept, they would make the new
  // short one look close to the window.
  EXPECT_TRUE(tessary_->stats().usage_for_task(id).empty());

  // The file holds the new conversation, whole.
  std::string expected;
  for (const auto& r : t.replies()) expected += *r.to_line() + "\n";
  EXPECT_EQ(replies_file(id), expected);

  const auto started = named("compaction_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].data(), (Json{{"trigger", "proactive"}, {"total", 2}}));
  const auto progress = named("compaction_progress");
  ASSERT_EQ(progress.size(), 2u);
  // Progress is reported after each summary, so the second event has completed equal to total.
  EXPECT_EQ(progress[1].data(), (Json{{"trigger", "proactive"}, {"completed", 2}, {"total", 2}}));
  EXPECT_EQ(named("compaction_finished").at(0).data(), (Json{{"trigger", "proactive"}}));
  EXPECT_EQ(named("compaction_finished").at(0).agent_id(), agent_.get_id());

  // The summary requests: the summary directive, the chunk, no tools, no limit, effort off;
  // no request events, no usage recorded.
  const auto requests = script_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The summary directive takes the place of the task's own system prompt in these requests.
  EXPECT_EQ(requests[0].system, prompts::DirectiveStore().render("summary_requested", {}));
  EXPECT_TRUE(requests[0].tools.empty());
  EXPECT_FALSE(requests[0].max_tokens);
  EXPECT_EQ(requests[0].effort, ReasoningEffort::Off);
  EXPECT_TRUE(named("request_started").empty());
  EXPECT_TRUE(tessary_->stats().usage_for_task(id).empty());
}

TEST_F(CompactTest, ReactiveCompactionInsideTheTurnThenTheNextRequest) {
  // The task text is 2,000 + 1 + 2,000 = 4,001 bytes, above the 2,800 byte budget, so even this
  // single message needs two summaries.
  const auto id = add(Json(std::string(2000, 'q') + "\n" + std::string(2000, 'r')));
  // Steps are used up in order: the task's own request fails, two summaries follow, and the last
  // step answers the repeated request.
  script_.fail(ProviderError::context_window_exceeded("prompt is too long"));
  script_.reply(ScriptedProvider::text("first half"));
  script_.reply(ScriptedProvider::text("second half"));
  script_.reply(ScriptedProvider::calls({{"c1", "finish", Json{{"answer", 1}}}}));
  auto claimed = agent_.claim_task(*tessary_);
  ASSERT_TRUE(claimed);
  run_sync(agent_.run_task(std::move(*claimed), tessary_));

  EXPECT_EQ(task(id).status(), Status::Finished);
  EXPECT_EQ(named("compaction_started").at(0).data()["trigger"], "reactive");
  EXPECT_EQ(named("compaction_finished").size(), 1u);
  EXPECT_TRUE(named("schema_retried").empty());  // no "reply_rejected" after compaction
  const auto requests = script_.requests();
  // One refused request, two summaries and one request with the new conversation. The task
  // finishes in a single run_task call.
  ASSERT_EQ(requests.size(), 4u);
  // The request after compaction: the summaries as the one user message.
  ASSERT_EQ(requests[3].messages.size(), 1u);
  EXPECT_EQ(requests[3].messages[0],
            (Message(Message::User{{ContentBlock::Text{"first half\n\nsecond half"}}})));
}

TEST_F(CompactTest, AProviderErrorFailsTheTaskAndChangesNothing) {
  const auto id = conversation(2, 1500);
  // Both the file and the replies in memory are saved, since a failure must leave both as they
  // were.
  const std::string before = replies_file(id);
  const auto replies = task(id).replies();
  script_.reply(ScriptedProvider::text("one"));
  // The error comes on the second chunk, when one summary is already there. That half result must
  // not be used.
  script_.fail(ProviderError::connection_failed("reset"));
  EXPECT_FALSE(compact(id, CompactReason::Proactive));
  EXPECT_EQ(task(id).status(), Status::Failed);
  EXPECT_EQ(task(id).replies(), replies);
  EXPECT_EQ(replies_file(id), before);  // byte for byte
  EXPECT_EQ(named("compaction_failed").at(0).data(),
            (Json{{"trigger", "proactive"},
                  {"kind", "summarization_failed"},
                  {"message", "Connection failed: reset"}}));
  EXPECT_EQ(script_.requests().size(), 2u);  // never retried
}

TEST_F(CompactTest, AReplyWithoutTextFails) {
  const auto id = conversation(2, 1500);
  ModelResponse only_call = ScriptedProvider::calls({{"c1", "finish", Json::object()}});
  only_call.input_tokens = 1200;
  only_call.output_tokens = 0;
  // Only one step is queued, because the first reply without text ends the compaction before the
  // second chunk is asked for.
  script_.reply(only_call);
  EXPECT_FALSE(compact(id, CompactReason::Reactive));
  // The message lists what did arrive, such as the status, block kinds and token counts, because a
  // reply with only a tool call leaves no text to show.
  EXPECT_EQ(named("compaction_failed").at(0).data()["message"],
            "Response malformed: compaction reply contained no text (status=ToolUse, "
            "model=scripted-model, blocks=1, kinds=[tool_use], usage=TokenUsage { input_tokens: "
            "1200, output_tokens: 0 })");
}

// With nothing to shorten, the reason decides the outcome. Proactive compaction ran ahead of any
// refusal, so the turn goes on; reactive compaction follows a refused request, and sending the
// same conversation again would not help.
TEST_F(CompactTest, NothingToCompact) {
  // A conversation that fits in one chunk with one message: nothing is summarized.
  Agent agent = agent_;
  const std::string id =
      in_progress(agent_.get_id(), 1, {Reply::system_text("p"), Reply::user_text("short")});
  tessary_->emit_event(
      Event(std::string(event_names::kRequestFinished))
          .task_id(id)
          .data(Json{{"model", "m"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}));
  // Proactive: finished, nothing changed, usage kept for the next attempt.
  EXPECT_TRUE(compact(id, CompactReason::Proactive));
  EXPECT_EQ(named("compaction_finished").at(0).data(), (Json{{"trigger", "proactive"}}));
  EXPECT_EQ(tessary_->stats().usage_for_task(id).size(), 1u);
  // Finished here does not mean that a summary was written: the model was not asked at all.
  EXPECT_TRUE(script_.requests().empty());
  // Reactive: the context is still too large.
  EXPECT_FALSE(compact(id, CompactReason::Reactive));
  // The first call left the task in progress, so the same task can be used for the reactive case.
  EXPECT_EQ(named("compaction_failed").at(0).data(),
            (Json{{"trigger", "reactive"},
                  {"kind", "context_still_exceeded"},
                  {"message", "context still exceeds window after compaction"}}));
  EXPECT_EQ(task(id).status(), Status::Failed);
}

TEST_F(CompactTest, AGoneTaskEndsQuietly) {
  // The turn is built directly, as the compact() helper would first look the task up. No such id
  // is in the table.
  auto t = turn("t-404", {});
  EXPECT_FALSE(run_sync(agent_.compact(t, CompactReason::Reactive)));
  EXPECT_TRUE(named("compaction_started").empty());
}

// A reply appended while a summary is written stays, in memory and in the file.
TEST_F(CompactTest, RepliesAppendedDuringASummarySurvive) {
  const auto id = conversation(2, 1500);
  // The reply arrives from inside the first model call, so it falls after compaction read the
  // conversation and before it replaces it.
  ScriptedProvider::Step slow{ScriptedProvider::text("one"), {}, 20ms, {}};
  slow.on_call = [this, id] { tessary_->append_reply(id, Reply::user_text("arrived meanwhile")); };
  script_.push(slow);
  script_.reply(ScriptedProvider::text("two"));
  ASSERT_TRUE(compact(id, CompactReason::Reactive));
  const Task t = task(id);
  // System prompt, summary and the late reply. Only the replies that were summarized are replaced,
  // and what was added behind them is kept in place.
  ASSERT_EQ(t.replies().size(), 3u);
  EXPECT_EQ(t.replies()[1].content, (std::vector<ReplyContent>{ReplyContent::Text{"one\n\ntwo"}}));
  EXPECT_EQ(t.replies()[2].content,
            (std::vector<ReplyContent>{ReplyContent::Text{"arrived meanwhile"}}));
  std::string expected;
  for (const auto& r : t.replies()) expected += *r.to_line() + "\n";
  EXPECT_EQ(replies_file(id), expected);
}

// Replies edited (not only appended) meanwhile: nothing is replaced, usage is kept, and the
// turn goes on.
TEST_F(CompactTest, RepliesEditedDuringASummaryAreLeftAlone) {
  // An edit in the middle means that the summaries no longer match the replies they were made
  // from, so putting them in could bring back or lose text.
  const auto id = conversation(2, 1500);
  tessary_->emit_event(
      Event(std::string(event_names::kRequestFinished))
          .task_id(id)
          .data(Json{{"model", "m"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}));
  ScriptedProvider::Step edit{ScriptedProvider::text("one"), {}, {}, {}};
  // Index 0 is the system prompt, so this removes the first long user text.
  edit.on_call = [this, id] {
    (void)tessary_->edit_replies(id, [](std::vector<Reply>& r) { r.erase(r.begin() + 1); });
  };
  script_.push(edit);
  script_.reply(ScriptedProvider::text("two"));
  // Taken before the edit happens: six replies less the one that will be erased, so five are
  // expected.
  const auto edited_size = task(id).replies().size() - 1;
  ASSERT_TRUE(compact(id, CompactReason::Reactive));
  EXPECT_EQ(task(id).replies().size(), edited_size);
  // The conversation was not replaced, so its usage record still applies and is not cleared.
  EXPECT_EQ(tessary_->stats().usage_for_task(id).size(), 1u);
  EXPECT_EQ(named("compaction_finished").size(), 1u);
}

TEST_F(CompactTest, NearWindowFollowsTheEstimate) {
  const auto id = conversation(1, 100);
  auto t = turn(id, {});
  t.system_prompt = "the prompt";
  // Usage and replies are read again on each call, so the same turn can be tried before and after
  // the event and with another agent.
  auto near = [&](const Agent& a) {
    return a.near_window(t, tessary_->stats().usage_for_task(id),
                         agents::compaction::conversation_bytes(task(id).replies()));
  };
  // The estimate starts from the input tokens of an earlier request, so without a record the
  // answer is no.
  EXPECT_FALSE(near(agent_));  // no usage record yet
  tessary_->emit_event(
      Event(std::string(event_names::kRequestFinished))
          .task_id(id)
          .data(Json{{"model", "m"}, {"usage", {{"input_tokens", 900}, {"output_tokens", 1}}}}));
  EXPECT_TRUE(near(agent_));  // 900 + ~30 >= 850
  // The model named here has no context window set. The usage is the same as above, but there is
  // no limit to compare it with.
  Agent windowless = agent_;
  windowless.model(Model::named("m"));
  EXPECT_FALSE(near(windowless));
}

TEST(NoTextMessage, NamesEveryBlockKind) {
  ModelResponse r;
  // Three kinds of block that hold no plain text. The message names them in the order in which
  // they stand in the reply.
  r.content = {ContentBlock::Thinking{"t", ""}, ContentBlock::RedactedThinking{"d"},
               ContentBlock::ToolUse{"i", "n", Json::object()}};
  r.model = "x";
  r.status = ResponseStatus::EndTurn;
  // The token counts were not set on the response, and the message prints them as 0.
  EXPECT_EQ(agents::compaction::no_text_message(r),
            "compaction reply contained no text (status=EndTurn, model=x, blocks=3, "
            "kinds=[thinking, redacted_thinking, tool_use], usage=TokenUsage { input_tokens: 0, "
            "output_tokens: 0 })");
}

}  // namespace
}  // namespace tarnwick
