/*
 * Pins down the task tool as a model service meets it: the exact description, the exact argument
 * schema, and the settings around them. A TaskTool is converted to a plain Tool in each test; one
 * test compares its parts with the two literals below, the other sends sample arguments through
 * the compiled schema. No handler is called here, so the tests cover what the tool declares and
 * accepts, not what its actions do. A wording change in the tool has to be repeated in the
 * literals, because both are compared whole.
 */
#include "tools/task/tool.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace tarnwick::tools {
namespace {

// Adjacent literals are joined with nothing between them, so each piece must carry its own line
// break or trailing space. The last piece ends without a newline, and a stray one would fail the
// comparison.
constexpr std::string_view kDescription =
    "Read and write tasks in the Tessary. One `action` per call.\n"
    "\n"
    "- `task` answers with a markdown task block.\n"
    "- `result` answers with a finished task's result and the file holding it: how you pick up "
    "what another agent produced.\n"
    "- `list` answers with a bullet summary, capped at 50 tasks. Narrow the `tql` or order it "
    "with `ORDER BY` rather than re-running it.\n"
    "- `create` opens a task and stamps you as its `reporter`. `edit` replaces the task or label "
    "of one that exists.\n"
    "- This tool cannot transition status: finish with `finish` (`failed` is reserved for system "
    "outcomes like an exhausted schema-retry budget or a breached limit).\n"
    "- ALWAYS finish your current task with `finish` before the response ends, or it stays "
    "`in_progress` and the loop re-picks it.\n"
    "\n"
    "## When NOT to use\n"
    "\n"
    "- Finish your current task: call `finish`.\n"
    "- Find code or files: use `grep` / `glob`.";

// The argument schema as a model service receives it (compact, keys sorted).
constexpr std::string_view kSchema =
    R"({"allOf":[{"if":{"properties":{"action":{"const":"create"}},"required":["action"]},"then":{"required":["task"]}}],"description":"Read or write tasks through one action.","examples":[{"action":"task"},{"action":"result","id":"t-3"},{"action":"list"},{"action":"list","tql":"review AND task.status = todo"},{"action":"list","tql":"task.input ~ \"retry budget\" AND task.assignee IS EMPTY"},{"action":"list","tql":"task.status = finished ORDER BY task.finished DESC"},{"action":"list","tql":"task.finished IS EMPTY ORDER BY task.created"},{"action":"list","tql":"task.failed > -1h ORDER BY task.failed DESC"},{"action":"create","label":"review","task":"Check the retry budget on the upload path."},{"action":"edit","id":"t-3","label":"review"}],"properties":{"action":{"description":"Read: `task`, `result`, `list`. Write: `create`, `edit`.","enum":["task","result","list","create","edit"],"type":"string"},"id":{"description":"Task ID (e.g. `t-3`). Used by `task`, `result`, `edit`. Defaults to the agent's current task. Ignored by `create`, `list`.","type":"string"},"label":{"description":"For `create` or `edit` (optional): the task's label scope, which decides who picks it up: every agent serving that label may claim it. A task carries at most one label, and on `edit` the new one replaces the current one.","type":"string"},"task":{"description":"For `create` (required) or `edit` (optional): the task body, any JSON value (string, object, array, scalar).","type":["string","object","array","number","boolean"]},"tql":{"description":"For `list`: which tasks to answer with, in TQL. Task fields are `task.id`, `task.label`, `task.status`, `task.pending`, `task.cancelled`, `task.assignee`, `task.input`, `task.result`, `task.errors`, `task.created`, `task.started`, `task.finished`, `task.failed`. Event fields are `event.name`, `event.agent_id`, `event.task_id`, `event.label`, `event.created`, `event.data`. A query combining both selects task-event pairs linked by `event.task_id`, then returns each referenced task once. Operators are `=`, `!=`, `IN (a, b)`, `NOT IN (a, b)`, `IS EMPTY`, `IS NOT EMPTY`; text fields take case-insensitive `~` and `!~`; time fields take `>`, `>=`, `<`, `<=` against a date like `2026-08-24` or an offset like `-30m`, `-2h`, `-7d`, `-1w`. Combine terms with `AND`, `OR`, `NOT`, and parentheses. Close with `ORDER BY <field> ASC|DESC`. A lone value selects `task.label`; quote it when it contains spaces or query words. A lone `t-N` selects `task.id` instead. Status is `todo`, `in_progress`, `finished`, or `failed`. Leave out to answer with every task.","type":"string"}},"required":["action"],"type":"object"})";

TEST(TaskTool, Settings) {
  Tool tool = TaskTool{};
  EXPECT_EQ(tool.name, "task");
  EXPECT_EQ(tool.description(), kDescription);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(tool.schema(), nullptr);
  // Compaction drops whitespace before the comparison, so the layout of the schema where it is
  // declared does not matter, while a changed word, key or enum order does.
  EXPECT_EQ(json::compact(tool.schema()->source()), kSchema);
  EXPECT_EQ(tool.timeout, ToolTimeout::none());
  EXPECT_FALSE(tool.concurrent);
  EXPECT_NE(tool.handler(), nullptr);
  // The registration check returns a value only for a tool that has both a description and a
  // handler.
  EXPECT_TRUE(Tool::require_description_and_handler(tool).has_value());
}

TEST(TaskTool, SchemaChecksTheActionsArguments) {
  Tool tool = TaskTool{};
  struct Case {
    Json arguments;
    bool accepted;
  };
  // `create` alone fails through the `if`/`then` rule that requires `task`, and passes with `task`
  // 3 because a number is among the allowed types. `close` is not in the enum. `edit` does not
  // need `task`, yet a null one is refused since null is not a listed type. An undeclared key
  // passes because the schema does not forbid additional properties.
  const Case cases[] = {
      {{{"action", "list"}}, true},
      {{{"action", "create"}}, false},
      {{{"action", "create"}, {"task", 3}}, true},
      {{{"action", "close"}}, false},
      {{{"action", "edit"}, {"task", nullptr}}, false},
      {{{"action", "list"}, {"undeclared", 1}}, true},
  };
  // The arguments are printed on failure because the cases carry no label of their own.
  for (const auto& c : cases)
    EXPECT_EQ(tool.schema()->validate(c.arguments).has_value(), c.accepted) << c.arguments.dump();
}

}  // namespace
}  // namespace tarnwick::tools
