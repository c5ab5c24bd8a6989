// FinishTool: the `finish` tool, which ends the current task with a structured result.
//
// Its argument schema is the task's result schema (a copy of its source document; the
// built-in "Final result fields" document when the task has none), so the model sees the
// shape of the expected result. A call offers the arguments as the task's result and marks
// the task finished, through `tools::event::dispatch` with the name "task_finished".
#pragma once

#include <expected>
#include <string_view>

#include "schemas/schema.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools {

struct FinishTool {
  // The tool built for a task's result schema (none: the built-in one). The handler keeps
  // `schema` (shared) for the rejection texts.
  static std::expected<Tool, ToolError> from_schema(const SchemaPtr& schema);

  // The tool built without a task schema.
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

namespace finish {

// The tool's description, as given (the tool stores it trimmed).
std::string_view tool_description();

}  // namespace finish
}  // namespace tarnwick::tools
