// Reopening a session directory: tasks, statistics and errors from the log, numbering, the
// run clock, and the refusals.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"
#include "runtime/test_support.hpp"

namespace tarnwick {
namespace {

using runtime::testing::run_sync;

// Plays the part of an earlier process by writing files straight into dir_, so that a test
// controls the exact bytes that Tessary::load finds.
class LoadTest : public testing::TempDirTest {
 protected:
  // Writes a task folder with task.json only, as an earlier process would have.
  void write_task(const std::string& folder, const std::string& id, Json input = Json::object()) {
    // Folder and id are separate parameters so that a test can make the folder name and the id
    // inside task.json disagree.
    Task t(std::move(input));
    t.set_id(id);
    t.set_reporter("user");
    t.set_created_at(1000);
    ASSERT_TRUE(persistence::write_atomic(task::task_record_path(dir_, folder), t.record_text()));
  }

  void write_raw(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line feeds as they are on every platform. The stream is a temporary, so
    // the file is flushed and closed at the end of this statement, before anything loads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // to_line gives the event without its line feed, which is added here to make a complete log
  // line.
  static std::string line(const Event& e) { return e.to_line() + "\n"; }

  std::shared_ptr<Tessary> load_ok() {
    auto loaded = Tessary::load(dir_);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
    // A failed load has already been reported by the line above; an empty session lets the test
    // run on without dereferencing a missing value.
    return loaded ? *loaded : Tessary::create();
  }
};

TEST_F(LoadTest, MissingDirectoryGivesAnEmptySessionNumberedFromOne) {
  // Two levels are missing, so load has to create the parents as well as the tasks folder.
  const auto dir = dir_ / "not" / "there";
  auto loaded = Tessary::load(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "tasks"));
  EXPECT_EQ((*loaded)->get_dir(), dir);
  EXPECT_TRUE((*loaded)->get_tasks().empty());
  (*loaded)->on_event([](auto&, auto&) {});
  EXPECT_EQ((*loaded)->dispatch(Task(Json("first"))), "t-1");
}

TEST_F(LoadTest, UncreatableTasksFolderIsTheOsError) {
  // A regular file stands where the session directory should be, so no tasks folder can be made
  // beneath it.
  write_raw(dir_ / "file", "not a folder");
  auto loaded = Tessary::load(dir_ / "file");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().code) << loaded.error().message();
}

TEST_F(LoadTest, TasksComeBackWithRepliesResultsAndStatistics) {
  // Declared outside the block so that the replies outlive the first session, which is destroyed
  // at the closing brace before the directory is loaded again.
  std::vector<Reply> written;
  {
    auto first = Tessary::create();
    first->set_dir(dir_);
    first->on_event([](auto&, auto&) {});
    ASSERT_EQ(first->dispatch(Task(Json("one"))), "t-1");
    ASSERT_EQ(first->dispatch(Task(Json("two"))), "t-2");
    // Claimed when the first process stopped: it comes back in progress under its assignee.
    ASSERT_TRUE(first->claim_todo(std::nullopt, "worker-1", 5000).has_value());
    first->append_reply("t-1", Reply::user_text("hello"));
    first->append_reply("t-1", Reply::user_text("again"));
    // Finished without being claimed, while t-1 stays claimed, so the reload has one task in each
    // state.
    ASSERT_TRUE(first->set_task_finished("t-2", Json{{"answer", 42}}));
    written = first->get_task("t-1")->replies();
  }
  auto loaded = load_ok();
  auto tasks = loaded->get_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id(), "t-1");
  EXPECT_EQ(tasks[0].status(), Status::InProgress);
  EXPECT_EQ(tasks[0].assignee(), std::optional<std::string>("worker-1"));
  EXPECT_EQ(tasks[0].started_at(), std::optional<std::uint64_t>(5000));
  ASSERT_EQ(tasks[0].replies().size(), 2u);
  EXPECT_EQ(tasks[0].replies(), written);
  EXPECT_EQ(tasks[1].status(), Status::Finished);
  ASSERT_TRUE(tasks[1].result().has_value());
  EXPECT_EQ(*tasks[1].result(), (Json{{"answer", 42}}));
  EXPECT_EQ(loaded->stats().event_count("task_created"), 2u);
  EXPECT_EQ(loaded->stats().event_count("task_finished"), 1u);
  // Loading replays without writing: the log holds what the first process wrote.
  std::size_t lines = 0;
  (void)Stats::for_each_event(dir_, [&](Event) { ++lines; });
  // Two task_created and one task_finished. The claim and the replies add no line to the log, and
  // a load that wrote its replayed events back would raise the count.
  EXPECT_EQ(lines, 3u);
  loaded->on_event([](auto&, auto&) {});
  EXPECT_EQ(loaded->dispatch(Task(Json("three"))), "t-3");
}

TEST_F(LoadTest, NumberingCountsAboveTheLoadedIdsAndEveryTaskFolder) {
  write_task("t-2", "t-2");
  // The highest number wins, not the last or the textually greatest: of 2, 10 and the leftover 30
  // below, 30 decides and the next task is t-31.
  write_task("t-10", "t-10");
  // A folder without task.json (a creation cut short) is no task, but its files must not be
  // taken over by a new task of the same number.
  write_raw(dir_ / "tasks" / "t-30" / "replies.jsonl", "");
  write_raw(dir_ / "tasks" / "notes.txt", "a file, not a folder");
  auto loaded = load_ok();
  EXPECT_EQ(loaded->get_tasks().size(), 2u);
  loaded->on_event([](auto&, auto&) {});
  EXPECT_EQ(loaded->dispatch(Task(Json("next"))), "t-31");

  // A fresh session pointed at the same directory numbers above every folder, t-31 included.
  auto fresh = Tessary::create();
  // This session is never loaded, so its number can only come from looking at the folders of the
  // directory it is given.
  fresh->set_dir(dir_);
  fresh->on_event([](auto&, auto&) {});
  EXPECT_EQ(fresh->dispatch(Task(Json("other"))), "t-32");
}

