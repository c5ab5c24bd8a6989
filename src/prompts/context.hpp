// What a task's conversation opens with: the context values an agent's role template may
// use (task id, date, working directory, platform and release, what is left of the run's
// limits, and `context`, all of them as a bulleted block), the schema notes told to a model,
// and the first user message and reply made from a task's input.
//
// Nothing here fails: an unknown fact is the empty text, a missing "uname" an empty release,
// a clock before the Unix epoch the date 1970-01-01 and no time line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/policy.hpp"
#include "agents/stats.hpp"
#include "agents/tasks/reply.hpp"
#include "agents/tasks/task.hpp"
#include "json/value.hpp"
#include "prompts/directives.hpp"
#include "prompts/render.hpp"
#include "providers/types.hpp"
#include "runtime/process.hpp"
#include "schemas/schema.hpp"

namespace tarnwick::prompts {

using prompt::Values;

// The eight lines of the context block, each kept only when a value it names is non-empty.
inline constexpr std::string_view kContextBlock = R"(
- Task: {{ task_id }}
- Date: {{ date }}
- Working directory: {{ dir }}
- Platform: {{ platform }} {{ os_version }}
- Turns remaining: {{ turns_remaining }}
- Input tokens remaining: {{ input_tokens_remaining }}
- Output tokens remaining: {{ output_tokens_remaining }}
- Time remaining: {{ time_remaining }}
)";

// The facts a context is built from that come from outside the session: the platform
// release, the system clock and the run clock.
struct ContextFacts {
  std::string os_version;
  // Whole seconds since the Unix epoch; negative before it.
  std::int64_t now_seconds = 0;
  // The run clock in milliseconds; none when it has no reading.
  std::optional<std::uint64_t> clock_reading;

  // The release from "uname -r", the system clock now and `stats`'s run clock.
  static ContextFacts gather(const Stats& stats);
};

// The ten pairs, in order: task_id, date, dir, platform, os_version, turns_remaining,
// input_tokens_remaining, output_tokens_remaining, time_remaining, context. Runs "uname -r"
// on the calling thread when the release is not known yet (`os_release`).
Values context_values(const std::filesystem::path& dir, const Policy& policy, const Stats& stats,
                      std::string_view task_id);
// The same from given facts.
Values context_values(const std::filesystem::path& dir, const Policy& policy, const Stats& stats,
                      std::string_view task_id, const ContextFacts& facts);

// The context block of `values` (the first pair of a name counts): the lines that named a
// non-empty value, joined by "\n"; empty when none is kept.
std::string render_context(const Values& values);

// The standard output of "uname -r" (spawned directly, no shell), lossy UTF-8 and trimmed;
// empty when it cannot be started or waited for. Exit status and standard error are ignored.
// The release cannot change while the process lives: the program runs on the first use only
// (again after an empty answer), and its answer is kept.
std::string os_release();
// The kept answer of `os_release`; none before it was found (so a caller on the executor
// knows whether asking would start a program).
std::optional<std::string> known_os_release();
// The standard output of `command`, lossy UTF-8 and trimmed; empty when it cannot be started
// or waited for.
std::string trimmed_output(const runtime::Command& command);

// "macos" on macOS; "linux", "freebsd", ... elsewhere (the lower-case system name).
std::string_view platform_name();

// The UTC date of `seconds` since the epoch as YYYY-MM-DD; 1970-01-01 before the epoch.
std::string utc_date(std::int64_t seconds);

// `max_time` minus the run clock reading, in whole seconds followed by "s" ("0s" once
// passed); empty without a limit or without a reading.
std::string time_remaining(std::optional<std::chrono::nanoseconds> max_time,
                           std::optional<std::uint64_t> reading_ms);

// "\n\n" and the built-in `result_schema_required` with the schema's source document as
// two-space indented JSON. Overrides never apply.
std::string schema_directive(const Schema& schema);

// The rejected-arguments text: `arguments_rejected` (tool, violations) through `store`, and
// with a schema "\n\n" and `arguments_expected` (tool, the indented schema document).
std::string arguments_retry_detail(std::string_view tool, std::string_view violations,
                                   const std::optional<Json>& schema, const DirectiveStore& store);

// The task's input as the first user message: a text input as it is, any other input as
// indented JSON, then the schema note when the task has a result schema. One text block.
Message as_user_message(const Task& task);

// The first user reply from an input whose text, if any, has already been rendered.
Reply initial_reply_from(Task task);

// The first user reply of a task: a text input is rendered with
// `tessary.render_prompt(text, values)` first (its RenderError is returned as it is); other
// inputs are used as they are. `T` is the Tessary, or anything with that `render_prompt`.
template <class T>
std::expected<Reply, prompt::RenderError> initial_reply(const Task& task, const T& tessary,
                                                        const Values& values) {
  Task copy = task;
  if (copy.task().is_string()) {
    auto rendered =
        tessary.render_prompt(copy.task().template get_ref<const std::string&>(), values);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    copy.set_task(Json(std::move(*rendered)));
  }
  return initial_reply_from(std::move(copy));
}

}  // namespace tarnwick::prompts
