// The Anthropic and OpenAI protocols: bodies, decoders, error bodies, in-stream errors, and
// both clients against the loopback service.
#include <gtest/gtest.h>

#include <thread>

#include "json/json.hpp"
#include "providers/anthropic.hpp"
#include "providers/openai.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "support/mock_model_server.hpp"

namespace tarnwick::providers {
namespace {

using runtime::testing::run_sync;
using tarnwick::testing::MockModelServer;
using tarnwick::testing::Reply;
using tarnwick::testing::StreamOptions;
using tarnwick::testing::StreamReply;
using K = RequestErrorKind;

// A declaration with a description and a one-property schema. `schema` consumes the tool and may
// refuse the document, so its result is checked before the tool is moved out.
Tool tool(std::string name, std::string description) {
  auto t = Tool::create(std::move(name)).description(description);
  auto with_schema = std::move(t).schema(
      Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}});
  EXPECT_TRUE(with_schema.has_value());
  return std::move(*with_schema);
}

// Every block kind, System messages, tools.
ModelRequest rich_request(std::string model) {
  // Several parts are there because the two protocols treat them differently: the inner System
  // message, thinking without a signature, a call whose input is an array, and results that follow
  // a text in the same user message. The last argument of ToolResult is true for success, so it is
  // the opposite of "is_error" on the wire.
  ModelRequest r;
  r.model = std::move(model);
  r.system = "be brief";
  r.messages = {
      Message(Message::System{"inner system"}),
      Message(Message::User{{ContentBlock::Text{"hi"}, ContentBlock::Text{"there"}}}),
      Message(Message::Assistant{
          {ContentBlock::Thinking{"think", "sig"}, ContentBlock::Thinking{"nosig", ""},
           ContentBlock::RedactedThinking{"opaque"}, ContentBlock::Text{"calling"},
           ContentBlock::ToolUse{"c1", "read_file", Json{{"path", "a b"}}},
           ContentBlock::ToolUse{"c2", "read_file", Json::array({"not", "an", "object"})}}}),
      Message(Message::User{{ContentBlock::Text{"and"},
                             ContentBlock::ToolResult{"c1", "contents", true},
                             ContentBlock::ToolResult{"c2", "failed", false}}}),
  };
  r.tools = {tool("read_file", "Reads a file.")};
  return r;
}

// The body a client sends is the document `serialize` gives, written compact, though its tool
// declarations come from the kept texts; a tool of the same name with another schema or
// description gets a declaration of its own.
TEST(RequestBodyTest, TheSentBodyIsTheSerializedDocument) {
  std::vector<ModelRequest> requests;
  requests.push_back(rich_request("claude-sonnet-4-6"));
  requests.push_back(rich_request("gpt-5"));
  requests.back().effort = ReasoningEffort::High;
  // The smallest request: a model name with no messages, system prompt or tools.
  ModelRequest bare;
  bare.model = "m";
  requests.push_back(bare);
  // Two tools share the name read_file but differ in description, and a third has no schema, so
  // declarations kept by name alone would give a wrong body here.
  ModelRequest many = rich_request("m");
  many.tools.push_back(tool("read_file", "Reads a file, differently."));
  many.tools.push_back(Tool::create("plain").description("No schema."));
  requests.push_back(many);
  // Limits, effort without thinking, an empty system prompt, texts that need escaping or
  // repair, messages that write nothing or only part of themselves.
  ModelRequest edges;
  edges.model = "claude-3-haiku-x";
  edges.max_tokens = 77;
  edges.effort = ReasoningEffort::Low;
  // Some of these messages leave little or nothing to send: thinking without a signature, two
  // empty texts, a user message without blocks. The others carry a control character, a byte that
  // is not UTF-8, nested numbers with a null, and a result standing between two texts.
  edges.messages = {
      Message(Message::User{{ContentBlock::ToolResult{"r1", "a \"quoted\"\n\x01 line", true}}}),
      Message(Message::Assistant{{ContentBlock::Thinking{"only", ""}}}),
      Message(Message::Assistant{{ContentBlock::Text{""}, ContentBlock::Text{""}}}),
      Message(Message::Assistant{
          {ContentBlock::Text{"bad \xff byte"},
           ContentBlock::ToolUse{"u1", "t", Json{{"deep", {{"list", {1, -2, 2.5, nullptr}}}}}},
           ContentBlock::ToolUse{"u2", "t", Json::object()}}}),
      Message(Message::User{{}}),
      Message(Message::System{"\u00e9t\u00e9 \t"}),
      Message(Message::User{{ContentBlock::Text{"a"}, ContentBlock::ToolResult{"r2", "", false},
                             ContentBlock::Text{"b"}}}),
  };
  requests.push_back(edges);
  // The same messages for a model that takes thinking, now with a system prompt and a tool, so
  // those branches meet the odd texts as well.
  ModelRequest thinking = edges;
  thinking.model = "claude-opus-4-7";
  thinking.system = "sys";
  thinking.tools = {tool("read_file", "Reads a file.")};
  requests.push_back(thinking);
  ModelRequest only_system;
  only_system.model = "m";
  only_system.system = "alone";
  requests.push_back(only_system);
  for (int round = 0; round < 2; ++round) {  // the second round takes the kept declarations
    for (const auto& r : requests) {
      // `serialize` builds a document and `body_text` writes the text directly, so both have to
      // drop, order and escape in the same way. A change to one of them without the other shows up
      // here.
      EXPECT_EQ(AnthropicMessages::body_text(r), json::compact(AnthropicMessages::serialize(r)))
          << r.model;
      EXPECT_EQ(OpenAiChat::body_text(r), json::compact(OpenAiChat::serialize(r))) << r.model;
    }
  }
  // By now the declaration of read_file with this description has been kept. The second tool
  // differs from it in the schema alone, so a lookup that left the schema out would send the wrong
  // parameters.
  ModelRequest other = rich_request("m");
  other.tools = {tool("read_file", "Reads a file.")};
  auto changed = Tool::create("read_file").description("Reads a file.");
  auto with_other_schema =
      std::move(changed).schema(Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}});
  ASSERT_TRUE(with_other_schema.has_value());
  other.tools.push_back(std::move(*with_other_schema));
  EXPECT_EQ(AnthropicMessages::body_text(other), json::compact(AnthropicMessages::serialize(other)));
  EXPECT_EQ(OpenAiChat::body_text(other), json::compact(OpenAiChat::serialize(other)));
}

// The bytes sent for a request with tools, as written from the document and as sent (twice:
// the second time from the kept declarations).
TEST(AnthropicSerializeTest, RichRequest) {
  // What the expected text shows: the unsigned "nosig" thinking and the inner System message are
  // left out, the array input of c2 becomes {}, because a tool_use takes an object, and the effort
  // turns into both "output_config" and "thinking". "max_tokens" is 8192 because the request sets
  // none. Object keys are sorted, so the comparison can be made byte for byte.
  auto r = rich_request("claude-sonnet-4-6");
  r.effort = ReasoningEffort::High;
  const std::string expected =
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"},{"text":"there","type":"text"}],"role":"user"},)"
      R"({"content":[{"signature":"sig","thinking":"think","type":"thinking"},{"data":"opaque","type":"redacted_thinking"},)"
      R"({"text":"calling","type":"text"},{"id":"c1","input":{"path":"a b"},"name":"read_file","type":"tool_use"},)"
      R"({"id":"c2","input":{},"name":"read_file","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"text":"and","type":"text"},{"content":"contents","is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
      R"({"content":"failed","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],)"
      R"("model":"claude-sonnet-4-6","output_config":{"effort":"high"},"stream":true,"system":"be brief",)"
      R"("thinking":{"display":"summarized","type":"adaptive"},)"
      R"("tools":[{"description":"Reads a file.","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read_file"}]})";
  EXPECT_EQ(json::compact(AnthropicMessages::serialize(r)), expected);
  for (int round = 0; round < 2; ++round) EXPECT_EQ(AnthropicMessages::body_text(r), expected);
}

