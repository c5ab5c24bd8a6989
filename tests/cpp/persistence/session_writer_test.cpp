#include "persistence/session_writer.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "os/fault.hpp"
#include "persistence/temp_dir.hpp"
#include "runtime/executor.hpp"

namespace tarnwick::persistence {
namespace {

namespace fs = std::filesystem;

class SessionWriterTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto d = std::make_shared<Destination>();
    d->root = dir_ / "session";
    d->report = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(line);
    };
    destination_ = std::move(d);
  }

  std::uint64_t submit(Record::Kind kind, std::string relative, std::string bytes) {
    Record r;
    r.kind = kind;
    r.destination = destination_;
    r.relative = std::move(relative);
    r.bytes = std::move(bytes);
    return SessionWriter::get().submit(std::move(r));
  }
  std::uint64_t whole(std::string relative, std::string bytes) {
    return submit(Record::Kind::Whole, std::move(relative), std::move(bytes));
  }
  std::uint64_t append(std::string relative, std::string bytes) {
    return submit(Record::Kind::Append, std::move(relative), std::move(bytes));
  }
  std::string read(const std::string& relative) {
    auto text = read_file(dir_ / "session" / relative);
    return text ? *text : std::string("<missing>");
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  DestinationPtr destination_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(SessionWriterTest, WritesInOrderAndFoldersAreMadeAsNeeded) {
  auto& w = SessionWriter::get();
  whole("tasks/t-1/task.json", "one");
  append("tasks/t-1/replies.jsonl", "a\n");
  append("events.jsonl", "e1\n");
  whole("tasks/t-1/task.json", "two");
  append("tasks/t-1/replies.jsonl", "b\n");
  const auto last = append("events.jsonl", "e2\n");
  w.wait_written(last);
  EXPECT_EQ(read("tasks/t-1/task.json"), "two");
  EXPECT_EQ(read("tasks/t-1/replies.jsonl"), "a\nb\n");
  EXPECT_EQ(read("events.jsonl"), "e1\ne2\n");
  EXPECT_EQ(entries(dir_ / "session" / "tasks" / "t-1"),
            (std::vector<std::string>{"replies.jsonl", "task.json"}));
  EXPECT_TRUE(reports().empty());
}

TEST_F(SessionWriterTest, FlushingCoversWhatWasWrittenAndIsCounted) {
  auto& w = SessionWriter::get();
  const auto before = SessionWriter::counters().flushes;
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) last = whole("tasks/t-" + std::to_string(i) + "/task.json", "x");
  w.wait_flushed(last);
  const auto flushes = SessionWriter::counters().flushes - before;
  EXPECT_GE(flushes, 1u);
  // One flush covers a batch of any size: far fewer than the files.
  EXPECT_LT(flushes, 50u);
  auto flushed = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                       w.flushed(last), boost::asio::use_future);
  EXPECT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A coroutine waits without holding its thread: many waits at once on an executor whose
// threads they would otherwise all take.
TEST_F(SessionWriterTest, CoroutinesWaitWithoutBlocking) {
  auto& w = SessionWriter::get();
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 200; ++i) {
    const auto seq = append("events.jsonl", std::to_string(i) + "\n");
    waits.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                          w.written(seq), boost::asio::use_future));
  }
  for (auto& f : waits) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(read("events.jsonl"), expected);
}

// A caller that waits on an idle writer writes its records on its own thread (no hand-off to
// the writer's thread and back); the writer's thread gathers for a while before it writes, so
// nearly every one of these waits finds the records still queued.
TEST_F(SessionWriterTest, AWaiterOnAnIdleWriterWritesItsOwnRecords) {
  auto& w = SessionWriter::get();
  w.wait_written(w.submitted());
  const auto before = SessionWriter::counters().caller_batches;
  for (int i = 0; i < 20; ++i) {
    w.wait_written(whole("tasks/t-1/task.json", std::to_string(i)));
    EXPECT_EQ(read("tasks/t-1/task.json"), std::to_string(i));
  }
  EXPECT_GE(SessionWriter::counters().caller_batches - before, 10u);
}

