/*
 * Pins the stored form of a reply: the exact bytes written, what the reader accepts or refuses,
 * and how replies turn into model messages and back. Replies go out through to_line or to_pretty
 * and return through the one Reply::read, so a change to field order, spacing or error wording
 * shows up here as a changed string. The last tests cover the values themselves: what counts as
 * equal, how the optional path of a tool result copies and moves, and how large an item may get.
 * The tests share no state beyond the make helper.
 */
#include "agents/tasks/reply.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using RC = ReplyContent;

// The fixed default time lets the expected lines be written out in full; the factories such as
// Reply::user_text stamp the current time instead.
Reply make(Author author, std::vector<ReplyContent> content, std::uint64_t at = 1700000000000) {
  return Reply{author, std::move(content), at};
}

// Each reply is compared with its exact line, read back from that line, then read back again from
// the indented form, so both writers must agree with the one reader.
TEST(Reply, EachItemKindWritesExactlyAndReadsBack) {
  struct Case {
    const char* what;
    Reply reply;
    const char* line;
  };
  // Fields of a reply and of its items keep a fixed order with type first, but the free-form input
  // of a tool use is sorted by key: z and a go in, a and z come out. A missing path leaves its key
  // out, while an empty signature is still written.
  const Case cases[] = {
      {"no items", make(Author::System, {}, 5),
       R"({"author":"system","content":[],"created_at":5})"},
      {"text", make(Author::User, {RC::Text{"hi \"you\"\n"}}),
       R"({"author":"user","content":[{"type":"text","text":"hi \"you\"\n"}],"created_at":1700000000000})"},
      {"tool use", make(Author::Assistant, {RC::ToolUse{"c1", "read", Json{{"z", 1}, {"a", 2.5}}}}),
       R"({"author":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{"a":2.5,"z":1}}],"created_at":1700000000000})"},
      {"tool result without path", make(Author::User, {RC::ToolResult{"c1", "ok", true, {}}}),
       R"({"author":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok","succeeded":true}],"created_at":1700000000000})"},
      {"tool result with path",
       make(Author::User, {RC::ToolResult{"c2", "bad", false, "tasks/t-1/outputs/c2.txt"}}),
       R"({"author":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"bad","succeeded":false,"path":"tasks/t-1/outputs/c2.txt"}],"created_at":1700000000000})"},
      {"thinking", make(Author::Assistant, {RC::Thinking{"hmm", ""}}),
       R"({"author":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":""}],"created_at":1700000000000})"},
      {"redacted thinking", make(Author::Assistant, {RC::RedactedThinking{"opaque"}}),
       R"({"author":"assistant","content":[{"type":"redacted_thinking","data":"opaque"}],"created_at":1700000000000})"},
  };
  for (const auto& c : cases) {
    auto line = c.reply.to_line();
    ASSERT_TRUE(line.has_value()) << c.what;
    EXPECT_EQ(*line, c.line) << c.what;
    auto back = Reply::read(*line);
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().message();
    EXPECT_EQ(*back, c.reply) << c.what;
    auto pretty = c.reply.to_pretty();
    ASSERT_TRUE(pretty.has_value()) << c.what;
    auto from_pretty = Reply::read(*pretty);
    ASSERT_TRUE(from_pretty.has_value()) << c.what;
    EXPECT_EQ(*from_pretty, c.reply) << c.what;
  }
}

// Two spaces a level, empty arrays kept as [] on the line of their key, and no line feed after the
// closing brace.
TEST(Reply, IndentedFormIsExact) {
  const Reply r =
      make(Author::User, {RC::Text{"a"}, RC::ToolUse{"c", "t", Json{{"k", Json::array()}}}}, 9);
  EXPECT_EQ(r.to_pretty().value(),
            "{\n"
            "  \"author\": \"user\",\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"type\": \"text\",\n"
            "      \"text\": \"a\"\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"tool_use\",\n"
            "      \"id\": \"c\",\n"
            "      \"name\": \"t\",\n"
            "      \"input\": {\n"
            "        \"k\": []\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"created_at\": 9\n"
            "}");
  EXPECT_EQ(make(Author::System, {}, 1).to_pretty().value(),
            "{\n  \"author\": \"system\",\n  \"content\": [],\n  \"created_at\": 1\n}");
}

// Unlike the written line, which puts type first, the document value is a Json object with its
// keys in sorted order, so type comes last.
TEST(Reply, ItemDocumentValueHasSortedKeys) {
  const RC item = RC::ToolResult{"c", "x", true, "p.txt"};
  EXPECT_EQ(
      json::compact(item.to_json().value()),
      R"({"content":"x","path":"p.txt","succeeded":true,"tool_use_id":"c","type":"tool_result"})");
  // An absent path must leave no key at all; a null would be a different document, even though the
  // reader takes null as absent.
  EXPECT_FALSE(RC(RC::ToolResult{"c", "x", true, {}}).to_json().value().contains("path"));
}

