// Tool-call frame recovery, I/O-free.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "providers/frames.hpp"

namespace tarnwick::providers {
namespace {

using Source = FramedCall::Source;
using Declined = StreamEvent::ToolCallDeclined;
using Repaired = StreamEvent::ToolCallRepaired;

// Builds a frame without line breaks and without escaping, so a name or value that breaks the
// grammar goes into the text unchanged; the refused rows rely on that.
std::string frame(std::string_view name,
                  std::vector<std::pair<std::string, std::string>> params = {}) {
  std::string out = "<tool_call><function=" + std::string(name) + ">";
  for (auto& [k, v] : params) out += "<parameter=" + k + ">" + v + "</parameter>";
  return out + "</function></tool_call>";
}

TEST(FrameGrammarTest, AcceptedAndRefusedFrames) {
  struct Case {
    std::string text;
    // The expected calls in text order, each a name with its parameters in the order written; an
    // empty list means the text holds no valid frame.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> calls;
  };
  // One line break after a parameter's opening tag and one before its closing tag belong to the
  // markup, as LF or CRLF; the rest is the value. So "\r\n v \r\n" gives " v " with its spaces,
  // and the break between line1 and line2 stays.
  const Case cases[] = {
      {frame("read_file", {{"path", "a"}}), {{"read_file", {{"path", "a"}}}}},
      {"x " + frame("a-b_9") + " y", {{"a-b_9", {}}}},
      {"<tool_call>\n  "
       "<function=t>\n<parameter=k>\nline1\nline2\n</parameter>\n</function>\n</tool_call>",
       {{"t", {{"k", "line1\nline2"}}}}},
      {"<tool_call><function=t><parameter=k>\r\n v \r\n</parameter></function></tool_call>",
       {{"t", {{"k", " v "}}}}},
      {"<tool_call><function=t><parameter=a>1</parameter> "
       "<parameter=b></parameter></function></tool_call>",
       {{"t", {{"a", "1"}, {"b", ""}}}}},
      // Refused: a name with a space or a dot, text after </function>, a key used twice,
      // no function, an unterminated parameter, junk between parameters.
      {frame("read file"), {}},
      {frame("read.file"), {}},
      {"<tool_call><function=t></function>tail</tool_call>", {}},
      {"<tool_call><function=t><parameter=k>1</parameter><parameter=k>2</parameter></function></"
       "tool_call>",
       {}},
      {"<tool_call>hello</tool_call>", {}},
      {"<tool_call><function=t><parameter=k>1</function></tool_call>", {}},
      {"<tool_call><function=t><parameter=k>1</parameter>junk</function></tool_call>", {}},
      {"<tool_call><function=></function></tool_call>", {}},
      {"<tool_call><function=t>", {}},
      // Two openings before one closing: only the second starts a frame.
      {"<tool_call>junk" + frame("t"), {{"t", {}}}},
      {frame("a") + frame("b"), {{"a", {}}, {"b", {}}}},
  };
  for (const auto& c : cases) {
    auto frames = find_frames(c.text, Source::Text, 0);
    // Stops here on a wrong count, because the loop indexes the expected calls by the number of
    // frames found.
    ASSERT_EQ(frames.size(), c.calls.size()) << c.text;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].name, c.calls[i].first) << c.text;
      EXPECT_EQ(frames[i].parameters, c.calls[i].second) << c.text;
      // `start` is the offset of the opening tag (11 characters) and `end` is one past the closing
      // tag (12 characters), so [start, end) can be cut out of the text as it is.
      EXPECT_EQ(c.text.substr(frames[i].start, 11), "<tool_call>");
      EXPECT_EQ(c.text.substr(frames[i].end - 12, 12), "</tool_call>");
    }
  }
  // The abandoned opening tag and "junk" take 11 + 4 characters, so the real frame starts at 15.
  auto two = find_frames("<tool_call>junk" + frame("t"), Source::Text, 0);
  EXPECT_EQ(two[0].start, 15u);
  EXPECT_EQ(json::compact(two[0].build_input()), "{}");
  FramedCall f;
  // Values stay strings in the built input, even when they look like JSON: {"x":2} comes out
  // quoted and escaped. The keys come out sorted, not in the order of the frame.
  f.parameters = {{"z", "1"}, {"a", "{\"x\":2}"}};
  EXPECT_EQ(json::compact(f.build_input()), R"({"a":"{\"x\":2}","z":"1"})");
}