TEST(AnthropicSerializeTest, EffortLimitsAndEmptyParts) {
  struct Case {
    std::string model;
    ReasoningEffort effort;
    // Empty means the request sets no limit and the model's default is sent.
    std::optional<std::uint32_t> max_tokens;
    bool thinking;
    std::uint32_t sent_max;
  };
  // Thinking goes out when the effort is not Off and the model name begins with one that takes it;
  // the "-x" suffix is accepted, other capitals are not. The default limit is 8192, but 4096 for
  // the claude-3-opus and claude-3-haiku names, while claude-3-5-sonnet gets 8192. A limit the
  // caller gives is sent as it is: 9000 is not lowered for claude-3-sonnet-x.
  const Case cases[] = {
      {"claude-sonnet-4-6", ReasoningEffort::Low, std::nullopt, true, 8192},
      {"claude-opus-4-7-x", ReasoningEffort::Medium, 100, true, 100},
      {"claude-sonnet-4-5", ReasoningEffort::High, std::nullopt, false, 8192},
      {"claude-SONNET-4-6", ReasoningEffort::High, std::nullopt, false, 8192},
      {"claude-sonnet-4-6", ReasoningEffort::Off, std::nullopt, false, 8192},
      {"claude-3-opus-20240229", ReasoningEffort::Off, std::nullopt, false, 4096},
      {"claude-3-haiku-x", ReasoningEffort::Off, std::nullopt, false, 4096},
      {"claude-3-sonnet-x", ReasoningEffort::Off, 9000, false, 9000},
      {"claude-3-5-sonnet", ReasoningEffort::Off, std::nullopt, false, 8192},
  };
  for (const auto& c : cases) {
    ModelRequest r;
    r.model = c.model;
    r.effort = c.effort;
    r.max_tokens = c.max_tokens;
    Json body = AnthropicMessages::serialize(r);
    EXPECT_EQ(body.contains("thinking"), c.thinking) << c.model;
    EXPECT_EQ(body.contains("output_config"), c.thinking) << c.model;
    EXPECT_EQ(body["max_tokens"], c.sent_max) << c.model;
    // The system prompt is written even when empty, whereas an empty tool list leaves its key out
    // altogether.
    EXPECT_EQ(body["system"], "") << c.model;
    EXPECT_FALSE(body.contains("tools")) << c.model;
  }
}

// The chat-completions form of the same request. The system prompt becomes the first message,
// texts of one message are joined with a line feed, and thinking is not sent. Arguments are JSON
// inside a string, so even the array of c2 can go out unchanged. The results come before the text
// "and", though the request has them after it, because tool messages have to follow the assistant
// message that made the calls.
TEST(OpenAiSerializeTest, RichRequest) {
  auto r = rich_request("gpt-4o");
  // The effort becomes one plain field here, and the limit is written because it is set; the
  // bodies further down have neither key.
  r.effort = ReasoningEffort::Medium;
  r.max_tokens = 50;
  const std::string expected =
      R"({"max_tokens":50,"messages":[{"content":"be brief","role":"system"},{"content":"inner system","role":"system"},)"
      R"({"content":"hi\nthere","role":"user"},{"content":"calling","role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"path\":\"a b\"}","name":"read_file"},"id":"c1","type":"function"},)"
      R"({"function":{"arguments":"[\"not\",\"an\",\"object\"]","name":"read_file"},"id":"c2","type":"function"}]},)"
      R"({"content":"contents","role":"tool","tool_call_id":"c1"},{"content":"failed","role":"tool","tool_call_id":"c2"},)"
      R"({"content":"and","role":"user"}],"model":"gpt-4o","reasoning_effort":"medium","stream":true,)"
      R"("stream_options":{"include_usage":true},)"
      R"("tools":[{"function":{"description":"Reads a file.","name":"read_file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})";
  EXPECT_EQ(json::compact(OpenAiChat::serialize(r)), expected);
  for (int round = 0; round < 2; ++round) EXPECT_EQ(OpenAiChat::body_text(r), expected);

  // A message with calls but no text gets a null content, not an empty string.
  ModelRequest plain;
  plain.model = "m";
  plain.messages = {Message(Message::Assistant{{ContentBlock::ToolUse{"i", "t", Json{{"k", 1}}}}})};
  EXPECT_EQ(
      json::compact(OpenAiChat::serialize(plain)),
      R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"k\":1}","name":"t"},"id":"i","type":"function"}]}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");

  // Only empty texts: no content either (not the line feed that joins them).
  plain.messages = {Message(Message::Assistant{{ContentBlock::Text{""}, ContentBlock::Text{""}}})};
  EXPECT_EQ(
      json::compact(OpenAiChat::serialize(plain)),
      R"({"messages":[{"content":null,"role":"assistant"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
}

// Decodes `event` as a stream hands it over: read from its "data:" line.
std::optional<ProviderError> decode_event(Decoder decode, const Json& event, ResponseBuilder& b) {
  // The event is read in place from the line by this reader, so it is decoded before the function
  // returns and the reader goes away. A null pointer means the line held no event; an empty result
  // means the event carried no error.
  DataLineReader reader;
  const EventJson* read = reader.read("data: " + json::compact(event));
  EXPECT_NE(read, nullptr) << event.dump();
  return read ? decode(*read, b) : std::nullopt;
}

// Feeds the events in order to one builder, which gathers the state that spans them, and then
// consumes it. If the reply cannot be built, an empty one is returned, so the caller's comparisons
// fail instead of reading a missing value.
ModelResponse decode_all(Decoder decode, const std::vector<Json>& events) {
  ResponseBuilder b(ignore_stream_events());
  for (const auto& e : events) EXPECT_FALSE(decode_event(decode, e, b).has_value()) << e.dump();
  auto r = std::move(b).into_response();
  EXPECT_TRUE(r.has_value());
  return r ? *r : ModelResponse{};
}

TEST(AnthropicDecodeTest, EventsAndDefaults) {
  // Blocks are told apart by index. A text delta for index 2, which was never started, opens a
  // text block by itself. The two argument pieces for index 3 join into {"a":1} and are parsed
  // only as a whole. The unknown delta, the ping, the object without a type and the bare string
  // change nothing and are no errors.
  auto r = decode_all(
      &AnthropicMessages::decode,
      {
          Json{{"type", "message_start"},
               {"message", {{"model", "claude-x"}, {"usage", {{"input_tokens", 12}}}}}},
          Json{{"type", "content_block_start"},
               {"index", 0},
               {"content_block", {{"type", "thinking"}}}},
          Json{{"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}},
          Json{{"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "signature_delta"}, {"signature", "s"}}}},
          Json{{"type", "content_block_start"},
               {"index", 1},
               {"content_block", {{"type", "redacted_thinking"}, {"data", "r"}}}},
          Json{{"type", "content_block_delta"},
               {"index", 2},
               {"delta", {{"type", "text_delta"}, {"text", "hello"}}}},
          Json{{"type", "content_block_start"},
               {"index", 3},
               {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}}}},
          Json{{"type", "content_block_delta"},
               {"index", 3},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"a\":"}}}},
          Json{{"type", "content_block_delta"},
               {"index", 3},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "1}"}}}},
          // An index never opened: a call with empty id and name.
          Json{{"type", "content_block_delta"},
               {"index", 5},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "[]"}}}},
          Json{{"type", "content_block_delta"}, {"delta", {{"type", "other_delta"}}}},
          Json{{"type", "ping"}},
          Json{{"no_type", 1}},
          Json("string event"),
          Json{{"type", "message_delta"},
               {"delta", {{"stop_reason", "tool_use"}}},
               {"usage", {{"output_tokens", 7}}}},
      });
  std::vector<ContentBlock> expected = {
      ContentBlock::Thinking{"hm", "s"}, ContentBlock::RedactedThinking{"r"},
      ContentBlock::Text{"hello"}, ContentBlock::ToolUse{"t1", "read", Json{{"a", 1}}},
      ContentBlock::ToolUse{"", "", Json::array()}};
  EXPECT_EQ(r.content, expected);
  EXPECT_EQ(r.model, "claude-x");
  EXPECT_EQ(r.input_tokens, 12u);
  EXPECT_EQ(r.output_tokens, 7u);
  EXPECT_EQ(r.status, ResponseStatus::ToolUse);

  // A model that is not a string reads as "unknown", a negative count as 0, and a message_delta
  // without a stop reason leaves the status at EndTurn.
  auto defaults = decode_all(&AnthropicMessages::decode,
                             {Json{{"type", "message_start"}, {"message", {{"model", 5}}}},
                              Json{{"type", "message_delta"}, {"usage", {{"output_tokens", -1}}}}});
  EXPECT_EQ(defaults.model, "unknown");
  EXPECT_EQ(defaults.output_tokens, 0u);
  EXPECT_EQ(defaults.status, ResponseStatus::EndTurn);
}

