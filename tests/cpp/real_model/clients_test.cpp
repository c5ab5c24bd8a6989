// Our model clients against the local server, over both protocols: plain text streamed as
// it is assembled, tool calls parsed into objects, a history with calls and their results
// accepted, tokens counted.
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "real_model/local_server.hpp"

namespace tarnwick {
namespace {

using testing::LocalServer;
using testing::Protocol;

// What one call streamed.
struct Streamed {
  std::mutex mutex;
  std::string text;
  std::size_t repaired_or_declined = 0;
};

class RealModelClient : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    auto s = testing::local_server();
    if (!s) GTEST_SKIP() << testing::kNoServer;
    server_ = *s;
  }

  ModelRequest request(std::vector<Message> messages) const {
    ModelRequest r;
    r.model = server_.model;
    r.messages = std::move(messages);
    r.max_tokens = 96;
    return r;
  }

  ResponseResult call(ModelRequest r, Streamed& streamed) const {
    auto sink = providers::on_stream_event([&streamed](const StreamEvent& e) {
      std::lock_guard lock(streamed.mutex);
      if (const auto* t = e.get_if<StreamEvent::TextChunk>())
        streamed.text += t->text;
      else
        ++streamed.repaired_or_declined;
    });
    return testing::run_long(testing::client(GetParam(), server_).respond(std::move(r), sink));
  }

  // Every response: text as streamed, tool calls parsed into objects with distinct ids, a stop
  // reason matching the calls, tokens counted both ways.
  static void expect_well_formed(const ModelResponse& r, const Streamed& streamed,
                                 const std::set<std::string>& tool_names) {
    std::set<std::string> ids;
    std::size_t calls = 0;
    for (const auto& b : r.content) {
      EXPECT_EQ(b.get_if<ContentBlock::ToolResult>(), nullptr);
      const auto* use = b.get_if<ContentBlock::ToolUse>();
      if (use == nullptr) continue;
      ++calls;
      EXPECT_TRUE(tool_names.contains(use->name)) << use->name;
      EXPECT_FALSE(use->id.empty());
      EXPECT_TRUE(ids.insert(use->id).second) << "call id given twice: " << use->id;
      EXPECT_TRUE(use->input.is_object()) << json::compact(use->input);
    }
    if (calls > 0)
      EXPECT_EQ(r.status, ResponseStatus::ToolUse);
    else
      EXPECT_TRUE(r.status == ResponseStatus::EndTurn ||
                  r.status == ResponseStatus::OutputTruncated)
          << to_string(r.status);
    // Frame recovery may take a call written as text out of the text; it says so.
    if (streamed.repaired_or_declined == 0) EXPECT_EQ(testing::joined_text(r), streamed.text);
    EXPECT_GT(r.input_tokens, 0u);
    EXPECT_GT(r.output_tokens, 0u);
    EXPECT_FALSE(r.model.empty());
  }

  static Tool add_tool() {
    auto t = Tool::create("add")
                 .description("Adds two integers and returns the sum.")
                 .schema(testing::add_schema());
    EXPECT_TRUE(t.has_value());
    return t ? *t : Tool::create("add");
  }

  LocalServer server_;
};

TEST_P(RealModelClient, APlainQuestionStreamsText) {
  Streamed streamed;
  auto r = call(request({Message::user("Say hello in one word.")}), streamed);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  expect_well_formed(*r, streamed, {});
  EXPECT_FALSE(testing::joined_text(*r).empty());
  for (const auto& b : r->content) EXPECT_EQ(b.get_if<ContentBlock::ToolUse>(), nullptr);
}

TEST_P(RealModelClient, ToolCallsArriveParsed) {
  // The chat template shows the model two exchanges with calls, so it nearly always starts
  // one; the server's grammar then completes it as valid JSON. Three tries bound bad luck.
  std::size_t with_calls = 0;
  for (int attempt = 0; attempt < 3 && with_calls == 0; ++attempt) {
    ModelRequest r = request({Message::user("What is 2 plus 3?")});
    r.system = "You add numbers with the add tool.";
    r.tools.push_back(add_tool());
    Streamed streamed;
    auto response = call(std::move(r), streamed);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    expect_well_formed(*response, streamed, {"add"});
    for (const auto& b : response->content)
      with_calls += b.get_if<ContentBlock::ToolUse>() != nullptr;
  }
  EXPECT_GT(with_calls, 0u) << "the model made no tool call in three tries";
}

TEST_P(RealModelClient, ACallAndItsResultAreSentBack) {
  // The history the loop sends after a tool turn: the call, then its result (one failed).
  ModelRequest r = request({
      Message::user("What is 2 plus 3, and 4 plus 4?"),
      Message(
          Message::Assistant{{ContentBlock::Text{"I will add them."},
                              ContentBlock::ToolUse{"call-1", "add", Json{{"a", 2}, {"b", 3}}},
                              ContentBlock::ToolUse{"call-2", "add", Json{{"a", 4}, {"b", 4}}}}}),
      Message(Message::User{{ContentBlock::ToolResult{"call-1", "5", true},
                             ContentBlock::ToolResult{"call-2", "the adder is busy", false}}}),
  });
  r.system = "You add numbers with the add tool.";
  r.tools.push_back(add_tool());
  Streamed streamed;
  auto response = call(std::move(r), streamed);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  expect_well_formed(*response, streamed, {"add"});
}

INSTANTIATE_TEST_SUITE_P(RealModel, RealModelClient,
                         ::testing::Values(Protocol::Anthropic, Protocol::OpenAi),
                         testing::protocol_name);

}  // namespace
}  // namespace tarnwick
