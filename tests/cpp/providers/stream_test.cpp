// The line layer and the response builder, I/O-free.
#include <gtest/gtest.h>

#include "providers/json_reads.hpp"
#include "providers/stream.hpp"
#include "support/plain_tool_calls.hpp"

namespace tarnwick::providers {
namespace {

std::vector<std::string> feed_all(LineBuffer& buffer, std::vector<std::string_view> chunks) {
  std::vector<std::string> lines;
  for (auto c : chunks)
    EXPECT_TRUE(buffer.feed(c, [&](std::string_view l) { lines.emplace_back(l); }));
  return lines;
}

TEST(LineBufferTest, SplitsAtLineFeedsAcrossChunks) {
  struct Case {
    std::vector<std::string_view> chunks;
    std::vector<std::string> lines;
    std::string_view pending;
  };
  const Case cases[] = {
      {{"data: {}\n"}, {"data: {}"}, ""},     {{"da", "ta: 1", "\nda"}, {"data: 1"}, "da"},
      {{"a\nb\n\nc"}, {"a", "b", ""}, "c"},   {{"a\r\n", "b\r\n"}, {"a\r", "b\r"}, ""},
      {{"no line feed"}, {}, "no line feed"}, {{"", "x", "", "\n"}, {"x"}, ""},
  };
  for (const auto& c : cases) {
    LineBuffer buffer;
    EXPECT_EQ(feed_all(buffer, c.chunks), c.lines);
    EXPECT_EQ(buffer.pending(), c.pending);
  }
}

TEST(LineBufferTest, AnUnfinishedLinePastTheLimitFails) {
  LineBuffer buffer;
  std::string big(LineBuffer::kMaxLine, 'x');
  EXPECT_TRUE(buffer.feed(big, [](std::string_view) {}));
  EXPECT_FALSE(buffer.feed("y", [](std::string_view) {}));
}

TEST(DataLineReaderTest, EventsAndNonEvents) {
  const std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  const std::string too_deep = "[" + deepest + "]";
  const std::string long_text(100000, 'x');
  struct Case {
    std::string line;
    std::optional<Json> event;
  };
  const Case cases[] = {
      {"data: {\"a\":1}", Json{{"a", 1}}},
      {"data:{}", Json::object()},
      {"  data: [1,2]  \r", Json{1, 2}},
      {"data: \"text\"", Json("text")},
      {"data: 5", Json(5)},
      {"data: [DONE]", std::nullopt},
      {"event: message_start", std::nullopt},
      {": comment", std::nullopt},
      {"data: not json", std::nullopt},
      {"", std::nullopt},
      {"Data: {}", std::nullopt},
      {"data : {}", std::nullopt},
      {"id: 7", std::nullopt},
      {"data: {\"t\":\"\xFF\"}", Json{{"t", "\xEF\xBF\xBD"}}},
      // Read as the full reader reads them: an integer past 64 bits as a double, a key
      // given twice the last time, nesting up to its limit.
      {"data: {\"n\":123456789012345678901234567890,\"k\":1,\"k\":2}",
       *json::parse(R"({"n":123456789012345678901234567890,"k":2})")},
      {"data: {\"n\":-18446744073709551617}", *json::parse(R"({"n":-18446744073709551617})")},
      {"data: " + deepest, *json::parse(deepest)},
      {"data: " + too_deep, std::nullopt},
      {"data: {\"n\":1e400}", std::nullopt},
      {"data: {\"t\":\"\\ud800\"}", std::nullopt},
      {"data: {\"a\":1} x", std::nullopt},
      // After short lines, a long one (the buffers grow), then short ones again.
      {"data: {\"t\":\"" + long_text + "\"}", Json{{"t", long_text}}},
      {"data: {\"a\":[true,null]}", Json{{"a", {true, nullptr}}}},
  };
  auto check = [](DataLineReader& reader, const Case& c) {
    const EventJson* got = reader.read(c.line);
    ASSERT_EQ(got != nullptr, c.event.has_value()) << c.line.substr(0, 80);
    if (got)
      EXPECT_EQ(json::compact(reads::document(*got)), json::compact(*c.event))
          << c.line.substr(0, 80);
  };
  {
    DataLineReader reader;
    for (const auto& c : cases) check(reader, c);
  }
  // A reader takes over the parser a stream before it left, grown and limited as that stream
  // left it: each line read by a reader of its own reads the same.
  for (const auto& c : cases) {
    DataLineReader own;
    check(own, c);
  }
}

TEST(DataLineReaderTest, TheDoneLine) {
  const std::pair<std::string_view, bool> cases[] = {
      {"data: [DONE]", true},   {"data:[DONE]", true},    {"  data: [DONE] \r", true},
      {"data: [DONE]x", false}, {"[DONE]", false},        {"data: \"[DONE]\"", false},
      {"event: [DONE]", false}, {"data: [done]", false},  {"", false},
  };
  for (const auto& [line, done] : cases) EXPECT_EQ(is_done_line(line), done) << line;
}

TEST(RefuseNonStreamTest, OnlyAnEventStreamIsRead) {
  struct Case {
    http::Headers headers;
    std::optional<std::string> message;  // none: read as a stream
  };
  const Case cases[] = {
      {{{"Content-Type", "text/event-stream"}}, std::nullopt},
      {{{"content-type", "Text/Event-Stream; charset=utf-8"}}, std::nullopt},
      {{{"content-type", " text/event-stream ;"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"content-type", "text/event-stream"}, {"content-encoding", "identity"}}, std::nullopt},
      {{{"content-type", "text/html; charset=utf-8"}},
       "Response malformed: the service answered with the content type \"text/html; "
       "charset=utf-8\" instead of an event stream (text/event-stream)"},
      {{{"content-type", "application/json"}},
       "Response malformed: the service answered with the content type \"application/json\" "
       "instead of an event stream (text/event-stream)"},
      {{{"content-type", ""}},
       "Response malformed: the service answered with the content type \"\" instead of an "
       "event stream (text/event-stream)"},
      {{{"content-type", "text/event-stream"}, {"Content-Encoding", "gzip"}},
       "Response malformed: the service answered in the content coding \"gzip\", which was not "
       "asked for, instead of an event stream"},
      {{{"content-encoding", "br"}},
       "Response malformed: the service answered in the content coding \"br\", which was not "
       "asked for, instead of an event stream"},
  };
  for (const auto& c : cases) {
    auto refused = refuse_non_stream(c.headers);
    ASSERT_EQ(refused.has_value(), c.message.has_value())
        << (c.headers.empty() ? "" : c.headers[0].value);
    if (refused) {
      EXPECT_EQ(refused->kind(), RequestErrorKind::ResponseMalformed);
      EXPECT_EQ(refused->message(), *c.message);
    }
  }
}

struct Recorder {
  std::vector<std::string> chunks;
  OnStreamEvent sink() {
    return on_stream_event([this](const StreamEvent& e) {
      if (const auto* t = e.get_if<StreamEvent::TextChunk>()) chunks.push_back(t->text);
    });
  }
};

TEST(ResponseBuilderTest, TextAndThinkingBlocks) {
  Recorder rec;
  ResponseBuilder b(rec.sink());
  b.add_text("Hel");
  b.add_text("");
  b.add_text("lo");
  b.add_thinking("hmm");
  b.add_signature("sig");
  b.add_thinking("");
  b.add_thinking(" more");
  auto key = b.open_tool_call(0, "c1", "read");
  b.add_arguments(key, "{}");
  b.add_text("after");
  b.add_redacted_thinking("");
  b.thinking_block().thinking = "t";
  b.set_model("m");
  b.set_input_tokens(3);
  b.set_output_tokens(4);
  b.set_output_tokens(5);
  b.set_status(ResponseStatus::ToolUse);
  EXPECT_EQ(rec.chunks, (std::vector<std::string>{"Hel", "lo", "after"}));
  auto r = std::move(b).into_response();
  ASSERT_TRUE(r.has_value());
  std::vector<ContentBlock> expected = {
      ContentBlock::Text{"Hello"},
      ContentBlock::Thinking{"hmm more", "sig"},
      ContentBlock::ToolUse{"c1", "read", Json::object()},
      ContentBlock::Text{"after"},
      ContentBlock::RedactedThinking{""},
      ContentBlock::Thinking{"t", ""},
  };
  EXPECT_EQ(r->content, expected);
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->input_tokens, 3u);
  EXPECT_EQ(r->output_tokens, 5u);
  EXPECT_EQ(r->status, ResponseStatus::ToolUse);
}

TEST(ResponseBuilderTest, ToolCallKeys) {
  ResponseBuilder b(ignore_stream_events());
  // No index, no id, no call yet: ordinal 0.
  EXPECT_EQ(b.open_tool_call(std::nullopt, "", "a"), ToolKey::ordinal(0));
  // No index, a new id: an ordinal equal to the number of calls.
  EXPECT_EQ(b.open_tool_call(std::nullopt, "id-b", "b"), ToolKey::ordinal(1));
  // A known id continues that call.
  EXPECT_EQ(b.open_tool_call(std::nullopt, "id-b", ""), ToolKey::ordinal(1));
  // Index keys never equal ordinal keys.
  EXPECT_EQ(b.open_tool_call(1, "", "c"), ToolKey::index(1));
  EXPECT_EQ(b.blocks().size(), 3u);
  // Neither: the last call.
  EXPECT_EQ(b.open_tool_call(std::nullopt, "", ""), ToolKey::index(1));
  // Arguments for an unknown key open a call with empty id and name.
  b.add_arguments(ToolKey::index(7), "{\"x\":1}");
  auto r = std::move(b).into_response();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->content.size(), 4u);
  EXPECT_EQ(*r->content[0].get_if<ContentBlock::ToolUse>(),
            (ContentBlock::ToolUse{"", "a", Json::object()}));
  EXPECT_EQ(*r->content[1].get_if<ContentBlock::ToolUse>(),
            (ContentBlock::ToolUse{"id-b", "b", Json::object()}));
  EXPECT_EQ(*r->content[3].get_if<ContentBlock::ToolUse>(),
            (ContentBlock::ToolUse{"", "", Json{{"x", 1}}}));
}

