// One call of a built-in tool, as a program: the Python tests compare what a model receives
// from a tool an agent called with the same call made here, on the same fixture tree.
//
//   run_tool [--time] TOOL WORKING_DIR ARGUMENTS_JSON [KNOWLEDGE_DIR]
//
// TOOL is read_file, write_file, edit_file, grep, glob, list_directory or knowledge (which
// needs KNOWLEDGE_DIR). Prints the outcome event as one compact JSON line {"data": ..,
// "name": ..}; exits 2 on a usage error. With --time, standard error also gets
// "call_us N": the call alone, without the program's start (the benchmarks compare it).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/knowledge/store.hpp"
#include "json/json.hpp"
#include "runtime/executor.hpp"
#include "tools/grep/tool.hpp"
#include "tools/knowledge.hpp"
#include "tools/workspace/file_tools.hpp"
#include "tools/workspace/survey_tools.hpp"

namespace {

using namespace tarnwick;

std::optional<Tool> tool_named(std::string_view name, const char* knowledge_dir) {
  if (name == "read_file") return tools::ReadFileTool{}.to_tool();
  if (name == "write_file") return tools::WriteFileTool{}.to_tool();
  if (name == "edit_file") return tools::EditFileTool{}.to_tool();
  if (name == "grep") return tools::GrepTool{}.to_tool();
  if (name == "glob") return tools::GlobTool{}.to_tool();
  if (name == "list_directory") return tools::ListDirectoryTool{}.to_tool();
  if (name == "knowledge" && knowledge_dir) {
    auto store = Knowledge::load(std::filesystem::path(knowledge_dir));
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      return std::nullopt;
    }
    return tools::KnowledgeTool{*store}.to_tool();
  }
  return std::nullopt;
}

// co_spawn needs a default-constructible value.
boost::asio::awaitable<std::optional<Event>> call(Tool tool, Json arguments, ToolContext context) {
  co_return co_await tool.call(std::move(arguments), std::move(context));
}

}  // namespace

int main(int argc, char** argv) {
  const bool timed = argc > 1 && std::string_view(argv[1]) == "--time";
  if (timed) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: run_tool [--time] TOOL WORKING_DIR ARGUMENTS_JSON [KNOWLEDGE_DIR]\n");
    return 2;
  }
  auto tool = tool_named(argv[1], argc > 4 ? argv[4] : nullptr);
  if (!tool) {
    std::fprintf(stderr, "unknown tool %s\n", argv[1]);
    return 2;
  }
  auto arguments = json::parse(argv[3]);
  if (!arguments) {
    std::fprintf(stderr, "arguments are not JSON: %s\n", arguments.error().message().c_str());
    return 2;
  }
  ToolContext context(argv[2]);
  const auto started = std::chrono::steady_clock::now();
  auto work = call(std::move(*tool), std::move(*arguments), std::move(context));
  auto future = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                      std::move(work), boost::asio::use_future);
  const std::optional<Event> event = future.get();
  if (timed)
    std::fprintf(stderr, "call_us %lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));
  if (!event) {
    std::fprintf(stderr, "the tool answered nothing\n");
    return 1;
  }
  Json out = Json::object();
  out["name"] = event->name();
  out["data"] = event->data();
  std::printf("%s\n", json::compact(out).c_str());
  return 0;
}