// The byte 0xff occurs in no valid UTF-8 text, so this path has no JSON string form. The line, the
// indented form and the document value each report failure as a value rather than writing
// replacement characters.
TEST(Reply, InvalidUtf8PathCannotBeWritten) {
  const Reply r = make(Author::User, {RC::ToolResult{"c", "x", true, std::string("a\xff")}});
  ASSERT_FALSE(r.to_line().has_value());
  EXPECT_EQ(r.to_line().error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(r.to_pretty().has_value());
  EXPECT_FALSE(r.content[0].to_json().has_value());
}

TEST(Reply, ReadingIsLenientAboutOrderAndExtraKeys) {
  struct Case {
    const char* what;
    const char* text;
    ReplyContent item;
  };
  const Case cases[] = {
      {"type last", R"({"text":"a","type":"text"})", RC::Text{"a"}},
      {"keys of another variant", R"({"type":"text","text":"a","id":"x","data":1})", RC::Text{"a"}},
      {"null path",
       R"({"type":"tool_result","tool_use_id":"c","content":"","succeeded":true,"path":null})",
       RC::ToolResult{"c", "", true, {}}},
      {"null input", R"({"type":"tool_use","id":"c","name":"n","input":null})",
       RC::ToolUse{"c", "n", Json()}},
  };
  for (const auto& c : cases) {
    // The wrapper tests the outer reader as well: author comes last, and an unknown key with a
    // nested array and null has to be skipped whole.
    const std::string text = std::string(R"({"created_at":1,"extra":[{"x":null}],"content":[)") +
                             c.text + R"(],"author":"user"})";
    auto r = Reply::read(text);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    ASSERT_EQ(r->content.size(), 1u) << c.what;
    // Null means different things by field: a null path reads as no path, but a null input is kept
    // as the Json null value.
    EXPECT_EQ(r->content[0], c.item) << c.what;
  }
  // The map form of an author.
  auto r = Reply::read(R"({"author":{"assistant":null},"content":[],"created_at":0})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->author, Author::Assistant);
}

// Messages are compared whole, position included. The column is where the reader stands when it
// notices: a missing field is only known at the closing brace, so the 29 characters of the first
// text give column 29, while the bad author User is reported at its closing quote, column 16. A
// repeated key is refused even when both values are the same.
TEST(Reply, ReadingErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"content":[],"created_at":1})", "missing field `author` at line 1 column 29"},
      {R"({"created_at":1})", "missing field `author` at line 1 column 16"},
      {R"({"author":"user","created_at":1})", "missing field `content` at line 1 column 32"},
      {R"({"author":"user","content":[]})", "missing field `created_at` at line 1 column 30"},
      {R"({"author":"User","content":[],"created_at":1})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant` at line 1 column 16"},
      {R"({"author":"user","content":[{"type":"Text","text":"a"}],"created_at":1})",
       "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`, `thinking`, "
       "`redacted_thinking` at line 1 column 54"},
      {R"({"author":"user","content":[{"text":"a"}],"created_at":1})",
       "missing field `type` at line 1 column 40"},
      {R"({"author":"user","content":[{"type":"thinking","thinking":"a"}],"created_at":1})",
       "missing field `signature` at line 1 column 62"},
      {R"({"author":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"x","succeeded":"yes"}],"created_at":1})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 100"},
      {R"({"author":"user","author":"user","content":[],"created_at":1})",
       "duplicate field `author` at line 1 column 25"},
      {R"({"author":"user","content":[],"created_at":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {R"({"author":"user","content":{},"created_at":1})",
       "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"author":"user","content":[],"created_at":1)",
       "EOF while parsing an object at line 1 column 44"},
  };
  for (const auto& c : cases) {
    auto r = Reply::read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Blocks carry no output path, so a reply gets its paths from a separate map keyed by tool use id
// and drops them again on the way back to a message.
TEST(Reply, ConversionsToAndFromBlocks) {
  const std::vector<ContentBlock> blocks = {
      ContentBlock::Text{"t"}, ContentBlock::ToolUse{"c1", "n", Json{{"a", 1}}},
      ContentBlock::ToolResult{"c1", "out", false}, ContentBlock::Thinking{"th", ""},
      ContentBlock::RedactedThinking{"d"}};
  const OutputPaths paths = {{"c1", "tasks/t-1/outputs/c1.txt"}};

  // The result block has the id c1, which is also the key in paths, so only that item gains a
  // path. The other kinds are carried over as they are.
  const Reply user = Reply::user(blocks, paths);
  EXPECT_EQ(user.author, Author::User);
  ASSERT_EQ(user.content.size(), blocks.size());
  EXPECT_EQ(user.content[2].get_if<RC::ToolResult>()->path,
            std::filesystem::path("tasks/t-1/outputs/c1.txt"));
  EXPECT_EQ(user.content[3], RC(RC::Thinking{"th", ""}));

  // No map can be given here, so the same result block comes out without a path.
  const Reply assistant = Reply::assistant(blocks);
  EXPECT_FALSE(assistant.content[2].get_if<RC::ToolResult>()->path.has_value());

  // Back to blocks: everything but the path survives.
  auto message = user.as_message();
  ASSERT_TRUE(message.has_value());
  ASSERT_NE(message->get_if<Message::User>(), nullptr);
  EXPECT_EQ(message->get_if<Message::User>()->content, blocks);
  EXPECT_NE(assistant.as_message()->get_if<Message::Assistant>(), nullptr);
  // A system reply has no message form, and the conversion says so with an empty optional.
  EXPECT_FALSE(Reply::system_text("role").as_message().has_value());

  const Reply results = Reply::user({ContentBlock::ToolResult{"a", "x", true}}, {});
  auto m = results.as_message().value();
  ASSERT_EQ(m.get_if<Message::User>()->content.size(), 1u);
  EXPECT_NE(m.get_if<Message::User>()->content[0].get_if<ContentBlock::ToolResult>(), nullptr);

  const Reply text = Reply::user_text("hello");
  EXPECT_EQ(text.author, Author::User);
  EXPECT_EQ(text.content, std::vector<ReplyContent>{RC::Text{"hello"}});
  // The time is in milliseconds: a count of seconds, about 1.7 billion today, would fall far below
  // this bound.
  EXPECT_GT(text.created_at, 1600000000000u);
}

// Equality takes in the time, the kind of item and the number type: integer 1 differs from 1.0,
// but the width of the integer does not matter.
TEST(Reply, Equality) {
  EXPECT_NE(make(Author::User, {RC::Text{"a"}}, 1), make(Author::User, {RC::Text{"a"}}, 2));
  EXPECT_NE(RC(RC::ToolUse{"c", "n", Json(1)}), RC(RC::ToolUse{"c", "n", Json(1.0)}));
  EXPECT_EQ(RC(RC::ToolUse{"c", "n", Json(1)}), RC(RC::ToolUse{"c", "n", Json(std::int64_t{1})}));
  EXPECT_NE(RC(RC::ToolResult{"c", "x", true, {}}), RC(RC::ToolResult{"c", "x", true, "p"}));
  // Paths compare by where they lead, not by spelling. The comparison of std::filesystem::path
  // alone would not do: it ignores the doubled slash but counts the single dot as an element of
  // its own.
  EXPECT_EQ(RC(RC::ToolResult{"c", "x", true, "a//b/./c"}),
            RC(RC::ToolResult{"c", "x", true, "a/b/c"}));
  EXPECT_NE(RC(RC::ToolResult{"c", "x", true, "a/b"}), RC(RC::ToolResult{"c", "x", true, "a/c"}));
  EXPECT_NE(RC(RC::Text{"a"}), RC(RC::Thinking{"a", ""}));
}

TEST(Reply, ToolResultPathCopiesAreDeepAndItemsStaySmall) {
  RC::ToolResult with{"c", "x", true, "tasks/t-1/outputs/c.txt"};
  RC::ToolResult copy = with;
  ASSERT_TRUE(copy.path.has_value());
  // Different addresses show that the copy owns its path; with a shared one, the assignment below
  // would change the original too.
  EXPECT_NE(&*copy.path, &*with.path);
  EXPECT_EQ(copy, with);
  copy.path = std::filesystem::path("other.txt");
  EXPECT_EQ(with.path, std::filesystem::path("tasks/t-1/outputs/c.txt"));
  EXPECT_NE(copy, with);

  RC::ToolResult none{"c", "x", true, std::nullopt};
  // Assigning from a result without a path must clear the old one, and an absent path is still not
  // equal to an empty path.
  copy = none;
  EXPECT_FALSE(copy.path.has_value());
  EXPECT_FALSE(copy.path == std::filesystem::path(""));
  copy = with;
  const RC::ToolResult& self = copy;
  // Assigning an object to itself must keep the path; an assignment that let go of the old path
  // before copying the new one would lose it here.
  copy = self;
  EXPECT_EQ(copy.path, std::filesystem::path("tasks/t-1/outputs/c.txt"));
  RC::ToolResult moved = std::move(copy);
  EXPECT_EQ(moved.path, std::filesystem::path("tasks/t-1/outputs/c.txt"));
  EXPECT_EQ(OptionalPath(std::optional<std::filesystem::path>("p")), std::filesystem::path("p"));
  EXPECT_FALSE(OptionalPath(std::optional<std::filesystem::path>()).has_value());

  // A session keeps every item of every reply: no kind may make them all larger.
  EXPECT_LE(sizeof(ReplyContent), 88u);
}

}  // namespace
}  // namespace tarnwick
