// The `task` tool's work: reading, listing, creating and editing the session's tasks.
//
// One call performs one action and answers with exactly one outcome event:
// "tool_call_finished" with a markdown answer, or "tool_call_failed" (kind
// "execution_failed") with a rendered directive. The tool never changes a task's status.
//
// Also here, because the event and finish tools need them too: which task a call means when
// it names none (`resolve_current_id`) and the model-facing text of a `TaskError`
// (`task_error_message`).
//
// Everything runs to completion without waiting: each `Tessary` operation used is a short
// locked step that answers copies, and no lock is held while an answer is built or a
// directive rendered.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/tasks/error.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "json/value.hpp"
#include "prompts/directives.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools::task {

// Why an argument value does not decode into `TaskArgs`; `message()` is one line.
struct ArgsError {
  std::string text;
  const std::string& message() const { return text; }
};

// The decoded arguments of one call, one variant per `action`.
struct TaskArgs {
  struct Task {
    std::optional<std::string> id;
  };
  struct Result {
    std::optional<std::string> id;
  };
  struct List {
    std::optional<std::string> tql;
  };
  struct Create {
    Json task;
    std::optional<std::string> label;
  };
  struct Edit {
    std::optional<std::string> id;
    std::optional<Json> task;
    std::optional<std::string> label;
  };
  using Value = std::variant<Task, Result, List, Create, Edit>;
  Value value;

  // `action` selects the variant; its fields are read by name from the same object and
  // every other key is ignored. A null optional field counts as absent.
  static std::expected<TaskArgs, ArgsError> from_json(const Json& value);
};

// At most this many tasks are shown by `list`.
inline constexpr std::size_t kListLimit = 50;
// Characters (Unicode scalars) of a list line's preview before it is cut.
inline constexpr std::size_t kPreviewChars = 80;

// One call of the tool: the handler's body.
Event dispatch(TaskArgs arguments, const ToolContext& context);

// The task a call without `id` means: the context's task id as it is; else, without an
// agent id, the "task_id_missing" failure; else the first in-progress task assigned to the
// agent in creation order (cancelled ones included); else the "task_not_assigned" failure.
std::expected<std::string, Event> resolve_current_id(const Tessary& tessary,
                                                     const ToolContext& context);

// The directive "task_transition_rejected" with `error` set to the error's display text.
std::string task_error_message(const TaskError& error, const prompts::DirectiveStore& directives);

// A JSON string as its text and a line feed; any other value as a fenced json block of the
// two-space indented document.
void push_value(std::string& answer, const Json& value);

// The first line of the input's text (a string's own text, else compact JSON), one trailing
// carriage return removed, cut to 80 characters followed by "…" when longer.
std::string task_preview(const Json& input);

// The list action's answer: the tasks `tql` selects (every task without one).
Event action_list(const Tessary& tessary, const std::optional<std::string>& tql,
                  const prompts::DirectiveStore& directives);

// The "tessary_unavailable" failure (its directive name recorded on the event).
Event tessary_unavailable(const prompts::DirectiveStore& directives);

}  // namespace tarnwick::tools::task
