/*
 * Pins down the event's JSON form in both directions and the rules for sorting events into
 * classes. Events are built with the named constructors and chained setters, written with
 * `to_line` and `to_json`, and read back with `Event::read`, which takes the current form keyed by
 * `name` and a legacy form keyed by `event`. Exact output and exact error texts are compared, so a
 * change of wording or key order fails here.
 */
#include "event/event.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Event, WrittenFormIsExact) {
  struct Case {
    const char* what;
    Event event;
    const char* line;
  };
  Event labelled = Event::task_started().task_id("t-1").agent_id("agent-1").directive("why");
  labelled.stamp(1700000000123, "fast");
  // An empty directive is still written, as `""`, while an unset one leaves no key. Null data
  // likewise stays `null` and does not become `{}`. The nested case lists `usage` before `model`
  // and `output_tokens` before `input_tokens` to show that sorting reaches the inner objects too.
  const Case cases[] = {
      {"fresh run_started", Event::run_started(),
       R"({"agent_id":"","created_at":0,"data":{},"name":"run_started","task_id":""})"},
      {"empty directive", Event::turn_started().directive(""),
       R"({"agent_id":"","created_at":0,"data":{},"directive":"","name":"turn_started","task_id":""})"},
      {"directive and label", labelled,
       R"({"agent_id":"agent-1","created_at":1700000000123,"data":{},"directive":"why","label":"fast","name":"task_started","task_id":"t-1"})"},
      {"nested data keys sorted",
       Event("request_finished")
           .data(Json{{"usage", {{"output_tokens", 3}, {"input_tokens", 10}}}, {"model", "m"}}),
       R"({"agent_id":"","created_at":0,"data":{"model":"m","usage":{"input_tokens":10,"output_tokens":3}},"name":"request_finished","task_id":""})"},
      {"null data", Event("x").data(Json()),
       R"({"agent_id":"","created_at":0,"data":null,"name":"x","task_id":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_line(), c.line) << c.what;
    EXPECT_EQ(json::compact(c.event.to_json()), c.line) << c.what;
    auto back = Event::read(c.line);
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_EQ(*back, c.event) << c.what;
  }
}

TEST(Event, ConstructorsAndSetters) {
  EXPECT_EQ(json::compact(Event::tool_call_failed("x").data()),
            R"({"kind":"execution_failed","message":"x"})");
  // Setting data replaces the whole value: the `kind` and `message` put there by the constructor
  // are gone and nothing is merged.
  EXPECT_EQ(json::compact(Event::tool_call_failed("x").data(Json{{"a", 1}}).data()), R"({"a":1})");
  EXPECT_EQ(json::compact(Event::tool_call_finished("out").data()), R"({"output":"out"})");
  EXPECT_EQ(json::compact(Event::prompt_render_failed("{{x}}", "bad").data()),
            R"({"expression":"{{x}}","message":"bad"})");
  const std::pair<Event, std::string_view> empties[] = {
      {Event::run_started(), "run_started"},          {Event::task_created(), "task_created"},
      {Event::task_started(), "task_started"},        {Event::task_finished(), "task_finished"},
      {Event::task_failed(), "task_failed"},          {Event::turn_started(), "turn_started"},
      {Event::knowledge_listed(), "knowledge_listed"}};
  for (const auto& [e, name] : empties) {
    EXPECT_EQ(e.name(), name);
    EXPECT_EQ(json::compact(e.data()), "{}") << name;
    EXPECT_FALSE(e.directive().has_value()) << name;
    EXPECT_FALSE(e.label().has_value()) << name;
  }
  // Adding or removing an event name means updating this count, and the order of the list is fixed
  // at both ends.
  EXPECT_EQ(event_names::kAll.size(), 29u);
  EXPECT_EQ(event_names::kAll.front(), "run_started");
  EXPECT_EQ(event_names::kAll.back(), "compaction_failed");
}

