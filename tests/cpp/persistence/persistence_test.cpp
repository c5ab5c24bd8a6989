/*
 * Checks that files are replaced whole, that log lines are appended whole, and that the paths and
 * the clock value have the expected form. `write_atomic` fills a temporary file beside its target
 * and renames it into place, so the tests look both at the content read back and at the folder's
 * listing, where a leftover would show. The temporary names draw on a counter shared by the whole
 * process. Threads and a forked child put the same guarantees under concurrent use.
 */
#include "persistence/persistence.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/temp_dir.hpp"

namespace tarnwick {
namespace {

using PersistenceTest = testing::TempDirTest;

// Unwraps the result without a check, so it is meant for files that must be readable at that
// point; the concurrent reader below tests the result itself.
std::string slurp(const std::filesystem::path& p) {
  return persistence::read_file(p).value();
}

TEST_F(PersistenceTest, WriteAtomicCreatesFoldersAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "a" / "b" / "c.txt";
  ASSERT_TRUE(persistence::write_atomic(target, "one").has_value());
  ASSERT_TRUE(persistence::write_atomic(target, "two").has_value());
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(entries(dir_ / "a" / "b"), std::vector<std::string>{"c.txt"});
}

TEST_F(PersistenceTest, WriteAtomicRemovesItsTemporaryFileWhenTheRenameFails) {
  const auto target = dir_ / "full";
  // A file cannot be renamed onto a directory, so the write gets as far as its last step and fails
  // there, with the temporary file already made.
  std::filesystem::create_directories(target / "inside");
  auto written = persistence::write_atomic(target, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().message().empty());
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"full"});
}

TEST_F(PersistenceTest, WriteAtomicNamesItsTemporaryFileByProcessAndCounter) {
  // A file already holding the next temporary name makes the write fail, and stays.
  const std::uint64_t next = persistence::temp_counter.load();
  // Loading the counter does not advance it, so this is the name the next write will pick,
  // provided nothing else in the process writes in between.
  const auto taken = dir_ / fmt::format(".task.json.tmp.{}.{}", ::getpid(), next);
  std::ofstream(taken) << "someone else's";
  ASSERT_FALSE(persistence::write_atomic(dir_ / "task.json", "x").has_value());
  // Cleaning up after a failure must be limited to a file the write itself created; this one was
  // there before.
  EXPECT_EQ(slurp(taken), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "task.json"));
  // The counter moved on, so the next write succeeds.
  ASSERT_TRUE(persistence::write_atomic(dir_ / "task.json", "x").has_value());
  EXPECT_EQ(slurp(dir_ / "task.json"), "x");
}

TEST_F(PersistenceTest, ConcurrentWritersAndReadersSeeOnlyWholeContents) {
  const auto target = dir_ / "shared.txt";
  // Different letters and lengths, so a mixture, a cut-off text or an empty file equals neither.
  const std::string a(100000, 'a'), b(150000, 'b');
  ASSERT_TRUE(persistence::write_atomic(target, a).has_value());

  // Forked before the reader thread starts, so the child has one thread only. It inherits the
  // counter's value, so both processes use the same numbers and only the process id keeps their
  // temporary names apart.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    // The write stands left of `&&`, so all 40 are made even after one has failed.
    for (int i = 0; i < 40; ++i) ok = persistence::write_atomic(target, b).has_value() && ok;
    ::_exit(ok ? 0 : 1);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = persistence::read_file(target);
      // A failed read counts as torn too: the target exists from the first write on, and a rename
      // leaves no moment without it.
      if (!text || (*text != a && *text != b)) ++torn;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(persistence::write_atomic(target, a).has_value());
  int status = 0;
  ::waitpid(child, &status, 0);
  // Set only after both writers have finished, so the reader covers the whole contest.
  done = true;
  reader.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn.load(), 0);
  const std::string last = slurp(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"shared.txt"});
}

TEST_F(PersistenceTest, AppendLineCreatesTheFolderAndEndsEachLine) {
  const auto log = dir_ / "x" / "y" / "events.jsonl";
  ASSERT_TRUE(persistence::append_line(log, "one").has_value());
  ASSERT_TRUE(persistence::append_line(log, "two").has_value());
  EXPECT_EQ(slurp(log), "one\ntwo\n");
}

TEST_F(PersistenceTest, AppendLineNeverGluesOntoATornLine) {
  const auto log = dir_ / "events.jsonl";
  std::ofstream(log) << "good\n{\"name\":\"cut sh";
  ASSERT_TRUE(persistence::append_line(log, "next").has_value());
  // The cut-off line is kept as it is and closed with a newline first, so only that record is
  // unreadable and "next" stands on its own.
  EXPECT_EQ(slurp(log), "good\n{\"name\":\"cut sh\nnext\n");
}

TEST_F(PersistenceTest, ConcurrentAppendsKeepEveryLineWhole) {
  const auto log = dir_ / "events.jsonl";
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Lines long enough that two writes per line would visibly interleave.
      const std::string body(3000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(persistence::append_line(log, fmt::format("{}:{}:{}", t, i, body)).has_value());
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = slurp(log);
  // The loop below relies on this: without a final newline `find` would answer `npos`, `pos` would
  // wrap round to 0 and the scan would start over for ever.
  ASSERT_EQ(text.back(), '\n');
  std::set<std::string> seen;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d:", &t, &i), 2) << line.substr(0, 40);
    // Rebuilds the line from its own two numbers. Length and letter both depend on `t`, so bytes
    // from another thread's line cannot go unnoticed.
    ASSERT_EQ(line,
              fmt::format("{}:{}:{}", t, i, std::string(3000 + t, static_cast<char>('a' + t))));
    // Keeps the text before the second colon: "3:17:ddd..." becomes "3:17". These pairs are
    // unique, so 8 * 200 = 1600 of them means that no line was lost.
    seen.insert(line.substr(0, line.find(':', line.find(':') + 1)));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(Persistence, Paths) {
  // The output path is relative, while the paths below begin with the folder passed in.
  EXPECT_EQ(persistence::output_path("t-3", "call_1"), "tasks/t-3/outputs/call_1.txt");
  EXPECT_EQ(task::task_record_path("/s", "t-1"), "/s/tasks/t-1/task.json");
  EXPECT_EQ(task::result_path("/s", "t-1"), "/s/tasks/t-1/result.json");
  EXPECT_EQ(task::replies_path("/s", "t-1"), "/s/tasks/t-1/replies.jsonl");
  EXPECT_EQ(persistence::events_path("/s"), "/s/events.jsonl");
}

TEST(Persistence, NowMillisIsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = tasks::now_millis();
  // Both values are cut to whole milliseconds, so they may be equal. The upper bound leaves a
  // second for a slow machine.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(before) + 1000);
}

}  // namespace
}  // namespace tarnwick
