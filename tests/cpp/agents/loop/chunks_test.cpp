// The measures of compaction: message sizes, the proactive estimate and the chunk plan.
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "agents/loop/compact.hpp"
#include "agents/tasks/reply.hpp"
#include "json/json.hpp"

namespace tarnwick::agents::compaction {
namespace {

Message user(std::string text) {
  return Message(Message::User{{ContentBlock::Text{std::move(text)}}});
}
Message assistant(std::vector<ContentBlock> blocks) {
  return Message(Message::Assistant{std::move(blocks)});
}

// The text of a chunk's message `i` when it is a one-text user message.
std::string text_of(const Chunk& chunk, std::size_t i) {
  const auto* u = chunk.at(i).get_if<Message::User>();
  if (u == nullptr || u->content.size() != 1) return "<not a user text>";
  const auto* t = u->content[0].get_if<ContentBlock::Text>();
  return t ? t->text : "<not a text>";
}

TEST(MessageBytes, EveryBlockKind) {
  EXPECT_EQ(message_bytes(Message(Message::System{"abc"})), 3u);
  EXPECT_EQ(message_bytes(user("hello")), 5u);
  EXPECT_EQ(message_bytes(user("")), 0u);
  // name + compact input; the call id counts nothing
  EXPECT_EQ(message_bytes(assistant(
                {ContentBlock::ToolUse{"a-very-long-id", "grep", Json{{"q", "x\n"}, {"n", 12}}}})),
            4u + std::string(R"({"n":12,"q":"x\n"})").size());
  EXPECT_EQ(
      message_bytes(Message(Message::User{{ContentBlock::ToolResult{"id", "output", false}}})), 6u);
  EXPECT_EQ(message_bytes(assistant({ContentBlock::Thinking{"think", "sig"}})), 8u);
  EXPECT_EQ(message_bytes(assistant({ContentBlock::RedactedThinking{"opaque"}})), 6u);
  EXPECT_EQ(message_bytes(assistant({ContentBlock::Text{"ab"}, ContentBlock::Text{"cd"}})), 4u);
}

// Counted on the stored replies, the conversation weighs what its messages weigh; system
// replies are not messages.
TEST(MessageBytes, RepliesCountAsTheirMessages) {
  const std::vector<Reply> replies = {
      Reply::system_text("the prompt"),
      Reply::user_text("hello"),
      Reply::assistant({ContentBlock::Text{"ab"}, ContentBlock::Thinking{"think", "sig"},
                        ContentBlock::RedactedThinking{"opaque"},
                        ContentBlock::ToolUse{"id-1", "grep", Json{{"q", "x\n"}, {"n", 12}}}}),
      Reply::user({ContentBlock::ToolResult{"id-1", "output", false}}, {{"id-1", "out/1.txt"}}),
  };
  std::uint64_t expected = 0;
  for (const auto& r : replies)
    if (auto m = r.as_message()) expected += message_bytes(*m);
  EXPECT_EQ(conversation_bytes(replies), expected);
  EXPECT_EQ(expected, 5u + 2 + 8 + 6 + 4 + std::string(R"({"n":12,"q":"x\n"})").size() + 6);
  EXPECT_EQ(conversation_bytes({}), 0u);
}

TEST(CompactJsonSize, AgreesWithTheWriter) {
  const std::vector<Json> values = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0),
      Json(-17),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(1.5),
      Json(1e300),
      Json("tab\there \"quoted\" \\ \x01 \x1f caf\xC3\xA9"),
      Json("bad \xff utf-8"),
      Json{{"b", Json::array({1, "two", Json{{"c", nullptr}}})}, {"a", 0.25}},
  };
  for (const auto& v : values) EXPECT_EQ(compact_json_size(v), json::compact(v).size()) << v.dump();
}

TEST(ToolBytes, NameDescriptionAndSchema) {
  Tool t = Tool::create("grep").description("find");
  EXPECT_EQ(tool_bytes(t), 4u + 4u + json::compact(t.schema()->source()).size());
}

