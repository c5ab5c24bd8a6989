/*
 * Checks the texts that tell a model about its task: the context values and the block built from
 * them, the schema notes, and the first user message of a task. context_values() works from
 * recorded Stats, a Policy with limits and ContextFacts, so most tests pass fixed facts and get a
 * fixed text, while one lets it gather them itself. Other tests cover helpers such as utc_date()
 * and os_release(), and initial_reply(), which renders a text input through a fake tessary but
 * passes a JSON input on unrendered.
 */
#include "prompts/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "scoped_env.hpp"
#include "text/text.hpp"

namespace tarnwick::prompts {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t k20250307 = 1741305600;  // 2025-03-07T00:00:00Z

// Returns the value of the first pair with that name. A missing name is recorded as a failure but
// does not stop the test, so the caller then compares against an empty string.
std::string value_of(const Values& values, std::string_view name) {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  ADD_FAILURE() << "no value " << name;
  return {};
}

void record_n(Stats& stats, Event event, int n) {
  for (int i = 0; i < n; ++i) stats.record(event);
}

// Builds the event that carries token counts, with the usage inside its data; recording it is how
// the limits table below sets the tokens used.
Event request_finished(std::uint64_t in, std::uint64_t out) {
  return Event(std::string(event_names::kRequestFinished))
      .data(Json{{"model", "m"}, {"usage", TokenUsage{in, out}.to_json()}});
}

TEST(ContextValues, NamesInOrderAndPlainBlock) {
  Stats stats;
  // One hour past midnight still falls on 2025-03-07, so the date must drop the time of day. No
  // clock reading is given.
  const ContextFacts facts{"6.1.0-test", k20250307 + 3600, std::nullopt};
  const Values values = context_values("/work", Policy{}, stats, "t-3", facts);
  std::vector<std::string> names;
  for (const auto& [k, v] : values) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"task_id", "date", "dir", "platform", "os_version",
                                      "turns_remaining", "input_tokens_remaining",
                                      "output_tokens_remaining", "time_remaining", "context"}));
  const std::string platform(platform_name());
  EXPECT_EQ(value_of(values, "date"), "2025-03-07");
  EXPECT_EQ(value_of(values, "os_version"), "6.1.0-test");
  // A Policy with no limit leaves the value empty, yet its name stays in the list above; the block
  // then has no line for it.
  EXPECT_EQ(value_of(values, "turns_remaining"), "");
  EXPECT_EQ(value_of(values, "context"),
            "- Task: t-3\n- Date: 2025-03-07\n"
            "- Working directory: /work\n- Platform: " +
                platform + " 6.1.0-test");
}

