#include <gtest/gtest.h>

#include "json/json.hpp"
#include "providers/provider.hpp"
#include "providers/scripted_provider.hpp"
#include "runtime/test_support.hpp"

namespace tarnwick {
namespace {

using std::chrono::seconds;

TEST(ProviderErrorTest, KindsAndDisplayTexts) {
  struct Case {
    ProviderError error;
    std::string_view kind;
    std::string_view text;
  };
  const Case cases[] = {
      {ProviderError::authentication_failed("bad key"), "authentication_failed",
       "Authentication failed: bad key"},
      {ProviderError::permission_denied("no"), "permission_denied", "Permission denied: no"},
      {ProviderError::model_not_found("m"), "model_not_found", "Model not found: m"},
      {ProviderError::context_window_exceeded("big"), "context_window_exceeded",
       "Context window exceeded: big"},
      {ProviderError::safety_filter_triggered("f"), "safety_filter_triggered",
       "Safety filter triggered: f"},
      {ProviderError::rate_limited(429, seconds(3), "slow down"), "rate_limited",
       "Rate limited (status 429): slow down"},
      {ProviderError::status_unclassified(503, true, std::nullopt, "busy"), "status_unclassified",
       "HTTP error (status 503): busy (retryable: true)"},
      {ProviderError::status_unclassified(400, false, std::nullopt, "bad"), "status_unclassified",
       "HTTP error (status 400): bad (retryable: false)"},
      {ProviderError::connection_failed("refused"), "connection_failed",
       "Connection failed: refused"},
      {ProviderError::stream_interrupted("reset"), "stream_interrupted",
       "Stream interrupted: reset"},
      {ProviderError::response_malformed("x"), "response_malformed", "Response malformed: x"},
      {ProviderError::provider_unrecognized("No LLM provider found."), "provider_unrecognized",
       "No LLM provider found."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error.kind()), c.kind) << c.text;
    EXPECT_EQ(to_json(c.error.kind()), Json(std::string(c.kind))) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.to_json()["kind"], Json(std::string(c.kind)));
    EXPECT_EQ(c.error.to_json()["message"], Json(std::string(c.text)));
  }
}

TEST(ProviderErrorTest, RetryHintsAndTransience) {
  auto limited = ProviderError::rate_limited(529, seconds(7), "m");
  EXPECT_EQ(limited.status(), 529);
  EXPECT_EQ(limited.retry_after(), seconds(7));
  EXPECT_TRUE(limited.is_transient());
  EXPECT_EQ(
      json::compact(limited.to_json()),
      R"({"kind":"rate_limited","message":"Rate limited (status 529): m","retry_after_secs":7,"status":529})");

  EXPECT_TRUE(ProviderError::status_unclassified(502, true, std::nullopt, "").is_transient());
  EXPECT_FALSE(ProviderError::status_unclassified(501, false, std::nullopt, "").is_transient());
  EXPECT_TRUE(ProviderError::connection_failed("").is_transient());
  EXPECT_TRUE(ProviderError::stream_interrupted("").is_transient());
  EXPECT_FALSE(ProviderError::context_window_exceeded("").is_transient());
  EXPECT_FALSE(ProviderError::authentication_failed("").retry_after().has_value());

  // A huge delay saturates instead of wrapping.
  auto huge = ProviderError::rate_limited(429, seconds::max(), "");
  EXPECT_EQ(huge.retry_after(), ProviderError::kMaxRetryAfter);
}

TEST(ProviderErrorTest, RedactsTheSecretEverywhereInTheMessage) {
  auto e = ProviderError::authentication_failed("key sk-1 is bad; sk-1 again").redacted("sk-1");
  EXPECT_EQ(e.message(), "Authentication failed: key [redacted] is bad; [redacted] again");
  EXPECT_EQ(ProviderError::connection_failed("x").redacted("").message(), "Connection failed: x");
}

