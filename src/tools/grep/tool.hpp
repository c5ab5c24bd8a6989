// GrepTool: the `grep` tool, searching file contents by regular expression or code shape.
//
// The tool is concurrent and has a fixed time limit of 180 seconds. Its handler reads
// `GrepArgs`, resolves the context counts and runs the search on one thread of the blocking
// pool, raced against the run's draining; a shared stop flag, set on every way out of the
// handler (answer, drain, abandonment by the time limit), ends the worker at its next look:
// before each walk entry, every 64 KiB of a file and every few thousand matcher steps.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "event/event.hpp"
#include "json/value.hpp"
#include "prompts/directives.hpp"
#include "tools/grep/args.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools {

struct GrepTool {
  Tool to_tool() const;
  operator Tool() const { return to_tool(); }
};

namespace grep {

std::string_view tool_description();
Json tool_schema_document();

// The handler's body: exactly one event.
boost::asio::awaitable<Event> run(GrepArgs args, ToolContext context);

// The worker: builds the corpus under `working_dir` and searches it. Blocking.
Event search_corpus(const std::filesystem::path& working_dir, const Query& query,
                    const std::atomic<bool>& stop, const prompts::DirectiveStore& directives);

// Search workers still running (a worker abandoned by its call runs until its next look at
// the stop flag).
std::size_t active_searches();

}  // namespace grep
}  // namespace tarnwick::tools
