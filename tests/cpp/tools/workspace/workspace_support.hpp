// Helpers for the workspace tool tests: files in a scratch folder, calls through the tools'
// handlers, and the text of an outcome.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "event/event.hpp"
#include "json/json.hpp"
#include "persistence/temp_dir.hpp"
#include "tools/fake_host.hpp"
#include "tools/tool.hpp"

namespace tarnwick::testing {

inline void put_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The output of a finished event or the message of a failed one.
inline std::string text_of(const Event& e) {
  const Json& d = e.data();
  if (e.name() == "tool_call_finished") return d.value("output", std::string("<no output>"));
  return d.value("message", std::string("<no message>"));
}

inline bool finished(const Event& e) {
  return e.name() == "tool_call_finished";
}

class WorkspaceToolTest : public TempDirTest {
 protected:
  Event call(const tools::Tool& tool, Json arguments) {
    return run_sync(tool.call(std::move(arguments), tools::ToolContext(dir_)));
  }
  tools::ToolContext context() const { return tools::ToolContext(dir_); }
};

}  // namespace tarnwick::testing