// Waiters on host threads and coroutines take turns with the writer's thread: every wait
// returns with its records in the files, each file keeps its order, and nothing is written
// twice or lost.
TEST_F(SessionWriterTest, WritingTakenInTurnsKeepsEveryRecordInOrder) {
  auto& w = SessionWriter::get();
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own-" + std::to_string(t) + ".jsonl";
      std::string expected;
      for (int i = 0; i < kLines; ++i) {
        const std::string line = std::to_string(t) + ":" + std::to_string(i) + "\n";
        append("log.jsonl", line);
        const auto seq = append(own, line);
        expected += line;
        if (i % 2 == 0) {
          w.wait_written(seq);
        } else {
          auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                            w.written(seq), boost::asio::use_future);
          if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ++wrong;
            return;
          }
        }
        if (read(own) != expected) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<int> next(kThreads, 0);
  const std::string log = read("log.jsonl");
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < log.size();) {
    const auto end = log.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(pos, end - pos);
    const auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const int t = std::stoi(line.substr(0, colon));
    EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[t]++) << "thread " << t;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads} * kLines);
  EXPECT_TRUE(reports().empty());
}

// A file that cannot be written is reported once with its path and error; the newest
// content is written once the obstacle is gone, and nothing else waits for it meanwhile.
TEST_F(SessionWriterTest, AFailedWriteIsReportedOnceAndWrittenLater) {
  auto& w = SessionWriter::get();
  const fs::path blocked = dir_ / "session" / "tasks" / "t-1" / "result.json";
  fs::create_directories(blocked / "in-the-way");
  w.wait_written(whole("tasks/t-1/result.json", "first"));
  w.wait_written(whole("tasks/t-1/result.json", "second"));
  w.wait_written(whole("tasks/t-2/task.json", "unrelated"));
  EXPECT_EQ(read("tasks/t-2/task.json"), "unrelated");
  auto told = reports();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(blocked.string() + " could not be written: "), std::string::npos) << told[0];
  EXPECT_EQ(told[0].back(), '\n');
  // No temporary file is left behind by the failed attempts.
  EXPECT_EQ(entries(blocked.parent_path()), std::vector<std::string>{"result.json"});

  fs::remove_all(blocked);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read("tasks/t-1/result.json") != "second" && std::chrono::steady_clock::now() < until) {
    // Retries ride on later batches.
    w.wait_written(append("events.jsonl", "tick\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read("tasks/t-1/result.json"), "second");
  EXPECT_EQ(reports().size(), 1u);
}

// A failed append of a file whose caller can rebuild it is made good by one whole write of
// the caller's content; the appends that content already holds are not added again.
TEST_F(SessionWriterTest, AFailedAppendIsRebuiltWhole) {
  auto& w = SessionWriter::get();
  const fs::path file = dir_ / "session" / "tasks" / "t-1" / "replies.jsonl";
  fs::create_directories(file / "in-the-way");
  auto state = std::make_shared<std::string>();
  auto appends = [&](const std::string& line) {
    *state += line;
    Record r;
    r.kind = Record::Kind::Append;
    r.destination = destination_;
    r.relative = "tasks/t-1/replies.jsonl";
    r.bytes = line;
    r.rebuild = [state]() -> std::optional<std::pair<std::string, std::uint64_t>> {
      return std::make_pair(*state, SessionWriter::get().submitted());
    };
    return w.submit(std::move(r));
  };
  w.wait_written(appends("r1\n"));
  w.wait_written(appends("r2\n"));
  fs::remove_all(file);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read("tasks/t-1/replies.jsonl") == "<missing>" && std::chrono::steady_clock::now() < until) {
    w.wait_written(append("events.jsonl", "tick\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  w.wait_written(appends("r3\n"));
  EXPECT_EQ(read("tasks/t-1/replies.jsonl"), "r1\nr2\nr3\n");
  EXPECT_EQ(reports().size(), 1u);
}

// Below the session directory nothing is followed: a planted link where a folder or a log
// belongs receives nothing, and the refusal names it.
TEST_F(SessionWriterTest, LinksBelowTheSessionAreNeverWrittenThrough) {
  auto& w = SessionWriter::get();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir_ / "session" / "tasks");
  fs::create_directory_symlink(outside, dir_ / "session" / "tasks" / "t-1");
  fs::create_symlink(outside / "events.jsonl", dir_ / "session" / "events.jsonl");
  w.wait_written(whole("tasks/t-1/task.json", "x"));
  w.wait_written(append("events.jsonl", "e\n"));
  EXPECT_TRUE(entries(outside).empty());
  const auto told = reports();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find((dir_ / "session" / "tasks" / "t-1").string() + " is a symbolic link"),
            std::string::npos)
      << told[0];
  EXPECT_NE(told[1].find((dir_ / "session" / "events.jsonl").string() + " is a symbolic link"),
            std::string::npos)
      << told[1];
}

// A log that ends in a piece of a line (left by a crash) keeps its new lines whole.
TEST_F(SessionWriterTest, ALogEndingTornKeepsNewLinesWhole) {
  fs::create_directories(dir_ / "session");
  {
    std::FILE* f = std::fopen((dir_ / "session" / "events.jsonl").c_str(), "w");
    std::fputs("old\n{\"na", f);
    std::fclose(f);
  }
  SessionWriter::get().wait_written(append("events.jsonl", "new\n"));
  EXPECT_EQ(read("events.jsonl"), "old\n{\"na\nnew\n");
}

// Appends that find the file as this process left it skip the lock and the look at the
// last byte; whatever another process appended meanwhile (a whole line, or a piece a crash
// left) is noticed by the end of the file, and the new lines stay whole.
TEST_F(SessionWriterTest, AppendsOfAnotherProcessAreNoticedBetweenOurs) {
  auto& w = SessionWriter::get();
  w.wait_written(append("events.jsonl", "a\n"));
  w.wait_written(append("events.jsonl", "b\n"));
  const auto outside = [&](const char* text) {
    std::FILE* f = std::fopen((dir_ / "session" / "events.jsonl").c_str(), "a");
    std::fputs(text, f);
    std::fclose(f);
  };
  outside("other\n");
  w.wait_written(append("events.jsonl", "c\n"));
  outside("{\"torn");
  w.wait_written(append("events.jsonl", "d\n"));
  w.wait_written(append("events.jsonl", "e\n"));
  EXPECT_EQ(read("events.jsonl"), "a\nb\nother\nc\n{\"torn\nd\ne\n");
}

// A child process after fork() gets a writer of its own.
TEST_F(SessionWriterTest, WorksInAForkedChild) {
  SessionWriter::get().wait_flushed(whole("before.txt", "parent"));
  // The parent's writer and flusher go back to sleep before the fork: AddressSanitizer's
  // allocator (gcc 12) takes no lock around fork(), so a thread allocating at that moment
  // leaves the child's allocator locked for good (glibc's malloc does lock around it).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto& w = SessionWriter::get();
    w.wait_written(whole("child.txt", "child"));
    _exit(read("child.txt") == "child" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read("child.txt"), "child");
}

// The descriptors the writer keeps open for later batches stay within a share of the process's
// limit: with a low limit, a session of many task folders is written whole all the same.
TEST_F(SessionWriterTest, KeptDescriptorsStayWithinTheProcessLimit) {
  SessionWriter::get().wait_flushed(whole("before.txt", "parent"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // see WorksInAForkedChild
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only the standard streams are left open, so the limit is the writer's to share.
    ::close_range(3, ~0U, 0);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    constexpr int kFolders = 120;
    auto& w = SessionWriter::get();
    for (int i = 0; i < kFolders; ++i) {
      const std::string folder = "tasks/t-" + std::to_string(i);
      w.wait_written(append(folder + "/replies.jsonl", "{}\n"));
      w.wait_written(whole(folder + "/task.json", "{}"));
    }
    for (int i = 0; i < kFolders; ++i)
      w.wait_written(append("tasks/t-" + std::to_string(i) + "/replies.jsonl", "{}\n"));
    for (int i = 0; i < kFolders; ++i) {
      const std::string folder = "tasks/t-" + std::to_string(i);
      if (read(folder + "/replies.jsonl") != "{}\n{}\n" || read(folder + "/task.json") != "{}")
        _exit(3);
    }
    _exit(reports().empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SessionWriterTest, OutcomesReachTheirRecords) {
  auto& w = SessionWriter::get();
  fs::create_directories(dir_ / "session" / "blocked.txt" / "x");
  std::atomic<int> ok{0}, failed{0};
  auto with_outcome = [&](std::string relative) {
    Record r;
    r.destination = destination_;
    r.relative = std::move(relative);
    r.bytes = "content";
    r.retry = false;
    r.done = [&](const std::expected<void, IoError>& outcome) { (outcome ? ok : failed)++; };
    return w.submit(std::move(r));
  };
  with_outcome("fine.txt");
  w.wait_written(with_outcome("blocked.txt"));
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(failed.load(), 1);
  // Without a retry the caller handles the failure: nothing is reported.
  EXPECT_TRUE(reports().empty());
}

// Written is not stored: a record whose write failed keeps every wait for it (and for what
// came after it in its session) until a retry writes it, and another session is not held
// back by it. Failures are made at the os layer, as a full disk would make them.
TEST_F(SessionWriterTest, AFailedRecordIsStoredOnlyOnceARetryWritesIt) {
  auto& w = SessionWriter::get();
  auto other = std::make_shared<Destination>();
  other->root = dir_ / "other";
  os::fault::arm({{.calls = os::fault::kWrite | os::fault::kRename,
                   .path = (dir_ / "session" / "tasks").string(),
                   .error = ENOSPC,
                   .times = 2}});
  const auto failing = whole("tasks/t-1/task.json", "claimed");
  const auto later = append("events.jsonl", "started\n");
  w.wait_written(later);
  EXPECT_EQ(read("events.jsonl"), "started\n");
  EXPECT_FALSE(w.is_stored(failing, destination_.get()));
  EXPECT_FALSE(w.is_stored(later, destination_.get()));
  Record elsewhere;
  elsewhere.destination = other;
  elsewhere.relative = "events.jsonl";
  elsewhere.bytes = "x\n";
  elsewhere.kind = Record::Kind::Append;
  const auto there = w.submit(std::move(elsewhere));
  w.wait_stored(there, other.get());
  EXPECT_TRUE(w.is_stored(there, other.get()));
  // The writer is the process's: files of earlier tests may still wait for their retry.
  auto waiting = w.unstored_files();
  std::erase_if(waiting, [&](const std::string& line) {
    return line.find(dir_.string() + "/") == std::string::npos;
  });
  ASSERT_EQ(waiting.size(), 1u) << fmt::format("{}", fmt::join(waiting, "\n"));
  EXPECT_EQ(waiting[0], "tarnwick: " + (dir_ / "session/tasks/t-1/task.json").string() +
                            " could not be written: No space left on device (os error 28)");

  // The disk heals after two failures: the retry (once a second) stores it, and the
  // coroutine waiting for it goes on.
  auto stored = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                      w.stored(later, destination_.get()), boost::asio::use_future);
  ASSERT_EQ(stored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stored.get();
  EXPECT_TRUE(w.is_stored(later, destination_.get()));
  EXPECT_EQ(read("tasks/t-1/task.json"), "claimed");
  for (const auto& line : w.unstored_files())
    EXPECT_EQ(line.find(dir_.string() + "/"), std::string::npos) << line;
  const auto told = reports();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("t-1/task.json could not be written: No space left on device (os "
                         "error 28)"),
            std::string::npos)
      << told[0];
  os::fault::disarm();
}

// A folder's records reach the disk in their order through failures: while an append of a
// task's conversation waits for a retry, the task's later task.json is held behind it, also
// while the retry fails again, and lands only after the retried line.
TEST_F(SessionWriterTest, AFoldersLaterRecordsWaitBehindItsFailedOne) {
  auto& w = SessionWriter::get();
  auto state = std::make_shared<std::string>("r1\n");
  Record reply;
  reply.kind = Record::Kind::Append;
  reply.destination = destination_;
  reply.relative = "tasks/t-1/replies.jsonl";
  reply.bytes = "r1\n";
  reply.rebuild = [state]() -> std::optional<std::pair<std::string, std::uint64_t>> {
    return std::make_pair(*state, SessionWriter::get().submitted());
  };
  // The append fails, and so does the first retry (which writes the file whole).
  os::fault::arm({{.calls = os::fault::kWrite,
                   .path = "replies.jsonl",
                   .error = EIO,
                   .times = 2}});
  const auto line = w.submit(std::move(reply));
  const auto status = whole("tasks/t-1/task.json", "finished");
  whole("tasks/t-2/task.json", "unrelated");
  w.wait_written(status);
  EXPECT_EQ(read("tasks/t-1/replies.jsonl").find("r1"), std::string::npos);
  EXPECT_EQ(read("tasks/t-1/task.json"), "<missing>");
  // Another folder is not held back.
  EXPECT_EQ(read("tasks/t-2/task.json"), "unrelated");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (os::fault::count() < 2 && std::chrono::steady_clock::now() < until) {
    w.wait_written(append("events.jsonl", "tick\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(os::fault::count(), 2u);
  // The retry failed again: the folder's later state is still held.
  EXPECT_EQ(read("tasks/t-1/task.json"), "<missing>");
  EXPECT_FALSE(w.is_stored(status, destination_.get()));
  auto stored = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                      w.stored(status, destination_.get()), boost::asio::use_future);
  ASSERT_EQ(stored.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stored.get();
  EXPECT_TRUE(w.is_stored(line, destination_.get()));
  EXPECT_EQ(read("tasks/t-1/replies.jsonl"), "r1\n");
  EXPECT_EQ(read("tasks/t-1/task.json"), "finished");
  os::fault::disarm();
}

// A record whose caller answers for it, in a folder that waits for a retry, is not written
// ahead of the waiting one: the folder is tried again at once, and while it still fails the
// record fails with the error that holds the folder.
TEST_F(SessionWriterTest, ARecordAnsweredAtOnceNeverPassesItsFoldersWaitingOne) {
  auto& w = SessionWriter::get();
  os::fault::arm({{.calls = os::fault::kWrite | os::fault::kRename,
                   .path = "t-1/result.json",
                   .error = ENOSPC,
                   .times = 2}});
  const auto waiting = whole("tasks/t-1/result.json", "result");
  w.wait_written(waiting);
  std::vector<std::string> outcomes;
  auto answered = [&](std::string bytes) {
    Record r;
    r.destination = destination_;
    r.relative = "tasks/t-1/task.json";
    r.bytes = std::move(bytes);
    r.retry = false;
    r.done = [&](const std::expected<void, IoError>& outcome) {
      outcomes.push_back(outcome ? "ok" : outcome.error().message());
    };
    return w.submit(std::move(r));
  };
  // The folder's retry fails again: the record is refused, nothing of it is written.
  w.wait_written(answered("first"));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], "No space left on device (os error 28)");
  EXPECT_EQ(read("tasks/t-1/task.json"), "<missing>");
  // The disk heals: the waiting record goes first, then this one.
  w.wait_written(answered("second"));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], "ok");
  EXPECT_EQ(read("tasks/t-1/result.json"), "result");
  EXPECT_EQ(read("tasks/t-1/task.json"), "second");
  EXPECT_TRUE(w.is_stored(waiting, destination_.get()));
  os::fault::disarm();
}

// A flush that fails reaches whoever waits for a flush of what it covered, and stays: after
// the error the kernel may have dropped those pages, so a later flush that succeeds does not
// show they are on the disk. Records flushed before it, and other file systems, are not
// touched by it.
TEST_F(SessionWriterTest, AFailedFlushIsTheWaitersErrorAndStays) {
  auto& w = SessionWriter::get();
  auto other = std::make_shared<Destination>();
  other->root = dir_ / "other";
  const auto before = whole("before.txt", "flushed");
  w.wait_flushed(before);
  EXPECT_FALSE(w.flush_failure(before, destination_.get()).has_value());
  os::fault::arm({{.calls = os::fault::kFlush,
                   .path = (dir_ / "session").string(),
                   .error = EIO,
                   .times = 1}});
  const auto covered = whole("covered.txt", "written");
  w.wait_flushed(covered);
  ASSERT_EQ(os::fault::count(), 1u);
  auto failure = w.flush_failure(covered, destination_.get());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "Input/output error (os error 5)");
  EXPECT_FALSE(w.flush_failure(before, destination_.get()).has_value());
  // The next flush succeeds; a wait covering the failed one still hears of it.
  const auto later = whole("later.txt", "written");
  w.wait_flushed(later);
  EXPECT_EQ(os::fault::count(), 1u);
  EXPECT_TRUE(w.flush_failure(later, destination_.get()).has_value());
  Record elsewhere;
  elsewhere.destination = other;
  elsewhere.relative = "elsewhere.txt";
  elsewhere.bytes = "x";
  const auto there = w.submit(std::move(elsewhere));
  w.wait_flushed(there);
  EXPECT_FALSE(w.flush_failure(there, other.get()).has_value());
  os::fault::disarm();
}

}  // namespace
}  // namespace tarnwick::persistence
