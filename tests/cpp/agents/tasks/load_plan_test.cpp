/*
 * Checks the decisions made while a session directory is loaded, using plain values and no disk
 * access. They cover what to do with a directory entry, which folder supplies a task when several
 * claim its id, how a logged event is used, and where numbering continues. The decisions are
 * independent calls that share no state, so each test is a table of cases run through one of them.
 * The case name goes into the failure trace, which makes it the quickest way to find a failing
 * row.
 */
#include "agents/tasks/load_plan.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::load_plan {
namespace {

TEST(LoadPlanTest, EachEntryIsTidiedAndReadAsItsKindAllows) {
  struct Case {
    const char* name;
    Entry entry;
    bool tidy;
    Read read;
  };
  // Read across the rows, the three flags after the name say whether the entry is a link, whether
  // its name is valid text, and whether it leads to a task.json. Tidying and reading are decided
  // apart: a folder without task.json is tidied but not read, while no link is tidied. A link is
  // refused only when it would otherwise have loaded as a task.
  const std::vector<Case> cases = {
      {"a task folder", {"t-1", false, true, true}, true, Read::Load},
      {"a folder without task.json", {"t-2", false, true, false}, true, Read::Skip},
      {"a name that is not text", {"t-\xff", false, false, true}, true, Read::Skip},
      {"a linked task folder", {"t-3", true, true, true}, false, Read::Refuse},
      {"a link to anything else", {"t-4", true, true, false}, false, Read::Skip},
      {"a linked folder whose name is not text", {"\xfe", true, false, true}, false, Read::Skip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryPlan plan = plan_entry(c.entry);
    EXPECT_EQ(plan.tidy, c.tidy);
    EXPECT_EQ(plan.read, c.read);
  }
}

// The input is a free marker; the test below stores the source folder in it to see which folder a
// task was loaded from.
Task task_named(const std::string& id, const std::string& input) {
  Task t{Json(input)};
  t.set_id(id);
  return t;
}

TEST(LoadPlanTest, AnIdLoadsFromTheFolderNamedAfterItOrTheFirstByName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> found;  // folder, id in its task.json
    std::vector<std::string> other_entries;                  // listed, but not task folders
    std::vector<std::string> loaded;                         // id <- the folder it came from
    std::vector<std::string> skipped;                        // messages
  };
  // With folders b and a both naming t-1, a loads although b was found first, because names decide
  // and not the order of discovery. If an entry called t-1 exists but is no task folder, nothing
  // loads for that id, not even the sole folder claiming it.
  const std::vector<Case> cases = {
      {"one folder each", {{"t-1", "t-1"}, {"t-2", "t-2"}}, {}, {"t-1<-t-1", "t-2<-t-2"}, {}},
      {"a copy beside its folder",
       {{"t-1-copy", "t-1"}, {"t-1", "t-1"}},
       {},
       {"t-1<-t-1"},
       {"task t-1-copy could not be read: its task.json names t-1, the task of the folder t-1"}},
      {"renamed folders: the first by name",
       {{"b", "t-1"}, {"a", "t-1"}},
       {},
       {"t-1<-a"},
       {"task b could not be read: its task.json names t-1, the task of the folder a"}},
      {"an entry of the id's name that is no task folder",
       {{"a", "t-1"}},
       {"t-1"},
       {},
       {"task a could not be read: its task.json names t-1, and the entry t-1 of the tasks "
        "folder is not a task folder of its own"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Found> found;
    // Holds the name of each entry, task folder or not, since choose must notice a name that is
    // taken even when no task was found under it.
    std::set<std::string, std::less<>> listed(c.other_entries.begin(), c.other_entries.end());
    for (const auto& [folder, id] : c.found) {
      found.push_back(Found{folder, task_named(id, folder)});
      listed.insert(folder);
    }
    const Chosen chosen = choose(std::move(found), listed);
    std::vector<std::string> loaded;
    for (const auto& t : chosen.tasks) loaded.push_back(t.id() + "<-" + t.task().get<std::string>());
    // Sorted so that the order of the loaded tasks is not fixed by this test; the skipped messages
    // are compared in the order they come.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, c.loaded);
    std::vector<std::string> skipped;
    for (const auto& e : chosen.skipped) skipped.push_back(e.message());
    EXPECT_EQ(skipped, c.skipped);
  }
}

// The log never changes a task: its task events are counted, whoever emitted them, and only
// recorded failures reach a task's errors.
TEST(LoadPlanTest, EachLoggedEventIsCountedAndOnlyRecordedFailuresAreKept) {
  struct Case {
    const char* name;
    bool task_loaded;
    Replay replay;
  };
  // A failure is kept only when its task was loaded: tool_call_failed gives Keep with a task and
  // Record without one. A task_failed is merely counted, and so is a name the program does not
  // know.
  const std::vector<Case> cases = {
      {"task_created", true, Replay::Count},
      {"task_started", true, Replay::Count},
      {"task_finished", true, Replay::Count},
      {"task_failed", true, Replay::Count},
      {"turn_started", true, Replay::Count},
      {"run_finished", false, Replay::Count},
      {"a host's own event", true, Replay::Count},
      {"request_finished", true, Replay::Record},
      {"request_finished", false, Replay::Record},
      {"tool_call_failed", true, Replay::Keep},
      {"request_failed", true, Replay::Keep},
      {"knowledge_failed", true, Replay::Keep},
      {"compaction_failed", true, Replay::Keep},
      {"prompt_render_failed", true, Replay::Keep},
      {"tool_call_failed", false, Replay::Record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.task_loaded ? "" : " of no loaded task"));
    EXPECT_EQ(replay(c.name, c.task_loaded), c.replay);
  }
}

TEST(LoadPlanTest, NumberingGoesOnAboveLoadedIdsAndNumberedEntries) {
  struct Case {
    const char* name;
    // The highest number seen among the folder's entries, or nothing when no entry carries one.
    std::optional<std::uint32_t> in_folder;
    std::vector<std::string> ids;
    std::uint64_t highest;
  };
  // The result is the larger of the two sources: 30 in the folder beats t-10, and a loaded t-7
  // beats 3. Ids compare as numbers, so t-10 is above t-2, and an id without a number adds
  // nothing.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, {}, 0},
      {"loaded ids", 10, {"t-2", "t-10"}, 10},
      {"a leftover folder above them", 30, {"t-2", "t-10"}, 30},
      {"an id without a number", std::nullopt, {"task"}, 0},
      {"an id from a renamed folder", 3, {"t-7"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Task> tasks;
    for (const auto& id : c.ids) tasks.push_back(task_named(id, id));
    EXPECT_EQ(highest_number(c.in_folder, tasks), c.highest);
  }
}

}  // namespace
}  // namespace tarnwick::load_plan
