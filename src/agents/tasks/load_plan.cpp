/*
 * Decides what a load does with data already read; nothing here touches the disk. Listed entries
 * go through `plan_entry`, and the tasks read from them are settled in `choose`. Log lines are
 * then classified by `replay`, which needs to know whether a task survived that choice, and
 * `highest_number` takes the chosen tasks.
 */
#include "agents/tasks/load_plan.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::load_plan {

EntryPlan plan_entry(const Entry& entry) {
  EntryPlan out;
  // Set before the early return, so a real folder without a usable task.json is still tidied while
  // its read stays Skip.
  out.tidy = !entry.linked;
  if (!entry.valid_name || !entry.task_record) return out;
  out.read = entry.linked ? Read::Refuse : Read::Load;
  return out;
}

IoError unreadable_task(std::string_view folder, const IoError& cause) {
  return IoError{cause.code, fmt::format("task {} could not be read: {}", folder, cause.message())};
}

Chosen choose(std::vector<Found> found, const std::set<std::string, std::less<>>& listed) {
  std::map<std::string, std::vector<Found>, std::less<>> by_id;
  for (auto& f : found) {
    // The id is copied out first because `f`, which holds the task, is moved on the next line.
    std::string id = f.task.id();
    by_id[std::move(id)].push_back(std::move(f));
  }
  Chosen out;
  for (auto& [id, claims] : by_id) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < claims.size(); ++i)
      if (claims[i].folder == id) chosen = i;
    // Folders "7-copy" and "7-old" both naming 7 load "7-copy"; if an entry "7" is listed, both
    // are skipped.
    if (!chosen && !listed.contains(id)) {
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
      out.skipped.push_back(unreadable_task(claims[i].folder, IoError::other(cause)));
    }
    // Tasks come out in text order of their ids, "10" before "9".
    if (chosen) out.tasks.push_back(std::move(claims[*chosen].task));
  }
  return out;
}

Replay replay(std::string_view name, bool task_loaded) {
  if (tessary::is_recorded_failure_name(name)) return task_loaded ? Replay::Keep : Replay::Record;
  if (name == event_names::kRequestFinished) return Replay::Record;
  return Replay::Count;
}

// With no tasks and no numbered entry the result is 0. Ids without a number are ignored.
std::uint64_t highest_number(std::optional<std::uint32_t> in_folder,
                             const std::vector<Task>& tasks) {
  std::uint64_t highest = in_folder.value_or(0);
  for (const auto& task : tasks) {
    const std::uint32_t n = tasks::numeric_id(task.id());
    if (n != tasks::kNoNumber) highest = std::max<std::uint64_t>(highest, n);
  }
  return highest;
}

}  // namespace tarnwick::load_plan