TEST_F(LoadTest, TheIdInTaskJsonWinsOverTheFolderName) {
  write_task("copy-of-t-4", "t-4", Json("four"));
  auto loaded = load_ok();
  ASSERT_TRUE(loaded->get_task("t-4").has_value());
  // The folder name is no second way to reach the task; only the recorded id finds it.
  EXPECT_FALSE(loaded->get_task("copy-of-t-4").has_value());
}

TEST_F(LoadTest, UnreadableTaskJsonFailsTheWholeLoad) {
  write_task("t-1", "t-1");
  write_raw(task::task_record_path(dir_, "t-3"), "{\"task\": ");
  // Loads the broken folder alone to get the expected cause, so the test does not depend on the
  // JSON parser's wording. The whole load must add the folder's name in front and pass the same
  // error code on.
  const auto cause = Task::load(dir_, "t-3");
  ASSERT_FALSE(cause.has_value());
  auto loaded = Tessary::load(dir_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "task t-3 could not be read: " + cause.error().message());
  EXPECT_EQ(loaded.error().code, cause.error().code);
}

TEST_F(LoadTest, AnIdThatIsNotAPlainFolderNameIsThatFoldersError) {
  struct Case {
    const char* name;
    std::string id;
    const char* shown;
  };
  // The last column is the id as the message quotes it, with JSON escapes: a\b appears as "a\\b".
  // The nul row gives its length of 5 explicitly, because a string built from the bare literal
  // would end at the zero byte.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"dot", ".", R"(".")"},
      {"dot dot", "..", R"("..")"},
      {"slash", "../../outside", R"("../../outside")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"nul", std::string("t-1\0x", 5), R"("t-1\u0000x")"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "tasks");
    // The folder is a proper t-1 in every row and only the id inside is bad, so the message has to
    // name the folder first and the id second.
    write_task("t-1", c.id);
    auto loaded = Tessary::load(dir_);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), std::string("task t-1 could not be read: task id ") +
                                            c.shown + " is not a plain folder name")
        << c.name;
  }
}

TEST_F(LoadTest, LogReplaysValidLinesIntoStatisticsAndErrors) {
  write_task("t-1", "t-1");
  write_task("t-2", "t-2");
  std::string log;
  log += line(Event::task_started().task_id("t-1"));
  // Not valid JSON, and placed in the middle so that the lines after it show that reading goes on
  // past it.
  log += "{\"this is\": not an event}\n";
  log += line(Event::tool_call_failed("disk full").task_id("t-1"));
  log += line(Event::task_failed().task_id("t-1"));
  log += line(Event::tool_call_failed("elsewhere").task_id("t-99"));
  log +=
      line(Event(std::string(event_names::kRequestFinished))
               .task_id("t-2")
               .data(Json{{"model", "m"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}}));
  // A torn last append, cut inside a two-byte character: the file as a whole is no longer
  // valid UTF-8, and only that fragment is lost.
  const std::string torn = Event::tool_call_failed("caf\xc3\xa9").task_id("t-2").to_line();
  // The last character is the pair c3 a9. Cutting at a9 leaves a lone c3 and no line feed, so the
  // fragment is neither counted nor added to the errors of t-2.
  log += torn.substr(0, torn.find("\xa9"));
  write_raw(persistence::events_path(dir_), log);

  auto loaded = load_ok();
  const Stats& stats = loaded->stats();
  EXPECT_EQ(stats.event_count("task_started"), 1u);
  EXPECT_EQ(stats.event_count("tool_call_failed"), 2u);  // t-99 is no task, still counted
  EXPECT_EQ(stats.event_count("task_failed"), 1u);
  // The token totals come from the usage in the single request_finished line, which is also the
  // one usage entry found for t-2.
  EXPECT_EQ(loaded->get_input_tokens(), 5u);
  EXPECT_EQ(loaded->get_output_tokens(), 7u);
  ASSERT_EQ(stats.usage_for_task("t-2").size(), 1u);

  const auto errors = loaded->get_task("t-1")->errors();
  ASSERT_EQ(errors.size(), 1u);  // the tool failure; a task failure is no recorded error
  EXPECT_EQ(errors[0].name(), "tool_call_failed");
  EXPECT_EQ(errors[0].data().at("message"), "disk full");
  EXPECT_TRUE(loaded->get_task("t-2")->errors().empty());
  // The replayed "task_started" does not keep the clock running.
  EXPECT_FALSE(loaded->get_duration().has_value());
}

TEST_F(LoadTest, LoadedTurnsCountTowardsThePolicyOfTheNextRun) {
  std::string log;
  for (int i = 0; i < 12; ++i) log += line(Event::turn_started().task_id("t-1"));
  write_raw(persistence::events_path(dir_), log);
  write_task("t-1", "t-1");

  auto loaded = load_ok();
  loaded->on_event([](auto&, auto&) {});
  Policy policy;
  // Equal to the number of logged turns, so the limit is already reached when the run begins; a
  // count that started afresh would let the task run.
  policy.max_turns = 12;
  loaded->set_policy(policy);
  auto results = run_sync(loaded->finish());
  EXPECT_TRUE(results.empty());
  const auto reason = loaded->get_finish_reason();
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(to_string(*reason), "policy_violated(turns)");
  EXPECT_EQ(loaded->get_task("t-1")->status(), Status::Todo);
  EXPECT_EQ(loaded->stats().event_count("turn_started"), 12u);
}

}  // namespace
}  // namespace tarnwick
