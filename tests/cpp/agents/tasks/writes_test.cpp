// Task files written during a run: agents on the executor hand their writes to the session
// writer, and the finish call that ends the run returns only when every file holds the
// task's newest state. A file that cannot be written is reported once, the session goes on
// from memory, and the file is brought up to date once it can be written.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/tasks/tessary.hpp"
#include "agents/tasks/worker.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;


class RunWritesTest : public testing::TempDirTest {};

TEST_F(RunWritesTest, EveryFileIsCurrentWhenTheFinishCallReturns) {
  constexpr int kTasks = 80;
  auto t = Tessary::create();
  t->set_dir(dir_).set_agent_loop(testing::replying_worker);
  t->on_event([](const auto&, const auto&) {});
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(t->dispatch(Task(Json(i))).has_value());
  for (int i = 0; i < 8; ++i) t->append_agent(*Agent::create());
  auto results = runtime::testing::run_sync(t->finish());
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kTasks));

  // Read back while the session still exists: nothing may be left to write.
  auto loaded = Tessary::load(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto tasks = (*loaded)->get_tasks();
  ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kTasks));
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.id());
    EXPECT_EQ(task.status(), Status::Finished);
    EXPECT_TRUE(task.finished_at().has_value());
    EXPECT_TRUE(task.assignee().has_value());
    EXPECT_EQ(task.result(), (Json{{"done", task.id()}}));
    ASSERT_EQ(task.replies().size(), 2u);
    EXPECT_EQ(std::get<ReplyContent::Text>(task.replies()[1].content.at(0).value).text,
              "second " + task.id());
  }
}

// t-3's result cannot be written: its completion is not reported (no "task_finished", not in
// the finish call's results) while the writer retries; the finish call waits, and once the
// disk takes the file again the session goes on with nothing lost.
TEST_F(RunWritesTest, AFileThatCannotBeWrittenIsReportedOnceAndWrittenLater) {
  constexpr int kTasks = 20;
  auto t = Tessary::create();
  t->set_dir(dir_).set_agent_loop(testing::replying_worker);
  std::atomic<bool> t3_reported{false};
  std::atomic<bool> healed{false};
  std::atomic<bool> reported_unhealed{false};
  t->on_event([&](const auto&, const Event& e) {
    if (e.name() != event_names::kTaskFinished || e.task_id() != "t-3") return;
    t3_reported = true;
    if (!healed) reported_unhealed = true;
  });
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(t->dispatch(Task(Json(i))).has_value());
  // A folder where t-3's result belongs: every write of it fails (as on a full disk).
  const auto blocked = task::result_path(dir_, "t-3");
  std::filesystem::create_directories(blocked / "in-the-way");
  for (int i = 0; i < 4; ++i) t->append_agent(*Agent::create());
  // Heals the disk once t-3 is done in memory and the others are reported.
  std::thread healer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto task = t->get_task("t-3");
      if (task && task->status() == Status::Finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    healed = true;
    std::filesystem::remove_all(blocked);
  });
  ::testing::internal::CaptureStderr();
  auto results = runtime::testing::run_sync(t->finish());
  const std::string told = ::testing::internal::GetCapturedStderr();
  healer.join();
  EXPECT_TRUE(t3_reported);
  EXPECT_FALSE(reported_unhealed) << "t-3 was reported finished before its result was written";
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(t->get_task("t-3")->result(), (Json{{"done", "t-3"}}));
  const std::string line = blocked.string() + " could not be written: ";
  const auto first = told.find(line);
  ASSERT_NE(first, std::string::npos) << told;
  EXPECT_EQ(told.find(line, first + 1), std::string::npos) << "reported more than once: " << told;
  // The progress log said why the task waits.
  EXPECT_NE(told.find("task t-3 is finished once its files are written"), std::string::npos)
      << told;

  auto loaded = Tessary::load(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ((*loaded)->get_task("t-3")->result(), (Json{{"done", "t-3"}}));
  EXPECT_EQ((*loaded)->get_task("t-3")->status(), Status::Finished);
}

}  // namespace
}  // namespace tarnwick