// A reason that is unknown, or no string at all, is taken as a normal end, so a reason added by
// the service later does not fail the reply.
TEST(AnthropicDecodeTest, StopReasons) {
  const std::pair<Json, ResponseStatus> cases[] = {
      {Json("end_turn"), ResponseStatus::EndTurn},
      {Json("stop_sequence"), ResponseStatus::StopSequence},
      {Json("tool_use"), ResponseStatus::ToolUse},
      {Json("max_tokens"), ResponseStatus::OutputTruncated},
      {Json("refusal"), ResponseStatus::Refused},
      {Json("pause_turn"), ResponseStatus::PauseTurn},
      {Json("something_new"), ResponseStatus::EndTurn},
      {Json(3), ResponseStatus::EndTurn},
  };
  for (const auto& [reason, status] : cases) {
    auto r = decode_all(&AnthropicMessages::decode,
                        {Json{{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}}});
    EXPECT_EQ(r.status, status) << reason.dump();
  }
  // This stop reason is a failure and not a status. The error is taken from `into_response`, so
  // the builder has to remember it between the event and the end.
  ResponseBuilder b(ignore_stream_events());
  decode_event(&AnthropicMessages::decode, Json{{"type", "message_delta"},
                                 {"delta", {{"stop_reason", "model_context_window_exceeded"}}}},
                            b);
  auto over = std::move(b).into_response();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), K::ContextWindowExceeded);
}

// The prompt's tokens are those read fresh plus those written to and read from the cache; a
// later non-zero report in "message_delta" replaces the count.
TEST(AnthropicDecodeTest, InputTokensCountTheCacheAndALaterReport) {
  struct Case {
    std::string name;
    Json start_usage;
    Json delta_usage;
    std::uint64_t input;
  };
  // Each report is summed on its own: 5 + 100 + 1000 gives 1105. A later sum that is not zero
  // replaces the earlier one and is not added to it: 6 + 50 + 4 gives 60, not 115. A negative
  // number, a string and a null count nothing, so only the 2 is left in that row, and a sum past
  // 64 bits stays at the maximum instead of wrapping to a small number.
  const Case cases[] = {
      {"fresh only", {{"input_tokens", 12}}, {{"output_tokens", 3}}, 12},
      {"with the cache",
       {{"input_tokens", 5}, {"cache_creation_input_tokens", 100}, {"cache_read_input_tokens", 1000}},
       {{"output_tokens", 3}},
       1105},
      {"cache read only", {{"input_tokens", 0}, {"cache_read_input_tokens", 40}}, Json::object(), 40},
      {"reported at the end", {{"input_tokens", 0}}, {{"input_tokens", 55}, {"output_tokens", 3}}, 55},
      {"reported again in full",
       {{"input_tokens", 5}, {"cache_read_input_tokens", 50}},
       {{"input_tokens", 6}, {"cache_read_input_tokens", 50}, {"cache_creation_input_tokens", 4}},
       60},
      {"a zero report changes nothing",
       {{"input_tokens", 7}},
       {{"input_tokens", 0}, {"cache_read_input_tokens", 0}},
       7},
      {"unreadable fields count nothing",
       {{"input_tokens", -1}, {"cache_read_input_tokens", "9"}, {"cache_creation_input_tokens", 2}},
       {{"input_tokens", nullptr}},
       2},
      {"saturates",
       {{"input_tokens", UINT64_MAX}, {"cache_read_input_tokens", 2}},
       Json::object(),
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    // The first report comes with message_start and the second with message_delta, the order in
    // which a real stream sends them.
    auto r = decode_all(&AnthropicMessages::decode,
                        {Json{{"type", "message_start"}, {"message", {{"usage", c.start_usage}}}},
                         Json{{"type", "message_delta"},
                              {"delta", {{"stop_reason", "end_turn"}}},
                              {"usage", c.delta_usage}}});
    EXPECT_EQ(r.input_tokens, c.input) << c.name;
  }
}

// Where a reply may end (the stop reason: Anthropic's "message_delta", an OpenAI chunk with a
// finish reason) and where the message ends, nothing after it being read (Anthropic's
// "message_stop"; OpenAI's "[DONE]" is the call's, see the client tests).
TEST(DecodeTest, EndOfMessage) {
  struct Case {
    std::string name;
    Decoder decode;
    Json event;
    // `complete` decides whether a stream that stops now is a whole reply; `ended` tells the
    // reader to stop. A stop reason sets the first alone, since the usage may still follow it.
    bool complete;
    bool ended;
  };
  const Case cases[] = {
      {"anthropic message_stop", &AnthropicMessages::decode, Json{{"type", "message_stop"}}, true,
       true},
      {"anthropic message_delta", &AnthropicMessages::decode,
       Json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}, true, false},
      {"anthropic text", &AnthropicMessages::decode,
       Json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "x"}}}},
       false, false},
      {"anthropic block stop", &AnthropicMessages::decode, Json{{"type", "content_block_stop"}},
       false, false},
      {"openai finish", &OpenAiChat::decode,
       Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}}, true, false},
      {"openai null finish", &OpenAiChat::decode,
       Json{{"choices", {{{"delta", {{"content", "x"}}}, {"finish_reason", nullptr}}}}}, false,
       false},
      {"openai usage alone", &OpenAiChat::decode,
       Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 1}}}}, false, false},
  };
  for (const auto& c : cases) {
    // A new builder for each row, because both flags belong to the builder and would carry over to
    // the next event.
    ResponseBuilder b(ignore_stream_events());
    EXPECT_FALSE(decode_event(c.decode, c.event, b).has_value()) << c.name;
    EXPECT_EQ(b.complete(), c.complete) << c.name;
    EXPECT_EQ(b.ended(), c.ended) << c.name;
  }
}

TEST(OpenAiDecodeTest, ChunksAndDefaults) {
  // In one delta "reasoning_content" is preferred to "reasoning", so "b" is dropped; "c", which
  // comes alone, is kept, giving "ac". The arguments {"p" are followed by {"p":1}, which begins
  // with the text already held, so it replaces that text instead of being appended. An unseen id
  // opens a call even without an index. The later null finish reason does not undo "tool_calls",
  // and of the two model names the last one counts.
  auto r = decode_all(
      &OpenAiChat::decode,
      {
          Json{{"model", "gpt-x"},
               {"choices", {{{"delta", {{"reasoning_content", "a"}, {"reasoning", "b"}}}}}}},
          Json{{"choices", {{{"delta", {{"reasoning", "c"}}}}}}},
          Json{{"choices", {{{"delta", {{"content", "hi"}}}}}}},
          Json{{"choices",
                {{{"delta",
                   {{"tool_calls",
                     {{{"index", 0},
                       {"id", "x1"},
                       {"function", {{"name", "read"}, {"arguments", "{\"p\""}}}}}}}}}}}},
          // No index, no id: the last call; cumulative text resent whole.
          Json{{"choices",
                {{{"delta", {{"tool_calls", {{{"function", {{"arguments", "{\"p\":1}"}}}}}}}}}}}},
          // A known id without an index continues that call.
          Json{{"choices",
                {{{"delta", {{"tool_calls", {{{"id", "y"}, {"function", {{"name", "w"}}}}}}}}}}}},
          Json{{"choices",
                {{{"delta",
                   {{"tool_calls", {{{"id", "y"}, {"function", {{"arguments", "{}"}}}}}}}}}}}},
          Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}},
          Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", nullptr}}}}},
          Json{{"choices", Json::array()},
               {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}}}},
          Json{{"model", "gpt-y"}},
      });
  std::vector<ContentBlock> expected = {ContentBlock::Thinking{"ac", ""}, ContentBlock::Text{"hi"},
                                        ContentBlock::ToolUse{"x1", "read", Json{{"p", 1}}},
                                        ContentBlock::ToolUse{"y", "w", Json::object()}};
  EXPECT_EQ(r.content, expected);
  EXPECT_EQ(r.model, "gpt-y");
  EXPECT_EQ(r.input_tokens, 9u);
  EXPECT_EQ(r.output_tokens, 4u);
  EXPECT_EQ(r.status, ResponseStatus::ToolUse);

  // An unknown finish reason ends the turn normally, as on the Anthropic side. These choices have
  // no delta at all, which must not stop the reason from being read.
  const std::pair<std::string, ResponseStatus> reasons[] = {
      {"stop", ResponseStatus::EndTurn},
      {"tool_calls", ResponseStatus::ToolUse},
      {"length", ResponseStatus::OutputTruncated},
      {"content_filter", ResponseStatus::Refused},
      {"other", ResponseStatus::EndTurn}};
  for (const auto& [reason, status] : reasons)
    EXPECT_EQ(
        decode_all(&OpenAiChat::decode, {Json{{"choices", {{{"finish_reason", reason}}}}}}).status,
        status)
        << reason;
}


