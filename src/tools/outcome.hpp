// Tool outcomes: the accepted forms of a handler's event, the failure events the framework
// builds itself, repair notes, and capping the outputs of one model reply by offloading large
// ones to files of the session with a short notice and preview in their place.
//
// Accepted forms after `validate_tool_event` (data always an object):
//   "tool_call_finished": output (text); repairs (non-empty list of texts) when present;
//                         never output_path (only cap_results adds it)
//   "tool_call_failed":   message (text); kind "execution_failed", "schema_failed" or
//                         "not_found"; repairs (list of texts) when present; never `reason`
//
// Offloaded outputs go to `tasks/<task id>/outputs/<name>.txt` of the session directory. The
// name is the call id when that is one safe path component; otherwise, and for a second call
// of the same reply with the same id, a safe name is derived, so nothing is written outside
// the task's outputs folder and no two calls share a file. The event keeps the relative path
// (`output_path`); the notice shows the model the absolute one, because the model's tools
// resolve relative paths against the agent's working directory, not the process's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "event/event.hpp"
#include "prompts/directives.hpp"
#include "tools/tool.hpp"

namespace tarnwick::tools {

// Event constructors and editors of the framework (static members of `Event` in spirit; they
// live here so the event record stays free of tool concerns).

// "tool_call_failed" with data {"kind": kind, "message": message}.
Event tool_failure(std::string message, std::string kind);

// "tool_call_failed" (kind "execution_failed") whose message is the directive
// "tool_timed_out" rendered with "tool" and "milliseconds" (whole milliseconds of `limit`),
// the agent's override first; its directive is "tool_timed_out".
Event tool_timed_out(std::string_view tool_name, ToolTimeout::Duration limit,
                     const prompts::DirectiveStore& directives);

// "{path} retyped", or "retyped" for the empty path (the root of the argument value).
std::string repair_note(std::string_view instance_path);

// Puts `notes` in front of the text elements of the event's `repairs` list (other elements
// are dropped; a `repairs` that is not a list counts as empty). An empty result leaves the
// event untouched, and so does data that is not an object.
void prepend_repairs(Event& event, std::span<const std::string> notes);
// The same with repaired instance paths, each turned into its repair note.
void prepend_repair_paths(Event& event, std::span<const std::string> instance_paths);

// Sets data.output_path to the path as text (ill-formed UTF-8 replaced). Data that is not an
// object is left alone.
void set_output_path(Event& event, const std::filesystem::path& path);

namespace tool {

inline constexpr std::size_t kMaxInlineOutput = 50'000;
inline constexpr std::size_t kReplyBudget = 200'000;
inline constexpr std::size_t kMaxPreview = 2'000;
inline constexpr std::string_view kPersistedOpen = "<persisted-output>";
inline constexpr std::string_view kPersistedClose = "</persisted-output>";
// Longest call id used as a file stem as it is.
inline constexpr std::size_t kMaxOutputName = 128;

// The accepted event, normalized, or the "invalid event" / "invalid failure kind" failure
// naming the tool in its place.
Event validate_tool_event(std::string_view tool_name, Event event);

// One tool call of a reply, as `cap_results` needs it.
struct CallRef {
  std::string_view id;
  std::string_view tool_name;
};

// Caps the outcome events of one reply in place: empty outputs become the
// "tool_output_empty" text; outputs over 50,000 bytes are offloaded; then, while the outputs
// and failure messages together exceed 200,000 bytes, the largest inline output (the later
// call on equal lengths) is offloaded. The i-th call pairs with the i-th event.
void cap_results(std::span<const CallRef> calls, std::span<Event> events,
                 const ToolContext& context);

// The first step of `cap_results`: empty outputs become the "tool_output_empty" text.
void fill_empty_outputs(std::span<const CallRef> calls, std::span<Event> events,
                        const ToolContext& context);

// Whether `cap_results` would write any output to a file: one over 50,000 bytes, or the
// reply over its 200,000. Asked after `fill_empty_outputs`, whose texts count too. A turn
// that needs no file keeps the capping on its own thread.
bool may_offload(std::span<const Event> events);

// Offloads one output: needs a session and a task id (one safe path component). Writes the
// whole output, replaces it by the offload notice and answers the relative path; on any
// failure the output is unchanged and the answer is none. `name` is the file stem: used as
// it is when it is safe, else replaced by a derived safe name.
std::optional<std::filesystem::path> write_out(std::string& output, const ToolContext& context,
                                               std::string_view name);

// "{} B" below 1,024 bytes, "{:.1} KB" below 1,048,576, else "{:.1} MB".
std::string size_text(std::size_t bytes);

// Bytes of the preview: at most 2,000, on a character boundary, and ending just after the
// last newline inside that span when there is one.
std::size_t preview_length(std::string_view output);

// True for one safe path component: not empty, not "." or "..", at most 128 bytes, valid
// UTF-8, no "/", "\", NUL or other control character.
bool is_safe_output_name(std::string_view name);
// `name` when it is safe, else "call-" and 16 hex digits of a hash of it.
std::string safe_output_name(std::string_view name);

}  // namespace tool
}  // namespace tarnwick::tools