Tool described(std::string name) {
  return Tool::create(std::move(name)).description("d");
}

struct Outcome {
  ModelResponse response;
  std::vector<StreamEvent> events;
};

// Runs the recovery over a hand-made reply and gathers what it reports. The recovery edits the
// local `response` in place, so that is moved out only after `recover_response` returns. A request
// without tools gets read_file and write_file, so most tests need not build one.
Outcome recover(ModelResponse response, ModelRequest request = {}) {
  if (request.tools.empty()) request.tools = {described("read_file"), described("write_file")};
  Outcome out;
  auto events = std::make_shared<std::vector<StreamEvent>>();
  FrameRecovery r(request, response,
                  on_stream_event([events](const StreamEvent& e) { events->push_back(e); }));
  r.recover_response();
  out.response = std::move(response);
  out.events = *events;
  return out;
}

ModelResponse reply(std::vector<ContentBlock> content,
                    ResponseStatus status = ResponseStatus::EndTurn) {
  ModelResponse r;
  r.content = std::move(content);
  r.status = status;
  return r;
}

// The frame alone is cut out, so the spaces on both sides of it remain and "read." is followed by
// two. The call is appended after the text, and a reply that had ended its turn now has the status
// ToolUse.
TEST(FrameRecoveryTest, NewCallFromAFrame) {
  auto out = recover(reply(
      {ContentBlock::Text{"Let me read. " + frame("read_file", {{"path", "a"}}) + " Done."}}));
  std::vector<ContentBlock> expected = {
      ContentBlock::Text{"Let me read.  Done."},
      ContentBlock::ToolUse{"repaired_0", "read_file", Json{{"path", "a"}}}};
  EXPECT_EQ(out.response.content, expected);
  EXPECT_EQ(out.response.status, ResponseStatus::ToolUse);
  EXPECT_EQ(out.events, (std::vector<StreamEvent>{Repaired{"read_file", "repaired_0"}}));
}

// With these statuses a frame is not turned into a call: the reply stays exactly as it was, frame
// text included, and one event gives the reason. The event carries the name as the model wrote it,
// not the tool's own spelling.
TEST(FrameRecoveryTest, DecisionByStatus) {
  const std::pair<ResponseStatus, ToolDeclineKind> cases[] = {
      {ResponseStatus::OutputTruncated, ToolDeclineKind::OutputTruncated},
      {ResponseStatus::StopSequence, ToolDeclineKind::NotFinished},
      {ResponseStatus::Refused, ToolDeclineKind::NotFinished},
      {ResponseStatus::PauseTurn, ToolDeclineKind::NotFinished},
  };
  for (const auto& [status, kind] : cases) {
    auto original = reply({ContentBlock::Text{frame("READ-FILE", {{"path", "a"}})}}, status);
    auto out = recover(original);
    EXPECT_EQ(out.response, original);
    EXPECT_EQ(out.events, (std::vector<StreamEvent>{Declined{"READ-FILE", kind}}));
  }
  // The frame is turned into a call although "x" is no declared tool, and the text block it
  // emptied is dropped, leaving one block.
  auto tool_use = recover(reply({ContentBlock::Text{frame("x")}}, ResponseStatus::ToolUse));
  EXPECT_EQ(tool_use.response.status, ResponseStatus::ToolUse);
  EXPECT_EQ(tool_use.response.content.size(), 1u);
}

// New ids skip those already in the conversation, whether they appear on a call (repaired_0) or
// only on a result (repaired_1), so numbering starts at 2. "READ-FILE" is matched to read_file
// across case and the dash; "other" matches no tool and keeps its name.
TEST(FrameRecoveryTest, IdsInUseAndCanonicalNames) {
  ModelRequest request;
  request.tools = {described("read_file")};
  request.messages = {Message(Message::Assistant{
                          {ContentBlock::ToolUse{"repaired_0", "read_file", Json::object()}}}),
                      Message(Message::User{{ContentBlock::ToolResult{"repaired_1", "x", true}}})};
  auto out = recover(
      reply({ContentBlock::Text{frame("READ-FILE")}, ContentBlock::Text{frame("other")}}), request);
  std::vector<ContentBlock> expected = {
      ContentBlock::ToolUse{"repaired_2", "read_file", Json::object()},
      ContentBlock::ToolUse{"repaired_3", "other", Json::object()}};
  EXPECT_EQ(out.response.content, expected);
  EXPECT_EQ(out.events, (std::vector<StreamEvent>{Repaired{"read_file", "repaired_2"},
                                                  Repaired{"other", "repaired_3"}}));
}

