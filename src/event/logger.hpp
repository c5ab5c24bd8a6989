// The progress log: one short line on standard error per noteworthy event, used while a
// session has no event handler of its own. A line is a glyph, who acted and a one-line
// message, e.g. "→ agent-1 / t-3  started".
//
// Everything but `default_logger` is pure, so a line can be checked byte for byte; the logger
// only decides colour and writes. The log is for people: nothing reads it back, and a value
// missing from an event's data shows as "?" rather than failing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "event/event.hpp"
#include "json/value.hpp"

namespace tarnwick::event {

// The glyph that heads a line. Each has its character, an optional terminal colour and the
// length limit of the message it heads.
enum class Glyph { Dot, Arrow, Check, Cross, Retry, Bang, Space };

// "·", "→", "✓", "✗", "↻", "!" or " ".
std::string_view glyph_text(Glyph glyph);
// The SGR colour code (90, 36, 32, 31, 33, 33), none for the space.
std::optional<int> glyph_colour(Glyph glyph);
// 240 for failures, retries and warnings ("✗", "↻", "!"), 120 otherwise.
std::size_t glyph_limit(Glyph glyph);

struct LogMessage {
  Glyph glyph;
  std::string message;
  bool operator==(const LogMessage&) const = default;
};

// The glyph and message of an event given by its name and data; none for events not shown.
std::optional<LogMessage> default_log_message(std::string_view name, const Json& data);
std::optional<LogMessage> default_log_message(const Event& event);

// The summary of a "tool_call_started" call of `tool` with argument value `input`; none for
// calls that are not shown (`finish`, and `event` reporting "task_finished").
std::optional<std::string> log_tool_action(std::string_view tool, const Json& input);

// `text` on one line: runs of white space and control characters become one space, leading
// and trailing runs vanish, and past `limit` characters (Unicode scalars) the rest is replaced
// by "…". Ill-formed UTF-8 shows as U+FFFD.
std::string compact_log_text(std::string_view text,
                             std::optional<std::size_t> limit = std::nullopt);

// The decimal digits of `data[key]` when it is a non-negative integer, otherwise "?".
std::string log_count(const Json& data, std::string_view key);

// Who acted: "agent / task" with both ids, the one present, or "run" with neither.
std::string log_who(std::string_view agent_id, std::string_view task_id);

// The whole line, "\n" included, for an event given by its fields; none when it is not shown.
// With `colour` the glyph (never the space) is wrapped in its terminal colour.
std::optional<std::string> format_log_line(std::string_view name, const Json& data,
                                           std::string_view agent_id, std::string_view task_id,
                                           bool colour);
std::optional<std::string> format_log_line(const Event& event, bool colour);

// True when standard error is a terminal and NO_COLOR is not set (to anything, empty too).
bool log_colour_enabled();

// Writes `line` to standard error in one piece, under the standard-error lock so lines of
// concurrent writers never mix. Errors are ignored; a closed reader raises no SIGPIPE.
void write_log_line(std::string_view line);

// The handler a session uses while the host has registered none: writes the event's line, if
// it has one, to standard error. Colour, and how standard error is written without a
// SIGPIPE taking the host down (plain writes to a file, terminal or /dev/null, or to a pipe
// while SIGPIPE is ignored; `write_log_line` for a pipe otherwise), are decided once, when
// the logger is made. May run on any thread.
std::function<void(const Event&)> default_logger();

}  // namespace tarnwick::event