TEST(ContextValues, LimitsTable) {
  struct Case {
    std::string_view name;
    Policy policy;
    int turns;
    std::uint64_t input;
    std::uint64_t output;
    // Time on the clock in milliseconds: 2500 against a limit of 300s leaves 297.5s, shown as
    // 297s. With nullopt the clock has not started, and then no time line appears even when a
    // limit is set.
    std::optional<std::uint64_t> reading;
    std::string_view turns_left, input_left, output_left, time_left;
    std::string_view extra_lines;  // after the platform line
  };
  auto policy = [](auto f) {
    Policy p;
    f(p);
    return p;
  };
  const Case cases[] = {
      {"no limits, clock running", Policy{}, 3, 10, 10, 5000, "", "", "", "", ""},
      {"turns overrun give 0", policy([](Policy& p) { p.max_turns = 10; }), 12, 0, 0, std::nullopt,
       "0", "", "", "", "\n- Turns remaining: 0"},
      {"turns left", policy([](Policy& p) { p.max_turns = 10; }), 4, 0, 0, std::nullopt, "6", "",
       "", "", "\n- Turns remaining: 6"},
      {"input tokens", policy([](Policy& p) { p.max_input_tokens = 1000; }), 0, 250, 0,
       std::nullopt, "", "750", "", "", "\n- Input tokens remaining: 750"},
      {"output tokens overrun", policy([](Policy& p) { p.max_output_tokens = 100; }), 0, 0, 101,
       std::nullopt, "", "", "0", "", "\n- Output tokens remaining: 0"},
      {"time with fractions dropped", policy([](Policy& p) { p.max_time = 300s; }), 0, 0, 0, 2500,
       "", "", "", "297s", "\n- Time remaining: 297s"},
      {"time passed", policy([](Policy& p) { p.max_time = 300s; }), 0, 0, 0, 301000, "", "", "",
       "0s", "\n- Time remaining: 0s"},
      {"time exactly reached", policy([](Policy& p) { p.max_time = 300s; }), 0, 0, 0, 300000, "",
       "", "", "0s", "\n- Time remaining: 0s"},
      {"clock not started", policy([](Policy& p) { p.max_time = 300s; }), 0, 0, 0, std::nullopt, "",
       "", "", "", ""},
      {"all limits", policy([](Policy& p) {
         // Each remainder is the limit less the use: 5 - 1 turns, 10 - 3 input tokens, 20 - 4
         // output tokens and 60s - 1s. The lines of the block follow that same order.
         p.max_turns = 5;
         p.max_input_tokens = 10;
         p.max_output_tokens = 20;
         p.max_time = 60s;
       }),
       1, 3, 4, 1000, "4", "7", "16", "59s",
       "\n- Turns remaining: 4\n- Input tokens remaining: 7\n- Output tokens remaining: 16"
       "\n- Time remaining: 59s"},
  };
  const std::string head =
      "- Task: t-1\n- Date: 2025-03-07\n- Working directory: /w\n"
      "- Platform: " +
      std::string(platform_name()) + " r";
  for (const Case& c : cases) {
    Stats stats;
    // Turns count through recorded events, so 12 events against a limit of 10 overrun it, and the
    // remainder stops at 0 instead of going negative.
    record_n(stats, Event::turn_started(), c.turns);
    stats.record(request_finished(c.input, c.output));
    const Values values =
        context_values("/w", c.policy, stats, "t-1", ContextFacts{"r", k20250307, c.reading});
    EXPECT_EQ(value_of(values, "turns_remaining"), c.turns_left) << c.name;
    EXPECT_EQ(value_of(values, "input_tokens_remaining"), c.input_left) << c.name;
    EXPECT_EQ(value_of(values, "output_tokens_remaining"), c.output_left) << c.name;
    EXPECT_EQ(value_of(values, "time_remaining"), c.time_left) << c.name;
    EXPECT_EQ(value_of(values, "context"), head + std::string(c.extra_lines)) << c.name;
  }
}

TEST(ContextValues, EmptyFactsDropLines) {
  Stats stats;
  // Ten seconds before 1970 is held at the first day, and the empty directory and task id leave no
  // line in the block.
  const Values values =
      context_values("", Policy{}, stats, "", ContextFacts{"", -10, std::nullopt});
  EXPECT_EQ(value_of(values, "date"), "1970-01-01");
  // The platform line is always kept and ends with a blank when the release is unknown.
  EXPECT_EQ(value_of(values, "context"),
            "- Date: 1970-01-01\n- Platform: " + std::string(platform_name()) + " ");
}

TEST(ContextValues, DirectoryNotUtf8IsReplaced) {
  Stats stats;
  // The byte 0xFF can never occur in valid UTF-8; it turns into U+FFFD, whose three bytes are EF
  // BF BD.
  const Values values = context_values(std::filesystem::path("/a\xff"), Policy{}, stats, "t",
                                       ContextFacts{"", 0, std::nullopt});
  EXPECT_EQ(value_of(values, "dir"), "/a\xEF\xBF\xBD");
}

TEST(ContextValues, GathersFreshFacts) {
  Stats stats;
  const Values values = context_values("/w", Policy{}, stats, "t-1");
  EXPECT_EQ(value_of(values, "os_version"), os_release());
  const auto now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The date of now (or of a second later, should the day turn over in between).
  const std::string date = value_of(values, "date");
  EXPECT_TRUE(date == utc_date(now.count()) || date == utc_date(now.count() - 1)) << date;
}

TEST(RenderContext, KeepsLinesThatNamedAValue) {
  // The first pair of a name counts; a line naming only unknown or empty values is dropped.
  const Values values{
      {"task_id", "t-9"}, {"task_id", "other"}, {"os_version", "r"}, {"time_remaining", ""}};
  // The platform value is missing, but os_version fills the same line, so the line stays and the
  // platform placeholder is left as written.
  EXPECT_EQ(render_context(values), "- Task: t-9\n- Platform: {{ platform }} r");
  EXPECT_EQ(render_context({}), "");
  // Values are inserted as they are.
  EXPECT_EQ(render_context({{"dir", "{{ task_id }}"}, {"task_id", ""}}),
            "- Working directory: {{ task_id }}");
}

