// ToolHost: the three operations of a session that the tool framework itself needs.
//
// A `ToolContext` reaches its session only through this interface for emitting events and
// offloading outputs, so the framework builds and is tested without the session type. The
// session (`Tessary`) implements it; tests use a fake. A host is shared between every call of
// a tool turn and the handlers it runs, possibly on several threads at once: implementations
// must be thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "event/event.hpp"

namespace tarnwick {

class Tessary;

namespace tools {

class ToolHost {
 public:
  virtual ~ToolHost() = default;

  // Stamps and records one event; answers the event as recorded.
  virtual Event emit_event(Event event) = 0;

  // Writes `content` whole to `tasks/<task_id>/outputs/<name>.txt` under the session directory
  // and answers that path relative to the session directory, or none when it could not be
  // written. Callers pass only names that are one safe path component.
  virtual std::optional<std::filesystem::path> write_tool_output(std::string_view task_id,
                                                                 std::string_view name,
                                                                 std::string_view content) = 0;

  // The session directory, as configured (it may be relative).
  virtual std::filesystem::path get_dir() const = 0;
};

}  // namespace tools
}  // namespace tarnwick
