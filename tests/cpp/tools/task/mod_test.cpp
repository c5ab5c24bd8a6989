/*
 * Runs the `task` tool with its actions `task`, `result`, `list`, `create` and `edit` against a
 * real session and compares the answers word for word. Tests fill the table through `add`, which
 * creates tasks numbered from t-1, or through `restore`, which sets id, status, assignee and
 * creation time directly. A call then goes through `run`, and the test checks its text, its
 * directive name and, for changes, the table, files and events. Plain tests at the end cover the
 * helpers that format values and error messages.
 */
#include "tools/task/mod.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/persistence.hpp"
#include "tools/session_support.hpp"
#include "tools/task/tool.hpp"

namespace tarnwick::tools {
namespace {

using testing::ToolSessionTest;

// The table starts empty here. Calls without an explicit context run as agent-1 with no current
// task, so actions on a single task need an `id` or an assigned task.
class TaskToolTest : public ToolSessionTest {
 protected:
  Event run(Json arguments, ToolContext ctx) { return call(tool_, std::move(arguments), ctx); }
  Event run(Json arguments) { return run(std::move(arguments), context()); }

  Tool tool_ = TaskTool{};
};

// A missing label and a missing result are both spelled out in the block, and text input appears
// bare, without a fence.
constexpr std::string_view kNoResultAnswer =
    "# t-1\n"
    "- status: todo\n"
    "- reporter: user\n"
    "- label: (none)\n"
    "\n"
    "Check the retry budget on the upload path.\n"
    "\n"
    "## Result\n"
    "(no result)\n";

// ---- task ----

TEST_F(TaskToolTest, TaskShowsTheTaskBlock) {
  add("Check the retry budget on the upload path.");
  EXPECT_EQ(output(run({{"action", "task"}, {"id", "t-1"}})), kNoResultAnswer);
}

TEST_F(TaskToolTest, TaskShowsJsonInputAndResultAsFencedBlocks) {
  // The input is given with `b` before `a`, but the block shows `a` first because objects are
  // written sorted by key.
  restore("t-4", Status::Finished, "agent-1", 1, Json{{"b", 1}, {"a", {true, nullptr}}},
          Json{{"ok", "yes"}});
  Task t = task("t-4");
  // `restore` has no parameter for a label, so it is set on a copy that then replaces the entry
  // for t-4.
  t.set_label("review");
  tessary_->restore_tasks({t});
  EXPECT_EQ(output(run({{"action", "task"}, {"id", "t-4"}})),
            "# t-4\n"
            "- status: finished\n"
            "- reporter: user\n"
            "- label: review\n"
            "\n"
            "```json\n"
            "{\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"b\": 1\n"
            "}\n"
            "```\n"
            "\n"
            "## Result\n"
            "```json\n"
            "{\n"
            "  \"ok\": \"yes\"\n"
            "}\n"
            "```\n");
}

TEST_F(TaskToolTest, TaskWithoutIdShowsTheContextsCurrentTask) {
  // Both tasks would suit agent-1, and t-2 is the older one. An answer about t-5 therefore shows
  // that the context's task id goes before the search by assignee.
  restore("t-2", Status::InProgress, "agent-1", 1, "other");
  restore("t-5", Status::InProgress, "agent-1", 2, "mine");
  std::string answer = output(run({{"action", "task"}}, context("agent-1", "t-5")));
  EXPECT_TRUE(answer.starts_with("# t-5\n")) << answer;
}

TEST_F(TaskToolTest, CurrentTaskIdIsUsedWithoutLookingItUp) {
  // The table has no t-8. The id from the context is still taken as given, so the failure names
  // t-8 instead of saying that nothing is assigned.
  Event e = run({{"action", "task"}}, context("agent-1", "t-8"));
  EXPECT_EQ(message(e), "No task with `id` t-8 exists. Use `list` to see the available tasks.");
  EXPECT_EQ(e.directive(), "task_not_found");
}

TEST_F(TaskToolTest, WithoutAnyIdTheFirstAssignedInProgressTaskIsMeant) {
  // t-1 drops out by its assignee and t-2 by its status. Of the two left, t-4 was created at 3 and
  // t-3 at 4, so t-4 is chosen although its id is higher and it is marked cancelled.
  restore("t-1", Status::InProgress, "agent-2", 1, "someone else's");
  restore("t-2", Status::Todo, "agent-1", 2, "not started");
  restore("t-3", Status::InProgress, "agent-1", 4, "later");
  restore("t-4", Status::InProgress, "agent-1", 3, "earlier, cancelled", std::nullopt, true);
  std::string answer = output(run({{"action", "task"}}, context("agent-1")));
  EXPECT_TRUE(answer.starts_with("# t-4\n")) << answer;
}

TEST_F(TaskToolTest, ResolvingTheCurrentTaskFails) {
  // A task in progress exists but belongs to agent-2, so it must not be picked for agent-1.
  restore("t-1", Status::InProgress, "agent-2");
  struct Case {
    const char* name;
    std::optional<std::string> agent;
    std::string message;
    std::optional<std::string> directive;
  };
  const std::vector<Case> cases = {
      {"no agent id", std::nullopt, "No task was selected. Provide its `id` and retry.",
       "task_id_missing"},
      {"nothing assigned", "agent-1", "No task is assigned to you. Provide a task `id` and retry.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // These three actions share the way a missing `id` is settled, so each must give the same
    // message. The label is there for `edit`, which needs a field to change.
    for (const char* action : {"task", "result", "edit"}) {
      Event e = run({{"action", action}, {"label", "x"}}, context(c.agent));
      EXPECT_EQ(message(e), c.message) << c.name << " / " << action;
      EXPECT_EQ(e.directive(), c.directive) << c.name << " / " << action;
    }
  }
}

TEST_F(TaskToolTest, IdsAreNotNormalised) {
  add("one");
  // The only task is t-1, and a bare "1" is not completed to that id.
  Event e = run({{"action", "task"}, {"id", "1"}});
  EXPECT_EQ(message(e), "No task with `id` 1 exists. Use `list` to see the available tasks.");
  EXPECT_EQ(e.directive(), "task_not_found");
}

TEST_F(TaskToolTest, AnOverrideReplacesTheTextAndKeepsTheDirectiveName) {
  ToolContext ctx = context();
  // The override is set on this call's context only. Its placeholder is filled with the requested
  // id, and the event still carries the directive's name, not its text.
  ctx.directives.set("task_not_found", "Nothing called {{ id }}.");
  Event e = run({{"action", "task"}, {"id", "t-3"}}, ctx);
  EXPECT_EQ(message(e), "Nothing called t-3.");
  EXPECT_EQ(e.directive(), "task_not_found");
}

// ---- result ----

TEST_F(TaskToolTest, ResultOfATaskWithoutOneFails) {
  // Being finished does not imply having a result. The message names the current status and,
  // unlike that for an unknown id, comes without a directive.
  restore("t-1", Status::Finished);
  Event e = run({{"action", "result"}, {"id", "t-1"}});
  EXPECT_EQ(message(e),
            "Task t-1 is finished and has no result yet. Read it again after it finishes.");
  EXPECT_EQ(e.directive(), std::nullopt);

  Event missing = run({{"action", "result"}, {"id", "t-2"}});
  EXPECT_EQ(missing.directive(), "task_not_found");
}

TEST_F(TaskToolTest, ResultShowsTheResultAndTheAbsoluteFilePath) {
  // A relative session directory: the answer must not be relative to the process.
  const std::filesystem::path relative =
      std::filesystem::relative(dir_, std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative());
  // From here on the session itself works with the relative form.
  tessary_->set_dir(relative);
  restore("t-1", Status::InProgress, "agent-1");
  // Also writes result.json, which the comparison on disk further down needs.
  ASSERT_TRUE(tessary_->set_result("t-1", "the answer").has_value());

  const std::string answer = output(run({{"action", "result"}, {"id", "t-1"}}));
  const std::string prefix = "# t-1 result\n- file: ";
  ASSERT_TRUE(answer.starts_with(prefix)) << answer;
  // The path ends at the first blank line, and the rest of the answer is the result itself.
  const auto end = answer.find("\n\n", prefix.size());
  ASSERT_NE(end, std::string::npos) << answer;
  const std::filesystem::path shown = answer.substr(prefix.size(), end - prefix.size());
  EXPECT_TRUE(shown.is_absolute()) << shown;
  // For a process in /a/b and a session at ../s this gives /a/s/tasks/t-1/result.json, with the
  // dots resolved by text alone.
  EXPECT_EQ(shown, (std::filesystem::current_path() / relative).lexically_normal() / "tasks" /
                       "t-1" / "result.json");
  // Compares the files on disk and not the spelling, so it also holds where the two paths differ
  // through a symbolic link.
  EXPECT_TRUE(std::filesystem::equivalent(shown, dir_ / "tasks" / "t-1" / "result.json"));
  EXPECT_EQ(answer.substr(end), "\n\nthe answer\n");
  EXPECT_EQ(tessary_->get_dir(), relative);  // the session keeps its own form
}

TEST_F(TaskToolTest, ResultIsShownWhateverTheStatusAndWhetherTheFileExists) {
  restore("t-1", Status::Todo, std::nullopt, 1, "work", Json{{"n", 7}});
  EXPECT_EQ(output(run({{"action", "result"}, {"id", "t-1"}})),
            fmt::format("# t-1 result\n- file: {}\n\n```json\n{{\n  \"n\": 7\n}}\n```\n",
                        (dir_ / "tasks" / "t-1" / "result.json").string()));
}

// ---- list ----

TEST_F(TaskToolTest, ListOnAnEmptySession) {
  // The notice has no line break at its end, unlike the lines of a filled list, and is the same
  // with and without a query.
  EXPECT_EQ(output(run({{"action", "list"}})), "(no matching tasks)");
  EXPECT_EQ(output(run({{"action", "list"}, {"tql", "task.status = todo"}})),
            "(no matching tasks)");
}

TEST_F(TaskToolTest, ListLines) {
  // The preview stops at the first line break and drops the carriage return before it, giving
  // "Line one".
  add("Line one\r\nline two\nline three", "review");
  add(Json{{"b", 2}, {"a", "x"}});
  add(7);
  // Creation time 1 puts t-4 ahead of the tasks made by `add`, and the cancelled mark does not
  // keep it out of the list.
  restore("t-4", Status::InProgress, "agent-1", 1, "cancelled but listed", std::nullopt, true);
  EXPECT_EQ(output(run({{"action", "list"}})),
            "- t-4 [in_progress] cancelled but listed\n"
            "- t-1 [todo] [review] Line one\n"
            "- t-2 [todo] {\"a\":\"x\",\"b\":2}\n"
            "- t-3 [todo] 7\n");
  // The word occurs only as the label of t-1, so a bare word in a query also finds tasks by label.
  EXPECT_EQ(output(run({{"action", "list"}, {"tql", "review"}})),
            "- t-1 [todo] [review] Line one\n");
}

TEST_F(TaskToolTest, ListShowsTheFirstFiftyByCreationOrder) {
  // Creation times run against the ids: t-120 gets 880 and t-1 gets 999. Sorting by id or by order
  // of insertion would give a different list.
  for (int i = 1; i <= 120; ++i)
    restore(fmt::format("t-{}", i), Status::Todo, std::nullopt, 1000 - i, fmt::format("n{}", i));
  const std::string answer = output(run({{"action", "list"}}));
  std::string expected;
  // Counts from 120 down to 71, which is exactly fifty lines. The full comparison also shows that
  // the answer says nothing about the seventy tasks left out.
  for (int i = 120; i > 70; --i) expected += fmt::format("- t-{} [todo] n{}\n", i, i);
  EXPECT_EQ(answer, expected);
}

TEST_F(TaskToolTest, ListFollowsOrderBy) {
  add("a");
  add("b");
  // Without the ORDER BY clause t-1 would come first, so the query's order replaces the order by
  // creation.
  EXPECT_EQ(output(run({{"action", "list"}, {"tql", "task.status = todo ORDER BY task.id DESC"}})),
            "- t-2 [todo] b\n- t-1 [todo] a\n");
}

TEST_F(TaskToolTest, ListWithAnEventQueryNamesEachTaskOnce) {
  add("one");
  add("two");
  add("three");
  // t-2 has two matching events and must still appear once, while t-1 has none and must be absent.
  for (const char* id : {"t-2", "t-2", "t-3"})
    tessary_->emit_event(Event::tool_call_failed("boom").task_id(id));
  EXPECT_EQ(output(run({{"action", "list"}, {"tql", "event.name = tool_call_failed"}})),
            "- t-2 [todo] two\n- t-3 [todo] three\n");
}

TEST_F(TaskToolTest, ListWithAQueryThatDoesNotParse) {
  // The parser's own message becomes the message of the failed call, with no directive name
  // attached.
  Event e = run({{"action", "list"}, {"tql", ""}});
  EXPECT_EQ(message(e), "A query cannot be blank. Name an origin-qualified field or a task ID.");
  EXPECT_EQ(e.directive(), std::nullopt);
}

TEST_F(TaskToolTest, PreviewCutsAtEightyCharacters) {
  // 80 characters but 160 bytes, which tells a limit counted in characters from one counted in
  // bytes.
  const std::string two_byte_80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  // The ellipsis comes on top of the 80 characters and marks only a cut by length; dropping later
  // lines adds none. Of two carriage returns before the line break only the last is removed. A
  // line break inside an array is escaped in the JSON text, so it does not end the preview.
  struct Case {
    const char* name;
    Json input;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"81 characters", std::string(81, 'x'), std::string(80, 'x') + "\u2026"},
      {"80 characters", std::string(80, 'x'), std::string(80, 'x')},
      {"80 two-byte characters", two_byte_80, two_byte_80},
      {"81 two-byte characters", two_byte_80 + "\xc3\xa9", two_byte_80 + "\u2026"},
      {"first line only", "first\nsecond", "first"},
      {"one carriage return removed", "first\r\r\nsecond", "first\r"},
      {"empty first line", "\nsecond", ""},
      {"empty text", "", ""},
      {"object", Json{{"k", "v"}}, "{\"k\":\"v\"}"},
      {"number", 7, "7"},
      {"string in array", Json::array({"a\nb"}), "[\"a\\nb\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(task::task_preview(c.input), c.preview) << c.name;
}

// ---- create ----

TEST_F(TaskToolTest, CreateInsertsATaskReportedByTheAgent) {
  // Takes t-1, so the new task must become t-2. The `id` t-9 in the call has no effect, since the
  // session assigns the numbers.
  add("existing");
  EXPECT_EQ(output(run({{"action", "create"},
                        {"task", "Check the retry budget on the upload path."},
                        {"label", "review"},
                        {"id", "t-9"}})),
            "Created task t-2");
  Task created = task("t-2");
  EXPECT_EQ(created.task(), "Check the retry budget on the upload path.");
  EXPECT_EQ(created.label(), "review");
  EXPECT_EQ(created.reporter(), "agent-1");
  EXPECT_EQ(created.status(), Status::Todo);
  EXPECT_EQ(created.schema(), nullptr);
  // One event comes from `add` and one from the tool's call.
  EXPECT_EQ(recorder_->count("task_created"), 2u);
  EXPECT_TRUE(std::filesystem::exists(::tarnwick::task::task_record_path(dir_, "t-2")));

  // Any JSON value can be the input, not only text, and the label may be left out.
  EXPECT_EQ(output(run({{"action", "create"}, {"task", Json{{"any", {1, 2}}}}})),
            "Created task t-3");
  EXPECT_EQ(task("t-3").task(), (Json{{"any", {1, 2}}}));
  EXPECT_EQ(task("t-3").label(), std::nullopt);
}

TEST_F(TaskToolTest, CreateWithoutAnAgentIdFailsOrderly) {
  Event e = run({{"action", "create"}, {"task", "x"}}, context(std::nullopt));
  EXPECT_EQ(message(e),
            "`task` cannot create a task here: the call carries no agent id to record as its "
            "reporter.");
  // The call fails before anything is inserted, so no task without a reporter is left in the
  // table.
  EXPECT_TRUE(tessary_->get_tasks().empty());
}

// ---- edit ----

TEST_F(TaskToolTest, EditReplacesWhatIsGiven) {
  add("original", "first");
  struct Case {
    const char* name;
    Json arguments;
    Json input;
    std::optional<std::string> label;
  };
  // The cases build on each other: each edits t-1 as the one before left it, so their order
  // matters. "task only" keeps the label "second" set by the first case, and the last one keeps
  // the input "third" because a null `task` counts as not given.
  const std::vector<Case> cases = {
      {"label only", {{"label", "second"}}, "original", "second"},
      {"task only", {{"task", Json{{"new", true}}}}, Json{{"new", true}}, "second"},
      {"both", {{"task", "third"}, {"label", "third"}}, "third", "third"},
      {"null task is absent", {{"task", nullptr}, {"label", "fourth"}}, "third", "fourth"},
  };
  for (const auto& c : cases) {
    // The case holds only the fields to change; action and id are the same for all and are added
    // to a copy.
    Json arguments = c.arguments;
    arguments["action"] = "edit";
    arguments["id"] = "t-1";
    EXPECT_EQ(output(run(arguments)), "Edited task t-1") << c.name;
    EXPECT_EQ(task("t-1").task(), c.input) << c.name;
    EXPECT_EQ(task("t-1").label(), c.label) << c.name;
  }
}

TEST_F(TaskToolTest, EditOfAFinalTaskChangesTheTableOnly) {
  add("original", "first");
  ASSERT_TRUE(tessary_->set_final_status("t-1", Status::Finished).has_value());
  ASSERT_TRUE(tessary_->cancel_all_tasks().get_task("t-1").has_value());
  // Taken after the task has been finished and the cancel call made, so that the events and writes
  // of this preparation do not count as effects of the edit.
  const auto events_before = recorder_->events().size();
  const auto record_before =
      persistence::read_file(::tarnwick::task::task_record_path(dir_, "t-1"));
  ASSERT_TRUE(record_before.has_value());

  EXPECT_EQ(output(run({{"action", "edit"}, {"id", "t-1"}, {"task", "changed"}, {"label", "new"}})),
            "Edited task t-1");
  EXPECT_EQ(task("t-1").task(), "changed");
  EXPECT_EQ(task("t-1").status(), Status::Finished);
  auto record_after = persistence::read_file(::tarnwick::task::task_record_path(dir_, "t-1"));
  ASSERT_TRUE(record_after.has_value());
  // The record file must be the same byte for byte, although the table already holds the new input
  // and label.
  EXPECT_EQ(*record_after, *record_before);
  EXPECT_EQ(recorder_->events().size(), events_before);
}

TEST_F(TaskToolTest, EditFailures) {
  add("original");
  // The id is valid, so the only thing wrong is that there is nothing to change.
  Event incomplete = run({{"action", "edit"}, {"id", "t-1"}});
  EXPECT_EQ(message(incomplete),
            "An edit requires `task`, `label`, or both. Provide the fields to change and retry.");
  EXPECT_EQ(incomplete.directive(), "task_edit_incomplete");

  // The id is settled first.
  Event unassigned = run({{"action", "edit"}}, context("agent-1"));
  EXPECT_EQ(message(unassigned), "No task is assigned to you. Provide a task `id` and retry.");

  // An unknown id gives a different text here than with `task` or `result`, and no directive name.
  Event missing = run({{"action", "edit"}, {"id", "t-99"}, {"label", "x"}});
  EXPECT_EQ(message(missing), "Task t-99 not found");
  EXPECT_EQ(missing.directive(), std::nullopt);
}

// ---- every action ----

TEST_F(TaskToolTest, WithoutATessaryEveryActionIsUnavailable) {
  // Carries an agent id and a task id, so the missing Tessary is all that keeps the calls from
  // working.
  ToolContext bare(dir_);
  bare.agent_id = "agent-1";
  bare.task_id = "t-1";
  // Each set of arguments is complete for its action, which rules out a decoding error as the
  // reason.
  for (const Json& arguments :
       {Json{{"action", "task"}}, Json{{"action", "result"}}, Json{{"action", "list"}},
        Json{{"action", "create"}, {"task", "x"}}, Json{{"action", "edit"}, {"label", "x"}}}) {
    Event e = run(arguments, bare);
    EXPECT_EQ(message(e), "Task actions are unavailable here, so no task can be read or changed.")
        << arguments.dump();
    EXPECT_EQ(e.directive(), "tessary_unavailable") << arguments.dump();
  }
}

// `message` also checks the kind execution_failed, so these calls fail in the tool's own decoding
// and not as schema_failed. A value of the wrong type is reported with the field's name in front,
// as in "`id`: invalid type", while a missing field or an unknown action is named within the text.
TEST_F(TaskToolTest, ArgumentsThatDoNotDecode) {
  struct Case {
    Json arguments;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Json::array(), "invalid type: sequence, expected a map"},
      {Json::object(), "missing field `action`"},
      {{{"action", 3}}, "`action`: invalid type: integer `3`, expected a string"},
      {{{"action", "close"}},
       "unknown variant `close`, expected one of `task`, `result`, `list`, `create`, `edit`"},
      {{{"action", "create"}}, "missing field `task`"},
      {{{"action", "task"}, {"id", 5}}, "`id`: invalid type: integer `5`, expected a string"},
      {{{"action", "list"}, {"tql", true}},
       "`tql`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(run(c.arguments)), "`task` could not read its arguments: " + c.reason)
        << c.arguments.dump();
}

TEST_F(TaskToolTest, KeysOfOtherActionsAreIgnored) {
  add("one");
  // The number 5 as `id` is an error for the action `task`, but `list` does not use that key and
  // so does not check its type.
  EXPECT_EQ(output(run({{"action", "list"}, {"id", 5}, {"task", nullptr}, {"extra", 1}})),
            "- t-1 [todo] one\n");
}

// Values are appended to what the string already holds, so the leading "> " stays. Text goes in as
// it is with a line break after it, and other values get a fenced JSON block, even an empty array.
TEST(TaskPushValue, StringsAndOtherValues) {
  std::string answer = "> ";
  task::push_value(answer, "plain\ntext");
  task::push_value(answer, 7);
  task::push_value(answer, Json::array());
  EXPECT_EQ(answer, "> plain\ntext\n```json\n7\n```\n```json\n[]\n```\n");
}

TEST(TaskErrorMessage, RendersTheTransitionDirective) {
  prompts::DirectiveStore store;
  // With nothing set in the store, the text is that of the error alone.
  EXPECT_EQ(task::task_error_message(TaskError::not_found("t-2"), store), "Task t-2 not found");
  EXPECT_EQ(task::task_error_message(
                TaskError(TaskError::IllegalTransition{Status::Finished, Status::Todo}), store),
            "Illegal transition Finished -> Todo");
  // Once the directive is overridden, the error's text is put in place of the placeholder, so "no"
  // becomes "Refused: no". This comes last because the store would otherwise change the two
  // default texts checked above.
  store.set("task_transition_rejected", "Refused: {{ error }}");
  EXPECT_EQ(task::task_error_message(TaskError::message_text("no"), store), "Refused: no");
}

}  // namespace
}  // namespace tarnwick::tools