TEST(UtcDate, Table) {
  struct Case {
    std::int64_t seconds;
    std::string_view want;
  };
  // Seconds outside the range are held at its ends: -1 gives the first day and INT64_MAX the last
  // day of year 9999. 86399 is the last second of a day, 86400 the first of the next, and
  // 951782400 falls on a leap day.
  const Case cases[] = {{0, "1970-01-01"},
                        {-1, "1970-01-01"},
                        {86399, "1970-01-01"},
                        {86400, "1970-01-02"},
                        {951782400, "2000-02-29"},
                        {k20250307 + 86399, "2025-03-07"},
                        {253402300799, "9999-12-31"},
                        {INT64_MAX, "9999-12-31"}};
  for (const Case& c : cases) EXPECT_EQ(utc_date(c.seconds), c.want) << c.seconds;
}

TEST(TimeRemaining, Extremes) {
  EXPECT_EQ(time_remaining(std::nullopt, 5), "");
  EXPECT_EQ(time_remaining(300s, std::nullopt), "");
  // The largest limit in nanoseconds is about 292 years, while UINT64_MAX milliseconds is far
  // longer, so nothing remains. A plain conversion of that reading to nanoseconds would overflow.
  EXPECT_EQ(time_remaining(std::chrono::nanoseconds::max(), UINT64_MAX), "0s");
  EXPECT_EQ(time_remaining(std::chrono::nanoseconds(-5), 0), "0s");
  // The remainder is cut to whole seconds: 1999ms gives 1s and is not rounded up to 2s.
  EXPECT_EQ(time_remaining(1999ms, 0), "1s");
}

TEST(OsRelease, MatchesTheKernel) {
  std::ifstream in("/proc/sys/kernel/osrelease");
  std::string kernel;
  // Where this file cannot be read, the comparison is skipped and only the check for a non-empty
  // release applies.
  if (std::getline(in, kernel)) EXPECT_EQ(os_release(), text::trim(kernel));
  EXPECT_FALSE(os_release().empty());
}

// The release cannot change while the process lives: it is asked once and kept, so the
// program is not started again (here it could no longer be found).
TEST(OsRelease, IsAskedOnceAndKept) {
  const std::string first = os_release();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(known_os_release(), std::optional<std::string>(first));
  testing::ScopedEnv no_programs("PATH", "/nonexistent");
  EXPECT_EQ(os_release(), first);
}

TEST(OsRelease, OutputOfAProgram) {
  // A program that cannot be started gives the empty text at once.
  EXPECT_EQ(trimmed_output({"/nonexistent/uname", {"-r"}}), "");
  EXPECT_EQ(trimmed_output({"tarnwick-no-such-program", {}}), "");
  // The exit status and standard error are not looked at; the output is trimmed and made
  // valid UTF-8.
  EXPECT_EQ(trimmed_output({"sh", {"-c", "printf ' 1.2\\377 \\n'; echo err >&2; exit 3"}}),
            "1.2\xEF\xBF\xBD");
}