TEST(Event, ReadingAcceptsCurrentAndLegacyForms) {
  struct Case {
    const char* line;
    const char* name;
    const char* data;
  };
  // With `name`, data is taken as it is, whatever its type, and unknown keys are dropped. With
  // `event`, an object under `data` is used directly; otherwise the unknown keys become the data,
  // and a `data` that is no object is kept among them, as in `{"data":5,"foo":1}`. Known fields
  // such as task_id never end up there. `name` wins when both keys are present, and of two equal
  // keys the last one counts.
  const Case cases[] = {
      {R"({"name":"task_started","task_id":"t-1"})", "task_started", "{}"},
      {R"({"name":"x","data":null})", "x", "null"},
      {R"({"name":"x","extra":1})", "x", "{}"},
      {R"({"event":"x","data":{"a":1}})", "x", R"({"a":1})"},
      {R"({"event":"x","foo":1})", "x", R"({"foo":1})"},
      {R"({"event":"x","data":5,"foo":1})", "x", R"({"data":5,"foo":1})"},
      {R"({"event":"x"})", "x", "{}"},
      {R"({"event":"x","task_id":"t-2","created_at":7,"label":"l"})", "x", "{}"},
      {R"({"name":"n","event":"e","data":[1]})", "n", "[1]"},
      {R"({"name":"a","name":"b"})", "b", "{}"},
      {R"(  {"name":"x"}  )", "x", "{}"},
  };
  for (const auto& c : cases) {
    auto e = Event::read(c.line);
    // The text after `<<` is evaluated only when the assertion fails, so `error()` is not called
    // on a result that holds an event.
    ASSERT_TRUE(e.has_value()) << c.line << ": " << e.error().message();
    EXPECT_EQ(e->name(), c.name) << c.line;
    EXPECT_EQ(json::compact(e->data()), c.data) << c.line;
  }
  auto e = Event::read(R"({"name":"task_started","task_id":"t-1"})").value();
  EXPECT_EQ(e.task_id(), "t-1");
  EXPECT_EQ(e.agent_id(), "");
  EXPECT_EQ(e.created_at(), 0u);
  EXPECT_FALSE(e.directive() || e.label());
  // Null means unset for these two optional fields only; a null task_id is an error, as the next
  // test shows.
  auto nulls = Event::read(R"({"name":"x","directive":null,"label":null})").value();
  EXPECT_FALSE(nulls.directive() || nulls.label());
  auto legacy = Event::read(R"({"event":"x","task_id":"t-2","created_at":7,"label":"l"})").value();
  EXPECT_EQ(legacy.task_id(), "t-2");
  EXPECT_EQ(legacy.created_at(), 7u);
  EXPECT_EQ(legacy.label(), "l");
}

TEST(Event, ReadingErrors) {
  struct Case {
    const char* line;
    const char* message;
  };
  // With neither key present the message names `event`, not `name`. For created_at, -1 is an
  // integer out of range and so an invalid value, while 1.5 is an invalid type. Columns count from
  // 1: in `{"name":"x"} x` the brace closes at 12 and the stray `x` stands at 14.
  const Case cases[] = {
      {R"({"data":{}})", "missing field `event`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"event":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"x","task_id":null})", "invalid type: null, expected a string"},
      {R"({"name":"x","agent_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"x","directive":2})", "invalid type: integer `2`, expected a string"},
      {R"({"name":"x","created_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"x","created_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"([1])", "invalid type: sequence, expected a map"},
      {R"({"name":"x"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto e = Event::read(c.line);
    ASSERT_FALSE(e.has_value()) << c.line;
    EXPECT_EQ(e.error().message(), c.message) << c.line;
  }
}

TEST(Event, Classifications) {
  struct Case {
    const char* name;
    bool failure, recorded, task_event;
  };
  // task_failed is a failure but not a recorded one, the only row where the two differ.
  // task_created is not a task event although its name suggests it. The events carry nothing but a
  // name, so the name alone must decide.
  const Case cases[] = {
      {"task_failed", true, false, true},       {"prompt_render_failed", true, true, false},
      {"request_failed", true, true, false},    {"tool_call_failed", true, true, false},
      {"knowledge_failed", true, true, false},  {"compaction_failed", true, true, false},
      {"policy_violated", false, false, false}, {"schema_retried", false, false, false},
      {"task_started", false, false, true},     {"task_finished", false, false, true},
      {"task_created", false, false, false},    {"turn_started", false, false, false},
  };
  for (const auto& c : cases) {
    const Event e{std::string(c.name)};
    EXPECT_EQ(tessary::is_failure(e), c.failure) << c.name;
    EXPECT_EQ(tessary::is_recorded_failure(e), c.recorded) << c.name;
    EXPECT_EQ(tessary::is_task_event(e), c.task_event) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick
