// Runs on a disk that fails: writes of the session fail with ENOSPC, EIO or EROFS at random
// points of a run (made at the os layer), then the disk heals. Whatever was acknowledged (an
// id add_task answered, a "task_finished" a handler saw, a result a finish call returned) is
// on the disk when the session is loaded again; every failure was reported with its path;
// nothing was acknowledged before it was written.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/tasks/tessary.hpp"
#include "agents/tasks/worker.hpp"
#include "os/fault.hpp"
#include "persistence/persistence.hpp"
#include "persistence/session_writer.hpp"
#include "persistence/temp_dir.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;


// The file a failed call stood for: a temporary ".task.json.tmp.<pid>.<n>" is its target.
std::string target_of(std::string path) {
  const auto slash = path.rfind('/');
  const auto tmp = path.find(".tmp.", slash);
  if (slash != std::string::npos && tmp != std::string::npos && path[slash + 1] == '.')
    path = path.substr(0, slash + 1) + path.substr(slash + 2, tmp - slash - 2);
  return path;
}

// What handlers and callers were told, checked against the disk as it is written.
struct Acknowledged {
  std::mutex mutex;
  std::set<std::string> finished;  // "task_finished" seen by a handler
  std::vector<std::string> unwritten;  // ids acknowledged while their task.json said otherwise
};

class DiskFaultTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    os::fault::disarm();
    TempDirTest::TearDown();
  }

  // One run of `tasks` tasks with writes failing with `error`; answers the ids add_task gave.
  void trial(int error, std::uint64_t seed) {
    SCOPED_TRACE(::testing::Message() << "error " << error << ", seed " << seed);
    const fs::path session = dir_ / ("s-" + std::to_string(error) + "-" + std::to_string(seed));
    constexpr int kTasks = 24;
    auto t = Tessary::create();
    t->set_dir(session).set_agent_loop(testing::replying_worker);
    auto told = std::make_shared<Acknowledged>();
    t->on_event([told, session](const auto&, const Event& e) {
      if (e.name() != event_names::kTaskFinished) return;
      // Told only once the task's final state is in its file (read past the os layer, whose
      // failures are the disk's).
      std::ifstream in(task::task_record_path(session, e.task_id()));
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::lock_guard lock(told->mutex);
      told->finished.insert(e.task_id());
      if (text.find("\"finished\"") == std::string::npos)
        told->unwritten.push_back(e.task_id());
    });
    // The disk fails at random points and heals after as many failures: a few while tasks
    // are added, more while they are worked.
    const auto fail = [&](std::uint64_t times, double chance, std::uint64_t salt,
                          unsigned more = 0) {
      os::fault::arm({{.calls = os::fault::kOpen | os::fault::kWrite | os::fault::kRename |
                                os::fault::kMkdir | more,
                       .path = session.string(),
                       .error = error,
                       .times = times,
                       .probability = chance,
                       .seed = seed * 31 + salt}});
    };
    fail(4, 0.04, 1);
    ::testing::internal::CaptureStderr();
    std::vector<std::string> ids;
    std::vector<std::string> refusals;
    for (int i = 0; i < kTasks; ++i) {
      auto id = t->dispatch(Task(Json(i)));
      if (id)
        ids.push_back(*id);
      else
        refusals.push_back(id.error().message());
    }
    auto failures = os::fault::failures();
    // While tasks are worked, flushes fail too: a finish call that waits for one raises then.
    fail(12, 0.08, 2, os::fault::kFlush);
    for (int i = 0; i < 4; ++i) t->append_agent(*Agent::create());
    // Each failure of a file costs a retry a second later: under a sanitizer on a loaded
    // machine a dozen of them in a row pass the usual guard.
    std::vector<Json> results;
    std::optional<std::string> unflushed;
    try {
      results = runtime::testing::run_sync(t->finish(), std::chrono::seconds(240));
    } catch (const FlushFailed& e) {
      unflushed = e.what();
    }
    persistence::SessionWriter::drain();
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    const auto while_run = os::fault::failures();
    os::fault::disarm();
    // The disk did fail, and healed.
    EXPECT_GT(while_run.size(), 0u);
    failures.insert(failures.end(), while_run.begin(), while_run.end());
    std::printf("error %d seed %llu: %zu failures, %zu tasks refused, %zu results%s\n", error,
                static_cast<unsigned long long>(seed), failures.size(), refusals.size(),
                results.size(), unflushed ? ", a flush failed" : "");

    // add_task raised, in its own words, with the path and the OS error; nothing was added.
    const std::string os_error = os::error_text(error);
    for (const auto& message : refusals) {
      EXPECT_NE(message.find("Tessary::add_task: " + session.string()), std::string::npos)
          << message;
      EXPECT_NE(message.find(" could not be written: " + os_error), std::string::npos) << message;
    }
    // A failed flush is the finish call's error, never answered as if all were on the disk.
    const bool flush_failed = std::any_of(failures.begin(), failures.end(),
                                          [](const auto& f) { return f.call == os::fault::kFlush; });
    EXPECT_EQ(unflushed.has_value(), flush_failed);
    if (unflushed) {
      refusals.push_back(*unflushed);
      EXPECT_EQ(*unflushed, "Tessary::finish: " + session.string() +
                                " could not be flushed to the disk: " + os_error +
                                "; what the session wrote since its last good flush may not be "
                                "on it");
    }
    EXPECT_EQ(t->get_tasks().size(), ids.size());
    // Every failure named its file: in a raised error or on standard error.
    for (const auto& f : failures) {
      const std::string file = target_of(f.path);
      bool named = stderr_text.find(file) != std::string::npos;
      for (const auto& message : refusals) named = named || message.find(file) != std::string::npos;
      EXPECT_TRUE(named) << file << " failed unreported:\n" << stderr_text;
    }
    {
      std::lock_guard lock(told->mutex);
      EXPECT_TRUE(told->unwritten.empty()) << "acknowledged before written: " << told->unwritten[0];
    }
    // Everything acknowledged is on the disk.
    auto loaded = Tessary::load(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto returned = [&](const std::string& id) {
      return std::find(results.begin(), results.end(), Json{{"done", id}}) != results.end();
    };
    if (!unflushed) EXPECT_EQ(results.size(), ids.size());
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      auto task = (*loaded)->get_task(id);
      ASSERT_TRUE(task.has_value());
      const bool acknowledged = returned(id) || told->finished.contains(id);
      if (!acknowledged) continue;
      EXPECT_EQ(task->status(), Status::Finished);
      EXPECT_EQ(task->result(), (Json{{"done", id}}));
    }
    // Refused tasks left no task behind.
    EXPECT_EQ((*loaded)->get_tasks().size(), ids.size());
  }
};

TEST_F(DiskFaultTest, AcknowledgedIsStoredWhateverFailsAndWhen) {
  for (int error : {ENOSPC, EIO, EROFS})
    for (std::uint64_t seed : {1u, 2u}) trial(error, seed);
}

