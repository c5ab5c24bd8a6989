/*
 * Turns tasks, their replies and their results into files of the session directory and back. A
 * task is spread over three files: a JSON record, replies with one JSON document per line, and a
 * result. Loading starts with the record, which must exist, then adds the other two, which may be
 * absent. Saving is done per file, so saving a task writes its record alone. Reading is strict
 * except for the last reply line, which an interrupted append may have cut short. The functions at
 * the end recover task numbers from ids and file names.
 */
#include "agents/tasks/task.hpp"

#include <charconv>

#include "json/json.hpp"
#include "schemas/schema_cache.hpp"
#include "text/text.hpp"

namespace tarnwick {

namespace {
// Indexed by the numeric value of `Status`, as is the table below. A new status needs its entry at
// the same position in both, and its two spellings in the accepted list.
constexpr std::array<std::string_view, 4> kStatusNames = {"todo", "in_progress", "finished",
                                                          "failed"};
constexpr std::array<std::string_view, 4> kStatusDebug = {"Todo", "InProgress", "Finished",
                                                          "Failed"};
// Both spellings, as the reader lists them when a name is unknown.
constexpr std::array<std::string_view, 8> kStatusAccepted = {
    "todo", "Todo", "in_progress", "InProgress", "finished", "Finished", "failed", "Failed"};

IoError read_error(const json::ReadError& e) {
  return IoError::other(e.message());
}
}  // namespace

std::string_view to_string(Status status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::string_view debug_name(Status status) {
  return kStatusDebug[static_cast<std::size_t>(status)];
}

// Accepts either spelling and turns the position into the status: "in_progress" and "InProgress"
// are both found at index 1. Case and spelling must match exactly, otherwise the answer is
// nullopt.
std::optional<Status> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name || kStatusDebug[i] == name) return static_cast<Status>(i);
  return std::nullopt;
}

Task::Task(Json input) : task_(std::move(input)) {}

// Written member by member, without copying the task's input and schema into a document
// first (the record is written at every change of the task).
std::string Task::record_text() const {
  std::string out;
  auto record = json::ObjectText::pretty(out, 0);
  // An absent time is written as an explicit null, whereas an absent label, schema or assignee is
  // left out of the record. The reader accepts both forms.
  auto number = [&](std::string_view name, std::optional<std::uint64_t> value) {
    if (value)
      record.count(name, *value);
    else
      record.key(name) += "null";
  };
  record.value("task", task_);
  if (label_) record.string("label", *label_);
  // The record's members are indented by 2, as the schema's text was written.
  if (schema_) record.text("schema", schema_->member_text());
  record.string("id", id_);
  record.string("status", to_string(status_));
  record.string("reporter", reporter_);
  if (assignee_) record.string("assignee", *assignee_);
  number("created_at", created_at_);
  number("started_at", started_at());
  number("finished_at", finished_at());
  number("failed_at", failed_at());
  record.close();
  return out;
}

