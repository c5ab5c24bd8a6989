// A session killed at random moments: a child process loads the session directory and goes on
// writing tasks, replies, events and results, reporting each write once it returned; it is
// killed with SIGKILL a random moment after its first writes, and the directory must load with
// everything reported in it. A few dozen trials on one directory, so every trial starts from what
// the previous kill left (a torn last line, a temporary file, a half-made task folder).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/tasks/tessary.hpp"
#include "event/event_log.hpp"
#include "persistence/temp_dir.hpp"

namespace tarnwick {
namespace {

// One report line per write: "task t-3", "reply t-3 r-17", "event 18", "finished t-3 19".
void report(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The child: never returns. Writes only from this thread, so every write is done when its
// call returns; the executor is never started in the child.
[[noreturn]] void write_until_killed(const std::filesystem::path& dir, int fd, unsigned seed) {
  auto loaded = Tessary::load(dir);
  if (!loaded) _exit(3);
  auto t = *loaded;
  t->on_event([](const auto&, const auto&) {});
  std::vector<std::string> open;
  for (const auto& task : t->get_tasks())
    if (!is_final(task.status())) open.push_back(task.id());
  std::minstd_rand rng(seed);
  for (int i = 0;; ++i) {
    const int op = open.empty() ? 0 : static_cast<int>(rng() % 4);
    if (op == 0) {
      auto id = t->dispatch(Task(Json{{"n", i}, {"text", std::string(200, 'x')}}));
      if (!id) _exit(4);
      open.push_back(*id);
      report(fd, "task " + *id);
      continue;
    }
    const std::string id = open[rng() % open.size()];
    if (op == 1) {
      const std::string text = fmt::format("r-{}", i);
      if (!t->append_reply(id, Reply::user_text(text))) _exit(5);
      report(fd, fmt::format("reply {} {}", id, text));
    } else if (op == 2) {
      t->emit_event(Event(std::string("probe")).task_id(id).data(Json{{"i", i}}));
      report(fd, fmt::format("event {}", i));
    } else {
      if (!t->set_task_finished(id, Json{{"done", i}})) _exit(6);
      std::erase(open, id);
      report(fd, fmt::format("finished {} {}", id, i));
    }
  }
}

class CrashTest : public testing::TempDirTest {};

TEST_F(CrashTest, EveryWriteReportedSurvivesAKill) {
  std::set<std::string> tasks;
  std::map<std::string, std::vector<std::string>> replies;
  std::set<int> events;
  std::map<std::string, int> finished;
  std::minstd_rand rng(20261216);
  constexpr int kTrials = 30;
  for (int trial = 0; trial < kTrials; ++trial) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      write_until_killed(dir_, fds[1], static_cast<unsigned>(trial) * 7919u + 1u);
    }
    ::close(fds[1]);
    // The kill comes a random moment after the child's first few writes, however slowly a
    // loaded (or sanitized) build starts it.
    std::string reports;
    char buf[65536];
    ssize_t n;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::count(reports.begin(), reports.end(), '\n') < 3 &&
           std::chrono::steady_clock::now() < give_up) {
      pollfd ready{fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      reports.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    // Everything the child reported before it was killed (a report cut short is no report).
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      reports.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::size_t pos = 0;
    while (true) {
      const std::size_t nl = reports.find('\n', pos);
      if (nl == std::string::npos) break;
      const std::string line = reports.substr(pos, nl - pos);
      pos = nl + 1;
      char id[64] = {};
      char text[64] = {};
      int i = 0;
      if (std::sscanf(line.c_str(), "task %63s", id) == 1) {
        tasks.insert(id);
      } else if (std::sscanf(line.c_str(), "reply %63s %63s", id, text) == 2) {
        replies[id].push_back(text);
      } else if (std::sscanf(line.c_str(), "event %d", &i) == 1) {
        events.insert(i);
      } else if (std::sscanf(line.c_str(), "finished %63s %d", id, &i) == 2) {
        finished[id] = i;
      }
    }

    SCOPED_TRACE("after trial " + std::to_string(trial));
    auto loaded = Tessary::load(dir_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto t = *loaded;
    EXPECT_TRUE(t->load_errors().empty());
    for (const auto& id : tasks) EXPECT_TRUE(t->get_task(id).has_value()) << id;
    for (const auto& [id, texts] : replies) {
      auto task = t->get_task(id);
      ASSERT_TRUE(task.has_value()) << id;
      std::set<std::string> kept;
      for (const auto& r : task->replies())
        if (const auto* item = r.content.at(0).get_if<ReplyContent::Text>())
          kept.insert(item->text);
      for (const auto& text : texts) EXPECT_TRUE(kept.contains(text)) << id << " " << text;
    }
    for (const auto& [id, i] : finished) {
      auto task = t->get_task(id);
      ASSERT_TRUE(task.has_value()) << id;
      EXPECT_EQ(task->status(), Status::Finished) << id;
      EXPECT_EQ(task->result(), (Json{{"done", i}})) << id;
    }
    std::set<int> logged;
    (void)event_log::scan(dir_, [&](const event_log::LineView& line) {
      if (line.name() == "probe")
        logged.insert(static_cast<int>(line.data().at("i").get<std::int64_t>()));
      return true;
    });
    for (int i : events) EXPECT_TRUE(logged.contains(i)) << "event " << i;
  }
  // The trials wrote something worth checking.
  EXPECT_GT(tasks.size(), 10u);
  EXPECT_FALSE(replies.empty());
  EXPECT_FALSE(finished.empty());
}

}  // namespace
}  // namespace tarnwick