// The host's calls that write raise with the path and the OS error and leave the task as it
// was; once the disk takes writes again they go through.
TEST_F(DiskFaultTest, HostCallsRaiseAndChangeNothing) {
  auto t = Tessary::create();
  t->set_dir(dir_);
  t->on_event([](const auto&, const auto&) {});
  auto id = t->dispatch(Task(Json("x")));
  ASSERT_TRUE(id.has_value());
  const auto folder = (dir_ / "tasks" / *id).string();
  os::fault::arm({{.calls = os::fault::kOpen | os::fault::kWrite | os::fault::kRename,
                   .path = folder,
                   .error = EIO}});
  const std::string os_error = os::error_text(EIO);
  auto replied = t->add_reply(*id, Reply::user_text("hello"));
  ASSERT_FALSE(replied.has_value());
  EXPECT_EQ(replied.error().message(),
            "Tessary::add_reply: " + folder + "/replies.jsonl could not be written: " + os_error +
                "; the reply was not added");
  EXPECT_TRUE(t->get_task(*id)->replies().empty());
  auto finished = t->set_task_finished(*id, Json("done"));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(),
            "Tessary::set_task_finished: " + folder + "/result.json could not be written: " +
                os_error + "; the task was left as it was");
  auto failed = t->set_task_failed(*id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Tessary::set_task_failed: " + folder + "/task.json could not be written: " +
                os_error + "; the task was left as it was");
  auto task = t->get_task(*id);
  EXPECT_EQ(task->status(), Status::Todo);
  EXPECT_FALSE(task->result().has_value());
  os::fault::disarm();

  ASSERT_TRUE(t->add_reply(*id, Reply::user_text("hello")).has_value());
  ASSERT_TRUE(t->set_task_finished(*id, Json("done")).has_value());
  auto loaded = Tessary::load(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto back = (*loaded)->get_task(*id);
  EXPECT_EQ(back->status(), Status::Finished);
  EXPECT_EQ(back->result(), Json("done"));
  EXPECT_EQ(back->replies().size(), 1u);
}