std::expected<Task, json::ReadError> Task::read_record(std::string_view text) {
  json::RecordReader r(text);
  Task t{Json()};
  // Presence is tracked apart from the values, because an empty id or a creation time of 0 is
  // indistinguishable from a member that was not there.
  bool has_task = false, has_id = false, has_status = false, has_reporter = false,
       has_created = false;
  r.object([&](std::string_view key) {
    if (key == "task") {
      has_task = true;
      t.task_ = r.read_value();
    } else if (key == "label") {
      t.label_ = r.read_optional_string();
    } else if (key == "schema") {
      // Tasks mostly share a few schemas: one written as a recent record wrote it is taken
      // without reading it, and each text is compiled once.
      auto& cache = schemas::SchemaCache::shared();
      // A hit consumes the schema's text from the reader, so the value must not be read again;
      // hence the return. On a miss the reader still stands before the value.
      if (auto known = cache.find_written([&](std::string_view w) { return r.take_known(w); })) {
        t.schema_ = std::move(known);
        return;
      }
      std::string_view written;
      Json doc = r.read_value_text(written);
      // A null schema counts as no schema. A read error leaves the same way and is reported by
      // `finish` at the end.
      if (!r.ok() || doc.is_null()) return;
      auto schema = cache.get(doc);
      if (!schema) {
        r.fail(schema.error().message());
        return;
      }
      // Stores the text exactly as it was written, so the next record with the same schema text is
      // served by `find_written` above.
      cache.add_written(written, *schema);
      t.schema_ = std::move(*schema);
    } else if (key == "id") {
      has_id = true;
      t.id_ = r.read_string();
    } else if (key == "status") {
      has_status = true;
      Json v = r.read_value();
      if (!r.ok()) return;
      if (!v.is_string()) {
        r.invalid_type(v, "enum Status");
        return;
      }
      if (auto s = status_from_name(v.get_ref<const std::string&>())) {
        t.status_ = *s;
      } else {
        r.unknown_variant(v.get_ref<const std::string&>(), kStatusAccepted);
      }
    } else if (key == "reporter") {
      has_reporter = true;
      t.reporter_ = r.read_string();
    } else if (key == "assignee") {
      t.assignee_ = r.read_optional_string();
    } else if (key == "created_at") {
      has_created = true;
      t.created_at_ = r.read_u64();
    } else if (key == "started_at") {
      t.set_started_at(r.read_optional_u64());
    } else if (key == "finished_at") {
      t.set_finished_at(r.read_optional_u64());
    } else if (key == "failed_at") {
      t.set_failed_at(r.read_optional_u64());
    } else {
      // Unknown members are passed over, so a record with additional fields still loads.
      r.skip();
    }
  });
  // Missing members are looked for only after a clean read, so an earlier error is not masked. The
  // first one missing in this order is the one reported.
  if (r.ok()) {
    if (!has_task) {
      r.missing_field("task");
    } else if (!has_id) {
      r.missing_field("id");
    } else if (!has_status) {
      r.missing_field("status");
    } else if (!has_reporter) {
      r.missing_field("reporter");
    } else if (!has_created) {
      r.missing_field("created_at");
    }
  }
  auto done = r.finish();
  if (!done) return std::unexpected(done.error());
  return t;
}

std::expected<Task, IoError> Task::load(const std::filesystem::path& dir, std::string_view id) {
  auto text = persistence::read_file(task::task_record_path(dir, id));
  if (!text) return std::unexpected(text.error());
  auto t = read_record(*text);
  if (!t) return std::unexpected(read_error(t.error()));
  // Absent replies or an absent result give an empty list and no result, but a file that is there
  // and cannot be read fails the whole load. A task is not returned with part of its data missing.
  auto replies = Replies::load(dir, id);
  if (!replies) return std::unexpected(replies.error());
  auto result = TaskResult::load(dir, id);
  if (!result) return std::unexpected(result.error());
  t->replies_ = std::move(replies->replies);
  t->result_ = std::move(result->result);
  return std::move(*t);
}

std::expected<void, IoError> Task::save(const std::filesystem::path& dir) const {
  return persistence::write_atomic(task::task_record_path(dir, id_), record_text());
}

std::expected<TaskResult, IoError> TaskResult::load(const std::filesystem::path& dir,
                                                    std::string_view id) {
  const auto path = task::result_path(dir, id);
  TaskResult out{std::string(id), std::nullopt};
  if (!persistence::metadata_readable(path)) return out;
  auto text = persistence::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(read_error(value.error()));
  out.result = std::move(*value);
  return out;
}

std::expected<void, IoError> TaskResult::save(const std::filesystem::path& dir) const {
  // Without a result no file is touched, so a result file written earlier stays in place.
  if (!result) return {};
  return persistence::write_atomic(task::result_path(dir, id), json::pretty(*result));
}

