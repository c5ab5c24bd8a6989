#include "tools/task/tool.hpp"

#include <utility>

#include "embedded.hpp"
#include "json/json.hpp"
#include "tools/task/mod.hpp"

namespace tarnwick::tools {

namespace task {
namespace {

constexpr std::string_view kToolName = "task";

constexpr std::string_view kDescription =
    R"(Read and write tasks in the Tessary. One `action` per call.

- `task` answers with a markdown task block.
- `result` answers with a finished task's result and the file holding it: how you pick up what another agent produced.
- `list` answers with a bullet summary, capped at 50 tasks. Narrow the `tql` or order it with `ORDER BY` rather than re-running it.
- `create` opens a task and stamps you as its `reporter`. `edit` replaces the task or label of one that exists.
- This tool cannot transition status: finish with `finish` (`failed` is reserved for system outcomes like an exhausted schema-retry budget or a breached limit).
- ALWAYS finish your current task with `finish` before the response ends, or it stays `in_progress` and the loop re-picks it.

## When NOT to use

- Finish your current task: call `finish`.
- Find code or files: use `grep` / `glob`.
)";

// The handler's body; owns its arguments and its copy of the context.
asio::awaitable<Event> run(TaskArgs arguments, ToolContext context) {
  co_return dispatch(std::move(arguments), context);
}

}  // namespace

std::string_view tool_description() {
  return kDescription;
}

Json tool_schema_document() {
  auto parsed = json::parse(tarnwick_data_task);
  // The built-in text is fixed valid JSON; an unreadable one would leave the default schema.
  if (!parsed) return Json{{"type", "object"}, {"properties", Json::object()}};
  return *std::move(parsed);
}

}  // namespace task

Tool TaskTool::to_tool() const {
  Tool tool = Tool::create(std::string(task::kToolName)).description(task::tool_description());
  tool.handler_with_context<task::TaskArgs>([](task::TaskArgs arguments, ToolContext context) {
    return task::run(std::move(arguments), std::move(context));
  });
  auto with_schema = tool.schema(task::tool_schema_document());
  // The built-in schema always compiles; should it not, the tool keeps the framework's
  // any-object schema rather than aborting.
  if (with_schema) return *std::move(with_schema);
  return tool;
}

}  // namespace tarnwick::tools
