// Reopening a session directory written by an earlier process: its tasks come back with
// their replies and results, the statistics and each task's error list are rebuilt from the
// event log, and new tasks are numbered after the ones loaded.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "agents/tasks/folder_name.hpp"
#include "agents/tasks/tessary.hpp"
#include "event/event_log.hpp"
#include "event/logger.hpp"
#include "persistence/persistence.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick {

namespace {

IoError unreadable_task(std::string_view folder, const IoError& cause) {
  return IoError{cause.code, fmt::format("task {} could not be read: {}", folder, cause.message())};
}

// True for a folder that holds a regular file task.json (links followed, as the reads do).
bool holds_task_record(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_directory(ec) || ec) return false;
  return std::filesystem::is_regular_file(entry.path() / "task.json", ec) && !ec;
}

// One task folder's task, before the folders that name the same id are sorted out.
struct Claim {
  std::string folder;
  Task task;
};

// Of the folders whose task.json names `id`, the one that is loaded: the folder named `id`;
// else, when no entry of that name exists (so the task's later writes make it afresh), the
// first folder by name. None when an entry named `id` exists but is not one of them: the
// task's writes would land in it. Every other claim is reported.
std::optional<std::size_t> choose_claim(const std::filesystem::path& tasks_folder,
                                        const std::string& id, const std::vector<Claim>& claims,
                                        std::vector<IoError>& skipped) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < claims.size(); ++i)
    if (claims[i].folder == id) chosen = i;
  std::error_code ec;
  const bool entry_exists =
      std::filesystem::symlink_status(tasks_folder / id, ec).type() !=
      std::filesystem::file_type::not_found;
  if (!chosen && !entry_exists) {
    chosen = 0;
    for (std::size_t i = 1; i < claims.size(); ++i)
      if (claims[i].folder < claims[*chosen].folder) chosen = i;
  }
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (chosen && i == *chosen) continue;
    const std::string cause =
        chosen ? fmt::format("its task.json names {}, the task of the folder {}", id,
                             claims[*chosen].folder)
               : fmt::format("its task.json names {}, and the entry {} of the tasks folder is "
                             "not a task folder of its own",
                             id, id);
    skipped.push_back(unreadable_task(claims[i].folder, IoError::other(cause)));
  }
  return chosen;
}

// What the log tells of one task, for bringing a folder that lags behind it up to date.
struct Logged {
  std::string started_by;
  std::optional<std::uint64_t> started_at;
  std::optional<Event> final;  // the first "task_finished" or "task_failed"
};

// Brings a task whose folder lags behind the log up to date from the log (never the other
// way): a final event the folder does not show makes the task final as the event says, with
// the event's result, its time and its agent. Answers which files changed.
struct Reconciled {
  bool record = false;
  bool result = false;
};

Reconciled reconcile(Task& task, const Logged& logged) {
  Reconciled out;
  if (!logged.final) return out;
  const Event& final = *logged.final;
  const bool finished = final.name() == event_names::kTaskFinished;
  if (!is_final(task.status())) {
    if (!task.assignee()) {
      if (!final.agent_id().empty())
        task.set_assignee(std::string(final.agent_id()));
      else if (!logged.started_by.empty())
        task.set_assignee(logged.started_by);
    }
    if (!task.started_at() && logged.started_at) task.set_started_at(*logged.started_at);
    if (finished) {
      task.set_status(Status::Finished);
      task.set_finished_at(final.created_at());
      // The event carries the result the task was acknowledged with.
      if (task.result() != final.data()) {
        task.set_result(final.data());
        out.result = true;
      }
    } else {
      task.set_status(Status::Failed);
      task.set_failed_at(final.created_at());
    }
    out.record = true;
  } else if (finished && task.status() == Status::Finished && !task.result()) {
    task.set_result(final.data());
    out.result = true;
  }
  return out;
}

bool reads_as_reply(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text::is_valid_utf8(line) && Reply::read(line).has_value();
}

bool reads_as_event(std::string_view line) {
  event_log::LineParser parser;
  event_log::LineView view;
  return parser.read(line, false, view);
}

}  // namespace

