// The session's event log, events.jsonl: one compact event object per line, only ever
// appended to.
//
// Writing: a `Writer` keeps the file open between appends (one write per event) for the
// directory it was last used with; `append` opens, appends and closes for one-off writers.
//
// Reading is forgiving line by line: a line that does not read (invalid JSON, not an event,
// not valid UTF-8, a fragment torn by a crash) is skipped and costs only itself. Accepted
// around the object: spaces, tabs, a "\r" before the "\n"; the last line may lack its "\n".
// The file is read block by block and each line is first parsed without building anything;
// a `LineView` answers the fields of the event from that, and builds the data value, or the
// whole `Event`, only when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.hpp"
#include "persistence/persistence.hpp"

namespace tarnwick::event_log {

// Appends one event as a line of `<dir>/events.jsonl`. The caller serialises appends that
// must keep their order.
std::expected<void, IoError> append(const std::filesystem::path& dir, const Event& event);

// The log of one session directory kept open for its emitter. Not synchronised: the owner
// holds its own lock around each call.
class Writer {
 public:
  // Appends the event's line in one write to `<dir>/events.jsonl`. The file is opened (and
  // a torn last line noted) when `dir` is not the directory open, and opened again when the
  // open file was removed or replaced, which is looked for at most every 100 milliseconds of
  // `now` (so lines appended meanwhile go to the file that was replaced).
  std::expected<void, IoError> append(const std::filesystem::path& dir, const Event& event,
                                      std::uint64_t now);
  // Whether the log is kept for `dir` (the directory of the last append).
  bool kept_for(const std::filesystem::path& dir) const { return dir.native() == dir_.native(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  persistence::AppendFile file_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::uint64_t looked_at_ = 0;
  std::string line_;
};

class LineParser;

// One line of the log read as an event. Valid during the visit that hands it out.
class LineView {
 public:
  std::string_view name() const { return name_; }
  std::string_view task_id() const { return task_id_; }
  std::string_view agent_id() const { return agent_id_; }
  const std::optional<std::string_view>& label() const { return label_; }
  const std::optional<std::string_view>& directive() const { return directive_; }
  std::uint64_t created_at() const { return created_at_; }
  // The data value, built on first use.
  const Json& data() const;
  // The whole event, built afresh.
  Event event() const;

 private:
  friend class LineParser;
  std::string_view name_;
  std::string_view task_id_;
  std::string_view agent_id_;
  std::optional<std::string_view> label_;
  std::optional<std::string_view> directive_;
  std::uint64_t created_at_ = 0;
  const void* data_element_ = nullptr;  // the fast reader's parse of the data, when present
  const Event* whole_ = nullptr;        // the event, when the full reader read the line
  mutable std::optional<Json> data_;
};

// Reads lines one at a time, keeping its buffers between them.
class LineParser {
 public:
  LineParser();
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // Reads one line (without its "\n"; a "\r" at its end is dropped) as an event; false when
  // it does not read. `padded` tells that `persistence::kLinePadding` readable bytes follow
  // the line. The view refers to the parser and the line until the next call.
  bool read(std::string_view line, bool padded, LineView& view);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Calls `visit` with each line of `<dir>/events.jsonl` that reads as an event, in file order,
// until it answers false. A file whose metadata cannot be read is no lines and success; one
// that is not a regular file, or cannot be read, is the I/O error.
std::expected<void, IoError> scan(const std::filesystem::path& dir,
                                  const std::function<bool(const LineView&)>& visit);

// The same, for lines that may hold every one of `needles` as a JSON string: a line is read
// only when its text holds each needle quoted (`"needle"`) or holds a backslash, since an
// escape can spell any text. Only texts `needle_text` takes filter (others are ignored):
// written without escapes, they stand quoted in any line a reader decodes them from.
std::expected<void, IoError> scan(const std::filesystem::path& dir,
                                  const std::vector<std::string>& needles,
                                  const std::function<bool(const LineView&)>& visit);

// Whether `text` can serve as a needle: not empty, printable ASCII without `"` or `\`.
bool needle_text(std::string_view text);

// Calls `visitor` with each event of `text` that reads back, in order; answers how many
// lines were skipped.
std::size_t for_each_in_text(std::string_view text, const std::function<void(Event)>& visitor);

// Every event of `<dir>/events.jsonl`, built whole, in file order (see `scan`).
std::expected<void, IoError> for_each_event(const std::filesystem::path& dir,
                                            const std::function<void(Event)>& visitor);

}  // namespace tarnwick::event_log