// The secret as a word of its own goes wherever it stands; inside a longer word of key
// characters it is another word and stays.
TEST(ProviderErrorTest, RedactsTheSecretOnlyAsAWordOfItsOwn) {
  struct Case {
    std::string_view text;
    std::string_view secret;
    std::string_view redacted;
  };
  const Case cases[] = {
      {"could not reach localhost", "local", "could not reach localhost"},
      {"key local at localhost:8080", "local", "key [redacted] at localhost:8080"},
      {"local", "local", "[redacted]"},
      {"(local) local. local:1 'local' \"local\"", "local",
       "([redacted]) [redacted]. [redacted]:1 '[redacted]' \"[redacted]\""},
      {"locallocal local", "local", "locallocal [redacted]"},
      {"unlocal local_x x-local local", "local", "unlocal local_x x-local [redacted]"},
      {"aaa aa", "aa", "aaa [redacted]"},
      {"Bearer sk-ant-123, x-api-key=sk-ant-123&", "sk-ant-123",
       "Bearer [redacted], x-api-key=[redacted]&"},
      {"k\xC3\xA9 local\xC3\xA9", "local", "k\xC3\xA9 [redacted]\xC3\xA9"},
      // An edge of the secret that is no key character needs no boundary on that side.
      {"us:pw@host xus:pw@", "us:pw@", "[redacted]host xus:pw@"},
      {"a.b.c a.b.cd", "a.b.c", "[redacted] a.b.cd"},
      {"nothing here", "local", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(std::string(c.text), c.secret), c.redacted) << c.text;
}

// A key is long enough to be no word of a message: it goes wherever it stands, glued to other
// word characters or spelt with JSON escapes (any of its characters, hex digits of either case,
// a string of JSON inside JSON), and only it goes.
TEST(ProviderErrorTest, RedactsALongKeyHoweverItIsWritten) {
  const std::string key = "sk-ant-api03-Xy_9";
  struct Case {
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"key sk-ant-api03-Xy_9_revoked", "key [redacted]_revoked"},
      {"key sk-ant-api03-Xy_9-expired", "key [redacted]-expired"},
      {"oldsk-ant-api03-Xy_9", "old[redacted]"},
      {"sk-ant-api03-Xy_9sk-ant-api03-Xy_9", "[redacted][redacted]"},
      {R"({"error":"invalid key sk\u002dant-api03-Xy_9"})",
       R"({"error":"invalid key [redacted]"})"},
      {R"(sk\u002Dant\u002Dapi03\u002dXy\u005f9!)", "[redacted]!"},
      {R"(\u0073\u006b-ant-api03-Xy_9)", "[redacted]"},
      {R"({"m":"{\"k\":\"sk\\u002dant-api03-Xy_9\"}"})", R"({"m":"{\"k\":\"[redacted]\"}"})"},
      {R"(sk-ant-api03-Xy_9\u0021)", R"([redacted]\u0021)"},
      // Escapes that spell something else, or nothing, stay as they are.
      {R"(sk\u002ant-api03-Xy_9 sk\u002eant-api03-Xy_9)",
       R"(sk\u002ant-api03-Xy_9 sk\u002eant-api03-Xy_9)"},
      {"sk-ant-api03-Xy_", "sk-ant-api03-Xy_"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, key), c.redacted) << c.text;

  // A key with characters JSON writes escaped: "/" as "\/", a quote, a character beyond the
  // basic plane as a surrogate pair.
  const std::string odd = "k/ey\"\xF0\x9F\x94\x91-0123";
  EXPECT_EQ(redact(R"(at k\/ey\"\ud83d\udd11-0123.)", odd), "at [redacted].");
  EXPECT_EQ(redact(R"(at k/ey\"\uD83D\uDD11\u002d0123.)", odd), "at [redacted].");
  EXPECT_EQ(redact("at " + odd + ".", odd), "at [redacted].");
}