// Events are read in place, not through a document: a key a service gives twice still counts
// the last time, and values of the wrong kind still read as missing.
TEST(DecodeTest, EventsReadInPlaceAsADocumentReads) {
  struct Case {
    std::string_view name;
    Decoder decode;
    std::vector<std::string_view> lines;
    std::vector<ContentBlock> content;
    std::uint64_t output_tokens;
  };
  // For OpenAI, "choices" given as an object is skipped, the number 7 is no text, and just the
  // first choice is looked at, so "second choice" does not appear; the -3 is ignored and the
  // repeated "usage" ends at 5. For Anthropic, the repeated type makes the first line a text delta
  // instead of an end of message, the delta given as a list is skipped, 2.5 is no count, and the
  // last line ends at 6.
  const Case cases[] = {
      {"openai",
       &OpenAiChat::decode,
       {R"(data: {"choices":[{"delta":{"content":"first","content":"last"}}]})",
        R"(data: {"choices":{"delta":{"content":"not a list"}}})",
        R"(data: {"choices":[{"delta":{"content":7}},{"delta":{"content":"second choice"}}]})",
        R"(data: {"choices":[{"finish_reason":"stop"}],"usage":{"completion_tokens":-3}})",
        R"(data: {"usage":null,"usage":{"completion_tokens":5}})"},
       {ContentBlock::Text{"last"}},
       5},
      {"anthropic",
       &AnthropicMessages::decode,
       {R"(data: {"type":"message_stop","type":"content_block_delta",)"
        R"("delta":{"type":"text_delta","text":"a"}})",
        R"(data: {"type":"content_block_delta","delta":["text_delta"]})",
        R"(data: {"type":"message_delta","usage":{"output_tokens":2.5}})",
        R"(data: {"type":"message_delta","usage":{"output_tokens":1,"output_tokens":6}})"},
       {ContentBlock::Text{"a"}},
       6},
  };
  for (const auto& c : cases) {
    // One reader serves the whole row, as in a stream, so an event has to be decoded before the
    // next line is read.
    DataLineReader reader;
    ResponseBuilder b(ignore_stream_events());
    for (auto line : c.lines) {
      const EventJson* event = reader.read(line);
      ASSERT_NE(event, nullptr) << line;
      EXPECT_FALSE(c.decode(*event, b).has_value()) << line;
    }
    auto r = std::move(b).into_response();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->content, c.content) << c.name;
    EXPECT_EQ(r->output_tokens, c.output_tokens) << c.name;
  }
}
TEST(ProtocolErrorTest, ErrorBodies) {
  // The protocol's own classifier sees the body first and returns nothing when it has no opinion;
  // the general rules of `classify_status` then decide. Here the error type turns a 400 into a
  // missing model.
  EXPECT_EQ(AnthropicMessages::classify_error(
                400, R"({"error":{"type":"not_found_error","message":"no model"}})")
                ->message(),
            "Model not found: no model");
  // Neither the same type with a 404 nor a body that is not JSON is claimed by the protocol's
  // classifier.
  EXPECT_FALSE(AnthropicMessages::classify_error(404, R"({"error":{"type":"not_found_error"}})"));
  EXPECT_FALSE(AnthropicMessages::classify_error(400, "not json"));
  // The type says only that the request is invalid; it is the wording of the message that makes
  // this a full context window.
  EXPECT_EQ(classify_status(
                400, R"({"error":{"type":"invalid_request_error","message":"prompt is too long"}})",
                std::nullopt, &AnthropicMessages::classify_error)
                .kind(),
            K::ContextWindowExceeded);
  EXPECT_EQ(OpenAiChat::classify_error(400, R"({"error":{"code":"content_filter","message":"m"}})")
                ->kind(),
            K::SafetyFilterTriggered);
  // A body without a message still classifies; the text then ends after the colon.
  EXPECT_EQ(OpenAiChat::classify_error(400, R"({"error":{"code":"model_not_found"}})")->message(),
            "Model not found: ");
  EXPECT_EQ(classify_status(400, R"({"error":{"code":"x","message":"maximum context length"}})",
                            std::nullopt, &OpenAiChat::classify_error)
                .kind(),
            K::ContextWindowExceeded);
}

TEST(ProtocolErrorTest, InStreamErrors) {
  struct Case {
    Json error;
    K kind;
    // Empty where the row does not check a status.
    std::optional<std::uint16_t> status;
    bool retryable = false;
  };
  // An error inside a stream has no HTTP status of its own, so one is derived from the type or the
  // code: overloaded_error gives 529, api_error gives 500. A usable numeric code wins over the
  // type, also when it is written as a string, so 503 beats rate_limit_error. The code 700 is no
  // HTTP status, so the message decides there and the status is 200. Whatever is not recognised
  // becomes StreamInterrupted.
  const Case cases[] = {
      {{{"type", "overloaded_error"}, {"message", "Overloaded"}}, K::RateLimited, 529},
      {{{"type", "rate_limit_error"}}, K::RateLimited, 429},
      {{{"code", "rate_limit_exceeded"}}, K::RateLimited, 429},
      {{{"type", "api_error"}}, K::StatusUnclassified, 500, true},
      {{{"type", "server_error"}}, K::StatusUnclassified, 500, true},
      {{{"type", "authentication_error"}}, K::AuthenticationFailed, std::nullopt},
      {{{"type", "permission_error"}}, K::PermissionDenied, std::nullopt},
      {{{"type", "not_found_error"}}, K::ModelNotFound, std::nullopt},
      {{{"type", "request_too_large"}}, K::ContextWindowExceeded, std::nullopt},
      {{{"type", "invalid_request_error"}, {"message", "bad"}}, K::StatusUnclassified, 400, false},
      {{{"code", "context_length_exceeded"}}, K::ContextWindowExceeded, std::nullopt},
      {{{"code", 503}, {"type", "rate_limit_error"}}, K::StatusUnclassified, 503, true},
      {{{"code", "502"}}, K::StatusUnclassified, 502, true},
      {{{"code", 700}, {"message", "too many requests"}}, K::RateLimited, 200},
      {{{"type", "weird"}, {"message", "boom"}}, K::StreamInterrupted, std::nullopt},
  };
  for (const auto& c : cases) {
    Json anthropic_event{{"type", "error"}, {"error", c.error}};
    ResponseBuilder b(ignore_stream_events());
    // Text already gathered must not keep the error from being returned.
    b.add_text("dropped");
    auto e = decode_event(&AnthropicMessages::decode, anthropic_event, b);
    ASSERT_TRUE(e.has_value()) << c.error.dump();
    EXPECT_EQ(e->kind(), c.kind) << c.error.dump() << ": " << e->message();
    if (c.status) EXPECT_EQ(e->status(), c.status) << c.error.dump();
    // Rate limits are not `retryable` in this sense; among these rows that holds for the
    // unclassified 5xx ones.
    EXPECT_EQ(e->retryable(), c.retryable) << c.error.dump();
    EXPECT_FALSE(e->retry_after().has_value());
    // Chat-completions streams have no event type: the "error" key alone marks the event.
    auto o = decode_event(&OpenAiChat::decode, Json{{"error", c.error}}, b);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->kind(), c.kind) << c.error.dump();
  }
  auto weird = decode_event(
      &AnthropicMessages::decode,
      Json{{"type", "error"}, {"error", {{"type", "weird"}, {"message", "boom"}}}},
      *std::make_unique<ResponseBuilder>(ignore_stream_events()));
  // The text is built from type and message; when the type is missing, as below, the message
  // stands alone without a stray colon.
  EXPECT_EQ(weird->message(), "Stream interrupted: weird: boom");
  auto bare = decode_event(&OpenAiChat::decode, Json{{"error", {{"message", "only"}}}},
                                 *std::make_unique<ResponseBuilder>(ignore_stream_events()));
  EXPECT_EQ(bare->message(), "Stream interrupted: only");
  // The body classified is the event's compact JSON.
  auto overloaded =
      decode_event(&AnthropicMessages::decode,
                   Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}}}},
                   *std::make_unique<ResponseBuilder>(ignore_stream_events()));
  // Keys are sorted in the compact form, so "error" comes before "type" although the event was
  // built the other way round.
  EXPECT_EQ(overloaded->detail(), R"({"error":{"type":"overloaded_error"},"type":"error"})");
}

