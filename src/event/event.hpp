// Event: one thing that happened while agents work. A plain value, copied deeply.
//
// Its JSON form is one compact object with the keys in sorted order: agent_id, created_at,
// data, directive (only when present), label (only when present), name, task_id. Reading
// accepts that form and the legacy one that names the event under "event" and carries the
// data as loose keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace tarnwick {

// The event names, in canonical order.
namespace event_names {
inline constexpr std::string_view kRunStarted = "run_started";
inline constexpr std::string_view kRunFinished = "run_finished";
inline constexpr std::string_view kTaskCreated = "task_created";
inline constexpr std::string_view kTaskStarted = "task_started";
inline constexpr std::string_view kTaskFinished = "task_finished";
inline constexpr std::string_view kTaskFailed = "task_failed";
inline constexpr std::string_view kTurnStarted = "turn_started";
inline constexpr std::string_view kRequestStarted = "request_started";
inline constexpr std::string_view kRequestFinished = "request_finished";
inline constexpr std::string_view kRequestFailed = "request_failed";
inline constexpr std::string_view kPromptRenderFailed = "prompt_render_failed";
inline constexpr std::string_view kRequestRetried = "request_retried";
inline constexpr std::string_view kTextChunkReceived = "text_chunk_received";
inline constexpr std::string_view kToolCallRepaired = "tool_call_repaired";
inline constexpr std::string_view kToolCallDeclined = "tool_call_declined";
inline constexpr std::string_view kToolCallStarted = "tool_call_started";
inline constexpr std::string_view kToolCallFinished = "tool_call_finished";
inline constexpr std::string_view kToolCallFailed = "tool_call_failed";
inline constexpr std::string_view kKnowledgeWritten = "knowledge_written";
inline constexpr std::string_view kKnowledgeRead = "knowledge_read";
inline constexpr std::string_view kKnowledgeRemoved = "knowledge_removed";
inline constexpr std::string_view kKnowledgeListed = "knowledge_listed";
inline constexpr std::string_view kKnowledgeFailed = "knowledge_failed";
inline constexpr std::string_view kPolicyViolated = "policy_violated";
inline constexpr std::string_view kSchemaRetried = "schema_retried";
inline constexpr std::string_view kCompactionStarted = "compaction_started";
inline constexpr std::string_view kCompactionProgress = "compaction_progress";
inline constexpr std::string_view kCompactionFinished = "compaction_finished";
inline constexpr std::string_view kCompactionFailed = "compaction_failed";

inline constexpr std::array<std::string_view, 29> kAll = {
    kRunStarted,        kRunFinished,       kTaskCreated,        kTaskStarted,
    kTaskFinished,      kTaskFailed,        kTurnStarted,        kRequestStarted,
    kRequestFinished,   kRequestFailed,     kPromptRenderFailed, kRequestRetried,
    kTextChunkReceived, kToolCallRepaired,  kToolCallDeclined,   kToolCallStarted,
    kToolCallFinished,  kToolCallFailed,    kKnowledgeWritten,   kKnowledgeRead,
    kKnowledgeRemoved,  kKnowledgeListed,   kKnowledgeFailed,    kPolicyViolated,
    kSchemaRetried,     kCompactionStarted, kCompactionProgress, kCompactionFinished,
    kCompactionFailed};
}  // namespace event_names

// Why an event record could not be read. `message()` is the reader's text (with a position
// when the text itself was not well-formed JSON).
struct EventReadError {
  std::string text;
  const std::string& message() const { return text; }
};

class Event {
 public:
  // An event of any name; every other field at its default (data `{}`).
  explicit Event(std::string name);

  static Event run_started();
  static Event task_created();
  static Event task_started();
  static Event task_finished();
  static Event task_failed();
  static Event turn_started();
  static Event knowledge_listed();
  static Event prompt_render_failed(std::string expression, std::string message);
  static Event tool_call_finished(std::string output);
  // data {"kind": "execution_failed", "message": message}
  static Event tool_call_failed(std::string message);

  // Field reads.
  const std::string& name() const { return name_; }
  const std::optional<std::string>& directive() const { return directive_; }
  const Json& data() const { return data_; }
  Json& data() { return data_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::optional<std::string>& label() const { return label_; }
  std::uint64_t created_at() const { return created_at_; }

  // Chained setters: replace one field and hand the event on.
  Event& task_id(std::string v) & { return task_id_ = std::move(v), *this; }
  Event&& task_id(std::string v) && { return task_id_ = std::move(v), std::move(*this); }
  Event& agent_id(std::string v) & { return agent_id_ = std::move(v), *this; }
  Event&& agent_id(std::string v) && { return agent_id_ = std::move(v), std::move(*this); }
  Event& directive(std::string v) & { return directive_ = std::move(v), *this; }
  Event&& directive(std::string v) && { return directive_ = std::move(v), std::move(*this); }
  // Replaces the whole data value (no merge).
  Event& data(Json v) & { return data_ = std::move(v), *this; }
  Event&& data(Json v) && { return data_ = std::move(v), std::move(*this); }

  // Emission stamps the time and the label of the event's task (none clears it).
  void stamp(std::uint64_t created_at, std::optional<std::string> label) {
    created_at_ = created_at;
    label_ = std::move(label);
  }

  // The JSON object (sorted keys, like the line form).
  Json to_json() const;
  // Appends the compact object to `out` (no newline).
  void write_line(std::string& out) const;
  std::string to_line() const;

  // Reads one event record from JSON text (white space around the object allowed).
  static std::expected<Event, EventReadError> read(std::string_view text);
  // Reads one event record from an already parsed value.
  static std::expected<Event, EventReadError> from_json(Json value);

  friend bool operator==(const Event& a, const Event& b);

 private:
  std::string name_;
  std::optional<std::string> directive_;
  Json data_ = Json::object();
  std::string task_id_;
  std::string agent_id_;
  std::optional<std::string> label_;
  std::uint64_t created_at_ = 0;
};

namespace tessary {
// "task_failed", "request_failed", "tool_call_failed", "knowledge_failed",
// "compaction_failed", "prompt_render_failed".
bool is_failure(const Event& event);
// A failure other than "task_failed": copied onto its task's error list.
bool is_recorded_failure(const Event& event);
bool is_recorded_failure_name(std::string_view name);
// "task_started", "task_finished", "task_failed".
bool is_task_event(const Event& event);
}  // namespace tessary

}  // namespace tarnwick