// Raw arguments: the text of arguments that never formed a JSON document, kept as a string.
TEST(ToolArgumentsTest, RawArgumentsAndTheCallTheOutputLimitCut) {
  const std::pair<Json, bool> inputs[] = {
      {Json("{\"a\":"), true}, {Json(""), true},           {Json("  "), true},
      {Json("abc"), true},     {Json("{\"a\":1}"), false}, {Json("\"x\""), false},
      {Json("7"), false},      {Json::object(), false},    {Json{{"a", 1}}, false},
      {Json(7), false},        {Json(nullptr), false},
  };
  for (const auto& [input, raw] : inputs) EXPECT_EQ(is_raw_arguments(input), raw) << input.dump();

  auto response = [](ResponseStatus status, std::vector<ContentBlock> content) {
    ModelResponse r;
    r.status = status;
    r.content = std::move(content);
    return r;
  };
  const ContentBlock cut = ContentBlock::ToolUse{"c2", "write_file", Json("{\"path\":")};
  const ContentBlock whole = ContentBlock::ToolUse{"c1", "read_file", Json{{"path", "a"}}};
  const ContentBlock text = ContentBlock::Text{"and"};
  EXPECT_EQ(truncated_call(response(ResponseStatus::OutputTruncated, {whole, cut})), 1u);
  EXPECT_EQ(truncated_call(response(ResponseStatus::OutputTruncated, {cut, text})), std::nullopt);
  EXPECT_EQ(truncated_call(response(ResponseStatus::OutputTruncated, {cut, whole})), std::nullopt);
  EXPECT_EQ(truncated_call(response(ResponseStatus::ToolUse, {whole, cut})), std::nullopt);
  EXPECT_EQ(truncated_call(response(ResponseStatus::OutputTruncated, {})), std::nullopt);
}

TEST(TokenUsageTest, WritesAndReads) {
  EXPECT_EQ(json::compact(TokenUsage{12, 34}.to_json()),
            R"({"input_tokens":12,"output_tokens":34})");
  struct Case {
    std::string_view text;
    std::optional<TokenUsage> expected;
  };
  const Case cases[] = {
      {R"({"input_tokens":12,"output_tokens":34})", TokenUsage{12, 34}},
      {R"([5, 6])", TokenUsage{5, 6}},
      {R"({"input_tokens":1,"output_tokens":2,"x":3})", TokenUsage{1, 2}},
      {R"({"output_tokens":1})", std::nullopt},
      {R"({"input_tokens":-1,"output_tokens":1})", std::nullopt},
      {R"({"input_tokens":1.5,"output_tokens":1})", std::nullopt},
      {R"({"input_tokens":1,"input_tokens":2,"output_tokens":1})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1, 2, 3])", std::nullopt},
      {R"("12")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = TokenUsage::read(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
  EXPECT_EQ(TokenUsage::read(R"({"output_tokens":1})").error().message(),
            "missing field `input_tokens`");
}

TEST(ConversationTypesTest, SmallForms) {
  Message m = Message::user("");
  const auto* user = m.get_if<Message::User>();
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(user->content.size(), 1u);
  EXPECT_EQ(*user->content[0].get_if<ContentBlock::Text>(), ContentBlock::Text{""});

  EXPECT_EQ(to_string(ReasoningEffort{}), "off");
  EXPECT_EQ(to_string(ReasoningEffort::High), "high");
  EXPECT_EQ(parse_reasoning_effort("medium"), ReasoningEffort::Medium);
  EXPECT_EQ(parse_reasoning_effort("Medium"), std::nullopt);
  EXPECT_EQ(to_json(ToolDeclineKind::AlreadyDelivered), Json("already_delivered"));
  EXPECT_EQ(to_json(ToolDeclineKind::OutputTruncated), Json("output_truncated"));
  EXPECT_EQ(to_json(ToolDeclineKind::NotFinished), Json("not_finished"));
  EXPECT_EQ(to_string(ResponseStatus::OutputTruncated), "OutputTruncated");

  ModelResponse r;
  EXPECT_EQ(r.model, "unknown");
  EXPECT_EQ(r.status, ResponseStatus::EndTurn);
}

TEST(ProviderTest, VerifySendsOnePingAndReturnsTheErrorUnchanged) {
  providers::testing::ScriptedProvider client;
  Provider provider = Provider::of(client);
  auto missing = ProviderError::model_not_found("no such model");
  client.push(missing);
  auto result = runtime::testing::run_sync(provider.verify("claude-x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), missing);

  auto requests = client.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, "claude-x");
  EXPECT_EQ(requests[0].system, "");
  EXPECT_EQ(requests[0].messages, std::vector<Message>{Message::user("ping")});
  EXPECT_TRUE(requests[0].tools.empty());
  EXPECT_EQ(requests[0].max_tokens, std::nullopt);
  EXPECT_EQ(requests[0].effort, ReasoningEffort::Off);

  client.push(ModelResponse{});
  EXPECT_TRUE(runtime::testing::run_sync(provider.verify("m")).has_value());
}

}  // namespace
}  // namespace tarnwick