// ---- the clients against the service ----

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a service of its own, so scripts, request logs and connection counts start
  // empty.
  void SetUp() override { server_ = MockModelServer::start(); }
  // Held by pointer so that a test can stop the service partway through or replace it with a new
  // one.
  std::unique_ptr<MockModelServer> server_;
};

// Records stream events in the order they arrive. The sink captures its own share of the list, so
// it stays valid even if a call holds on to it after this object is gone.
struct Events {
  std::shared_ptr<std::vector<StreamEvent>> list = std::make_shared<std::vector<StreamEvent>>();
  OnStreamEvent sink() const {
    auto l = list;
    return on_stream_event([l](const StreamEvent& e) { l->push_back(e); });
  }
};

TEST_F(ClientTest, AnthropicRequestAsLoggedAndStreamsWholeOrByteByByte) {
  StreamReply reply;
  reply.model = "claude-mock";
  reply.with_thinking("let me see", "sig").with_text("Hello, ").with_text("ignored?");
  // Takes the text "ignored?" out again, so the reply consists of the thinking, "Hello, " and the
  // call added next.
  reply.items.pop_back();
  reply.with_tool_call("toolu_1", "read_file", R"({"path":"a"})");
  reply.input_tokens = 11;
  reply.output_tokens = 22;
  reply.delta_bytes = 3;
  // Two replies with the same content are queued for two calls: the first is written normally, the
  // second one byte at a time. The decoded results have to be equal, whatever the borders between
  // network reads.
  server_->script("POST", "/v1/messages",
                  {anthropic_reply(reply), anthropic_reply(reply, StreamOptions{1})});
  // An empty key is accepted and still sent, as the blank x-api-key header in the list below
  // shows. The empty environment keeps variables of the machine out of the test.
  auto client = Anthropic::create("", server_->base_url(), Environment::from_map({}));
  ASSERT_TRUE(client.has_value());
  Provider provider = Provider::of(*client);
  auto request = rich_request("claude-sonnet-4-6");
  const std::string body = json::compact(AnthropicMessages::serialize(request));
  Events whole_events, byte_events;
  auto whole = run_sync(provider.respond(request, whole_events.sink()));
  auto bytes = run_sync(provider.respond(request, byte_events.sink()));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*whole, *bytes);
  std::vector<ContentBlock> expected = {
      ContentBlock::Thinking{"let me see", "sig"}, ContentBlock::Text{"Hello, "},
      ContentBlock::ToolUse{"toolu_1", "read_file", Json{{"path", "a"}}}};
  EXPECT_EQ(whole->content, expected);
  EXPECT_EQ(whole->status, ResponseStatus::ToolUse);
  EXPECT_EQ(whole->model, "claude-mock");
  EXPECT_EQ(whole->input_tokens, 11u);
  EXPECT_EQ(whole->output_tokens, 22u);
  // With three bytes to a delta, the seven bytes of "Hello, " arrive as 3 + 3 + 1. The thinking
  // and the native call are in the reply but are not reported as events.
  std::vector<StreamEvent> chunks = {StreamEvent::TextChunk{"Hel"}, StreamEvent::TextChunk{"lo,"},
                                     StreamEvent::TextChunk{" "}};
  EXPECT_EQ(*whole_events.list, chunks);
  // The chunks follow the protocol's deltas, not the network reads, so sending byte by byte does
  // not split them further.
  EXPECT_EQ(*byte_events.list, chunks);

  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/v1/messages");
  EXPECT_EQ(log[0].body, body);
  // The whole header list is compared, with its order and spelling, so adding a header to the
  // client means changing this test too.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server_->port())},
      {"content-type", "application/json"},
      {"x-api-key", ""},
      {"anthropic-version", "2023-06-01"},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(log[0].headers, headers);
}