// A call asked for by its id alone is the first call holding that id now: ids replaced later
// (a non-empty id replaces a call's) move the call from one id to the other, also after the
// ids were first looked up.
TEST(ResponseBuilderTest, IdsFollowTheirCalls) {
  ResponseBuilder b(ignore_stream_events());
  EXPECT_EQ(b.open_tool_call(0, "a", "t"), ToolKey::index(0));
  EXPECT_EQ(b.open_tool_call(1, "a", "t"), ToolKey::index(1));
  EXPECT_EQ(b.open_tool_call(std::nullopt, "a", ""), ToolKey::index(0));
  // Call 0 becomes "b": the first "a" is call 1 now.
  EXPECT_EQ(b.open_tool_call(0, "b", ""), ToolKey::index(0));
  EXPECT_EQ(b.open_tool_call(std::nullopt, "a", ""), ToolKey::index(1));
  EXPECT_EQ(b.open_tool_call(std::nullopt, "b", ""), ToolKey::index(0));
  // Both "c": the earlier block wins, whichever was renamed first.
  EXPECT_EQ(b.open_tool_call(1, "c", ""), ToolKey::index(1));
  EXPECT_EQ(b.open_tool_call(0, "c", ""), ToolKey::index(0));
  EXPECT_EQ(b.open_tool_call(std::nullopt, "c", ""), ToolKey::index(0));
  // A new id: an ordinal equal to the number of calls; then "a" is nowhere.
  EXPECT_EQ(b.open_tool_call(std::nullopt, "a", ""), ToolKey::ordinal(2));
  EXPECT_EQ(b.open_tool_call(std::nullopt, "", ""), ToolKey::ordinal(2));
  EXPECT_EQ(b.blocks().size(), 3u);
}