std::expected<std::vector<Reply>, IoError> Replies::read_text(std::string_view text) {
  // A last piece without "\n" may be a torn append: kept when it reads, dropped when it
  // does not (every line the writers produce ends in "\n").
  std::string_view whole = text;
  std::string_view tail;
  // Splits after the last newline: "A\nB" gives the whole part "A\n" and the tail "B", while
  // "A\nB\n" leaves the tail empty. Text without a newline is tail throughout.
  if (const auto last_nl = text.rfind('\n'); last_nl == std::string_view::npos) {
    whole = {};
    tail = text;
  } else {
    whole = text.substr(0, last_nl + 1);
    tail = text.substr(last_nl + 1);
  }
  // Covers the complete lines alone. An append cut inside a multi-byte character leaves an invalid
  // tail, which must not make the good lines before it unreadable.
  if (!text::is_valid_utf8(whole))
    return std::unexpected(IoError::other("stream did not contain valid UTF-8"));

  std::vector<Reply> out;
  std::size_t pos = 0;
  while (pos < whole.size()) {
    // A newline is always found, since the whole part ends in one; `pos` then lands on the next
    // line or exactly on the end.
    const std::size_t nl = whole.find('\n', pos);
    std::string_view line = whole.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto reply = Reply::read(line);
    if (!reply) return std::unexpected(read_error(reply.error()));
    out.push_back(std::move(*reply));
  }
  if (!tail.empty() && text::is_valid_utf8(tail)) {
    if (tail.back() == '\r') tail.remove_suffix(1);
    if (auto reply = Reply::read(tail)) out.push_back(std::move(*reply));
  }
  return out;
}

std::expected<Replies, IoError> Replies::load(const std::filesystem::path& dir,
                                              std::string_view id) {
  const auto path = task::replies_path(dir, id);
  Replies out{std::string(id), {}};
  if (!persistence::metadata_readable(path)) return out;
  auto text = persistence::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto replies = read_text(*text);
  if (!replies) return std::unexpected(replies.error());
  out.replies = std::move(*replies);
  return out;
}

std::expected<void, IoError> Replies::save(const std::filesystem::path& dir) const {
  // The full text is built before anything is written, so a reply that cannot be serialized leaves
  // the existing file untouched.
  std::string text;
  for (const auto& reply : replies) {
    auto line = reply.to_line();
    if (!line) return std::unexpected(IoError::other(line.error().message()));
    text += *line;
    text.push_back('\n');
  }
  return persistence::write_atomic(task::replies_path(dir, id), text);
}

std::expected<void, IoError> Replies::append(const std::filesystem::path& dir, std::string_view id,
                                             std::span<const Reply> added) {
  std::string lines;
  for (const auto& reply : added) {
    auto line = reply.to_line();
    if (!line) return std::unexpected(IoError::other(line.error().message()));
    lines += *line;
    lines.push_back('\n');
  }
  const auto path = task::replies_path(dir, id);
  auto file = persistence::AppendFile::open(path, true);
  if (!file) return std::unexpected(std::move(file.error()));
  // Tested before the new lines go in, because a torn end can only be recognised while it is still
  // the last thing in the file.
  if (file->ends_torn()) {
    // The fragment would become a whole bad line and make the task unloadable: the file is
    // written again from its readable replies instead.
    file->close();
    auto current = load(dir, id);
    if (!current) return std::unexpected(current.error());
    // `load` has already dropped an unreadable fragment, or kept it if it was a complete reply
    // lacking its newline. The added replies follow, and `save` ends each line properly.
    current->replies.insert(current->replies.end(), added.begin(), added.end());
    return current->save(dir);
  }
  return file->append(lines);
}

namespace tasks {

// Takes the digits after the last dash, or the entire id when there is none: "task-0042" gives 42
// and "7" gives 7. "task-" and "task-4x" give `kNoNumber`.
std::uint32_t numeric_id(std::string_view id) {
  const auto dash = id.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? id : id.substr(dash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kNoNumber;
  for (char c : digits)
    if (c < '0' || c > '9') return kNoNumber;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With digits alone left, overflow is what can still fail: "task-4294967296" is one past the
  // 32-bit range and gives `kNoNumber`, not a wrapped 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kNoNumber;
  return value;
}

std::optional<std::uint32_t> highest_task_number(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir / "tasks", ec);
  if (ec) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error midway ends the walk and keeps the best number so far, whereas a directory that
    // cannot be opened gives nullopt, as does one without numbered names.
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;  // such a name is no task's
    const std::uint32_t n = numeric_id(name);
    if (n == kNoNumber) continue;
    // Compares numbers, not names: among "task-9" and "task-12" the answer is 12, though "task-9"
    // sorts last as text.
    if (!best || n > *best) best = n;
  }
  return best;
}

}  // namespace tasks
}  // namespace tarnwick