// A session folder on a full file system raises at add_task with the path and the OS error,
// and adds nothing. Mounting needs root: skipped otherwise.
TEST_F(DiskFaultTest, AFullFileSystemRaisesAtAddTask) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path mount_point = dir_ / "small";
  fs::create_directories(mount_point);
  if (::mount("tarnwick-test", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << os::error_text(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  auto t = Tessary::create();
  t->set_dir(mount_point / "session");
  t->on_event([](const auto&, const auto&) {});
  std::vector<std::string> ids;
  std::optional<std::string> refused;
  const std::string big(2048, 'x');
  for (int i = 0; i < 200 && !refused; ++i) {
    auto id = t->dispatch(Task(Json(big)));
    if (id)
      ids.push_back(*id);
    else
      refused = id.error().message();
  }
  ASSERT_TRUE(refused.has_value()) << "64 KiB held 200 tasks of 2 KiB";
  EXPECT_NE(refused->find("Tessary::add_task: " + (mount_point / "session/tasks").string()),
            std::string::npos)
      << *refused;
  EXPECT_NE(refused->find(os::error_text(ENOSPC)), std::string::npos) << *refused;
  EXPECT_EQ(t->get_tasks().size(), ids.size());
  persistence::SessionWriter::drain();
  auto loaded = Tessary::load(mount_point / "session");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  for (const auto& id : ids) EXPECT_TRUE((*loaded)->get_task(id).has_value()) << id;
}

// A finish call that returns after its run ended answers once its files are flushed; when
// the flush fails, it raises with the session directory and the OS error, and so does every
// later one: the kernel may have dropped what it could not write.
TEST_F(DiskFaultTest, AFailedFlushFailsTheFinishCall) {
  for (int error : {ENOSPC, EIO, EROFS}) {
    const std::string os_error = os::error_text(error);
    SCOPED_TRACE(os_error);
    const fs::path session = dir_ / ("s-" + std::to_string(error));
    auto t = Tessary::create();
    t->set_dir(session).set_agent_loop(testing::replying_worker);
    t->on_event([](const auto&, const auto&) {});
    ASSERT_TRUE(t->dispatch(Task(Json(1))).has_value());
    os::fault::arm({{.calls = os::fault::kFlush, .path = session.string(), .error = error}});
    t->append_agent(*Agent::create());
    const std::string expected = "Tessary::finish: " + session.string() +
                                 " could not be flushed to the disk: " + os_error +
                                 "; what the session wrote since its last good flush may not "
                                 "be on it";
    try {
      (void)runtime::testing::run_sync(t->finish());
      ADD_FAILURE() << "finish answered although its flush failed";
    } catch (const FlushFailed& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_GT(os::fault::count(), 0u);
    os::fault::disarm();
    EXPECT_THROW((void)runtime::testing::run_sync(t->finish()), FlushFailed);
    // What was written stays written: the task reloads finished.
    auto loaded = Tessary::load(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ((*loaded)->get_tasks().front().status(), Status::Finished);
  }
}

// The host's events and reply edits answer for their files as its other calls do: a write
// that cannot be made raises with the path and the OS error, and nothing happened (an event
// is not counted, not logged, not handed to a handler, not added to its task's errors; the
// replies stay as they were); once the disk takes writes again they go through.
TEST_F(DiskFaultTest, HostEventsAndReplyEditsRaiseAndChangeNothing) {
  // Which of the two texts the replies hold ("first", "edited", or both).
  const auto lines_of = [](const std::vector<Reply>& replies) {
    std::string seen;
    for (const auto& r : replies)
      for (const char* text : {"first", "edited"})
        if (r.to_line().value_or("").find(text) != std::string::npos)
          seen += seen.empty() ? text : std::string(" ") + text;
    return seen;
  };
  for (int error : {ENOSPC, EIO, EROFS}) {
    const std::string os_error = os::error_text(error);
    SCOPED_TRACE(os_error);
    const fs::path session = dir_ / ("s-" + std::to_string(error));
    auto t = Tessary::create();
    t->set_dir(session);
    std::vector<std::string> handed;
    t->on_event([&](const auto&, const Event& e) { handed.push_back(e.name()); });
    auto id = t->dispatch(Task(Json("x")));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(t->add_reply(*id, Reply::user_text("first")).has_value());
    handed.clear();
    const auto log = persistence::events_path(session);
    const auto replies = task::replies_path(session, *id);
    const auto failure = [&] {
      return Event(std::string(event_names::kToolCallFailed)).task_id(*id);
    };

    os::fault::arm({{.calls = os::fault::kOpen | os::fault::kWrite | os::fault::kRename,
                     .path = log.string(),
                     .error = error}});
    auto emitted = t->emit_host_event(failure());
    ASSERT_FALSE(emitted.has_value());
    EXPECT_EQ(emitted.error().message(), "Tessary::emit_event: " + log.string() +
                                             " could not be written: " + os_error +
                                             "; the event was not emitted");
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(t->stats().event_count(event_names::kToolCallFailed), 0u);
    EXPECT_TRUE(t->get_task(*id)->errors().empty());
    os::fault::arm({{.calls = os::fault::kOpen | os::fault::kWrite | os::fault::kRename,
                     .path = replies.string(),
                     .error = error}});
    auto edited = t->edit_host_replies(
        *id, [](std::vector<Reply>& r) { r.assign(1, Reply::user_text("edited")); });
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error().message(), "Tessary::edit_replies: " + replies.string() +
                                            " could not be written: " + os_error +
                                            "; the replies were not changed");
    EXPECT_EQ(lines_of(t->get_task(*id)->replies()), "first");
    os::fault::disarm();
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged.find(event_names::kToolCallFailed), std::string::npos) << logged;

    ASSERT_TRUE(t->emit_host_event(failure()).has_value());
    EXPECT_EQ(handed, std::vector<std::string>{std::string(event_names::kToolCallFailed)});
    EXPECT_EQ(t->stats().event_count(event_names::kToolCallFailed), 1u);
    ASSERT_TRUE(t->edit_host_replies(*id, [](std::vector<Reply>& r) {
                   r.assign(1, Reply::user_text("edited"));
                 }).has_value());
    auto loaded = Tessary::load(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto back = (*loaded)->get_task(*id);
    EXPECT_EQ(lines_of(back->replies()), "edited");
    EXPECT_EQ(back->errors().size(), 1u);
  }
}

}  // namespace
}  // namespace tarnwick
