// EventTool: the `event` tool, which publishes an event about the current task; given the
// name "task_finished" it ends the task as `finish` does (tools/task/finish.hpp).
//
// Its argument schema is the built-in event document with the task's result schema put in
// as the shape of `data` for "task_finished", so the model sees the expected result.
//
// Names the statistics and run limits act on ("run_started", "run_finished",
// "task_started", "turn_started", "request_finished") are refused with an ordinary failed
// call: published by a model they would freeze or restart the run clock, forge turns or
// forge token usage.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "event/event.hpp"
#include "json/value.hpp"
#include "schemas/schema.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools {

struct EventTool {
  // The tool built for a task's result schema (none: the built-in result document). The
  // handler keeps `schema` (shared) for the rejection texts. Fails only when the merged
  // argument document does not compile ("tool `event` declares a schema that does not
  // compile: {}"), e.g. when the task schema nests too deep to be put inside it.
  static std::expected<Tool, ToolError> from_schema(const SchemaPtr& schema);

  // The tool built without a task schema.
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

namespace event {

// Event names a model may not publish: the system's own records that the statistics and
// run limits count.
inline constexpr std::array<std::string_view, 5> kReservedNames = {
    event_names::kRunStarted, event_names::kRunFinished, event_names::kTaskStarted,
    event_names::kTurnStarted, event_names::kRequestFinished};
bool is_reserved_name(std::string_view name);
// "Event name `{}` is reserved for the system and cannot be published; choose another name."
std::string reserved_name_message(std::string_view name);

// The tool's description, as given (the tool stores it trimmed).
std::string_view tool_description();

// The parsed built-in documents.
Json finish_schema_document();
Json event_schema_document();

// A copy of the schema's source document; the built-in result document without a schema.
Json task_finished_schema(const SchemaPtr& schema);

// The event tool's argument document: the built-in one with
// allOf[0].then.properties.data replaced by `task_finished_schema(schema)`.
Json event_arguments_schema(const SchemaPtr& schema);

// A JSON string's own text, unquoted; any other value as compact JSON (keys sorted).
std::string json_template_value(const Json& value);

// The work of both tools; answers the outcome event. `schema` is the task schema the tool
// was built with (shown in rejection texts), `tool_name` the calling tool's name.
asio::awaitable<Event> dispatch(Json arguments, ToolContext context, SchemaPtr schema,
                                std::string tool_name);

}  // namespace event
}  // namespace tarnwick::tools
