// Reopening a session directory written by an earlier process: the shell that lists and
// reads the folder, asks the plan (load_plan.hpp) and acts. Its tasks come back as their
// files hold them, the statistics and each task's error list are rebuilt from the event
// log, and new tasks are numbered after the ones loaded.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/tasks/folder_name.hpp"
#include "agents/tasks/load_plan.hpp"
#include "agents/tasks/tessary.hpp"
#include "event/event_log.hpp"
#include "event/logger.hpp"
#include "persistence/persistence.hpp"
#include "persistence/session_writer.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick {

namespace {

using load_plan::unreadable_task;

// True for a folder that holds a regular file task.json (links followed, as the reads do).
bool holds_task_record(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_directory(ec) || ec) return false;
  return std::filesystem::is_regular_file(entry.path() / "task.json", ec) && !ec;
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

  std::vector<load_plan::Found> found;
  std::set<std::string, std::less<>> listed;
  std::vector<IoError> refused;
  fs::directory_iterator it(tasks_folder, ec);
  // An unlistable folder is a session without tasks.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      load_plan::Entry seen;
      seen.folder = entry.path().filename().native();
      std::error_code link_ec;
      seen.linked = entry.is_symlink(link_ec);
      seen.valid_name = text::is_valid_utf8(seen.folder);
      seen.task_record = seen.valid_name && holds_task_record(entry);
      listed.insert(seen.folder);
      const load_plan::EntryPlan plan = load_plan::plan_entry(seen);
      // A crash leaves temporary files and lines cut short; both are tidied before reading.
      if (plan.tidy) {
        (void)persistence::remove_stale_temporaries(entry.path());
        (void)persistence::remove_stale_temporaries(entry.path() / "outputs");
      }
      if (plan.read == load_plan::Read::Refuse) {
        refused.push_back(
            unreadable_task(seen.folder, IoError::other("the task folder is a symbolic link")));
        continue;
      }
      if (plan.read != load_plan::Read::Load) continue;
      (void)persistence::repair_torn_tail(task::replies_path(dir, seen.folder), reads_as_reply);
      auto task = Task::load(dir, seen.folder);
      if (!task) return std::unexpected(unreadable_task(seen.folder, task.error()));
      // The id read from task.json names folders and files from now on.
      if (!tasks::is_folder_name(task->id()))
        return std::unexpected(unreadable_task(
            seen.folder, IoError::other(fmt::format("task id {} is not a plain folder name",
                                                    json::compact(Json(task->id()))))));
      found.push_back(load_plan::Found{std::move(seen.folder), std::move(*task)});
    }
  }

  load_plan::Chosen chosen = load_plan::choose(std::move(found), listed);
  std::vector<IoError> skipped = std::move(refused);
  for (auto& e : chosen.skipped) skipped.push_back(std::move(e));
  for (const auto& e : skipped)
    event::write_log_line(fmt::format("tarnwick: {}; the folder was skipped\n", e.message()));

  auto session = create();
  session->load_errors_ = std::move(skipped);
  (void)persistence::remove_stale_temporaries(dir);
  (void)persistence::repair_torn_tail(persistence::events_path(dir), reads_as_event);

  std::unordered_map<std::string_view, Task*> by_id;
  for (auto& task : chosen.tasks) by_id.emplace(task.id(), &task);
  // The log is read line by line: a line that does not read (a torn last append, a
  // character cut in two by a crash) costs only itself, never the history before it. Only
  // the events whose data counts (usage, a task's recorded failures) are built.
  (void)event_log::scan(dir, [&](const event_log::LineView& line) {
    const auto task = by_id.find(line.task_id());
    switch (load_plan::replay(line.name(), task != by_id.end())) {
      case load_plan::Replay::Count:
        session->hub_.stats().record_plain(line.name(), line.created_at());
        break;
      case load_plan::Replay::Record:
        session->hub_.stats().record(line.event());
        break;
      case load_plan::Replay::Keep: {
        Event event = line.event();
        session->hub_.stats().record(event);
        task->second->errors().push_back(std::move(event));
        break;
      }
    }
    return true;
  });
  // The duration of the loaded session starts at its next "task_started".
  session->hub_.stats().restart_clock();

  const std::uint64_t highest =
      load_plan::highest_number(tasks::highest_task_number(dir), chosen.tasks);
  by_id.clear();  // it views the tasks' ids
  // Loaded tasks are claimable and resumable like any other.
  session->table_.restore(std::move(chosen.tasks));
  // The directory is marked as numbered, so the first insertion does not read it again.
  session->table_.set_numbering(highest, dir);
  session->dir_.set(std::make_shared<const SessionDir>(SessionDir::at(std::move(dir))));
  return session;
}

}  // namespace tarnwick