TEST_F(ClientTest, OpenAiRequestAsLoggedWithRecoveryEventsAfterText) {
  // The model writes its call as text. The frame is spread over deltas of seven bytes, so it can
  // be recognised only once the pieces are put together.
  StreamReply reply;
  reply.with_text(
      "Reading.<tool_call><function=read_file><parameter=path>a.txt</parameter></function></"
      "tool_call>");
  reply.delta_bytes = 7;
  server_->script("POST", "/v1/chat/completions", openai_reply(reply, StreamOptions{1}));
  auto client = OpenAi::create("sk-o", server_->base_url(), Environment::from_map({}));
  Provider provider = Provider::of(*client);
  auto request = rich_request("gpt-4o");
  Events events;
  auto r = run_sync(provider.respond(request, events.sink()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<ContentBlock> expected = {
      ContentBlock::Text{"Reading."},
      ContentBlock::ToolUse{"repaired_0", "read_file", Json{{"path", "a.txt"}}}};
  EXPECT_EQ(r->content, expected);
  EXPECT_EQ(r->status, ResponseStatus::ToolUse);
  ASSERT_FALSE(events.list->empty());
  // The repair is reported last, after the text chunks, because recovery works on the finished
  // reply and not on the stream.
  EXPECT_EQ(events.list->back(),
            StreamEvent(StreamEvent::ToolCallRepaired{"read_file", "repaired_0"}));
  for (std::size_t i = 0; i + 1 < events.list->size(); ++i)
    EXPECT_NE((*events.list)[i].get_if<StreamEvent::TextChunk>(), nullptr);
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  // Recovery leaves the caller's request alone: serializing it after the call still gives the
  // bytes that were sent.
  EXPECT_EQ(log[0].body, json::compact(OpenAiChat::serialize(request)));
  EXPECT_EQ(log[0].header("authorization"), "Bearer sk-o");

  // LiteLlm posts to the same path, so the reply scripted above answers it too. An empty key
  // leaves the header with the bare word "Bearer" and no trailing space.
  auto empty_key = LiteLlm::create("", server_->base_url(), Environment::from_map({}));
  ASSERT_TRUE(
      run_sync(Provider::of(*empty_key).respond(request, ignore_stream_events())).has_value());
  EXPECT_EQ(server_->requests().back().header("authorization"), "Bearer");
}

TEST_F(ClientTest, InStreamErrorEndsTheCall) {
  StreamReply reply = StreamReply::text("partial");
  // The error comes after a text delta in a stream that began as a normal answer. The call has to
  // fail as a whole and not return "partial" as a short reply.
  reply.error =
      Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
  server_->script("POST", "/v1/messages", anthropic_reply(reply));
  auto client = Anthropic::create("k", server_->base_url(), Environment::from_map({}));
  auto r = run_sync(Provider::of(*client).respond(rich_request("m"), ignore_stream_events()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::RateLimited);
  // The status is derived from the error type, as in the table of in-stream errors, and
  // `is_transient` is true although a rate limit is not `retryable` there.
  EXPECT_EQ(r.error().status(), 529);
  EXPECT_TRUE(r.error().is_transient());
}

TEST_F(ClientTest, ToolsWithoutDescriptionAreNeverSent) {
  ModelRequest r = rich_request("m");
  // One undescribed tool next to a valid one is enough: the whole request is refused, and the tool
  // is not quietly left out.
  r.tools.push_back(Tool::create("bare"));
  auto a = Anthropic::create("k", server_->base_url(), Environment::from_map({}));
  auto o = OpenAi::create("k", server_->base_url(), Environment::from_map({}));
  for (Provider p : {Provider::of(*a), Provider::of(*o)}) {
    auto result = run_sync(p.respond(r, ignore_stream_events()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), K::ProviderUnrecognized);
    EXPECT_EQ(result.error().message(),
              "description required for tool `bare`: call Tool::description(..)");
  }
  // An empty log proves that the check comes before sending for both clients.
  EXPECT_TRUE(server_->requests().empty());
}

// x-api-key (Anthropic) and authorization (OpenAI, LiteLLM): a key with a line break never
// reaches the wire, and no error text repeats it.
TEST_F(ClientTest, KeysWithLineBreaksAreNeverSentByAnyClient) {
  const std::string key = "sk-secret\r\nx-injected: 1";
  auto a = Anthropic::create(key, server_->base_url(), Environment::from_map({}));
  auto o = OpenAi::create(key, server_->base_url(), Environment::from_map({}));
  auto l = LiteLlm::create(key, server_->base_url(), Environment::from_map({}));
  // Creating a client does not look into the key, so all three succeed here; the refusal comes
  // with the call.
  ASSERT_TRUE(a && o && l);
  for (Provider p : {Provider::of(*a), Provider::of(*o), Provider::of(*l)}) {
    auto result = run_sync(p.respond(rich_request("m"), ignore_stream_events()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), K::ProviderUnrecognized);
    EXPECT_EQ(result.error().message(),
              "the API key contains a control character and cannot be sent");
    // The whole JSON form is searched, so the key may not appear in the detail or another field
    // either, and not just in the message.
    EXPECT_EQ(result.error().to_json().dump().find("sk-secret"), std::string::npos);
  }
  EXPECT_TRUE(server_->requests().empty());
}

enum class Protocol { Anthropic, OpenAi };

// A provider together with the path it posts to, which a test needs in order to script the service
// for the right protocol.
struct Client {
  Provider provider;
  std::string path;
};

// Makes either client behind one interface, so a test can run the same steps for both protocols.
// The path is the protocol's own constant, so scripts follow when it changes. Setting a timeout
// can fail and is checked along with the creation; the && keeps it from being called on a client
// that was not made.
Client client_for(Protocol protocol, std::string key, std::string base_url,
                  Timeout timeout = kDefaultTimeout) {
  const auto env = Environment::from_map({});
  if (protocol == Protocol::Anthropic) {
    auto c = Anthropic::create(std::move(key), std::move(base_url), env);
    EXPECT_TRUE(c.has_value() && c->timeout(timeout).has_value());
    return {Provider::of(std::move(*c)), std::string(AnthropicMessages::kPath)};
  }
  auto c = OpenAi::create(std::move(key), std::move(base_url), env);
  EXPECT_TRUE(c.has_value() && c->timeout(timeout).has_value());
  return {Provider::of(std::move(*c)), std::string(OpenAiChat::kPath)};
}

// The reply as separate events, so that a test can drop or repeat some of them. Anthropic opens
// with two events before the first text delta and OpenAI with one; the indices used in the tests
// below depend on this.
std::vector<std::string> events_of(Protocol protocol, const StreamReply& reply) {
  return protocol == Protocol::Anthropic ? tarnwick::testing::anthropic_events(reply)
                                         : tarnwick::testing::openai_events(reply);
}

constexpr Protocol kProtocols[] = {Protocol::Anthropic, Protocol::OpenAi};
const char* name_of(Protocol p) {
  return p == Protocol::Anthropic ? "anthropic" : "openai";
}

// The service's cached prompt tokens count as input, and a later report (as proxies give
// it, at the end only) replaces the first.
TEST_F(ClientTest, AnthropicInputCountsTheCacheAndTheDeltaReport) {
  StreamReply cached = StreamReply::text("hi");
  cached.input_tokens = 12;
  cached.cache_creation_input_tokens = 300;
  cached.cache_read_input_tokens = 1300;
  cached.output_tokens = 4;
  StreamReply at_end = StreamReply::text("hi");
  // The later report carries the full count, so 1612 replaces what message_start gave.
  at_end.delta_usage = Json{{"input_tokens", 1612}};
  server_->script("POST", "/v1/messages", {anthropic_reply(cached), anthropic_reply(at_end)});
  Client c = client_for(Protocol::Anthropic, "k", server_->base_url());
  auto first = run_sync(c.provider.respond(rich_request("m"), ignore_stream_events()));
  auto second = run_sync(c.provider.respond(rich_request("m"), ignore_stream_events()));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // 12 fresh tokens plus 300 written to the cache and 1300 read from it.
  EXPECT_EQ(first->input_tokens, 1612u);
  EXPECT_EQ(first->output_tokens, 4u);
  EXPECT_EQ(second->input_tokens, 1612u);
}

// A body that closes cleanly (no length, the connection's end) before the protocol's end of
// message is a cut stream, not a short reply; with its end it is whole.
TEST_F(ClientTest, StreamsEndingBeforeTheEndOfTheMessageAreInterrupted) {
  StreamReply reply = StreamReply::text("half more");
  reply.delta_bytes = 4;  // "half", " mor", "e"
  struct Case {
    Protocol protocol;
    std::string name;
    // Not used by the rows whose name begins with "after"; those keep a fixed number of opening
    // events instead.
    std::size_t dropped;  // events left out at the end
    bool whole;
  };
  // Anthropic ends with message_delta, message_stop; OpenAI with the finish chunk, the usage
  // chunk, [DONE].
  const Case cases[] = {
      {Protocol::Anthropic, "after the message_start and one text delta", 0, false},
      {Protocol::Anthropic, "without message_delta and message_stop", 2, false},
      {Protocol::Anthropic, "without message_stop", 1, true},
      {Protocol::Anthropic, "complete", 0, true},
      {Protocol::OpenAi, "after the first text delta", 0, false},
      {Protocol::OpenAi, "without the finish chunk, the usage and [DONE]", 3, false},
      {Protocol::OpenAi, "without the usage and [DONE]", 2, true},
      {Protocol::OpenAi, "without [DONE]", 1, true},
      {Protocol::OpenAi, "complete", 0, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events = events_of(c.protocol, reply);
    // The name steers the test: a row that begins with "after" is cut right after its first text
    // delta, at 3 events for Anthropic and 2 for OpenAI, and the others lose `dropped` events from
    // the end. Renaming a row can therefore change what it tests.
    if (c.name.starts_with("after"))
      events.resize(c.protocol == Protocol::Anthropic ? 3 : 2);
    else
      events.resize(events.size() - c.dropped);
    Reply r = tarnwick::testing::sse_reply(events);
    // The end of the body is then simply the end of the connection, so HTTP itself sees nothing
    // wrong and the decoder has to notice the cut.
    r.framing = Reply::Framing::Close;
    Client client = client_for(c.protocol, "k", server_->base_url());
    server_->script("POST", client.path, r);
    auto got = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
    const std::string what = std::string(name_of(c.protocol)) + ", " + c.name;
    // What counts is whether the stop reason arrived. Without message_stop, the usage chunk or
    // [DONE] the text is still known to be complete; without the stop reason it might have gone
    // on.
    if (c.whole) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(got->content, (std::vector<ContentBlock>{ContentBlock::Text{"half more"}}))
          << what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_EQ(got.error().kind(), K::StreamInterrupted) << what;
    // A cut stream may succeed on another try, so the error counts as transient.
    EXPECT_TRUE(got.error().is_transient()) << what;
    EXPECT_EQ(got.error().message(),
              "Stream interrupted: the stream ended before the end of the message: the reply is "
              "incomplete")
        << what;
  }
}

// A 200 answer that is no event stream fails at once, naming what came.
TEST_F(ClientTest, AnswersThatAreNoEventStreamFailNamingTheirType) {
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // content type of this reply is the right one, so the coding alone has to be the reason for the
  // refusal.
  Reply gzip = Reply::text(200, std::string("\x1f\x8b\x08\0\0\0\0\0", 8), "text/event-stream");
  gzip.headers.emplace_back("content-encoding", "gzip");
  const std::pair<Reply, std::string> cases[] = {
      {Reply::text(200, "<html><body>Sign in</body></html>", "text/html; charset=utf-8"),
       "the content type \"text/html; charset=utf-8\""},
      {Reply::json(200, Json{{"choices", Json::array()}}), "the content type \"application/json\""},
      {gzip, "the content coding \"gzip\""},
  };
  for (Protocol protocol : kProtocols)
    for (const auto& [reply, named] : cases) {
      Client client = client_for(protocol, "k", server_->base_url());
      server_->script("POST", client.path, reply);
      auto got = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
      ASSERT_FALSE(got.has_value()) << named;
      EXPECT_EQ(got.error().kind(), K::ResponseMalformed) << named;
      // The same address would answer the same way again, so these failures are not marked for
      // another try.
      EXPECT_FALSE(got.error().is_transient()) << named;
      EXPECT_NE(got.error().message().find(named), std::string::npos) << got.error().message();
    }
}

// An endless reply ends at the cap, with a text that names it.
TEST_F(ClientTest, AReplyPastTheCapEndsTheCall) {
  const std::size_t mib = 1 << 20;
  for (Protocol protocol : kProtocols) {
    // A text of 1 MiB in one delta keeps the number of events needed to pass the cap small.
    StreamReply piece = StreamReply::text(std::string(mib, 'x'));
    std::vector<std::string> events = events_of(protocol, piece);
    // The opening events, then the one text delta again and again: never an end.
    const std::size_t opening = protocol == Protocol::Anthropic ? 2 : 1;
    Reply r = tarnwick::testing::sse_reply(
        std::vector<std::string>(events.begin(), events.begin() + opening));
    // Twice the cap is on offer: at the 32 MiB named in the message below, that is 64 deltas of 1
    // MiB. The stream holds no end of message, so the call can finish with this error only by
    // counting what it has received.
    for (std::size_t i = 0; i < (ResponseBuilder::kMaxReplyBytes / mib) * 2; ++i)
      r.parts.push_back({events[opening], {}});
    Client client = client_for(protocol, "k", server_->base_url());
    server_->script("POST", client.path, r);
    auto got = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
    ASSERT_FALSE(got.has_value()) << name_of(protocol);
    EXPECT_EQ(got.error().kind(), K::ResponseMalformed);
    EXPECT_EQ(got.error().message(),
              "Response malformed: the reply exceeds 32 MiB, the most one reply may hold; the rest "
              "was not read");
  }
}

// Addresses written for other clients end in "/v1": the path follows without a second one.
TEST_F(ClientTest, ABaseAddressEndingInV1GetsNoSecondV1) {
  for (Protocol protocol : kProtocols)
    for (std::string suffix : {"", "/v1", "/v1/"}) {
      Client client = client_for(protocol, "k", server_->base_url() + suffix);
      // The service is shared by the rounds of both loops, so the log is emptied first; otherwise
      // the count below would include earlier calls.
      server_->clear_requests();
      server_->script("POST", client.path, protocol == Protocol::Anthropic
                                               ? anthropic_reply(StreamReply::text("ok"))
                                               : openai_reply(StreamReply::text("ok")));
      auto got = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
      ASSERT_TRUE(got.has_value()) << suffix << ": " << got.error().message();
      auto log = server_->requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].target, client.path) << name_of(protocol) << " " << suffix;
    }
}

// A short key is redacted where it stands as a word, never inside one ("localhost").
TEST_F(ClientTest, AShortKeyIsRedactedOnlyAsAWord) {
  // The key is "local". It stands as a word after "key " and between the parentheses, and is
  // replaced there; inside "localhost" and "localdocs" it is part of a longer word and stays,
  // which keeps the message readable.
  server_->script("POST", "/v1/messages",
                  Reply::text(401, "key local refused for localhost (local); see localdocs"));
  Client c = client_for(Protocol::Anthropic, "local", server_->base_url());
  auto got = run_sync(c.provider.respond(rich_request("m"), ignore_stream_events()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "Authentication failed: key [redacted] refused for localhost ([redacted]); see "
            "localdocs");
  // Nothing listens on the port: the transport's own text keeps "localhost".
  const std::string closed = "http://localhost:" + std::to_string(server_->port());
  server_.reset();
  Client gone = client_for(Protocol::OpenAi, "local", closed);
  auto failed = run_sync(gone.provider.respond(rich_request("m"), ignore_stream_events()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), K::ConnectionFailed);
  EXPECT_NE(failed.error().message().find("localhost"), std::string::npos)
      << failed.error().message();
  // The host name contains the key, so redacting without regard to words would have garbled the
  // address in this message.
  EXPECT_EQ(failed.error().message().find("[redacted]"), std::string::npos)
      << failed.error().message();
}

TEST_F(ClientTest, VerifyThroughAnthropicSendsOnePing) {
  server_->script(
      "POST", "/v1/messages",
      Reply::json(400, Json{{"type", "error"},
                            {"error", {{"type", "not_found_error"}, {"message", "model: nope"}}}}));
  auto client = Anthropic::create("k", server_->base_url(), Environment::from_map({}));
  // `verify` sends a real, minimal request for the given model and reports its failure like that
  // of any other call.
  auto r = run_sync(Provider::of(*client).verify("nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::ModelNotFound);
  EXPECT_EQ(r.error().message(), "Model not found: model: nope");
  auto log = server_->requests();
  // One entry in the log: the failed check was not tried again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(
      log[0].body,
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"ping","type":"text"}],"role":"user"}],"model":"nope","stream":true,"system":""})");
}