// How a frame is weighed against a native call of the same tool: it may fill the call, repeat it
// or contradict it. No row ends with a second call, so the tool would not run twice for one
// intention.
TEST(FrameRecoveryTest, FillsRepeatsAndDeclines) {
  const std::string f_src = frame("read_file", {{"path", "src"}});
  const std::string f_lib = frame("read_file", {{"path", "lib"}});
  struct Case {
    std::string name;
    Json native_input;
    std::string text;
    Json input_after;
    std::vector<ContentBlock> text_after;
    std::vector<StreamEvent> events;
  };
  // An empty native input takes the frame's values and keeps its id n1. A frame equal to the
  // native input is removed without an event. Any difference, even one more native key, leaves the
  // frame in the text and declines it. For the comparison "2" is parsed and equals 2, while "2.0"
  // is a float and does not. In the last row f_src fills n1, so f_lib then meets a call that
  // already has its input.
  const Case cases[] = {
      {"fill", Json::object(), f_src, Json{{"path", "src"}}, {}, {Repaired{"read_file", "n1"}}},
      {"silent repeat",
       Json{{"path", "src"}},
       "a" + f_src,
       Json{{"path", "src"}},
       {ContentBlock::Text{"a"}},
       {}},
      {"contradiction",
       Json{{"path", "src"}},
       f_lib,
       Json{{"path", "src"}},
       {ContentBlock::Text{f_lib}},
       {Declined{"read_file", ToolDeclineKind::AlreadyDelivered}}},
      {"number parses", Json{{"n", 2}}, frame("read_file", {{"n", "2"}}), Json{{"n", 2}}, {}, {}},
      {"float never equals an integer",
       Json{{"n", 2}},
       frame("read_file", {{"n", "2.0"}}),
       Json{{"n", 2}},
       {ContentBlock::Text{frame("read_file", {{"n", "2.0"}})}},
       {Declined{"read_file", ToolDeclineKind::AlreadyDelivered}}},
      {"more keys natively",
       Json{{"path", "src"}, {"x", 1}},
       f_src,
       Json{{"path", "src"}, {"x", 1}},
       {ContentBlock::Text{f_src}},
       {Declined{"read_file", ToolDeclineKind::AlreadyDelivered}}},
      {"second frame, one native",
       Json::object(),
       f_src + f_lib,
       Json{{"path", "src"}},
       {ContentBlock::Text{f_lib}},
       {Repaired{"read_file", "n1"}, Declined{"read_file", ToolDeclineKind::AlreadyDelivered}}},
  };
  for (const auto& c : cases) {
    auto out = recover(reply(
        {ContentBlock::Text{c.text}, ContentBlock::ToolUse{"n1", "read_file", c.native_input}},
        ResponseStatus::ToolUse));
    std::vector<ContentBlock> expected = c.text_after;
    expected.push_back(ContentBlock::ToolUse{"n1", "read_file", c.input_after});
    EXPECT_EQ(out.response.content, expected) << c.name;
    EXPECT_EQ(out.events, c.events) << c.name;
  }
}

// A frame inside thinking still yields a call, but the thinking block is left whole, unlike a text
// block, from which the frame is cut.
TEST(FrameRecoveryTest, ThinkingFramesCallButStay) {
  const std::string thought = "maybe " + frame("write_file", {{"path", "p"}});
  auto out = recover(reply({ContentBlock::Thinking{thought, ""}, ContentBlock::Text{"ok"}}));
  std::vector<ContentBlock> expected = {
      ContentBlock::Thinking{thought, ""}, ContentBlock::Text{"ok"},
      ContentBlock::ToolUse{"repaired_0", "write_file", Json{{"path", "p"}}}};
  EXPECT_EQ(out.response.content, expected);
}

// An opening tag alone is no frame. The empty text block must survive as well: blocks are tidied
// only as part of taking a frame out.
TEST(FrameRecoveryTest, NoFramesLeaveTheResponseUntouched) {
  auto original = reply({ContentBlock::Text{"<tool_call> alone"}, ContentBlock::Text{""}});
  auto out = recover(original);
  EXPECT_EQ(out.response, original);
  EXPECT_TRUE(out.events.empty());
}

}  // namespace
}  // namespace tarnwick::providers
