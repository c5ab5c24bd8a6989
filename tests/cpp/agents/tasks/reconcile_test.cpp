// Loading what a crash can leave: each partial state of a task's files and the log, and what
// the task reloads as. The log is the record of what was acknowledged, so a folder that lags
// behind it is brought up to date from it, and never the other way.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class ReconcileTest : public testing::TempDirTest {
 protected:
  void write_raw(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string read_raw(const fs::path& path) {
    auto text = persistence::read_file(path);
    return text ? *text : std::string("<missing>");
  }
};

struct Folder {
  Status status = Status::Todo;
  std::optional<Json> result;  // result.json
  bool temporary = false;      // a ".result.json.tmp.<pid>.<n>" of a dead process beside it
};

struct Case {
  const char* name;
  Folder folder;
  std::vector<std::string> log;  // lines of the log about t-1: "started", "finished", "failed"
  Status status;                 // as it reloads
  std::optional<Json> result;
  bool rewritten;  // task.json was written again to match
};

TEST_F(ReconcileTest, EachPartialStateReloadsAsTheLogAcknowledged) {
  const Json r = Json{{"answer", 42}};
  const Json old = Json{{"answer", 1}};
  const std::vector<Case> cases = {
      {"only the temporary file", {Status::InProgress, std::nullopt, true}, {"started"},
       Status::InProgress, std::nullopt, false},
      {"the event line without the files", {Status::Todo, std::nullopt, false},
       {"started", "finished"}, Status::Finished, r, true},
      {"the event line with the result but not the status", {Status::InProgress, r, false},
       {"started", "finished"}, Status::Finished, r, true},
      {"task.json behind result.json, nothing acknowledged", {Status::InProgress, r, false},
       {"started"}, Status::InProgress, r, false},
      {"task.json ahead of result.json", {Status::Finished, std::nullopt, false},
       {"started", "finished"}, Status::Finished, r, false},
      {"an older result than the one acknowledged", {Status::InProgress, old, false},
       {"started", "finished"}, Status::Finished, r, true},
      {"a failure acknowledged", {Status::InProgress, std::nullopt, false},
       {"started", "failed"}, Status::Failed, std::nullopt, true},
      // The folder ahead of the log stays as it is: never the other way.
      {"the folder ahead of the log", {Status::Finished, r, false}, {"started"},
       Status::Finished, r, false},
      {"all in step", {Status::Finished, r, false}, {"started", "finished"}, Status::Finished, r,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / ("case-" + std::to_string(n++));
    Task t(Json("work"));
    t.set_id("t-1");
    t.set_reporter("user");
    t.set_created_at(1000);
    if (c.folder.status != Status::Todo) {
      t.set_status(c.folder.status);
      t.set_assignee("a-1");
      t.set_started_at(2000);
      if (c.folder.status == Status::Finished) t.set_finished_at(3000);
    }
    write_raw(task::task_record_path(dir, "t-1"), t.record_text());
    if (c.folder.result) write_raw(task::result_path(dir, "t-1"), json::pretty(*c.folder.result));
    // A pid no process has: the largest the kernel hands out is below 2^22.
    const fs::path temp = dir / "tasks" / "t-1" / ".result.json.tmp.4194999.7";
    if (c.folder.temporary) write_raw(temp, "{\"answer\": 4");
    std::string log;
    for (const auto& what : c.log) {
      Event e = what == "started"    ? Event::task_started()
                : what == "finished" ? Event::task_finished().data(r)
                                     : Event::task_failed();
      e.task_id("t-1").agent_id("a-1").stamp(what == "started" ? 2000 : 3000, std::nullopt);
      log += e.to_line() + "\n";
    }
    write_raw(dir / "events.jsonl", log);
    const std::string record_before = read_raw(task::task_record_path(dir, "t-1"));

    auto loaded = Tessary::load(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto task = (*loaded)->get_task("t-1");
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->status(), c.status);
    EXPECT_EQ(task->result(), c.result);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_raw(task::task_record_path(dir, "t-1")) != record_before, c.rewritten);
    // What was brought up to date is on disk: a second load, with no log at all, agrees.
    fs::remove(dir / "events.jsonl");
    auto again = Tessary::load(dir);
    ASSERT_TRUE(again.has_value());
    auto reread = (*again)->get_task("t-1");
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->status(), c.status);
    EXPECT_EQ(reread->result(), c.result);
    if (c.status == Status::Finished) {
      EXPECT_TRUE(reread->finished_at().has_value());
      EXPECT_EQ(reread->assignee(), std::optional<std::string>("a-1"));
    }
  }
}

// A kill while a task was being added can leave its folder with only the temporary file of
// its first task.json; one in the session folder itself is as stale. Both are tidied, and
// a live process's temporary file is left alone.
TEST_F(ReconcileTest, TemporariesOutsideTaskRecordsAreTidied) {
  const fs::path dead_in_folder = dir_ / "tasks" / "t-2" / ".task.json.tmp.4194999.1";
  const fs::path dead_in_outputs = dir_ / "tasks" / "t-2" / "outputs" / ".o.txt.tmp.4194999.2";
  const fs::path dead_at_top = dir_ / ".events.jsonl.tmp.4194999.3";
  const fs::path live = dir_ / "tasks" / "t-3" / (".task.json.tmp.1." + std::to_string(9));
  write_raw(dead_in_folder, "{\"id\": \"t-");
  write_raw(dead_in_outputs, "part");
  write_raw(dead_at_top, "x");
  write_raw(live, "{");  // pid 1 runs for as long as the machine does
  auto loaded = Tessary::load(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE((*loaded)->get_tasks().empty());
  EXPECT_TRUE((*loaded)->load_errors().empty());
  EXPECT_FALSE(fs::exists(dead_in_folder));
  EXPECT_FALSE(fs::exists(dead_in_outputs));
  EXPECT_FALSE(fs::exists(dead_at_top));
  EXPECT_TRUE(fs::exists(live));
}

// Lines cut short by a crash are mended at load: a piece that reads as a whole line gets its
// line feed, one that does not is cut off; lines before it are kept.
TEST_F(ReconcileTest, TornLastLinesAreMended) {
  Task t(Json("work"));
  t.set_id("t-1");
  t.set_reporter("user");
  t.set_created_at(1000);
  write_raw(task::task_record_path(dir_, "t-1"), t.record_text());
  const std::string one = *Reply::user_text("one").to_line();
  const std::string two = *Reply::user_text("two").to_line();
  const std::string event = Event::turn_started().task_id("t-1").to_line();
  struct Case {
    std::string replies;
    std::string log;
    std::string replies_after;
    std::string log_after;
  };
  const std::vector<Case> cases = {
      {one + "\n" + two, event + "\n" + event, one + "\n" + two + "\n", event + "\n" + event + "\n"},
      {one + "\n" + two.substr(0, 9), event + "\n" + event.substr(0, 12), one + "\n",
       event + "\n"},
      {one + "\n", event + "\n", one + "\n", event + "\n"},
  };
  for (const auto& c : cases) {
    write_raw(task::replies_path(dir_, "t-1"), c.replies);
    write_raw(persistence::events_path(dir_), c.log);
    auto loaded = Tessary::load(dir_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(read_raw(task::replies_path(dir_, "t-1")), c.replies_after);
    EXPECT_EQ(read_raw(persistence::events_path(dir_)), c.log_after);
  }
}

}  // namespace
}  // namespace tarnwick