std::expected<std::shared_ptr<Tessary>, IoError> Tessary::load(std::filesystem::path dir) {
  namespace fs = std::filesystem;
  // Another session of this process may still be writing here: its records come first.
  persistence::SessionWriter::drain();
  std::error_code ec;
  const fs::path tasks_folder = dir / "tasks";
  fs::create_directories(tasks_folder, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));

  std::map<std::string, std::vector<Claim>> claims;
  std::vector<IoError> skipped;
  fs::directory_iterator it(tasks_folder, ec);
  // An unlistable folder is a session without tasks.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      const std::string folder = entry.path().filename().native();
      std::error_code link_ec;
      const bool linked = entry.is_symlink(link_ec);
      // A crash leaves temporary files and lines cut short; both are tidied before reading.
      // A folder whose first task.json never landed holds only a temporary file: it is
      // tidied too, or it would stay for good.
      if (!linked) {
        (void)persistence::remove_stale_temporaries(entry.path());
        (void)persistence::remove_stale_temporaries(entry.path() / "outputs");
      }
      if (!text::is_valid_utf8(folder) || !holds_task_record(entry)) continue;
      // The session's later writes into a linked task folder would land wherever it points.
      if (linked) {
        skipped.push_back(
            unreadable_task(folder, IoError::other("the task folder is a symbolic link")));
        continue;
      }
      (void)persistence::repair_torn_tail(task::replies_path(dir, folder), reads_as_reply);
      auto task = Task::load(dir, folder);
      if (!task) return std::unexpected(unreadable_task(folder, task.error()));
      // The id read from task.json names folders and files from now on.
      if (!tasks::is_folder_name(task->id()))
        return std::unexpected(unreadable_task(
            folder, IoError::other(fmt::format("task id {} is not a plain folder name",
                                               json::compact(Json(task->id()))))));
      std::string id = task->id();
      claims[std::move(id)].push_back(Claim{folder, std::move(*task)});
    }
  }

  std::unordered_map<std::string, Task> loaded;
  for (auto& [id, list] : claims) {
    if (auto chosen = choose_claim(tasks_folder, id, list, skipped))
      loaded.emplace(id, std::move(list[*chosen].task));
  }
  claims.clear();  // freed before the table is built, which takes the place it held
  for (const auto& e : skipped)
    event::write_log_line(fmt::format("tarnwick: {}; the folder was skipped\n", e.message()));

  auto session = create();
  session->load_errors_ = std::move(skipped);
  (void)persistence::remove_stale_temporaries(dir);
  (void)persistence::repair_torn_tail(persistence::events_path(dir), reads_as_event);
  std::unordered_map<std::string, Logged> logged;
  // The log is read line by line: a line that does not read (a torn last append, a
  // character cut in two by a crash) costs only itself, never the history before it. Only
  // the events whose data counts (usage, a task's recorded failures) are built.
  (void)event_log::scan(dir, [&](const event_log::LineView& line) {
    const std::string_view name = line.name();
    if (name == event_names::kTaskStarted) {
      auto found = loaded.find(std::string(line.task_id()));
      if (found != loaded.end()) {
        Logged& l = logged[found->first];
        l.started_by.assign(line.agent_id());
        l.started_at = line.created_at();
      }
    } else if (name == event_names::kTaskFinished || name == event_names::kTaskFailed) {
      auto found = loaded.find(std::string(line.task_id()));
      if (found != loaded.end()) {
        Logged& l = logged[found->first];
        if (!l.final) l.final = line.event();
      }
    }
    const bool failure = tessary::is_recorded_failure_name(name);
    if (!failure && name != event_names::kRequestFinished) {
      session->hub_.stats().record_plain(name, line.created_at());
      return true;
    }
    Event event = line.event();
    session->hub_.stats().record(event);
    if (!failure) return true;
    auto found = loaded.find(event.task_id());
    if (found != loaded.end()) found->second.errors().push_back(std::move(event));
    return true;
  });
  // The duration of the loaded session starts at its next "task_started".
  session->hub_.stats().restart_clock();

  std::vector<std::pair<std::string, Reconciled>> lagging;
  for (auto& [id, task] : loaded) {
    auto l = logged.find(id);
    if (l == logged.end()) continue;
    const Reconciled changed = reconcile(task, l->second);
    if (changed.record || changed.result) lagging.emplace_back(id, changed);
  }

  // Numbers go above the loaded ids and above every numbered entry of the tasks folder: a
  // leftover folder without task.json may still hold replies or a result, which a new task
  // of that number would take over on the next load.
  std::uint64_t highest = tasks::highest_task_number(dir).value_or(0);
  for (const auto& [id, task] : loaded) {
    const std::uint32_t n = tasks::numeric_id(id);
    if (n != tasks::kNoNumber) highest = std::max<std::uint64_t>(highest, n);
  }

  // Loaded tasks are claimable and resumable like any other.
  std::vector<Task> tasks;
  tasks.reserve(loaded.size());
  for (auto& [id, task] : loaded) tasks.push_back(std::move(task));
  loaded.clear();  // as claims: its entries are the size of the table's
  session->table_.restore(std::move(tasks));
  // The directory is marked as numbered, so the first insertion does not read it again.
  session->table_.set_numbering(highest, dir);
  session->dir_.set(std::make_shared<const SessionDir>(SessionDir::at(std::move(dir))));

  // Folders that lag behind the log are written again, the result before the status.
  const auto target_dir = session->dir();
  const SessionDir& target = *target_dir;
  std::uint64_t last = 0;
  for (const auto& [id, changed] : lagging) {
    if (changed.result) last = std::max(last, session->table_.save_result(id, target));
    if (changed.record) last = std::max(last, session->table_.save(id, target));
  }
  if (last != 0) persistence::SessionWriter::get().wait_written(last);
  return session;
}

}  // namespace tarnwick
