// What the workspace tools share when they are built and called: the compiled-in schema
// documents and running the file work on the blocking pool, with a stop flag for the work
// that reads as much as the workspace holds.
#pragma once

#include <atomic>
#include <memory>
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

// Sets the flag when the frame that holds it ends, however it ends: answered, or cancelled
// because the call was given up on.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { flag->store(true, std::memory_order_relaxed); }
};

// Runs `job(stop)` on the blocking pool and yields its event; the flag is set as soon as the
// wait ends, so a job given up on (time limit, draining) ends at its next look at it.
template <class F>
boost::asio::awaitable<Event> stoppable_call(F job) {
  StopOnExit stop;
  auto work = runtime::blocking([job = std::move(job), flag = stop.flag] { return job(*flag); });
  co_return co_await std::move(work);
}

// A read-only workspace tool whose work can take as long as the workspace is large: as
// `blocking_tool`, with `work(args, context, stop)`. A call given up on (its time limit
// passed, or with `on_drain` the run draining: "tool call cancelled") stops the work.
template <class Args, class Work>
Tool stoppable_tool(std::string name, std::string_view description, bool concurrent,
                    const Json& schema, bool on_drain, Work work) {
  Tool tool = Tool::create(std::move(name)).description(description);
  tool.concurrent = concurrent;
  tool.set_handler(
      tool::read_arguments_then<Args>(
          tool.name,
          [work](Args args, ToolContext context) {
            return stoppable_call([work, args = std::move(args),
                                   context = std::move(context)](const std::atomic<bool>& stop) {
              return work(args, context, stop);
            });
          }),
      Abandonment{.on_drain = on_drain, .prompt = true});
  return with_schema(std::move(tool), schema);
}

}  // namespace tarnwick::tools::workspace
