// Session directories prepared by hand, as a hostile user would: special files and planted
// links where session files belong, two task folders claiming one id, and values nested to
// the reader's limit and past it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"
#include "event/event_log.hpp"
#include "json/json.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::snapshot;

// Runs `fn` on a thread of its own and answers its value. A call still running after the
// guard (an open blocked on a FIFO, an endless read) would keep touching the test's state,
// so that case ends the test binary with a message.
template <class F>
std::invoke_result_t<F> bounded(F fn, const std::string& what) {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto future = job->get_future();
  std::thread([job] { (*job)(); }).detach();
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return\n", what.c_str());
    std::abort();
  }
  return future.get();
}

// `levels` arrays, one inside another, around 1; built by moves only.
Json nested(int levels) {
  Json v = 1;
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// An assistant reply calling a tool with that input (moved in, never copied).
Reply deep_reply(int levels) {
  std::vector<ReplyContent> content;
  content.push_back(ReplyContent::ToolUse{"call_1", "probe", nested(levels)});
  return Reply::create(Author::Assistant, std::move(content));
}

enum class Special { Fifo, DevZeroLink, Folder };

const char* name_of(Special s) {
  switch (s) {
    case Special::Fifo: return "FIFO";
    case Special::DevZeroLink: return "link to /dev/zero";
    case Special::Folder: return "folder";
  }
  return "?";
}

class HostileDirTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    outside_ = dir_ / "outside";
    fs::create_directories(outside_);
    write_file(outside_ / "keep.txt", "untouched\n");
  }

  // A task folder as an earlier process left it: task.json only.
  static void write_task(const fs::path& session, const std::string& folder, const std::string& id,
                         Status status = Status::InProgress) {
    Task t(Json("work"));
    t.set_id(id);
    t.set_reporter("user");
    t.set_created_at(1000);
    t.set_status(status);
    if (status != Status::Todo) t.set_assignee("worker-1");
    ASSERT_TRUE(persistence::write_atomic(task::task_record_path(session, folder), t.record_text()));
  }

  static void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static void plant(Special kind, const fs::path& path) {
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Special::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); break;
      case Special::DevZeroLink: fs::create_symlink("/dev/zero", path); break;
      case Special::Folder: fs::create_directory(path); break;
    }
  }

  static std::shared_ptr<Tessary> quiet_session(const fs::path& dir) {
    auto t = Tessary::create();
    t->set_dir(dir);
    t->on_event([](auto&, auto&) {});
    return t;
  }

  fs::path outside_;
};

// Reading or appending stops at once with a stated error whatever special file stands where
// a session file belongs; nothing outside the session is touched.
TEST_F(HostileDirTest, SpecialFilesWhereSessionFilesBelong) {
  enum class Place { Replies, Result, Events, FreshEvents };
  int n = 0;
  for (Special kind : {Special::Fifo, Special::DevZeroLink, Special::Folder}) {
    for (Place place : {Place::Replies, Place::Result, Place::Events, Place::FreshEvents}) {
      const fs::path session = dir_ / ("case-" + std::to_string(n++));
      const auto before = snapshot(outside_);
      SCOPED_TRACE(std::string(name_of(kind)) + " in place " + std::to_string(int(place)));
      switch (place) {
        case Place::Replies:
        case Place::Result: {
          write_task(session, "t-1", "t-1");
          const fs::path file = place == Place::Replies ? task::replies_path(session, "t-1")
                                                        : task::result_path(session, "t-1");
          plant(kind, file);
          auto loaded = bounded([&] { return Tessary::load(session); }, "load");
          ASSERT_FALSE(loaded.has_value());
          EXPECT_EQ(loaded.error().message(),
                    "task t-1 could not be read: " + file.string() + " is not a regular file");
          break;
        }
        case Place::Events: {
          write_task(session, "t-1", "t-1");
          plant(kind, persistence::events_path(session));
          // An unreadable log: the tasks load, nothing is replayed.
          auto loaded = bounded([&] { return Tessary::load(session); }, "load");
          ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
          EXPECT_TRUE((*loaded)->get_task("t-1").has_value());
          std::size_t seen = 0;
          auto read = Stats::for_each_event(session, [&](Event) { ++seen; });
          EXPECT_FALSE(read.has_value());
          EXPECT_EQ(seen, 0u);
          break;
        }
        case Place::FreshEvents: {
          const fs::path log = persistence::events_path(session);
          plant(kind, log);
          auto appended = bounded(
              [&] { return event_log::append(session, Event::run_started()); }, "append");
          ASSERT_FALSE(appended.has_value());
          const std::string expected =
              kind == Special::Fifo          ? log.string() + " is not a regular file"
              : kind == Special::DevZeroLink ? log.string() + " is a symbolic link"
                                             : "Is a directory (os error 21)";
          EXPECT_EQ(appended.error().message(), expected);
          // The session goes on: the event is counted and answered though it is not logged.
          auto t = quiet_session(session);
          auto emitted =
              bounded([&] { return t->emit_event(Event(std::string("probe"))); }, "emit_event");
          EXPECT_NE(emitted.created_at(), 0u);
          EXPECT_EQ(t->stats().event_count("probe"), 1u);
          break;
        }
      }
      EXPECT_EQ(snapshot(outside_), before);
    }
  }
}