// "data: [DONE]" is the chat-completions stream's end of message alone: in a messages stream
// it ends nothing, and a stream cut before its stop reason stays cut whatever follows.
TEST_F(ClientTest, ADoneLineEndsOnlyAChatCompletionsStream) {
  struct Case {
    Protocol protocol;
    std::string name;
    // Leaves out the protocol's own closing events, so that the added [DONE] is all that follows
    // the text.
    bool without_end;
    bool whole;
  };
  // For OpenAI, [DONE] alone is enough to make the reply whole, even without a finish chunk. For
  // Anthropic it has no meaning: after a cut the reply stays incomplete, and after message_stop it
  // comes too late to matter.
  const Case cases[] = {
      {Protocol::Anthropic, "cut, then [DONE]", true, false},
      {Protocol::Anthropic, "whole, then [DONE]", false, true},
      {Protocol::OpenAi, "no finish chunk, then [DONE]", true, true},
      {Protocol::OpenAi, "whole, then [DONE] again", false, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(name_of(c.protocol)) + ", " + c.name;
    StreamReply reply = StreamReply::text("half more");
    reply.without_end = c.without_end;
    // Written as raw stream text with its blank line, because it is added behind the events as
    // they are.
    reply.after_end = {"data: [DONE]\n\n"};
    Reply r = tarnwick::testing::sse_reply(events_of(c.protocol, reply));
    r.framing = Reply::Framing::Close;
    Client client = client_for(c.protocol, "k", server_->base_url());
    server_->script("POST", client.path, r);
    auto got = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
    if (c.whole) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(got->content, (std::vector<ContentBlock>{ContentBlock::Text{"half more"}})) << what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_EQ(got.error().kind(), K::StreamInterrupted) << what;
  }
}

// The reply ends at the protocol's end of message: what a service sends after it is never
// read into the reply, and a service that then holds the connection open is not waited for
// (a stall would last the whole timeout, and the reply be lost); that connection is closed
// and never used again, while one whose body ends right after the message is kept.
TEST_F(ClientTest, AReplyEndsAtTheEndOfItsMessage) {
  using namespace std::chrono_literals;
  // Both protocols are run against a service that stalls after the message and one that ends its
  // body properly.
  for (Protocol protocol : kProtocols)
    for (Reply::Ending ending : {Reply::Ending::Stall, Reply::Ending::Complete}) {
      const bool stalls = ending == Reply::Ending::Stall;
      const std::string what = std::string(name_of(protocol)) + (stalls ? ", stalls" : ", ends");
      StreamReply reply = StreamReply::text("the answer");
      // A late text delta and a stray error after the end: neither belongs to the reply.
      StreamReply late = StreamReply::text("LATE");
      late.error = Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}}}};
      const std::vector<std::string> l = events_of(protocol, late);
      // Picks the text delta and the error out of the late reply. With its two opening events,
      // Anthropic has the delta at 2, the block's stop at 3 and the error at 4; OpenAI has them at
      // 1 and 2.
      reply.after_end = protocol == Protocol::Anthropic ? std::vector<std::string>{l[2], l[4]}
                                                        : std::vector<std::string>{l[1], l[2]};
      Reply r = tarnwick::testing::sse_reply(events_of(protocol, reply));
      r.ending = ending;
      // A new service for each round, so that the connection counts below start at zero.
      server_.reset();
      server_ = MockModelServer::start();
      // The timeout is far above the 10 s allowed below, so a client that waited for the stalled
      // body would clearly miss the bound.
      Client client = client_for(protocol, "k", server_->base_url(), 30s);
      server_->script("POST", client.path, r);
      Events events;
      const auto started = std::chrono::steady_clock::now();
      auto got = run_sync(client.provider.respond(rich_request("m"), events.sink()));
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(got->content, (std::vector<ContentBlock>{ContentBlock::Text{"the answer"}}))
          << what;
      // Exactly one chunk: "LATE" may not reach the caller through the events either, not just be
      // missing from the content.
      EXPECT_EQ(*events.list, (std::vector<StreamEvent>{StreamEvent::TextChunk{"the answer"}}))
          << what;
      EXPECT_LT(took, 10s) << what;
      // The next call: a new connection after the stall, the same one otherwise.
      server_->script("POST", client.path,
                      protocol == Protocol::Anthropic ? anthropic_reply(StreamReply::text("again"))
                                                      : openai_reply(StreamReply::text("again")));
      auto again = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
      ASSERT_TRUE(again.has_value()) << what << ": " << again.error().message();
      // After a stall the old connection still has a body under way, so it cannot carry another
      // request and a second one is opened. After a proper end the first is used again and the
      // count stays at 1.
      EXPECT_EQ(server_->connections_accepted(), stalls ? 2u : 1u) << what;
      if (stalls) {
        // The service notices the close a little later than the client makes it, so the count is
        // polled for up to 5 s before it is checked.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (server_->open_connections() > 1 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(5ms);
        EXPECT_EQ(server_->open_connections(), 1u) << what << ": the stalled connection stays open";
      }
    }
}