std::shared_ptr<const Schema> object_schema() {
  auto s = Schema::create(Json::parse(R"({"type": "object", "required": ["a"]})"));
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// Keys come out sorted and indented by two spaces: required stands before type here, although the
// source of the schema has them the other way round.
constexpr std::string_view kSchemaText =
    "{\n  \"required\": [\n    \"a\"\n  ],\n  \"type\": \"object\"\n}";

TEST(SchemaDirective, BuiltInTextWithIndentedSchema) {
  const auto schema = object_schema();
  ASSERT_TRUE(schema);
  EXPECT_EQ(
      schema_directive(*schema),
      "\n\nCall `finish` with a JSON object matching this schema:\n" + std::string(kSchemaText));
}

TEST(ArgumentsRetryDetail, WithAndWithoutSchemaAndOverrides) {
  const std::string violations = "Schema validation failed:\n- missing a";
  DirectiveStore store;
  // With no schema the text ends at the violations; a schema adds a further paragraph that names
  // the tool.
  EXPECT_EQ(arguments_retry_detail("finish", violations, std::nullopt, store),
            "`finish` rejected your arguments. Call it again with arguments that match its "
            "schema.\n\n" +
                violations);
  const Json schema = Json::parse(R"({"type": "object", "required": ["a"]})");
  EXPECT_EQ(arguments_retry_detail("finish", violations, schema, store),
            "`finish` rejected your arguments. Call it again with arguments that match its "
            "schema.\n\n" +
                violations + "\n\nThe arguments `finish` accepts:\n" + std::string(kSchemaText));

  // This override replaces only the paragraph about the schema; the opening sentences keep their
  // built-in text. Its placeholders are filled with the tool name and the indented schema.
  store.set("arguments_expected", "Use {{ tool }} like: {{ schema }}");
  store.set("result_schema_required", "ignored {{ schema }}");
  EXPECT_EQ(arguments_retry_detail("t", "v", Json::parse(R"({"type":"object"})"), store),
            "`t` rejected your arguments. Call it again with arguments that match its "
            "schema.\n\nv\n\nUse t like: {\n  \"type\": \"object\"\n}");
  // The schema note of task inputs never takes an override.
  EXPECT_TRUE(schema_directive(*object_schema()).starts_with("\n\nCall `finish`"));
}

// Takes the text out of a user message that must hold exactly one text block. A mismatch is
// recorded as a failure and gives an empty string; the early return keeps content[0] from being
// read when there is no block.
std::string only_text(const Message& message) {
  const auto* user = message.get_if<Message::User>();
  EXPECT_NE(user, nullptr);
  if (!user || user->content.size() != 1) {
    ADD_FAILURE() << "not one block";
    return {};
  }
  const auto* text = user->content[0].get_if<ContentBlock::Text>();
  EXPECT_NE(text, nullptr);
  return text ? text->text : std::string();
}

TEST(AsUserMessage, InputForms) {
  EXPECT_EQ(only_text(Task(Json("Do {{ x }}")).as_user_message()), "Do {{ x }}");
  // Input that is not a string is written as indented JSON with sorted keys; a string input is
  // used as it stands, placeholders included.
  EXPECT_EQ(only_text(Task(Json::parse(R"({"b": [1], "a": 1})")).as_user_message()),
            "{\n  \"a\": 1,\n  \"b\": [\n    1\n  ]\n}");
  EXPECT_EQ(only_text(Task(Json("")).as_user_message()), "");
  Task with_schema(Json("Go"));
  with_schema.set_schema(object_schema());
  EXPECT_EQ(
      only_text(with_schema.as_user_message()),
      "Go\n\nCall `finish` with a JSON object matching this schema:\n" + std::string(kSchemaText));
  static_assert(AsUserMessage<Task>);
}

// Renders like the Tessary: the caller's values over a fixed set of shared values, and no
// results at all.
class FakeTessary final : public prompt::ResultSource {
 public:
  // With no results to offer, a result expression cannot be resolved; the last test relies on this
  // for its error.
  std::vector<Task> result_tasks(const query::Query&) const override { return {}; }
  std::filesystem::path get_dir() const override { return "/nowhere"; }
  std::expected<std::string, prompt::RenderError> render_prompt(std::string_view tmpl,
                                                                const Values& values) const {
    // Counts the calls so that a test can prove none was made. The method is const, hence the
    // mutable counter.
    ++renders;
    return prompt::render_prompt(tmpl, values, {{"name", "shared"}}, *this);
  }
  mutable int renders = 0;
};

TEST(InitialReply, RendersTextInputs) {
  FakeTessary tessary;
  const std::uint64_t before = tasks::now_millis();
  // The caller's Ada wins over the shared name, and the spaces around the text are gone from the
  // reply.
  const auto reply = initial_reply(Task(Json("  Hi {{ name }} ")), tessary, {{"name", "Ada"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->author, Author::User);
  ASSERT_EQ(reply->content.size(), 1u);
  const auto* text = reply->content[0].get_if<ReplyContent::Text>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "Hi Ada");
  EXPECT_GE(reply->created_at, before);

  const auto shared = initial_reply(Task(Json("Hi {{ name }}")), tessary, {});
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->content[0].get_if<ReplyContent::Text>()->text, "Hi shared");
}

TEST(InitialReply, JsonInputWithSchemaIsNotRendered) {
  FakeTessary tessary;
  // The placeholder sits inside a JSON value, where it must survive unchanged even though the
  // caller passes a value for name.
  Task task(Json::parse(R"({"a": "{{ name }}"})"));
  task.set_schema(object_schema());
  const auto reply = initial_reply(task, tessary, {{"name", "Ada"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(tessary.renders, 0);
  ASSERT_EQ(reply->content.size(), 1u);
  EXPECT_EQ(reply->content[0].get_if<ReplyContent::Text>()->text,
            "{\n  \"a\": \"{{ name }}\"\n}\n\nCall `finish` with a JSON object matching this "
            "schema:\n" +
                std::string(kSchemaText));
}

TEST(InitialReply, RenderErrorGivesNoReply) {
  FakeTessary tessary;
  const auto reply = initial_reply(Task(Json("Use {{ result: t-1 }}")), tessary, {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "no matching result");
  EXPECT_EQ(reply.error().expression(), "result: t-1");
}

}  // namespace
}  // namespace tarnwick::prompts