// A symbolic link planted in the session directory never carries a write outside it.
TEST_F(HostileDirTest, PlantedLinksReceiveNothing) {
  struct Case {
    const char* name;
    fs::path link;    // relative to the session directory
    fs::path target;  // relative to the outside folder, prepared before the link is made
    bool skipped;     // load reports the task folder and leaves it out
  };
  const std::vector<Case> cases = {
      {"task folder", "tasks/t-1", "t-1", true},
      {"replies.jsonl", "tasks/t-1/replies.jsonl", "replies.jsonl", false},
      {"result.json", "tasks/t-1/result.json", "result.json", false},
      {"task.json", "tasks/t-1/task.json", "task.json", false},
      {"events.jsonl", "events.jsonl", "events.jsonl", false},
      {"outputs folder", "tasks/t-1/outputs", "outputs", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path session = dir_ / ("case-" + std::to_string(n));
    const fs::path out = outside_ / ("case-" + std::to_string(n++));
    // The targets hold what a session file would: a task record, a reply, a result, events.
    write_task(out, "t-1", "t-1");
    fs::rename(out / "tasks" / "t-1" / "task.json", out / "task.json");
    fs::remove_all(out / "tasks");
    write_file(out / "replies.jsonl", *Reply::user_text("outside").to_line() + "\n");
    write_file(out / "result.json", "\"outside\"");
    write_file(out / "events.jsonl", Event::turn_started().task_id("t-1").to_line() + "\n");
    fs::create_directories(out / "outputs");
    write_task(out, "t-1", "t-1");  // the task folder a link may point to

    if (std::string(c.name) != "task folder" && std::string(c.name) != "task.json")
      write_task(session, "t-1", "t-1");
    const fs::path link = session / c.link;
    fs::create_directories(link.parent_path());
    const fs::path target = c.target == "t-1" ? out / "tasks" / "t-1" : out / c.target;
    fs::create_symlink(target, link);
    const auto before = snapshot(outside_);

    auto loaded = Tessary::load(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto t = *loaded;
    t->on_event([](auto&, auto&) {});
    if (c.skipped) {
      ASSERT_EQ(t->load_errors().size(), 1u);
      EXPECT_EQ(t->load_errors()[0].message(),
                "task t-1 could not be read: the task folder is a symbolic link");
      EXPECT_FALSE(t->get_task("t-1").has_value());
    } else {
      EXPECT_TRUE(t->load_errors().empty());
      EXPECT_TRUE(t->get_task("t-1").has_value());
    }

    // Everything a run writes for the task and the session.
    (void)t->append_reply("t-1", Reply::user_text("one"));
    (void)t->append_reply("t-1", Reply::user_text("two"));
    t->emit_event(Event::turn_started().task_id("t-1"));
    (void)t->write_tool_output("t-1", "call_1", "output");
    ASSERT_TRUE(t->set_task_finished("t-1", Json("inside")).has_value() || c.skipped);
    auto next = t->dispatch(Task(Json("next")));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "t-2");

    EXPECT_EQ(snapshot(outside_), before);
    // What was written stayed in the session: the replies reload whole.
    if (!c.skipped) {
      auto again = Tessary::load(session);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      auto task = (*again)->get_task("t-1");
      ASSERT_TRUE(task.has_value());
      EXPECT_EQ(task->status(), Status::Finished);
      EXPECT_EQ(task->result(), Json("inside"));
      std::vector<std::string> texts;
      for (const auto& r : task->replies())
        texts.push_back(std::get<ReplyContent::Text>(r.content.at(0).value).text);
      std::vector<std::string> expected = {"one", "two"};
      if (c.link == "tasks/t-1/replies.jsonl") expected.insert(expected.begin(), "outside");
      EXPECT_EQ(texts, expected);
    }
  }
}

// A folder whose task.json names the id of another folder (copied or edited by hand) never
// takes that task over: the folder named after the id keeps it, across loads and changes.
TEST_F(HostileDirTest, TheFolderNamedAfterAnIdKeepsTheTask) {
  const fs::path session = dir_ / "session";
  // Copies on both sides of the canonical folder in creation order, since the listing order
  // follows creation on some file systems.
  write_task(session, "t-1-copy-a", "t-1", Status::InProgress);
  write_task(session, "t-1-copy-b", "t-1", Status::Todo);
  write_task(session, "t-1", "t-1", Status::InProgress);
  {
    auto loaded = Tessary::load(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    (*loaded)->on_event([](auto&, auto&) {});
    (void)(*loaded)->append_reply("t-1", Reply::user_text("kept"));
    ASSERT_TRUE((*loaded)->set_task_finished("t-1", Json("done")).has_value());
  }
  write_task(session, "t-1-copy-c", "t-1", Status::InProgress);
  write_task(session, "t-1-copy-d", "t-1", Status::Todo);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("load " + std::to_string(round + 1));
    auto loaded = Tessary::load(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto t = *loaded;
    t->on_event([](auto&, auto&) {});
    auto task = t->get_task("t-1");
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->status(), Status::Finished);
    EXPECT_EQ(task->result(), Json("done"));
    EXPECT_EQ(task->replies().size(), round == 0 ? 1u : 2u);
    std::vector<std::string> reported;
    for (const auto& e : t->load_errors()) reported.push_back(e.message());
    std::sort(reported.begin(), reported.end());
    std::vector<std::string> expected;
    for (const char* copy : {"t-1-copy-a", "t-1-copy-b", "t-1-copy-c", "t-1-copy-d"})
      expected.push_back(fmt::format(
          "task {} could not be read: its task.json names t-1, the task of the folder t-1",
          copy));
    EXPECT_EQ(reported, expected);
    // A change between the loads: a reply, and task.json written again.
    if (round == 0) {
      (void)t->append_reply("t-1", Reply::user_text("later"));
      t->save_task("t-1");
    }
  }
}

// Which folder wins when several name one id.
TEST_F(HostileDirTest, ClaimsOnOneIdAreSettledByTheFolderNames) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> folders;  // folder, id in task.json
    bool plain_entry;            // a file named after the id lies in the tasks folder
    std::optional<std::string> kept;  // folder whose task is loaded
    std::size_t reported;
  };
  const std::vector<Case> cases = {
      {"one folder named apart", {{"copy", "t-4"}}, false, "copy", 0},
      {"two named apart: the first by name", {{"b", "t-4"}, {"a", "t-4"}}, false, "a", 1},
      {"an entry of the id's name that is no task folder", {{"copy", "t-4"}}, true, {}, 1},
      {"the canonical beside others", {{"z", "t-4"}, {"t-4", "t-4"}, {"a", "t-4"}}, false,
       "t-4", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path session = dir_ / ("case-" + std::to_string(n++));
    for (const auto& [folder, id] : c.folders) {
      write_task(session, folder, id);
      write_file(task::result_path(session, folder), json::compact(Json(folder)));
    }
    if (c.plain_entry) write_file(session / "tasks" / "t-4", "not a folder");
    auto loaded = Tessary::load(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto task = (*loaded)->get_task("t-4");
    ASSERT_EQ(task.has_value(), c.kept.has_value());
    if (task) EXPECT_EQ(task->result(), Json(*c.kept));
    EXPECT_EQ((*loaded)->load_errors().size(), c.reported);
  }
}

// A todo task of a loaded session is claimable like a new one.
TEST_F(HostileDirTest, LoadedTodoTasksCanBeClaimed) {
  const fs::path session = dir_ / "session";
  write_task(session, "t-2", "t-2", Status::Todo);
  write_task(session, "t-1", "t-1", Status::Todo);
  auto loaded = Tessary::load(session);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto t = *loaded;
  t->on_event([](auto&, auto&) {});
  auto first = t->claim_todo(std::nullopt, "worker", 5000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id(), "t-1");
  auto second = t->claim_todo(std::nullopt, "worker", 5000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id(), "t-2");
  EXPECT_FALSE(t->claim_todo(std::nullopt, "worker", 5000).has_value());
}

// Values built in code: at the limit they are stored and read back through every record; one
// level more, or far more, is refused with a clear error and nothing is stored.
TEST_F(HostileDirTest, DeepValuesThroughEveryRecord) {
  enum class Record { TaskJson, ResultJson, ReplyLine, EventLine };
  const char* kTooDeep = "nests deeper than 128 levels of arrays and objects";
  int n = 0;
  for (Record record : {Record::TaskJson, Record::ResultJson, Record::ReplyLine,
                        Record::EventLine}) {
    for (int levels : {128, 129, 100000}) {
      SCOPED_TRACE("record " + std::to_string(int(record)) + ", " + std::to_string(levels) +
                   " levels");
      const fs::path session = dir_ / ("case-" + std::to_string(n++));
      auto t = quiet_session(session);
      const bool fits = levels <= 128;
      std::string id = t->dispatch(Task(Json("base"))).value_or("");
      ASSERT_EQ(id, "t-1");
      std::string refusal;
      switch (record) {
        case Record::TaskJson: {
          auto added = t->dispatch(Task(nested(levels)));
          ASSERT_EQ(added.has_value(), fits);
          if (!fits) refusal = added.error().message();
          break;
        }
        case Record::ResultJson: {
          auto finished = t->set_task_finished(id, nested(levels));
          ASSERT_EQ(finished.has_value(), fits);
          if (!fits) refusal = finished.error().message();
          break;
        }
        case Record::ReplyLine: {
          auto appended = t->append_reply(id, deep_reply(levels));
          ASSERT_EQ(appended.has_value(), fits);
          if (!fits) refusal = appended.error().message();
          break;
        }
        case Record::EventLine: {
          ::testing::internal::CaptureStderr();
          t->emit_event(Event(std::string("probe")).task_id(id).data(nested(levels)));
          refusal = ::testing::internal::GetCapturedStderr();
          EXPECT_EQ(t->stats().event_count("probe"), fits ? 1u : 0u);
          break;
        }
      }
      if (!fits) EXPECT_NE(refusal.find(kTooDeep), std::string::npos) << refusal;
      t.reset();

      auto loaded = Tessary::load(session);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      auto back = *loaded;
      const Json expected = fits ? nested(levels) : Json();
      switch (record) {
        case Record::TaskJson: {
          auto task = back->get_task("t-2");
          ASSERT_EQ(task.has_value(), fits);
          if (task) EXPECT_TRUE(json::equal(task->task(), expected));
          break;
        }
        case Record::ResultJson: {
          auto task = back->get_task(id);
          ASSERT_TRUE(task.has_value());
          ASSERT_EQ(task->result().has_value(), fits);
          if (fits) EXPECT_TRUE(json::equal(*task->result(), expected));
          break;
        }
        case Record::ReplyLine: {
          auto task = back->get_task(id);
          ASSERT_TRUE(task.has_value());
          ASSERT_EQ(task->replies().size(), fits ? 1u : 0u);
          if (fits) {
            const auto* use = task->replies()[0].content.at(0).get_if<ReplyContent::ToolUse>();
            ASSERT_NE(use, nullptr);
            EXPECT_TRUE(json::equal(use->input, expected));
          }
          break;
        }
        case Record::EventLine: {
          std::vector<Event> probes;
          (void)Stats::for_each_event(session, [&](Event e) {
            if (e.name() == "probe") probes.push_back(std::move(e));
          });
          ASSERT_EQ(probes.size(), fits ? 1u : 0u);
          if (fits) EXPECT_TRUE(json::equal(probes[0].data(), expected));
          EXPECT_EQ(back->stats().event_count("probe"), fits ? 1u : 0u);
          break;
        }
      }
    }
  }
}

// The other ways values reach a session refuse a value too deep, and change nothing.
TEST_F(HostileDirTest, EditsRefuseValuesTooDeep) {
  auto t = quiet_session(dir_ / "session");
  const std::string id = t->dispatch(Task(Json("base"))).value_or("");
  (void)t->append_reply(id, Reply::user_text("kept"));

  auto edited = t->edit_task(id, nested(129), std::nullopt);
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().message(),
            "the task input nests deeper than 128 levels of arrays and objects");
  EXPECT_EQ(t->get_task(id)->task(), Json("base"));
  EXPECT_TRUE(t->edit_task(id, nested(128), std::nullopt).has_value());

  auto replaced = t->edit_replies(id, [](std::vector<Reply>& replies) {
    replies.push_back(deep_reply(100000));
  });
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind(), TessaryError::Kind::TooDeep);
  EXPECT_EQ(replaced.error().message(),
            "Tessary::edit_replies: a value nests deeper than 128 levels of arrays and objects; "
            "nothing was changed");
  EXPECT_EQ(t->get_task(id)->replies().size(), 1u);

  auto schema = Schema::create(Json{{"type", "object"}, {"default", nested(128)}});
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().message(), "Invalid schema: at <root>: schema nests deeper than 128 levels");
}

}  // namespace
}  // namespace tarnwick