// The keys as the plain reading of the rules gives them (every call searched in block order),
// over a few thousand fragments of every kind: the index agrees.
TEST(ResponseBuilderTest, ManyCallsFindTheirBlocks) {
  ResponseBuilder b(ignore_stream_events());
  tarnwick::testing::PlainToolCalls ref;
  std::uint64_t seed = 7;
  auto next = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  for (int step = 0; step < 6000; ++step) {
    std::optional<std::uint64_t> index;
    if (next(3) == 0) index = next(2000);
    const std::string id = next(3) == 0 ? std::string() : "id" + std::to_string(next(1500));
    const std::string name = next(2) == 0 ? std::string() : "n" + std::to_string(step);
    const ToolKey got = b.open_tool_call(index, id, name);
    ASSERT_EQ(got, ref.open(index, id, name)) << "step " << step;
    const std::string fragment = std::to_string(step);
    b.add_arguments(got, fragment);
    ref.add(got, fragment);
  }
  EXPECT_EQ(b.blocks(), ref.blocks());
}

TEST(ResponseBuilderTest, CumulativeAndIncrementalArguments) {
  struct Case {
    std::vector<std::string_view> fragments;
    std::string arguments;
  };
  const Case cases[] = {
      {{"{\"path\":", "\"a\"}"}, "{\"path\":\"a\"}"},
      {{"{\"path\":", "{\"path\":\"a\"}"}, "{\"path\":\"a\"}"},
      {{"{\"a\"", "{\"a\""}, "{\"a\""},
      {{"", "{}"}, "{}"},
      {{"{\"a\":1}", "{\"b"}, "{\"a\":1}{\"b"},
  };
  for (const auto& c : cases) {
    ResponseBuilder b(ignore_stream_events());
    auto key = b.open_tool_call(0, "id", "t");
    for (auto f : c.fragments) b.add_arguments(key, f);
    EXPECT_EQ(std::get<Block::ToolCall>(b.blocks()[0].value).arguments, c.arguments);
  }
}

TEST(ResponseBuilderTest, IntoContentOfToolArguments) {
  struct Case {
    std::string arguments;
    Json input;
  };
  const Case cases[] = {
      {"", Json::object()},
      {"   \n", Json::object()},
      {"{\"a\":1}", Json{{"a", 1}}},
      {" [1,2] ", Json{1, 2}},
      {"7", Json(7)},
      {"{oops", Json("{oops")},
      {" {oops ", Json(" {oops ")},
  };
  for (const auto& c : cases) {
    Block block{Block::ToolCall{ToolKey::index(0), "i", "n", c.arguments}};
    auto content = std::move(block).into_content();
    const auto* use = content.get_if<ContentBlock::ToolUse>();
    ASSERT_NE(use, nullptr);
    EXPECT_TRUE(json::equal(use->input, c.input)) << c.arguments;
  }
}

// The arguments of the call the output limit cut (the last block, status OutputTruncated) stay
// the text the model wrote, blank ones too; complete ones, and every other call, read as ever.
TEST(ResponseBuilderTest, ACallCutByTheOutputLimitKeepsItsText) {
  struct Case {
    const char* name;
    ResponseStatus status;
    std::string arguments;
    bool text_after;  // a text block follows the call
    Json input;
    bool cut;  // truncated_call names it
  };
  const Case cases[] = {
      {"cut inside", ResponseStatus::OutputTruncated, "{\"path\":\"a.txt\",\"content\":\"hel",
       false, Json("{\"path\":\"a.txt\",\"content\":\"hel"), true},
      {"cut before any", ResponseStatus::OutputTruncated, "", false, Json(""), true},
      {"cut in white space", ResponseStatus::OutputTruncated, " \n", false, Json(" \n"), true},
      {"whole", ResponseStatus::OutputTruncated, "{\"a\":1}", false, Json{{"a", 1}}, false},
      {"text after it", ResponseStatus::OutputTruncated, "{\"a\":", true, Json("{\"a\":"), false},
      {"blank, text after it", ResponseStatus::OutputTruncated, "", true, Json::object(), false},
      {"not truncated", ResponseStatus::ToolUse, "{\"a\":", false, Json("{\"a\":"), false},
      {"blank, not truncated", ResponseStatus::EndTurn, "", false, Json::object(), false},
  };
  for (const auto& c : cases) {
    ResponseBuilder b(ignore_stream_events());
    b.add_text("before");
    b.add_arguments(b.open_tool_call(0, "c1", "write_file"), c.arguments);
    if (c.text_after) b.add_text("after");
    b.set_status(c.status);
    auto r = std::move(b).into_response();
    ASSERT_TRUE(r.has_value()) << c.name;
    const auto* use = r->content[1].get_if<ContentBlock::ToolUse>();
    ASSERT_NE(use, nullptr) << c.name;
    EXPECT_TRUE(json::equal(use->input, c.input)) << c.name << ": " << use->input.dump();
    EXPECT_EQ(truncated_call(*r), c.cut ? std::optional<std::size_t>(1) : std::nullopt) << c.name;
  }
}

// Every way a reply grows is counted, so no stream can make it larger than the cap unseen.
TEST(ResponseBuilderTest, CountsWhatTheReplyHolds) {
  const std::size_t block = sizeof(Block);
  ResponseBuilder b(ignore_stream_events());
  b.add_text("abc");
  EXPECT_EQ(b.size(), block + 3);
  b.add_text("de");
  EXPECT_EQ(b.size(), block + 5);
  b.add_thinking("xy");
  b.add_signature("s");
  EXPECT_EQ(b.size(), 2 * block + 8);
  b.add_redacted_thinking("rrrr");
  EXPECT_EQ(b.size(), 3 * block + 12);
  const ToolKey key = b.open_tool_call(0, "id", "name");
  EXPECT_EQ(b.size(), 4 * block + 18);
  b.add_arguments(key, "{\"a\"");
  b.add_arguments(key, "{\"a\":1}");  // resent whole: only the new part counts
  EXPECT_EQ(b.size(), 4 * block + 25);
  b.add_arguments(ToolKey::index(9), "[]");  // a call never opened
  EXPECT_EQ(b.size(), 5 * block + 27);
  EXPECT_FALSE(b.over_cap());

  // Past the cap by any route.
  const std::string mib(1 << 20, 'x');
  for (int route = 0; route < 4; ++route) {
    ResponseBuilder big(ignore_stream_events());
    for (std::size_t i = 0; i <= ResponseBuilder::kMaxReplyBytes >> 20; ++i) {
      if (route == 0) big.add_text(mib);
      if (route == 1) big.add_thinking(mib);
      if (route == 2) big.add_arguments(ToolKey::index(0), (i % 2 ? "a" : "b") + mib);
      if (route == 3) big.open_tool_call(i, "", mib);  // a new call per index
    }
    EXPECT_TRUE(big.over_cap()) << route;
  }
}

TEST(ResponseBuilderTest, EmptyAndOverflowingResponses) {
  auto empty = ResponseBuilder(ignore_stream_events());
  auto r = std::move(empty).into_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ModelResponse{});

  ResponseBuilder over(ignore_stream_events());
  over.add_text("partial");
  over.set_context_exceeded();
  auto e = std::move(over).into_response();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), RequestErrorKind::ContextWindowExceeded);
  EXPECT_EQ(e.error().message(),
            "Context window exceeded: the model reported the request exceeds its context window");
}

}  // namespace
}  // namespace tarnwick::providers
