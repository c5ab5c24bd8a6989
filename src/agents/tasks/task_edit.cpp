// Editing a task's input and label in place (the `task` tool's edit action).
#include <utility>

#include "agents/tasks/tessary.hpp"
#include "json/json.hpp"

namespace tarnwick {

std::expected<void, TaskError> Tessary::edit_task(std::string_view id, std::optional<Json> input,
                                                  std::optional<std::string> label) {
  if (refuse_reentry("Tessary::edit_task"))
    return std::unexpected(
        TaskError::message_text(TessaryError::reentered("Tessary::edit_task").message()));
  if (input && json::nests_deeper_than(*input))
    return std::unexpected(TaskError::message_text(json::too_deep_message("the task input")));
  const bool relabelled = label.has_value();
  if (!table_.edit_task(id, std::move(input), std::move(label)))
    return std::unexpected(TaskError::not_found(std::string(id)));
  // A finish call waiting on a label query may now select it, or no longer.
  if (relabelled) control_.status_changed();
  return {};
}

}  // namespace tarnwick