TEST(ThresholdTokens, Conversion) {
  EXPECT_EQ(threshold_tokens(0.85, 200'000), 170'000u);
  EXPECT_EQ(threshold_tokens(0.5, 1000), 500u);
  EXPECT_EQ(threshold_tokens(0.0, 1000), 0u);
  EXPECT_EQ(threshold_tokens(-1.0, 1000), 0u);
  EXPECT_EQ(threshold_tokens(std::nan(""), 1000), 0u);
  EXPECT_EQ(threshold_tokens(1e30, 1000), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(threshold_tokens(0.999, 1), 0u);  // truncation toward zero
}

TEST(ProactiveEstimate, Table) {
  const std::vector<Message> none;
  // 120,000 bytes of conversation.
  const std::vector<Message> conversation = {user(std::string(120'000, 'x'))};
  struct Case {
    std::string name;
    std::optional<std::uint64_t> window;
    std::optional<double> threshold;
    std::vector<TokenUsage> usage;
    const std::vector<Message>* messages;
    bool want;
  };
  const std::vector<Case> cases = {
      {"worked example", 200'000, std::nullopt, {{140'000, 1}, {150'000, 1}}, &conversation, true},
      {"just below", 200'000, std::nullopt, {{140'000, 1}, {139'999, 1}}, &conversation, false},
      {"no window", std::nullopt, std::nullopt, {{190'000, 1}}, &conversation, false},
      {"no usage record", 200'000, std::nullopt, {}, &conversation, false},
      {"shrinking input adds no growth",
       200'000,
       0.8,
       {{200'000, 1}, {130'000, 1}},
       &conversation,
       true},  // 130,000 + 30,000 = 160,000 = 0.8 x 200,000
      {"threshold 0 always", 1000, 0.0, {{0, 0}}, &none, true},
      {"threshold 1 at the window", 1000, 1.0, {{999, 0}}, &none, false},
      {"threshold 1 reached", 1000, 1.0, {{1000, 0}}, &none, true},
      {"equality counts", 1000, 0.5, {{500, 0}}, &none, true},
      {"saturating growth",
       1000,
       1.0,
       {{0, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}},
       &none,
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_compact_proactively(c.window, c.threshold, c.usage, *c.messages, "", {}),
              c.want)
        << c.name;

  // The prompt and the tools count too.
  Tool t = Tool::create("t").description(std::string(3996, 'd'));
  const std::uint64_t with_tool = tool_bytes(t) / 4;
  std::vector<Tool> tools = {t};
  EXPECT_TRUE(should_compact_proactively(
      10'000, 1.0, std::vector<TokenUsage>{{10'000 - with_tool, 0}}, none, "", tools));
  EXPECT_FALSE(should_compact_proactively(
      10'000, 1.0, std::vector<TokenUsage>{{10'000 - with_tool - 1, 0}}, none, "", tools));
  EXPECT_TRUE(should_compact_proactively(10'000, 1.0, std::vector<TokenUsage>{{9'999, 0}}, none,
                                         "four", {}));
}

TEST(SplitPoint, AfterTheLastLineFeedBeforeTheMiddle) {
  EXPECT_EQ(split_point("ab\ncdef"), 3u);     // middle 3, line feed at 2
  EXPECT_EQ(split_point("abcdef"), 3u);       // no line feed: the middle
  EXPECT_EQ(split_point("a"), std::nullopt);  // cut at 0
  EXPECT_EQ(split_point(""), std::nullopt);
  EXPECT_EQ(split_point("\nabcdef"), 1u);
  EXPECT_EQ(split_point("\xC3\xA9\xC3\xA9"), 2u);  // on a character boundary
  EXPECT_EQ(split_point("a\xE2\x82\xAC"
                        "b"),
            1u);                       // the middle falls inside the euro sign
  EXPECT_EQ(split_point("ab\n"), 1u);  // middle 1, no line feed before it
}

TEST(Chunks, EdgeCases) {
  // Empty conversation: one empty chunk.
  auto empty = chunks_within({}, 10);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].empty());

  // No window: one chunk of everything.
  const std::vector<Message> two = {user("a"), user("b")};
  EXPECT_EQ(chunks_for_window(two, std::nullopt), (std::vector<Chunk>{two}));

  // Fits: one chunk.
  EXPECT_EQ(chunks_within(two, 1).size(), 1u);

  // A one-byte message that overflows (here the largest of eight) cannot be split: cut at 0.
  const std::vector<Message> tiny(8, user("y"));
  EXPECT_EQ(chunks_within(tiny, 1).size(), 1u);
  // A longer one is halved until the pieces fit.
  const std::vector<Message> halved = {user(std::string(8, 'x')), user("y")};
  EXPECT_EQ(chunks_within(halved, 0).size(), 4u);

  // An assistant message cannot be split: one chunk that exceeds the budget.
  const std::vector<Message> unsplittable = {
      assistant({ContentBlock::Text{std::string(100, 'x')}})};
  EXPECT_EQ(chunks_within(unsplittable, 1).size(), 1u);
  // Nor can a user message of two blocks.
  const std::vector<Message> two_blocks = {
      Message(Message::User{{ContentBlock::Text{std::string(50, 'x')}, ContentBlock::Text{"y"}}})};
  EXPECT_EQ(chunks_within(two_blocks, 1).size(), 1u);
}

TEST(Chunks, OneLargeMessageIsCutIntoOrderedPieces) {
  // 1,000,000 bytes in lines of 100; a window of 100,000 tokens gives a budget of 70,000.
  std::string big;
  for (int i = 0; big.size() < 1'000'000; ++i) {
    std::string line = std::to_string(i);
    line.resize(99, '.');
    big += line + "\n";
  }
  big.resize(1'000'000);
  const std::vector<Message> messages = {user(big)};
  const auto chunks = chunks_for_window(messages, 100'000);
  ASSERT_GT(chunks.size(), 1u);
  std::string joined;
  for (const auto& chunk : chunks) {
    ASSERT_EQ(chunk.size(), 1u);
    EXPECT_LE(message_bytes(chunk[0]) / 4, 70'000u);
    const std::string piece = text_of(chunk, 0);
    joined += piece;
  }
  EXPECT_EQ(joined, big);  // in text order, nothing lost
  // Cuts fall after line feeds.
  for (std::size_t k = 0; k + 1 < chunks.size(); ++k)
    EXPECT_TRUE(text_of(chunks[k], 0).ends_with("\n"));
}

TEST(Chunks, TheLaterOfEqualMessagesIsSplitAndTheRestComesAlong) {
  const std::vector<Message> messages = {user("aaaa\nbbbb"), user("cccc\ndddd")};
  const auto chunks = chunks_within(messages, 3);  // 18 bytes: 4 tokens
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(text_of(chunks[0], 0), "aaaa\nbbbb");
  EXPECT_EQ(text_of(chunks[0], 1), "cccc");  // the line feed is not before the middle
  EXPECT_EQ(text_of(chunks[1], 0), "aaaa\nbbbb");
  EXPECT_EQ(text_of(chunks[1], 1), "\ndddd");
}

// When the rest of the conversation nearly fills the budget, splitting would double the
// chunks at every level; the plan stays bounded and ends quickly.
TEST(Chunks, PathologicalConversationsEndWithinTheCap) {
  std::vector<Message> messages;
  for (int i = 0; i < 200; ++i)
    messages.push_back(assistant({ContentBlock::Text{std::string(1000, 'r')}}));
  messages.push_back(user(std::string(2'000'000, 'x')));
  // The rest is 200,000 bytes = 50,000 tokens; a budget just above leaves little room.
  const auto start = std::chrono::steady_clock::now();
  const auto chunks = chunks_within(messages, 50'010);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(chunks.size(), kMaxChunks);
  EXPECT_EQ(chunks.size(), 1u);              // past the cap: the whole conversation as one chunk
  EXPECT_LT(took, std::chrono::seconds(5));  // a guard against runaway work, not a timing

  // The rest alone overflowing the budget: no split at all.
  EXPECT_EQ(chunks_within(messages, 40'000).size(), 1u);

  // Room for a handful of pieces: split as usual.
  const auto some = chunks_within(messages, 50'000 + 200'000);
  EXPECT_GT(some.size(), 1u);
  EXPECT_LE(some.size(), kMaxChunks);
}

}  // namespace
}  // namespace tarnwick::agents::compaction
