/*
 * Runs the `finish` tool against a real session and checks both the answer of each call and what
 * is left behind in the task table, the result file and the recorded events. Plain tests look at
 * the tool's settings and argument schema. The fixture tests start with t-1 in progress and send
 * their calls through `run`, which hands the tool a context naming the task to finish. The
 * arguments become the task's result if the task's own schema accepts them, otherwise the task
 * stays as it was.
 */
#include "tools/task/finish.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tools/session_support.hpp"

namespace tarnwick::tools {
namespace {

using testing::ToolSessionTest;

constexpr std::string_view kDescription =
    "Finish the current task with a structured final result.\n"
    "\n"
    "- Pass one JSON object using the fields shown for the task.\n"
    "- NEVER encode the object as a string, because the call will be rejected.";

// The keys stand in alphabetical order because the compact form writes objects sorted by key, so
// the comparison is exact text.
constexpr std::string_view kSchemaWithoutTaskSchema =
    R"({"description":"Final result fields for the current task.","examples":[{}],"type":"object"})";

// The one-element list `{"answer"}` after `required` becomes the array ["answer"], while the
// nested pairs become objects.
Json answer_schema_document() {
  return Json{{"type", "object"},
              {"properties", {{"answer", {{"type", "string"}}}}},
              {"required", {"answer"}}};
}

// A document that does not compile marks the test as failed and yields a null pointer, so a caller
// that dereferences the result relies on a valid document.
SchemaPtr compiled(const Json& document) {
  auto s = Schema::create(document);
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

Tool built(std::expected<Tool, ToolError> tool) {
  EXPECT_TRUE(tool.has_value()) << (tool ? "" : tool.error().message());
  return tool ? *std::move(tool) : Tool::create("missing");
}

TEST(FinishTool, SettingsWithoutATaskSchema) {
  // The default tool and one built from a null schema must be indistinguishable, so both go
  // through the same checks.
  for (const Tool& tool : {Tool(FinishTool{}), built(FinishTool::from_schema(nullptr))}) {
    EXPECT_EQ(tool.name, "finish");
    EXPECT_EQ(tool.description(), kDescription);
    EXPECT_EQ(json::compact(tool.schema()->source()), kSchemaWithoutTaskSchema);
    EXPECT_EQ(tool.timeout, ToolTimeout::none());
    EXPECT_FALSE(tool.concurrent);
    EXPECT_TRUE(Tool::require_description_and_handler(tool).has_value());
    // Without a task schema the only demand is that the arguments are an object: empty or with
    // unknown members passes, an array does not.
    for (const Json& arguments : {Json::object(), Json{{"any", {1, "two"}}}})
      EXPECT_TRUE(tool.schema()->validate(arguments).has_value()) << arguments.dump();
    EXPECT_FALSE(tool.schema()->validate(Json::array()).has_value());
  }
}

TEST(FinishTool, ArgumentSchemaIsTheTaskSchema) {
  SchemaPtr schema = compiled(answer_schema_document());
  Tool tool = built(FinishTool::from_schema(schema));
  EXPECT_EQ(json::compact(tool.schema()->source()),
            R"({"properties":{"answer":{"type":"string"}},"required":["answer"],"type":"object"})");
  // Compares the pointers, not the documents.
  EXPECT_EQ(tool.schema(), schema);  // shared, not compiled again
}

// Fixture with one task in progress, t-1, assigned to agent-1. A test may replace `tool_` before
// it calls `run`.
class FinishToolTest : public ToolSessionTest {
 protected:
  void SetUp() override {
    ToolSessionTest::SetUp();
    restore("t-1", Status::InProgress, "agent-1");
  }
  Event run(Json arguments, ToolContext ctx) { return call(tool_, std::move(arguments), ctx); }
  Event run(Json arguments) { return run(std::move(arguments), context("agent-1", "t-1")); }

  // Works on a copy of t-1 and restores it under the same id, which replaces the table entry. Only
  // the task gets the schema; `tool_` keeps the one it was built with.
  void give_schema(const SchemaPtr& schema) {
    Task t = task("t-1");
    t.set_schema(schema);
    tessary_->restore_tasks({t});
  }

  Tool tool_ = FinishTool{};
};

TEST_F(FinishToolTest, StoresTheArgumentsAsTheyAre) {
  const Json arguments = {{"summary", "done"}, {"items", {1, 2}}};
  EXPECT_EQ(output(run(arguments)), "Task t-1 marked finished");
  Task t = task("t-1");
  EXPECT_EQ(t.status(), Status::Finished);
  EXPECT_EQ(t.result(), arguments);
  auto file = persistence::read_file(::tarnwick::task::result_path(dir_, "t-1"));
  ASSERT_TRUE(file.has_value());
  // The space after the colon shows that the file holds indented JSON and not the compact form.
  EXPECT_NE(file->find("\"summary\": \"done\""), std::string::npos) << *file;
  EXPECT_EQ(recorder_->count("task_finished"), 1u);
}

TEST_F(FinishToolTest, RejectedWithTheExpectedSchemaShown) {
  SchemaPtr schema = compiled(answer_schema_document());
  give_schema(schema);
  tool_ = built(FinishTool::from_schema(schema));
  const Json arguments = {{"answer", Json::array()}};
  // Taking the violations from the schema itself leaves this test to fix only the text around
  // them. An empty array is not a string, so validation fails and there is an error to read.
  const std::string violations = schema->validate(arguments).error().message();

  Event outcome = run(arguments);
  EXPECT_EQ(outcome.name(), "tool_call_failed");
  // Compares the whole data object, so an additional member would fail too. The message consists
  // of the request to retry, the violations and the schema indented by two spaces.
  EXPECT_EQ(outcome.data(),
            (Json{{"kind", "schema_failed"},
                  {"message",
                   "`finish` rejected your arguments. Call it again with arguments that match "
                   "its schema.\n\n" +
                       violations +
                       "\n\nThe arguments `finish` accepts:\n"
                       "{\n"
                       "  \"properties\": {\n"
                       "    \"answer\": {\n"
                       "      \"type\": \"string\"\n"
                       "    }\n"
                       "  },\n"
                       "  \"required\": [\n"
                       "    \"answer\"\n"
                       "  ],\n"
                       "  \"type\": \"object\"\n"
                       "}"}}));
  EXPECT_EQ(outcome.directive(), std::nullopt);
  EXPECT_EQ(task("t-1").status(), Status::InProgress);
  EXPECT_EQ(task("t-1").result(), std::nullopt);
}

// `tool_` still has the general object schema, which accepts {"other": 1}. The rejection therefore
// comes from the schema stored on the task, and the message ends after the violations without
// showing the accepted arguments.
TEST_F(FinishToolTest, RejectedByAToolBuiltWithoutASchema) {
  SchemaPtr schema = compiled(answer_schema_document());
  give_schema(schema);
  const Json arguments = {{"other", 1}};
  const std::string violations = schema->validate(arguments).error().message();
  Event outcome = run(arguments);
  EXPECT_EQ(outcome.data()["kind"], "schema_failed");
  EXPECT_EQ(outcome.data()["message"],
            "`finish` rejected your arguments. Call it again with arguments that match its "
            "schema.\n\n" +
                violations);
  EXPECT_EQ(task("t-1").status(), Status::InProgress);
}

TEST_F(FinishToolTest, ATaskIdThatNamesNoTask) {
  Event outcome = run({{"answer", "x"}}, context("agent-1", "t-9"));
  EXPECT_EQ(message(outcome), "Task t-9 not found");
  EXPECT_EQ(outcome.directive(), std::nullopt);
  // A failed call must leave no trace: neither a table entry nor a result file for the unknown id.
  EXPECT_FALSE(tessary_->get_task("t-9").has_value());
  EXPECT_FALSE(std::filesystem::exists(::tarnwick::task::result_path(dir_, "t-9")));
}

TEST_F(FinishToolTest, AnAlreadyFinalTaskKeepsItsStatusAndResult) {
  ASSERT_EQ(output(run({{"answer", "first"}})), "Task t-1 marked finished");
  // Finishing again gives the same success text, but the first result stays and no second event is
  // emitted.
  EXPECT_EQ(output(run({{"answer", "second"}})), "Task t-1 marked finished");
  EXPECT_EQ(task("t-1").result(), (Json{{"answer", "first"}}));
  EXPECT_EQ(recorder_->count("task_finished"), 1u);

  // The same holds for a task that ended as failed: the answer says finished, yet the status
  // remains Failed and no result is stored.
  restore("t-2", Status::Failed);
  EXPECT_EQ(output(run({{"answer", "x"}}, context("agent-1", "t-2"))), "Task t-2 marked finished");
  EXPECT_EQ(task("t-2").status(), Status::Failed);
  EXPECT_EQ(task("t-2").result(), std::nullopt);
}

TEST_F(FinishToolTest, WithoutATessaryOrACurrentTask) {
  // Has a task id but no Tessary, so only the missing Tessary can cause this failure.
  ToolContext bare(dir_);
  bare.task_id = "t-1";
  Event unavailable = run(Json::object(), bare);
  EXPECT_EQ(message(unavailable),
            "Task actions are unavailable here, so no task can be read or changed.");
  EXPECT_EQ(unavailable.directive(), "tessary_unavailable");

  // The reverse case: the Tessary is set, but the context has no task id.
  Event missing = run(Json::object(), context(std::nullopt));
  EXPECT_EQ(message(missing), "No task was selected. Provide its `id` and retry.");
  EXPECT_EQ(missing.directive(), "task_id_missing");
}

TEST_F(FinishToolTest, TheArgumentsAreNeverReadAsAnEventName) {
  // Only the data of the call: a member called `name` is part of the result.
  EXPECT_EQ(output(run({{"name", "run_started"}})), "Task t-1 marked finished");
  // The member is stored like any other, and `output` has already checked that the call's event is
  // still tool_call_finished.
  EXPECT_EQ(task("t-1").result(), (Json{{"name", "run_started"}}));
}

}  // namespace
}  // namespace tarnwick::tools
