// Task: one unit of work of a session, and its files under the session directory:
// task.json (the record, two-space indented), result.json (the result, same form) and
// replies.jsonl (one compact reply per line).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/tasks/reply.hpp"
#include "event/event.hpp"
#include "json/value.hpp"
#include "persistence/persistence.hpp"
#include "schemas/schema.hpp"

namespace tarnwick {

enum class Status { Todo, InProgress, Finished, Failed };

// "todo", "in_progress", "finished", "failed" (display and stored form).
std::string_view to_string(Status status);
// "Todo", "InProgress", "Finished", "Failed".
std::string_view debug_name(Status status);
// Either spelling.
std::optional<Status> status_from_name(std::string_view name);
inline bool is_final(Status s) {
  return s == Status::Finished || s == Status::Failed;
}

class Task {
 public:
  // Status todo, empty id and reporter, created_at 0, nothing else.
  explicit Task(Json input);
  static Task create(Json input) { return Task(std::move(input)); }

  // Field reads.
  const Json& task() const { return task_; }
  const std::optional<std::string>& label() const { return label_; }
  const std::shared_ptr<const Schema>& schema() const { return schema_; }
  const std::string& id() const { return id_; }
  Status status() const { return status_; }
  const std::string& reporter() const { return reporter_; }
  const std::optional<std::string>& assignee() const { return assignee_; }
  std::uint64_t created_at() const { return created_at_; }
  std::optional<std::uint64_t> started_at() const { return time(kStarted); }
  std::optional<std::uint64_t> finished_at() const { return time(kFinished); }
  std::optional<std::uint64_t> failed_at() const { return time(kFailed); }
  const std::optional<Json>& result() const { return result_; }
  const std::vector<Event>& errors() const { return errors_; }
  std::vector<Event>& errors() { return errors_; }
  const std::vector<Reply>& replies() const { return replies_; }
  std::vector<Reply>& replies() { return replies_; }
  bool cancelled() const { return cancelled_; }

  // Chained setter of the result schema (shared, not copied).
  Task& schema(std::shared_ptr<const Schema> s) & { return schema_ = std::move(s), *this; }
  Task&& schema(std::shared_ptr<const Schema> s) && {
    return schema_ = std::move(s), std::move(*this);
  }

  // Plain setters for the session's bookkeeping.
  void set_task(Json v) { task_ = std::move(v); }
  void set_label(std::optional<std::string> v) { label_ = std::move(v); }
  void set_schema(std::shared_ptr<const Schema> v) { schema_ = std::move(v); }
  void set_id(std::string v) { id_ = std::move(v); }
  void set_status(Status v) { status_ = v; }
  void set_reporter(std::string v) { reporter_ = std::move(v); }
  void set_assignee(std::optional<std::string> v) { assignee_ = std::move(v); }
  void set_created_at(std::uint64_t v) { created_at_ = v; }
  void set_started_at(std::optional<std::uint64_t> v) { set_time(kStarted, v); }
  void set_finished_at(std::optional<std::uint64_t> v) { set_time(kFinished, v); }
  void set_failed_at(std::optional<std::uint64_t> v) { set_time(kFailed, v); }
  void set_result(std::optional<Json> v) { result_ = std::move(v); }
  void set_errors(std::vector<Event> v) { errors_ = std::move(v); }
  void set_replies(std::vector<Reply> v) { replies_ = std::move(v); }
  void set_cancelled(bool v) { cancelled_ = v; }

  // The input as the first user message of a conversation, with the schema note when the
  // task has a result schema (built in prompts/context.cpp).
  Message as_user_message() const;

  // The text of task.json (keys in declared order, two-space indented, no final newline).
  std::string record_text() const;
  // Reads task.json text: the record only (no replies, result or errors).
  static std::expected<Task, json::ReadError> read_record(std::string_view text);

  // task.json plus, on load, replies.jsonl and result.json.
  static std::expected<Task, IoError> load(const std::filesystem::path& dir, std::string_view id);
  std::expected<void, IoError> save(const std::filesystem::path& dir) const;

 private:
  // The three optional times share one byte of flags, and the small members sit together:
  // a session holds every task it ever had.
  enum TimeSlot : std::uint8_t { kStarted, kFinished, kFailed };
  std::optional<std::uint64_t> time(TimeSlot slot) const {
    if ((has_time_ & (1u << slot)) == 0) return std::nullopt;
    return times_[slot];
  }
  void set_time(TimeSlot slot, std::optional<std::uint64_t> v) {
    times_[slot] = v.value_or(0);
    if (v)
      has_time_ = static_cast<std::uint8_t>(has_time_ | (1u << slot));
    else
      has_time_ = static_cast<std::uint8_t>(has_time_ & ~(1u << slot));
  }

  Json task_;
  std::optional<std::string> label_;
  std::shared_ptr<const Schema> schema_;
  std::string id_;
  std::string reporter_;
  std::optional<std::string> assignee_;
  std::uint64_t created_at_ = 0;
  std::uint64_t times_[3] = {};
  std::optional<Json> result_;
  std::vector<Event> errors_;
  std::vector<Reply> replies_;
  Status status_ = Status::Todo;
  std::uint8_t has_time_ = 0;
  bool cancelled_ = false;
};

// The stored form of a result (result.json).
struct TaskResult {
  std::string id;
  std::optional<Json> result;

  // No file, or one whose metadata cannot be read: no result.
  static std::expected<TaskResult, IoError> load(const std::filesystem::path& dir,
                                                 std::string_view id);
  // Writes nothing when there is no result (an existing file stays).
  std::expected<void, IoError> save(const std::filesystem::path& dir) const;
};

// The stored form of a task's conversation (replies.jsonl).
struct Replies {
  std::string id;
  std::vector<Reply> replies;

  // One reply per non-empty line; the first bad line fails the load. An unterminated last
  // fragment that does not read (a torn append) is ignored.
  static std::expected<Replies, IoError> load(const std::filesystem::path& dir,
                                              std::string_view id);
  // Reads the text of a replies.jsonl.
  static std::expected<std::vector<Reply>, IoError> read_text(std::string_view text);
  std::expected<void, IoError> save(const std::filesystem::path& dir) const;
  // Adds one line per reply in one write; after a torn append the file is rewritten whole
  // from its readable replies plus these.
  static std::expected<void, IoError> append(const std::filesystem::path& dir, std::string_view id,
                                             std::span<const Reply> added);
  static std::expected<void, IoError> append(const std::filesystem::path& dir, std::string_view id,
                                             const Reply& reply) {
    return append(dir, id, std::span<const Reply>(&reply, 1));
  }
};

namespace tasks {

inline constexpr std::uint32_t kNoNumber = 4294967295u;

// The number after the last "-" (the whole id when it has none): ASCII digits with an
// optional leading "+", no overflow; anything else gives kNoNumber, which orders last.
std::uint32_t numeric_id(std::string_view id);

// The highest task number among the entries of `<dir>/tasks`; kNoNumber counts as no
// number. None when there is no numbered entry (or no such folder).
std::optional<std::uint32_t> highest_task_number(const std::filesystem::path& dir);

}  // namespace tasks

}  // namespace tarnwick
