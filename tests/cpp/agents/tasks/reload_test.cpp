// Reloading a session: tasks come back as their own files hold them, whatever the log says,
// and loading writes nothing but the tidying a crash leaves behind.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"
#include "json/json.hpp"
#include "persistence/persistence.hpp"
#include "persistence/session_writer.hpp"
#include "persistence/temp_dir.hpp"
#include "tools/event.hpp"
#include "tools/session_support.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::snapshot;

class ReloadTest : public testing::ToolSessionTest {
 protected:
  void write_raw(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::shared_ptr<Tessary> load(const fs::path& dir) {
    auto loaded = Tessary::load(dir);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
    return loaded ? *loaded : Tessary::create();
  }

  // A fresh session of its own under the test's folder.
  fs::path fresh(const std::string& name) {
    const fs::path dir = dir_ / name;
    tessary_ = Tessary::create();
    tessary_->set_dir(dir);
    recorder_ = record();
    return dir;
  }
};

struct Folder {
  Status status = Status::Todo;
  std::optional<Json> result;  // result.json
  bool temporary = false;      // a ".result.json.tmp.<pid>.<n>" of a dead process beside it
};

// Whatever a crash or a hand left in the folder and the log, the task reloads as its files
// hold it, and nothing but the dead process's temporary file changes.
TEST_F(ReloadTest, EachPartialStateReloadsAsItsFilesHoldIt) {
  const Json r = Json{{"answer", 42}};
  const Json old = Json{{"answer", 1}};
  struct Case {
    const char* name;
    Folder folder;
    std::vector<std::string> log;  // lines of the log about t-1: "started", "finished", "failed"
  };
  const std::vector<Case> cases = {
      {"only the temporary file", {Status::InProgress, std::nullopt, true}, {"started"}},
      {"a final event line the files do not show", {Status::Todo, std::nullopt, false},
       {"started", "finished"}},
      {"a result without the status", {Status::InProgress, r, false}, {"started", "finished"}},
      {"task.json behind result.json, nothing logged", {Status::InProgress, r, false},
       {"started"}},
      {"finished without a result", {Status::Finished, std::nullopt, false},
       {"started", "finished"}},
      {"another result than the logged one", {Status::InProgress, old, false},
       {"started", "finished"}},
      {"a failure the files do not show", {Status::InProgress, std::nullopt, false},
       {"started", "failed"}},
      {"the folder ahead of the log", {Status::Finished, r, false}, {"started"}},
      {"all in step", {Status::Finished, r, false}, {"started", "finished"}},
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
    std::string log;
    for (const auto& what : c.log) {
      Event e = what == "started"    ? Event::task_started()
                : what == "finished" ? Event::task_finished().data(r)
                                     : Event::task_failed();
      e.task_id("t-1").agent_id("a-1").stamp(what == "started" ? 2000 : 3000, std::nullopt);
      log += e.to_line() + "\n";
    }
    write_raw(dir / "events.jsonl", log);
    const auto before = snapshot(dir);
    // A pid no process has: the largest the kernel hands out is below 2^22.
    const fs::path temp = dir / "tasks" / "t-1" / ".result.json.tmp.4194999.7";
    if (c.folder.temporary) write_raw(temp, "{\"answer\": 4");

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first load" : "second load");
      auto task = load(dir)->get_task("t-1");
      ASSERT_TRUE(task.has_value());
      EXPECT_EQ(task->status(), c.folder.status);
      EXPECT_EQ(task->result(), c.folder.result);
      EXPECT_EQ(task->assignee(), c.folder.status == Status::Todo
                                      ? std::nullopt
                                      : std::optional<std::string>("a-1"));
      EXPECT_EQ(snapshot(dir), before);
    }
  }
}

