// What loading a session directory decides, as pure functions over what was read: what is
// done with each entry of the tasks folder, which folder a task id loads from, what each line
// of the event log adds, and where numbering goes on. `Tessary::load` (load.cpp) is the thin
// shell that lists and reads, asks, and acts.
//
// Loading trusts task.json: a task comes back with the status, assignee, times and result
// its own files hold. The log only rebuilds the statistics and the tasks' error lists; it
// never changes a task, since it also holds events that change none (those a host emits,
// those published through the event tool). So the only writes a load makes are the tidying
// its own crash, or an earlier one, can leave: stale temporary files and a torn last line.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tasks/task.hpp"
#include "persistence/persistence.hpp"

namespace tarnwick::load_plan {

// One entry of the tasks folder, as listed.
struct Entry {
  std::string folder;
  bool linked = false;       // a symbolic link
  bool valid_name = true;    // the name is UTF-8 text
  bool task_record = false;  // a folder holding a regular file task.json (links followed)
};

enum class Read : std::uint8_t {
  Skip,    // not a task folder: passed over without a word
  Refuse,  // a task folder that is a symbolic link: reported and skipped
  Load,    // its torn last reply mended, then read
};

struct EntryPlan {
  // Its stale temporaries (and those of its outputs) are removed first. A folder whose
  // first task.json never landed holds only one: tidied too, or it would stay for good.
  bool tidy = false;
  Read read = Read::Skip;
};

// A linked folder is never tidied or read: the session's later writes into it would land
// wherever it points.
EntryPlan plan_entry(const Entry& entry);

// The message of a refused or unreadable folder: "task {} could not be read: {}".
IoError unreadable_task(std::string_view folder, const IoError& cause);

// One task folder's task, read.
struct Found {
  std::string folder;
  Task task;
};

struct Chosen {
  std::vector<Task> tasks;
  std::vector<IoError> skipped;  // every folder passed over, with why
};

// Of the folders whose task.json names the same id, the one that is loaded: the folder named
// after the id; else, when no entry of that name is `listed` (so the task's later writes
// make it afresh), the first folder by name. None when an entry named after the id exists
// but is not one of them: the task's writes would land in it. Every other folder is skipped.
Chosen choose(std::vector<Found> found, const std::set<std::string, std::less<>>& listed);

// What one line of the event log adds.
enum class Replay : std::uint8_t {
  Count,   // counted by name and time only
  Record,  // recorded whole (its data counts: usage)
  Keep,    // recorded whole and copied onto its task's errors
};

// `task_loaded`: the task the line names is among the loaded ones.
Replay replay(std::string_view name, bool task_loaded);

// The highest task number in use: above every loaded id and every numbered entry of the
// tasks folder (`in_folder`), since a leftover folder without task.json may still hold
// replies or a result that a new task of its number would take over on the next load.
std::uint64_t highest_number(std::optional<std::uint32_t> in_folder,
                             const std::vector<Task>& tasks);

}  // namespace tarnwick::load_plan
