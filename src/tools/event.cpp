#include "tools/event.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/tasks/tessary.hpp"
#include "embedded.hpp"
#include "json/json.hpp"
#include "prompts/context.hpp"
#include "tools/outcome.hpp"
#include "tools/task/mod.hpp"

namespace tarnwick::tools {

namespace event {
namespace {

constexpr std::string_view kToolName = "event";

constexpr std::string_view kDescription = R"(Report an event about the current task.

- To complete the task, call `event({"name":"task_finished","data":{...}})`, replacing `...` with the final result fields.
- To report an event without completing the task, set `name` to that event's name and put any event details in `data`. `task_failed` reports a failure without completing the task.
)";

// The built-in documents are fixed valid JSON; an unreadable one (never the case) reads as
// an empty object schema rather than aborting.
Json parse_builtin(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Json{{"type", "object"}};
  return *std::move(parsed);
}

// g++ 12 takes Asio's coroutine frame (aligned_alloc, freed by its own delete) for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The steps that finish the current task for a "task_finished" call. The call answers once
// the task's files are written and its "task_finished" is out.
asio::awaitable<Event> complete_task(std::shared_ptr<Tessary> tessary, Json data,
                                     ToolContext context, SchemaPtr schema,
                                     std::string tool_name) {
  auto id = task::resolve_current_id(*tessary, context);
  if (!id) co_return std::move(id.error());

  auto stored = tessary->set_result(*id, std::move(data));
  if (!stored) {
    std::optional<Json> shown;
    if (schema) shown = schema->source();
    co_return tool_failure(prompts::arguments_retry_detail(tool_name, stored.error().message(),
                                                           shown, context.directives),
                           "schema_failed");
  }

  if (context.finish_after_results) {
    *context.finish_after_results = *id;
  } else {
    auto finished = co_await tessary->finalize(*id, Status::Finished,
                                               context.agent_id.value_or(std::string()));
    if (!finished)
      co_return Event::tool_call_failed(
          task::task_error_message(finished.error(), context.directives));
  }
  Event outcome = Event::tool_call_finished(fmt::format("Task {} marked finished", *id));
  prepend_repair_paths(outcome, stored->repairs);
  co_return outcome;
}
#pragma GCC diagnostic pop

// Publishes an event of any other name through the session.
Event publish_custom(Tessary& tessary, std::string name, Json data, const ToolContext& context) {
  // Owned texts first: the pairs only view them.
  std::vector<std::pair<std::string, std::string>> values;
  values.emplace_back("data", json_template_value(data));
  if (data.is_object())
    for (const auto& [key, member] : data.items())
      values.emplace_back(key, json_template_value(member));
  std::vector<prompts::Pair> pairs;
  pairs.reserve(values.size());
  for (const auto& [key, value] : values) pairs.push_back({key, value});

  std::optional<std::string> text = context.directives.render_override(name, pairs);

  Event published = Event(name)
                        .data(std::move(data))
                        .task_id(context.task_id.value_or(std::string()))
                        .agent_id(context.agent_id.value_or(std::string()));
  if (text) published.directive(name);
  (void)tessary.emit_event(std::move(published));

  if (!text) return Event::tool_call_finished(fmt::format("Event {} published", name));
  return Event::tool_call_finished(std::move(*text)).directive(std::move(name));
}

// The handler's body; owns everything it touches, so an abandoned call leaves nothing
// behind.
asio::awaitable<Event> run(Json arguments, ToolContext context, SchemaPtr schema,
                           std::string tool_name) {
  co_return co_await dispatch(std::move(arguments), std::move(context), std::move(schema),
                              std::move(tool_name));
}

}  // namespace

bool is_reserved_name(std::string_view name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

std::string reserved_name_message(std::string_view name) {
  return fmt::format(
      "Event name `{}` is reserved for the system and cannot be published; choose another name.",
      name);
}

std::string_view tool_description() {
  return kDescription;
}

Json finish_schema_document() {
  return parse_builtin(tarnwick_data_finish);
}

Json event_schema_document() {
  return parse_builtin(tarnwick_data_event);
}

Json task_finished_schema(const SchemaPtr& schema) {
  if (schema) return schema->source();
  return finish_schema_document();
}

Json event_arguments_schema(const SchemaPtr& schema) {
  Json document = event_schema_document();
  Json shape = task_finished_schema(schema);
  // The fixed document has this member; the guard keeps a changed one from throwing.
  auto all_of = document.find("allOf");
  if (all_of != document.end() && all_of->is_array() && !all_of->empty()) {
    Json& first = (*all_of)[0];
    if (first.is_object()) {
      Json& then = first["then"];
      if (then.is_object()) then["properties"]["data"] = std::move(shape);
    }
  }
  return document;
}

std::string json_template_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::compact(value);
}

// g++ 12 takes Asio's coroutine frame (aligned_alloc, freed by its own delete) for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Event> dispatch(Json arguments, ToolContext context, SchemaPtr schema,
                                std::string tool_name) {
  const std::shared_ptr<Tessary> tessary = context.tessary();
  if (!tessary) co_return task::tessary_unavailable(context.directives);

  std::string name;
  Json data = Json::object();
  if (arguments.is_object()) {
    if (auto it = arguments.find("name"); it != arguments.end() && it->is_string())
      name = it->get<std::string>();
    if (auto it = arguments.find("data"); it != arguments.end()) data = *it;
  }

  if (is_reserved_name(name)) co_return Event::tool_call_failed(reserved_name_message(name));
  if (name == event_names::kTaskFinished)
    co_return co_await complete_task(tessary, std::move(data), std::move(context),
                                     std::move(schema), std::move(tool_name));
  co_return publish_custom(*tessary, std::move(name), std::move(data), context);
}
#pragma GCC diagnostic pop

}  // namespace event

namespace {

// The tool with everything but the argument schema set; the handler keeps `schema`.
Tool base_tool(std::string name, std::string_view description, SchemaPtr schema) {
  Tool tool = Tool::create(name).description(description);
  tool.handler_with_context<Json>(
      [schema = std::move(schema), name](Json arguments, ToolContext context) {
        return event::run(std::move(arguments), std::move(context), schema, name);
      });
  return tool;
}

}  // namespace

namespace {
std::expected<Tool, ToolError> build_event_tool(const SchemaPtr& schema) {
  Tool tool = base_tool(std::string(event::kToolName), event::tool_description(), schema);
  return std::move(tool).schema(event::event_arguments_schema(schema));
}
}  // namespace

std::expected<Tool, ToolError> EventTool::from_schema(const SchemaPtr& schema) {
  if (schema) return build_event_tool(schema);
  // Without a task schema the tool is always the same: built once per process (never
  // destroyed, as agents may still ask while static objects are torn down), then copied.
  static const auto* const builtin = new std::expected<Tool, ToolError>(build_event_tool(nullptr));
  return *builtin;
}

Tool EventTool::to_tool() const {
  auto built = from_schema(nullptr);
  if (built) return *std::move(built);
  // The built-in documents always compile; should they not, the tool keeps the framework's
  // any-object schema rather than aborting.
  return base_tool(std::string(event::kToolName), event::tool_description(), nullptr);
}

}  // namespace tarnwick::tools