// The log also holds events that change no task: those a host emits and those a model
// publishes through the event tool. A task finished without a result has none. Loading
// such a session, once or twice, changes no task and no byte of the folder.
TEST_F(ReloadTest, TaskEventsInTheLogChangeNoTaskOnLoad) {
  enum class Act { HostFailed, HostFinished, ToolFailed, FinishedWithoutResult };
  struct Case {
    const char* name;
    Act act;
    Status status;
    std::optional<std::string> assignee;
  };
  const std::vector<Case> cases = {
      {"a host emits task_failed", Act::HostFailed, Status::Todo, std::nullopt},
      {"a host emits task_finished", Act::HostFinished, Status::Todo, std::nullopt},
      {"the event tool publishes task_failed", Act::ToolFailed, Status::InProgress, "agent-1"},
      {"finished without a result", Act::FinishedWithoutResult, Status::Finished, "agent-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh(c.name);
    const std::string id = add(Json("work"));
    add(Json("bystander"));
    switch (c.act) {
      case Act::HostFailed:
        tessary_->emit_event(Event::task_failed().task_id(id).agent_id("host"));
        break;
      case Act::HostFinished:
        tessary_->emit_event(Event::task_finished().task_id(id).data(Json{{"answer", 1}}));
        break;
      case Act::ToolFailed: {
        ASSERT_TRUE(tessary_->claim_todo(std::nullopt, "agent-1", 5000).has_value());
        Tool tool = tools::EventTool{};
        (void)call(tool, Json{{"name", "task_failed"}, {"data", {{"why", "stuck"}}}},
                   context("agent-1", id));
        break;
      }
      case Act::FinishedWithoutResult:
        ASSERT_TRUE(tessary_->claim_todo(std::nullopt, "agent-1", 5000).has_value());
        ASSERT_TRUE(tessary_->set_final_status(id, Status::Finished, "agent-1"));
        break;
    }
    persistence::SessionWriter::drain();
    const Task was = task(id);
    ASSERT_EQ(was.status(), c.status);
    const auto before = snapshot(dir);

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first load" : "second load");
      auto loaded = load(dir);
      auto reloaded = loaded->get_task(id);
      ASSERT_TRUE(reloaded.has_value());
      EXPECT_EQ(reloaded->status(), c.status);
      EXPECT_EQ(reloaded->assignee(), c.assignee);
      EXPECT_EQ(reloaded->result(), std::nullopt);
      EXPECT_EQ(reloaded->finished_at(), was.finished_at());
      EXPECT_EQ(reloaded->failed_at(), was.failed_at());
      EXPECT_EQ(loaded->get_task("t-2")->status(), Status::Todo);
      EXPECT_FALSE(fs::exists(task::result_path(dir, id)));
      EXPECT_EQ(snapshot(dir), before);
    }
  }
}

// A whole session, with replies, a result, recorded failures and tool output, loads twice
// without a byte of it changing, and the second load sees what the first did.
TEST_F(ReloadTest, LoadingTwiceChangesNoByte) {
  const fs::path dir = fresh("session");
  const std::string a = add(Json("one"));
  const std::string b = add(Json("two"));
  ASSERT_TRUE(tessary_->claim_todo(std::nullopt, "agent-1", 5000).has_value());
  (void)tessary_->append_reply(a, Reply::user_text("hello"));
  tessary_->emit_event(Event::tool_call_failed("no such file").task_id(a).agent_id("agent-1"));
  ASSERT_TRUE(tessary_->write_tool_output(a, "call_1", "output").has_value());
  ASSERT_TRUE(tessary_->set_task_finished(a, Json{{"answer", 42}}));
  ASSERT_TRUE(tessary_->claim_todo(std::nullopt, "agent-2", 6000).has_value());
  persistence::SessionWriter::drain();
  const auto before = snapshot(dir);

  auto first = load(dir);
  EXPECT_EQ(snapshot(dir), before);
  auto second = load(dir);
  EXPECT_EQ(snapshot(dir), before);
  for (const auto& id : {a, b}) {
    SCOPED_TRACE(id);
    auto one = first->get_task(id);
    auto two = second->get_task(id);
    ASSERT_TRUE(one.has_value() && two.has_value());
    EXPECT_EQ(one->record_text(), two->record_text());
    EXPECT_EQ(one->replies(), two->replies());
    EXPECT_EQ(one->result(), two->result());
    EXPECT_EQ(one->errors().size(), two->errors().size());
  }
  EXPECT_EQ(second->get_task(a)->errors().size(), 1u);
  EXPECT_EQ(second->get_task(b)->assignee(), std::optional<std::string>("agent-2"));
}

// A kill while a task was being added can leave its folder with only the temporary file of
// its first task.json; one in the session folder itself is as stale. Both are tidied, and
// a live process's temporary file is left alone.
TEST_F(ReloadTest, TemporariesOutsideTaskRecordsAreTidied) {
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
TEST_F(ReloadTest, TornLastLinesAreMended) {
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
  auto read_raw = [](const fs::path& path) {
    auto text = persistence::read_file(path);
    return text ? *text : std::string("<missing>");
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
