// What the workspace tools share when they are built and called: the compiled-in schema
// documents and running the file work on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "event/event.hpp"
#include "json/json.hpp"
#include "runtime/blocking.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools::workspace {

// A built-in schema text parsed; the fixed texts always parse, an unreadable one would give
// the framework's any-object schema.
inline Json parse_builtin_schema(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Json{{"type", "object"}, {"properties", Json::object()}};
  return *std::move(parsed);
}

// The tool with `schema` compiled in; the built-in schemas always compile, a failing one
// would leave the tool's any-object schema.
inline Tool with_schema(Tool tool, const Json& schema) {
  auto compiled = tool.schema(schema);
  if (compiled) return *std::move(compiled);
  return tool;
}

// Runs `job` on the blocking pool and yields its event. `job` owns everything it touches
// (the arguments and a copy of the context), so an abandoned call leaves nothing dangling.
template <class F>
boost::asio::awaitable<Event> blocking_call(F job) {
  auto work = runtime::blocking(std::move(job));
  co_return co_await std::move(work);
}

// A workspace tool: `name`, `description`, `concurrent` and `schema` fixed, and a handler that
// reads `Args` and runs `work(args, context)`, the blocking work answering the outcome event,
// on the blocking pool.
template <class Args, class Work>
Tool blocking_tool(std::string name, std::string_view description, bool concurrent,
                   const Json& schema, Work work) {
  Tool tool = Tool::create(std::move(name)).description(description);
  tool.concurrent = concurrent;
  tool.handler_with_context<Args>([work](Args args, ToolContext context) {
    return blocking_call([work, args = std::move(args), context = std::move(context)] {
      return work(args, context);
    });
  });
  return with_schema(std::move(tool), schema);
}

}  // namespace tarnwick::tools::workspace
