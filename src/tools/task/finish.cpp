#include "tools/task/finish.hpp"

#include <string>
#include <utility>

#include "tools/event.hpp"

namespace tarnwick::tools {

namespace finish {
namespace {

constexpr std::string_view kToolName = "finish";

constexpr std::string_view kDescription =
    R"(Finish the current task with a structured final result.

- Pass one JSON object using the fields shown for the task.
- NEVER encode the object as a string, because the call will be rejected.
)";

// The handler's body: the arguments become the data of a "task_finished" call. Owns
// everything it touches, so an abandoned call leaves nothing behind.
asio::awaitable<Event> run(Json arguments, ToolContext context, SchemaPtr schema) {
  Json call = {{"name", event_names::kTaskFinished}, {"data", std::move(arguments)}};
  co_return co_await event::dispatch(std::move(call), std::move(context), std::move(schema),
                                    std::string(kToolName));
}

Tool base_tool(SchemaPtr schema) {
  Tool tool = Tool::create(std::string(kToolName)).description(kDescription);
  tool.handler_with_context<Json>(
      [schema = std::move(schema)](Json arguments, ToolContext context) {
        return run(std::move(arguments), std::move(context), schema);
      });
  return tool;
}

}  // namespace

std::string_view tool_description() {
  return kDescription;
}

}  // namespace finish

std::expected<Tool, ToolError> FinishTool::from_schema(const SchemaPtr& schema) {
  // The task schema compiled from this very document: share it instead of compiling again.
  if (schema) return finish::base_tool(schema).schema(schema);
  // Without one the tool is always the same: built once per process (never destroyed, as
  // agents may still ask while static objects are torn down), then copied.
  static const auto* const builtin = new std::expected<Tool, ToolError>(
      finish::base_tool(nullptr).schema(event::task_finished_schema(nullptr)));
  return *builtin;
}

Tool FinishTool::to_tool() const {
  auto built = from_schema(nullptr);
  if (built) return *std::move(built);
  // The built-in document always compiles; should it not, the tool keeps the framework's
  // any-object schema rather than aborting.
  return finish::base_tool(nullptr);
}

}  // namespace tarnwick::tools
