/*
 * Checks a tool through which an agent reports a named event with optional data. The name decides
 * the path: task_finished completes the current task with the data as its result, reserved names
 * are refused, and other names are published and leave the task alone. The first tests look at how
 * the tool and its argument schema are built, with or without a task schema inside. The later ones
 * run calls against a fixture with one in-progress task, then compare the returned event, the
 * recorded events and the stored task.
 */
#include "tools/event.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tools/session_support.hpp"
#include "tools/task/finish.hpp"

namespace tarnwick::tools {
namespace {

using testing::ToolSessionTest;

// Compared as a whole, so a change to the tool's wording has to be repeated here.
constexpr std::string_view kDescription =
    "Report an event about the current task.\n"
    "\n"
    "- To complete the task, call `event({\"name\":\"task_finished\",\"data\":{...}})`, "
    "replacing `...` with the final result fields.\n"
    "- To report an event without completing the task, set `name` to that event's name and put "
    "any event details in `data`. `task_failed` reports a failure without completing the task.";

// Argument schemas as a model service receives them (compact, keys sorted).
constexpr std::string_view kSchemaWithoutTaskSchema =
    R"({"allOf":[{"if":{"properties":{"name":{"const":"task_finished"}},"required":["name"]},"then":{"properties":{"data":{"description":"Final result fields for the current task.","examples":[{}],"type":"object"}},"required":["data"]}}],"examples":[{"data":{},"name":"..."},{"data":{},"name":"task_finished"}],"properties":{"data":{"description":"Details reported with the event. Omit it for an empty object. When `name` is `task_finished`, put the completion arguments shown for this call inside `data`."},"name":{"description":"Event identifier. Lowercase snake case is conventional; every custom or built-in name is accepted.","type":"string"}},"required":["name"],"type":"object"})";

// Differs from the schema above in one place: under then, data is the task's own schema instead of
// the generic description with its example.
constexpr std::string_view kSchemaWithTaskSchema =
    R"({"allOf":[{"if":{"properties":{"name":{"const":"task_finished"}},"required":["name"]},"then":{"properties":{"data":{"properties":{"answer":{"type":"string"},"count":{"type":"integer"}},"required":["answer"],"type":"object"}},"required":["data"]}}],"examples":[{"data":{},"name":"..."},{"data":{},"name":"task_finished"}],"properties":{"data":{"description":"Details reported with the event. Omit it for an empty object. When `name` is `task_finished`, put the completion arguments shown for this call inside `data`."},"name":{"description":"Event identifier. Lowercase snake case is conventional; every custom or built-in name is accepted.","type":"string"}},"required":["name"],"type":"object"})";

// Only answer is required, and count must be an integer if present. Later tests use both rules: a
// count alone is rejected, and a count given as text is retyped.
Json answer_schema_document() {
  return Json{{"type", "object"},
              {"properties", {{"answer", {{"type", "string"}}}, {"count", {{"type", "integer"}}}}},
              {"required", {"answer"}}};
}

SchemaPtr compiled(const Json& document) {
  auto s = Schema::create(document);
  // The ASSERT macros return without a value and so cannot be used in a function that returns one.
  // A failure is recorded here and the caller receives null.
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

Tool built(std::expected<Tool, ToolError> tool) {
  EXPECT_TRUE(tool.has_value()) << (tool ? "" : tool.error().message());
  // On an error a placeholder is returned, so the test goes on to report its own mismatches
  // instead of dereferencing an empty result.
  return tool ? *std::move(tool) : Tool::create("missing");
}

// ---- building ----

TEST(EventTool, SettingsWithoutATaskSchema) {
  // Default construction and an explicit null schema must give the same tool, so both go through
  // the same checks.
  for (const Tool& tool : {Tool(EventTool{}), built(EventTool::from_schema(nullptr))}) {
    EXPECT_EQ(tool.name, "event");
    EXPECT_EQ(tool.description(), kDescription);
    EXPECT_EQ(json::compact(tool.schema()->source()), kSchemaWithoutTaskSchema);
    EXPECT_EQ(tool.timeout, ToolTimeout::none());
    EXPECT_FALSE(tool.concurrent);
    EXPECT_TRUE(Tool::require_description_and_handler(tool).has_value());
  }
}

TEST(EventTool, ArgumentSchemaCarriesTheTaskSchema) {
  Tool tool = built(EventTool::from_schema(compiled(answer_schema_document())));
  EXPECT_EQ(json::compact(tool.schema()->source()), kSchemaWithTaskSchema);

  struct Case {
    const char* name;
    Json arguments;
    bool accepted;
  };
  // The condition compares the name exactly. For task_finished, data is required and must fit the
  // task schema; for other names it may be missing or of any type, even the number 3, and
  // Task_Finished counts as such a name.
  const std::vector<Case> cases = {
      {"custom without data", {{"name", "progress"}}, true},
      {"custom with any data", {{"name", "progress"}, {"data", 3}}, true},
      {"no name", {{"data", Json::object()}}, false},
      {"finished without data", {{"name", "task_finished"}}, false},
      {"finished, data fits", {{"name", "task_finished"}, {"data", {{"answer", "x"}}}}, true},
      {"finished, data misses a field",
       {{"name", "task_finished"}, {"data", {{"count", 1}}}},
       false},
      {"other case is custom", {{"name", "Task_Finished"}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool.schema()->validate(c.arguments).has_value(), c.accepted) << c.name;
}

TEST(EventTool, ATaskSchemaTooDeepToEmbedGivesTheToolUp) {
  // The deepest schema that still compiles by itself no longer compiles inside the event
  // document: the tool is refused with the builder's text, nothing aborts.
  SchemaPtr deepest;
  Json document = {{"type", "object"}};
  // Each round wraps the document in one more object level until it stops compiling, so deepest
  // ends up as the last schema that did. Finding the limit this way keeps its value out of the
  // test; 400 merely bounds the search.
  for (int depth = 0; depth < 400; ++depth) {
    auto s = Schema::create(document);
    if (!s) break;
    deepest = *s;
    document = {{"type", "object"}, {"properties", {{"a", document}}}};
  }
  ASSERT_NE(deepest, nullptr);
  auto tool = EventTool::from_schema(deepest);
  ASSERT_FALSE(tool.has_value());
  EXPECT_TRUE(tool.error().message().starts_with(
      "tool `event` declares a schema that does not compile: Invalid schema: "))
      << tool.error().message();
  // The finish tool accepts the same schema, so it is the extra nesting inside the event document
  // that exceeds the limit.
  EXPECT_TRUE(FinishTool::from_schema(deepest).has_value());
}

TEST(EventTool, TemplateValues) {
  // A string is inserted bare, without JSON quotes, while other values become compact JSON with
  // sorted keys.
  EXPECT_EQ(event::json_template_value("ok"), "ok");
  EXPECT_EQ(event::json_template_value(3), "3");
  EXPECT_EQ(event::json_template_value(nullptr), "null");
  EXPECT_EQ(event::json_template_value(Json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
}

// ---- calls ----

class EventToolTest : public ToolSessionTest {
 protected:
  // The base set-up has to run first, because restore works on what it prepares. Each test then
  // starts with t-1 in progress for agent-1.
  void SetUp() override {
    ToolSessionTest::SetUp();
    restore("t-1", Status::InProgress, "agent-1");
  }
  Event run(Json arguments, ToolContext ctx) { return call(tool_, std::move(arguments), ctx); }
  // Calls with no context of their own act as agent-1 on t-1.
  Event run(Json arguments) { return run(std::move(arguments), context("agent-1", "t-1")); }

  // Filters the recorder by exact name and keeps the recorded order, so events of other names do
  // not disturb the counts.
  std::vector<Event> published(std::string_view name) const {
    std::vector<Event> out;
    for (const Event& e : recorder_->events())
      if (e.name() == name) out.push_back(e);
    return out;
  }

  // Not const, because the rejection test replaces it with a tool built from a task schema.
  Tool tool_ = EventTool{};
};

TEST_F(EventToolTest, CustomEventWithAnOverride) {
  ToolContext ctx = context("agent-1", "t-1");
  // The override is stored under the event's name. Members of the data fill placeholders of the
  // same name, and data stands for the whole object, so step 3 and note ok render as "Step 3: ok
  // of" followed by the object.
  ctx.directives.set("progress", "Step {{ step }}: {{ note }} of {{ data }}");
  Event outcome = run({{"name", "progress"}, {"data", {{"step", 3}, {"note", "ok"}}}}, ctx);
  EXPECT_EQ(output(outcome), R"(Step 3: ok of {"note":"ok","step":3})");
  EXPECT_EQ(outcome.directive(), "progress");

  auto events = published("progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data(), (Json{{"step", 3}, {"note", "ok"}}));
  EXPECT_EQ(events[0].directive(), "progress");
  EXPECT_EQ(events[0].task_id(), "t-1");
  EXPECT_EQ(events[0].agent_id(), "agent-1");
  // The call supplies no time, so a non-zero value shows that one was set on the way to the
  // recorder.
  EXPECT_NE(events[0].created_at(), 0u);
  auto logged_events = logged();
  ASSERT_FALSE(logged_events.empty());
  // The log must end with the very event the recorder saw, directive included.
  EXPECT_EQ(logged_events.back(), events[0]);
}

TEST_F(EventToolTest, AMemberNamedDataDoesNotHideTheWholeData) {
  ToolContext ctx = context("agent-1", "t-1");
  // The placeholder could mean the whole object or its member of that name. The whole object wins;
  // otherwise the output would be just inner.
  ctx.directives.set("note", "{{ data }}");
  EXPECT_EQ(output(run({{"name", "note"}, {"data", {{"data", "inner"}}}}, ctx)),
            R"({"data":"inner"})");
}

TEST_F(EventToolTest, CustomEventWithoutAnOverride) {
  Event outcome = run({{"name", "progress"}, {"data", {{"step", 3}}}});
  // Without an override a fixed sentence is used, and neither the outcome nor the published event
  // names a directive.
  EXPECT_EQ(output(outcome), "Event progress published");
  EXPECT_EQ(outcome.directive(), std::nullopt);
  auto events = published("progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].directive(), std::nullopt);
}

TEST_F(EventToolTest, ABuiltInDirectiveOfTheSameNameIsNotUsed) {
  // Only a text set in the call's own directives counts as an override, so an agent's event cannot
  // pick up a built-in text by sharing its name.
  Event outcome = run({{"name", "tool_output_empty"}});
  EXPECT_EQ(output(outcome), "Event tool_output_empty published");
  EXPECT_EQ(outcome.directive(), std::nullopt);
}

TEST_F(EventToolTest, AbsentDataPublishesAnEmptyObject) {
  EXPECT_EQ(output(run({{"name", "ping"}})), "Event ping published");
  auto events = published("ping");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data(), Json::object());
}

TEST_F(EventToolTest, OtherCasesAndTaskFailedOnlyPublish) {
  // One name differs from the finishing name in case alone, the other reports a failure. Both are
  // published once, and neither changes the task's status or result.
  for (const char* name : {"Task_Finished", "task_failed"}) {
    EXPECT_EQ(output(run({{"name", name}, {"data", {{"why", "x"}}}})),
              fmt::format("Event {} published", name));
    EXPECT_EQ(published(name).size(), 1u) << name;
    EXPECT_EQ(task("t-1").status(), Status::InProgress) << name;
    EXPECT_EQ(task("t-1").result(), std::nullopt) << name;
  }
}

TEST_F(EventToolTest, NamesTheStatisticsActOnAreReserved) {
  // Walks the tool's own list, so a name added there is covered without a change here.
  for (std::string_view name : event::kReservedNames) {
    Event outcome = run(
        {{"name", name}, {"data", {{"usage", {{"input_tokens", 999}, {"output_tokens", 999}}}}}});
    EXPECT_EQ(message(outcome),
              fmt::format("Event name `{}` is reserved for the system and cannot be published; "
                          "choose another name.",
                          name));
    EXPECT_EQ(outcome.directive(), std::nullopt);
    EXPECT_TRUE(published(name).empty()) << name;
    EXPECT_EQ(tessary_->stats().event_count(name), 0u) << name;
  }
  EXPECT_EQ(tessary_->get_input_tokens(), 0u);
  EXPECT_EQ(tessary_->get_output_tokens(), 0u);
  EXPECT_EQ(tessary_->get_duration(), std::nullopt);
}

TEST_F(EventToolTest, TaskFinishedFinishesTheCurrentTask) {
  // The task has no schema in this test, so a number is accepted as the answer and stored as
  // given.
  Event outcome = run({{"name", "task_finished"}, {"data", {{"answer", 42}}}});
  EXPECT_EQ(output(outcome), "Task t-1 marked finished");
  // The repairs member is absent, not empty, when the data needed no change.
  EXPECT_FALSE(outcome.data().contains("repairs"));
  Task t = task("t-1");
  EXPECT_EQ(t.status(), Status::Finished);
  EXPECT_EQ(t.result(), (Json{{"answer", 42}}));
  auto events = published("task_finished");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data(), (Json{{"answer", 42}}));
  EXPECT_EQ(events[0].agent_id(), "agent-1");
}

TEST_F(EventToolTest, TaskFinishedWithoutDataStoresAnEmptyObject) {
  // The argument schema asks for data with this name, yet the call goes through without it and the
  // result is an empty object, not a missing one.
  EXPECT_EQ(output(run({{"name", "task_finished"}})), "Task t-1 marked finished");
  EXPECT_EQ(task("t-1").result(), Json::object());
}

TEST_F(EventToolTest, TaskFinishedNotesTheRepairs) {
  Task t = task("t-1");
  t.set_schema(compiled(answer_schema_document()));
  // The schema was set on a local copy, so the task has to be restored before the call can see it.
  tessary_->restore_tasks({t});
  Event outcome = run({{"name", "task_finished"}, {"data", {{"answer", "x"}, {"count", "5"}}}});
  EXPECT_EQ(output(outcome), "Task t-1 marked finished");
  // Each repair names the place as a path and what was done: the text "5" at /count was turned
  // into the number 5, which is what the task stores.
  EXPECT_EQ(outcome.data()["repairs"], (Json{"/count retyped"}));
  EXPECT_EQ(task("t-1").result(), (Json{{"answer", "x"}, {"count", 5}}));
}

TEST_F(EventToolTest, TaskFinishedRejectedByTheTaskSchema) {
  SchemaPtr schema = compiled(answer_schema_document());
  Task t = task("t-1");
  t.set_schema(schema);
  tessary_->restore_tasks({t});
  // The same schema goes into the task and into the tool, as both the completion check and the
  // advertised arguments depend on it.
  tool_ = built(EventTool::from_schema(schema));

  const Json data = {{"count", 1}};
  Event outcome = run({{"name", "task_finished"}, {"data", data}});
  // The expected violations come from validating the same data directly, so the test fixes how the
  // message is put together without repeating the validator's details.
  const std::string violations = schema->validate(data).error().message();
  ASSERT_TRUE(violations.starts_with("Schema validation failed:\n- ")) << violations;
  EXPECT_EQ(outcome.name(), "tool_call_failed");
  EXPECT_EQ(outcome.data()["kind"], "schema_failed");
  // The message has three parts: the request to call again, the violations, and the schema to
  // follow. That last part is the task's own schema, not the larger argument schema of the event
  // tool.
  EXPECT_EQ(outcome.data()["message"],
            "`event` rejected your arguments. Call it again with arguments that match its "
            "schema.\n\n" +
                violations + "\n\nThe arguments `event` accepts:\n" +
                json::pretty(answer_schema_document()));
  EXPECT_EQ(outcome.directive(), std::nullopt);
  EXPECT_EQ(task("t-1").status(), Status::InProgress);
  EXPECT_EQ(task("t-1").result(), std::nullopt);
  // A rejected completion must not leave a finished event behind, or listeners would see an end
  // that the task does not have.
  EXPECT_TRUE(published("task_finished").empty());
}

TEST_F(EventToolTest, WithoutATessary) {
  // The agent and task ids are set, so the one thing this context lacks is the service that holds
  // the tasks.
  ToolContext bare(dir_);
  bare.agent_id = "agent-1";
  bare.task_id = "t-1";
  // The missing service is reported for all three names alike, whether the event would be
  // published or would finish the task.
  for (const char* name : {"progress", "task_finished", "run_started"}) {
    Event outcome = run({{"name", name}}, bare);
    EXPECT_EQ(message(outcome),
              "Task actions are unavailable here, so no task can be read or changed.");
    EXPECT_EQ(outcome.directive(), "tessary_unavailable");
  }
}

TEST_F(EventToolTest, TaskFinishedWithoutACurrentTask) {
  // The two failures are told apart: with no agent there is nobody whose task could be looked up,
  // while agent-9 is known but has no task.
  Event no_agent = run({{"name", "task_finished"}}, context(std::nullopt));
  EXPECT_EQ(message(no_agent), "No task was selected. Provide its `id` and retry.");
  Event no_task = run({{"name", "task_finished"}}, context("agent-9"));
  EXPECT_EQ(message(no_task), "No task is assigned to you. Provide a task `id` and retry.");
  // The agent's in-progress task is meant when the context names none.
  EXPECT_EQ(output(run({{"name", "task_finished"}}, context("agent-1"))),
            "Task t-1 marked finished");
}

TEST_F(EventToolTest, ACustomEventWithoutATaskCarriesEmptyIds) {
  EXPECT_EQ(output(run({{"name", "hello"}}, context(std::nullopt))), "Event hello published");
  auto events = published("hello");
  ASSERT_EQ(events.size(), 1u);
  // The ids are empty strings, not absent values, and the event is still published.
  EXPECT_EQ(events[0].task_id(), "");
  EXPECT_EQ(events[0].agent_id(), "");
}

TEST_F(EventToolTest, ACallOwnsWhatItUses) {
  // The call's work is made, then the tool and the caller's context are gone before it runs.
  std::optional<asio::awaitable<Event>> work;
  {
    Tool tool = EventTool{};
    ToolContext ctx = context("agent-1", "t-1");
    work.emplace(tool.call({{"name", "task_finished"}, {"data", "done"}}, ctx));
  }
  Event outcome = run_event(std::move(*work));
  EXPECT_EQ(output(outcome), "Task t-1 marked finished");
  // With no task schema the result need not be an object; a plain string is stored as it is.
  EXPECT_EQ(task("t-1").result(), "done");
}

}  // namespace
}  // namespace tarnwick::tools