// A call the output limit cut inside its arguments: the arguments stay the text the model
// wrote (blank ones too), the status says why, and the call is reported declined (after the
// reply's text) so that nobody runs it.
TEST_F(ClientTest, ACallCutInsideItsArgumentsIsDeclined) {
  // The JSON breaks off inside a string, so it cannot be parsed, and no guess may be made at the
  // rest.
  const std::string cut = R"({"path":"a.txt","content":"hel)";
  for (Protocol protocol : kProtocols)
    for (const std::string& arguments : {cut, std::string()}) {
      const std::string what = std::string(name_of(protocol)) + ", " +
                               (arguments.empty() ? "no arguments yet" : "cut inside");
      StreamReply reply = StreamReply::text("Writing it.");
      reply.with_tool_call("c1", "write_file", arguments);
      // The two protocols name the output limit differently; both names have to lead to
      // OutputTruncated.
      reply.stop_reason = protocol == Protocol::Anthropic ? "max_tokens" : "length";
      Client client = client_for(protocol, "k", server_->base_url());
      server_->script("POST", client.path,
                      tarnwick::testing::sse_reply(events_of(protocol, reply)));
      Events events;
      auto got = run_sync(client.provider.respond(rich_request("m"), events.sink()));
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(got->status, ResponseStatus::OutputTruncated) << what;
      // The input is a JSON string holding the raw text, which tells it apart from a parsed
      // object. With no arguments yet it is the empty string and not {}, so the cut stays visible.
      const std::vector<ContentBlock> content = {
          ContentBlock::Text{"Writing it."},
          ContentBlock::ToolUse{"c1", "write_file", Json(arguments)}};
      EXPECT_EQ(got->content, content) << what;
      // The call is declined although it came natively and not as a frame in the text, and the
      // event follows the text chunk.
      const std::vector<StreamEvent> expected = {
          StreamEvent::TextChunk{"Writing it."},
          StreamEvent::ToolCallDeclined{"write_file", ToolDeclineKind::OutputTruncated}};
      EXPECT_EQ(*events.list, expected) << what;
    }
}

// A call whose arguments never formed a JSON document goes back as the model wrote it: the
// chat-completions "arguments" hold that very text, not the text quoted; the messages API,
// whose calls take only objects, gets the text as text, and the call's result as text too
// (blank arguments are a call without arguments there).
TEST(RequestBodyTest, ArgumentsThatAreNoDocumentGoBackAsWritten) {
  ModelRequest r;
  r.model = "m";
  // The same cut text as a truncated reply leaves in the conversation, now on its way back to the
  // model.
  const std::string cut = R"({"path":"a.txt","content":"hel)";
  r.messages = {
      Message(Message::Assistant{
          {ContentBlock::Text{"writing"}, ContentBlock::ToolUse{"c1", "write_file", Json(cut)}}}),
      Message(Message::User{{ContentBlock::ToolResult{"c1", "cut off", false}}}),
      Message(Message::Assistant{{ContentBlock::ToolUse{"c2", "write_file", Json("")}}}),
      Message(Message::User{{ContentBlock::ToolResult{"c2", "cut off again", false}}}),
  };
  // The text of c1 is escaped once, as any string in the body. Writing it as a JSON value first
  // would wrap it in a second pair of quotes. Blank arguments stay an empty string.
  EXPECT_EQ(
      OpenAiChat::body_text(r),
      R"({"messages":[{"content":"writing","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\",\"content\":\"hel","name":"write_file"},"id":"c1","type":"function"}]},)"
      R"({"content":"cut off","role":"tool","tool_call_id":"c1"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"write_file"},"id":"c2","type":"function"}]},)"
      R"({"content":"cut off again","role":"tool","tool_call_id":"c2"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  // With c1 turned into text there is no tool_use for its result to refer to, so the result
  // becomes text as well. The blank c2 remains a call with {} and keeps its tool_result.
  EXPECT_EQ(
      AnthropicMessages::body_text(r),
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"writing","type":"text"},{"text":"{\"path\":\"a.txt\",\"content\":\"hel","type":"text"}],"role":"assistant"},)"
      R"({"content":[{"text":"cut off","type":"text"}],"role":"user"},)"
      R"({"content":[{"id":"c2","input":{},"name":"write_file","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"cut off again","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],"model":"m","stream":true,"system":""})");
  // Both ways of writing the body have to agree on these special cases too.
  EXPECT_EQ(OpenAiChat::body_text(r), json::compact(OpenAiChat::serialize(r)));
  EXPECT_EQ(AnthropicMessages::body_text(r), json::compact(AnthropicMessages::serialize(r)));
}

// The key never shows in an error, however the service wrote it into its body: glued to
// other word characters, spelt with JSON escapes, inside JSON inside a JSON string.
TEST_F(ClientTest, TheKeyIsRedactedHoweverTheServiceWritesIt) {
  // Long enough to be told apart from ordinary words, so it is redacted even when other characters
  // are glued to it, unlike the short key tested above.
  const std::string key = "sk-proj-0123456789abcdef";
  const std::pair<std::string, std::string> bodies[] = {
      {"key sk-proj-0123456789abcdef_revoked", "key [redacted]_revoked"},
      {"key sk-proj-0123456789abcdef-expired; see docs", "key [redacted]-expired; see docs"},
      {R"({"error":{"message":"bad key sk\u002dproj\u002d0123456789abcdef"}})",
       R"({"error":{"message":"bad key [redacted]"}})"},
      {R"({"detail":"{\"key\":\"sk\\u002dproj-0123456789abcdef\"}"})",
       R"({"detail":"{\"key\":\"[redacted]\"}"})"},
  };
  for (Protocol protocol : kProtocols)
    for (const auto& [body, shown] : bodies) {
      Client client = client_for(protocol, key, server_->base_url());
      server_->script("POST", client.path, Reply::text(401, body, "application/json"));
      auto got = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
      ASSERT_FALSE(got.has_value()) << body;
      EXPECT_EQ(got.error().message(), "Authentication failed: " + shown) << name_of(protocol);
    }
}

// A stream of ever new calls, abandoned by its caller: decoding stops within moments, however
// many calls are already assembled and however fast the rest keeps arriving.
TEST_F(ClientTest, AnAbandonedCallStopsDecoding) {
  using namespace std::chrono_literals;
  StreamReply reply;
  for (int i = 0; i < 80000; ++i)
    reply.with_tool_call("call_" + std::to_string(i), "read_file",
                         R"({"path":"src/)" + std::to_string(i) + R"(.cpp"})");
  const Reply whole_reply = tarnwick::testing::openai_reply(reply, StreamOptions{0, true});
  Reply endless = whole_reply;
  // Without an end the call could not finish by itself, so a quick return can come only from the
  // abandonment.
  endless.ending = Reply::Ending::Stall;
  Client client = client_for(Protocol::OpenAi, "k", server_->base_url());
  server_->script("POST", client.path, endless);
  // This only creates the coroutine; it starts running when `run_sync` drives it, inside the timed
  // part.
  auto call = client.provider.respond(rich_request("m"), ignore_stream_events());
  const auto started = std::chrono::steady_clock::now();
  // The timeout gives up on the call after 200 ms. A decoder that worked through the calls already
  // received without a pause would keep the thread, and `run_sync` could not return until it was
  // done.
  auto raced = run_sync(runtime::timeout(200ms, std::move(call)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(raced.has_value());
  // Much longer than the 200 ms, to allow for slow machines.
  EXPECT_LT(took, 3s);

  // The same stream, whole: every call, in order.
  server_->script("POST", client.path, whole_reply);
  // Shows that the early stop was due to the timeout and not to a limit on the number of calls.
  auto whole = run_sync(client.provider.respond(rich_request("m"), ignore_stream_events()));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  // Stops on a wrong count, since the next check reads the last element by its index.
  ASSERT_EQ(whole->content.size(), 80000u);
  EXPECT_EQ(whole->content[79999],
            ContentBlock(
                ContentBlock::ToolUse{"call_79999", "read_file", Json{{"path", "src/79999.cpp"}}}));
}

}  // namespace
}  // namespace tarnwick::providers
