// Editing a task's input and label in place (the `task` tool's edit action).
#include <utility>

#include "agents/tasks/tessary.hpp"

namespace tarnwick {

std::expected<void, TaskError> Tessary::edit_task(std::string_view id, std::optional<Json> input,
                                                  std::optional<std::string> label) {
  if (refuse_reentry("Tessary::edit_task"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::edit_task").message()));
  if (input && json::nests_deeper_than(*input))
    return std::unexpected(TaskError::message_text(json::too_deep_message("the task input")));
  const std::string key(id);
  // The lookup and the replacement are one step under the task table's lock.
  const bool found = tasks_.with([&](TaskTable& t) {
    auto it = t.find(key);
    if (it == t.end()) return false;
    if (input) it->second.task.set_task(std::move(*input));
    if (label) {
      // The todo index is by label: take the task out under its old one.
      t.unindex(it->second.task);
      it->second.task.set_label(std::move(label));
      t.index(it->second.task);
    }
    return true;
  });
  if (!found) return std::unexpected(TaskError::not_found(key));
  return {};
}

}  // namespace tarnwick
