// Trajectory: one task's conversation as one agent worked it, saved for people to read.
//
// Saved as `<dir>/trajectories/<id>.json` (two-space indented: "id", "model" when present,
// "replies" in the indented reply form, no final newline) and beside it `<id>.html`, a
// self-contained page without scripts in which every value is HTML-escaped. Nothing reads a
// trajectory back.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tasks/reply.hpp"
#include "agents/tasks/task.hpp"
#include "persistence/persistence.hpp"

namespace tarnwick {

struct Trajectory {
  std::string id;  // "<agent id>-<task id>"
  std::optional<std::string> model;
  std::vector<Reply> replies;  // a copy, taken when the trajectory was made

  // `id` is the agent id, "-" and the task id; the replies are copied in order.
  static Trajectory from_task(std::string_view agent_id, std::optional<std::string> model,
                              const Task& task);

  // The text of the JSON file. Fails only for a tool-result path that is not valid UTF-8.
  std::expected<std::string, ReplyWriteError> to_json_text() const;

  // The text of the HTML page. Values are escaped ("&", "<", ">"); ill-formed UTF-8 in them
  // is shown as U+FFFD so the page is always valid UTF-8.
  std::string to_html() const;

  // Writes the JSON file, then the page, each through `write_atomic` (which creates the
  // "trajectories" folder). Returns the first failure; a failure of the page leaves the JSON
  // file in place. An id that is not one plain file name (empty, or holding "/", "\" or NUL)
  // is refused before anything is written, so no id can reach outside `<dir>/trajectories`.
  std::expected<void, IoError> save(const std::filesystem::path& dir) const;
};

namespace trajectory {

// `<dir>/trajectories/<id>.json`, the id used unchanged.
std::filesystem::path trajectory_path(const std::filesystem::path& dir, std::string_view id);

// `<dir>/trajectories/<id>.html`: the JSON path with only its final ".json" replaced.
std::filesystem::path page_path(const std::filesystem::path& dir, std::string_view id);

// True when `id` is usable as one file name inside the trajectories folder.
bool is_safe_id(std::string_view id);

}  // namespace trajectory

}  // namespace tarnwick
