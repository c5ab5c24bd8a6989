// grep_search: the grep tool's search from the command line, for trying patterns and timing
// the search as a whole program.
//
//   grep_search [--mode files|count|content] [--head-limit N] [--code] [-i] PATTERN [PATH]
//
// Searches PATH (default: the current directory) as the `grep` tool would for an agent whose
// working directory is the current one, and prints the tool's output (or its failure text).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/grep/tool.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick::tools::grep;
  Query query;
  std::optional<std::string> pattern;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--mode" && i + 1 < argc) {
      std::string_view mode = argv[++i];
      query.mode = mode == "content" ? OutputMode::Content
                   : mode == "count" ? OutputMode::Count
                                     : OutputMode::FilesWithMatches;
    } else if (arg == "--head-limit" && i + 1 < argc) {
      query.head_limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--code") {
      query.syntax = Syntax::Code;
    } else if (arg == "-i") {
      query.case_insensitive = true;
    } else if (!pattern) {
      pattern = std::string(arg);
    } else {
      query.path = std::string(arg);
    }
  }
  if (!pattern) {
    std::cerr << "usage: grep_search [--mode files|count|content] [--head-limit N] [--code] [-i] "
                 "PATTERN [PATH]\n";
    return 2;
  }
  query.pattern = *pattern;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::atomic<bool> stop{false};
  tarnwick::Event event = search_corpus(ec ? "." : cwd, query, stop, {});
  const auto& data = event.data();
  if (event.name() == "tool_call_finished") {
    std::cout << data.value("output", std::string()) << "\n";
    return 0;
  }
  std::cerr << data.value("message", std::string()) << "\n";
  return 1;
}
