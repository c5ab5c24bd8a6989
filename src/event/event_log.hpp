// The session's event log, events.jsonl: one compact event object per line, only ever
// appended to.
//
// Reading is forgiving line by line: a line that does not read (invalid JSON, not an event,
// not valid UTF-8, a fragment torn by a crash) is skipped and costs only itself. Accepted
// around the object: spaces, tabs, a "\r" before the "\n"; the last line may lack its "\n".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "event/event.hpp"
#include "persistence/persistence.hpp"

namespace tarnwick::event_log {

// Appends one event as a line of `<dir>/events.jsonl`. The caller serialises appends that
// must keep their order.
std::expected<void, IoError> append(const std::filesystem::path& dir, const Event& event);

// Calls `visitor` with each event of `text` that reads back, in order; answers how many
// lines were skipped.
std::size_t for_each_in_text(std::string_view text, const std::function<void(Event)>& visitor);

// Reads `<dir>/events.jsonl`; a file whose metadata cannot be read is no events and success.
std::expected<void, IoError> for_each_event(const std::filesystem::path& dir,
                                            const std::function<void(Event)>& visitor);

}  // namespace tarnwick::event_log
