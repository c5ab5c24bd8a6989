// TaskTool: the `task` tool as agents register it.
//
// The tool has no settings: converting a `TaskTool` gives the tool named "task" with its
// fixed description and argument schema, a handler that decodes `TaskArgs` and runs
// `tools::task::dispatch`, no time limit, not concurrent.
#pragma once

#include <string_view>

#include "json/value.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools {

struct TaskTool {
  // The tool. Its built-in schema always compiles.
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

namespace task {

// The tool's description, as given (the tool stores it trimmed).
std::string_view tool_description();
// The tool's argument schema document, parsed from its built-in text.
Json tool_schema_document();

}  // namespace task
}  // namespace tarnwick::tools
