// Agents on the loopback model service, killed with SIGKILL at random moments: at any
// moment, in the middle of a tool call, in the middle of a compaction, while the tasks are
// added, as a task's first request goes out. After every kill the session directory loads,
// and what the killed process acknowledged (a result handed to `on_result`, a
// "task_finished" or "task_failed" handed to a handler) is there exactly; a task whose
// request went out is still claimed by the agent that sent it; no finished task's
// conversation ends in a call without its result. The next process resumes the session,
// and the last one runs it to its end. Then no task was worked again after it was
// acknowledged or claimed afresh after its claim, none is finished without its result, no
// line of a log or of a conversation is torn, no temporary file is left.
//
// TARNWICK_CRASH_TRIALS sets the number of kills (a handful by default; `make test-crash`
// runs forty).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/loop/agent.hpp"
#include "agents/tasks/tessary.hpp"
#include "event/event_log.hpp"
#include "json/json.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"
#include "support/mock_model_server.hpp"
#include "testdata.hpp"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 6;
// Tasks per trial: enough that the work outlasts the kills.
constexpr int kTasksPerTrial = 40;

// The model's replies, in turn to whoever asks: a slow tool call, then two that finish (the
// first of which a compaction may take as its summary). Results are numbered, so a result
// put on the wrong task would show.
std::vector<testing::Reply> replies(bool anthropic) {
  std::vector<testing::Reply> out;
  for (int k = 0; k < 20000; ++k) {
    testing::StreamReply r;
    r.input_tokens = 900;  // near the window: compaction before the next request
    r.output_tokens = 5;
    if (k % 3 == 0) {
      r.with_text("Working on it.").with_tool_call(fmt::format("s{}", k), "slow", "{}");
    } else {
      r.with_text("Summary so far.")
          .with_tool_call(fmt::format("f{}", k), "finish", fmt::format(R"({{"n":{}}})", k));
    }
    out.push_back(anthropic ? testing::anthropic_reply(r) : testing::openai_reply(r));
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string pending;
};

Child spawn(const fs::path& dir, const std::string& url, const std::string& protocol,
            int task_count, int agent_count = kAgents) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const std::string program = TARNWICK_CRASH_AGENTS;
  const std::string agents = std::to_string(agent_count);
  const std::string tasks = std::to_string(task_count);
  const std::string dir_text = dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir_text.c_str()),
                  const_cast<char*>(url.c_str()),     const_cast<char*>(protocol.c_str()),
                  const_cast<char*>(agents.c_str()),  const_cast<char*>(tasks.c_str()),
                  nullptr};
  Child c;
  EXPECT_EQ(::posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  c.out = pipe_fds[0];
  return c;
}

// Reads whole lines from the child until `stop` says so, the deadline passes or the output
// ends; answers false at the end of the output.
template <class Stop>
bool read_lines(Child& c, Clock::time_point deadline, std::vector<std::string>& lines, Stop stop) {
  for (;;) {
    for (auto nl = c.pending.find('\n'); nl != std::string::npos; nl = c.pending.find('\n')) {
      lines.push_back(c.pending.substr(0, nl));
      c.pending.erase(0, nl + 1);
      if (stop(lines.back())) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<std::size_t>(n));
  }
}

// Kills the child (if it still runs), reads what it wrote before, reaps it.
void end(Child& c, std::vector<std::string>& lines, bool kill) {
  if (kill) ::kill(c.pid, SIGKILL);
  (void)read_lines(c, Clock::now() + std::chrono::seconds(30), lines,
                   [](const std::string&) { return false; });
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

// Every line of a log or conversation file reads.
std::size_t unreadable_lines(const fs::path& path, bool replies) {
  auto text = persistence::read_file(path);
  if (!text) return 0;
  std::size_t bad = 0;
  if (!text->empty() && text->back() != '\n') ++bad;
  std::istringstream in(*text);
  std::string line;
  event_log::LineParser parser;
  event_log::LineView view;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const bool ok = replies ? Reply::read(line).has_value() : parser.read(line, false, view);
    if (!ok) ++bad;
  }
  return bad;
}

// The temporary files left in the session, by path within it.
std::string temporaries(const fs::path& dir) {
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().find(".tmp.") != std::string::npos)
      found += fs::relative(it->path(), dir, ec).string() + " ";
  }
  return found;
}

// A fresh folder for one test's session ("session" in it) and its agents' work folder;
// empty when none could be made.
fs::path fresh_root() {
  std::string tmpl = (fs::temp_directory_path() / "tarnwick-crash-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

struct Ack {
  bool finished = true;
  std::optional<Json> result;
};

// Waits until the model service has received `count` requests since its log was cleared
// (the child's requests reached it, so they left the child), or the deadline passed.
void await_requests(const testing::MockModelServer& server, std::size_t count,
                    Clock::time_point deadline) {
  while (server.requests().size() < count && Clock::now() < deadline) ::usleep(200);
}

std::size_t request_lines(const std::vector<std::string>& lines) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("request "); }));
}

// Whether one of the requests the model service received was a request of task `id`: its
// input ("task N" for t-(N+1)) stands in the body, not followed by another digit.
bool request_of_task_arrived(const std::vector<testing::LoggedRequest>& arrived,
                             const std::string& id) {
  const std::uint32_t n = tasks::numeric_id(id);
  if (n == tasks::kNoNumber || n == 0) return false;
  const std::string input = "task " + std::to_string(n - 1);
  for (const auto& request : arrived) {
    for (auto at = request.body.find(input); at != std::string::npos;
         at = request.body.find(input, at + 1)) {
      const std::size_t after = at + input.size();
      if (after == request.body.size() || !std::isdigit(static_cast<unsigned char>(request.body[after])))
        return true;
    }
  }
  return false;
}

// The tasks whose model request a child reported and whose end it did not: by id, the
// agent that sent the request, which must still hold the claim after a kill. The child
// reports a request just before it waits for its records and sends it, and agents report
// and send in any order, so a report counts only when a request of that task reached the
// model service in this child's run (the service's log is cleared for each): it has left.
std::map<std::string, std::string> requests_in_flight(
    const std::vector<std::string>& lines, const std::vector<testing::LoggedRequest>& arrived) {
  std::map<std::string, std::string> out;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::istringstream in(*line);
    std::string what, id, agent;
    in >> what >> id >> agent;
    if (what == "request") {
      // Walking back, the first word on a task is its last: a later end or request stands.
      if (!out.contains(id)) out[id] = agent;
    } else if (what == "result" || what == "finished" || what == "failed") {
      if (!out.contains(id)) out[id] = "";  // ended: nothing to hold
    }
  }
  std::erase_if(out, [&](const auto& entry) {
    return entry.second.empty() || !request_of_task_arrived(arrived, entry.first);
  });
  return out;
}

// Whether a reloaded task lost the claim under which its request went out: it is neither
// final nor in progress under that agent.
bool claim_lost(const Task& task, const std::string& agent) {
  if (is_final(task.status())) return false;
  return task.status() != Status::InProgress || task.assignee() != agent;
}

// The "task_started" lines of each task in the log: more than one is a task claimed afresh.
std::map<std::string, int> starts(const fs::path& dir) {
  std::map<std::string, int> out;
  auto text = persistence::read_file(dir / "events.jsonl");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  event_log::LineParser parser;
  event_log::LineView view;
  while (std::getline(in, line))
    if (parser.read(line, false, view) && view.name() == event_names::kTaskStarted)
      ++out[std::string(view.task_id())];
  return out;
}

TEST(CrashAgentsTest, AcknowledgedWorkSurvivesKillsAtRandomMoments) {
  int trials = 6;
  if (const char* t = std::getenv("TARNWICK_CRASH_TRIALS")) trials = std::max(1, std::atoi(t));
  const int task_count = kTasksPerTrial * trials;
  const fs::path root = fresh_root();
  ASSERT_FALSE(root.empty());
  const fs::path dir = root / "session";

  auto server = testing::MockModelServer::start();
  server->script("POST", "/v1/messages", replies(true));
  server->script("POST", "/v1/chat/completions", replies(false));

  std::mt19937 rng(std::random_device{}());
  std::map<std::string, Ack> acks;
  // Where the log ended when each acknowledged task was acknowledged: no "task_started" of it
  // may come after.
  std::map<std::string, std::uintmax_t> acked_at;
  int killed_in_tool = 0, killed_in_compaction = 0, killed_adding = 0, killed_requesting = 0;
  int mended = 0, lost_claims = 0;
  // Finished tasks whose conversation ended in a call without its result.
  std::set<std::string> unanswered;

  auto record = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      std::istringstream in(line);
      std::string what, id;
      in >> what >> id;
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (what == "result" || what == "finished") {
        auto value = json::parse(rest);
        ASSERT_TRUE(value.has_value()) << line;
        Ack& a = acks[id];
        a.finished = true;
        a.result = *value;
      } else if (what == "failed") {
        acks[id] = Ack{false, std::nullopt};
      }
    }
  };

  auto check = [&](int trial, const std::map<std::string, std::string>& in_flight) {
    SCOPED_TRACE(fmt::format("after trial {}", trial));
    std::error_code ec;
    const auto log_size = fs::file_size(dir / "events.jsonl", ec);
    for (const auto& [id, a] : acks)
      if (!acked_at.contains(id)) acked_at[id] = ec ? 0 : log_size;
    const std::size_t torn_before = unreadable_lines(dir / "events.jsonl", false);
    auto loaded = Tessary::load(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto t = *loaded;
    EXPECT_TRUE(t->load_errors().empty());
    if (torn_before > 0) ++mended;
    EXPECT_EQ(unreadable_lines(dir / "events.jsonl", false), 0u);
    EXPECT_EQ(temporaries(dir), "");
    const auto tasks = t->get_tasks();
    EXPECT_LE(tasks.size(), static_cast<std::size_t>(task_count));
    for (const auto& task : tasks) {
      EXPECT_EQ(unreadable_lines(task::replies_path(dir, task.id()), true), 0u) << task.id();
      if (task.status() == Status::Finished) {
        EXPECT_TRUE(task.result().has_value()) << task.id() << " finished without its result";
        // Counted, not failed at once, so that the trials go on and the tally is whole.
        if (!agents::loop::dangling_calls(task).empty() && unanswered.insert(task.id()).second)
          std::fprintf(stderr, "%s is finished, its conversation ending in a call without its "
                       "result\n", task.id().c_str());
      }
      auto request = in_flight.find(task.id());
      if (request != in_flight.end() && claim_lost(task, request->second)) {
        ++lost_claims;
        std::fprintf(stderr, "%s sent a request under %s and reloads %s under %s\n",
                     task.id().c_str(), request->second.c_str(),
                     std::string(to_string(task.status())).c_str(),
                     task.assignee().value_or("nobody").c_str());
      }
      auto a = acks.find(task.id());
      if (a == acks.end()) continue;
      EXPECT_EQ(task.status(), a->second.finished ? Status::Finished : Status::Failed)
          << task.id() << " was acknowledged";
      if (a->second.result) EXPECT_EQ(task.result(), a->second.result) << task.id();
    }
  };

  for (int trial = 0; trial < trials; ++trial) {
    const std::string protocol = trial % 2 == 0 ? "openai" : "anthropic";
    // Each process has tasks of its own to add (the earlier ones added fewer), so a kill while
    // adding always finds some being added.
    server->clear_requests();
    Child c = spawn(dir, server->base_url(), protocol, kTasksPerTrial * (trial + 1));
    std::vector<std::string> lines;
    const int mode = trial % 5;
    bool ended = false;
    if (mode == 0) {
      // Any moment: from its first writes to well into the run.
      std::uniform_int_distribution<int> after(5, 400);
      ended = !read_lines(c, Clock::now() + std::chrono::milliseconds(after(rng)), lines,
                          [](const std::string& l) { return l.starts_with("done"); });
    } else if (mode == 3) {
      // While the tasks are being added, each its first task.json.
      ended = !read_lines(c, Clock::now() + std::chrono::seconds(20), lines,
                          [](const std::string& l) {
                            return l.starts_with("adding") || l.starts_with("done");
                          });
      std::uniform_int_distribution<int> within(0, 2000);
      if (!ended && !lines.empty() && lines.back().starts_with("adding") &&
          lines.back() != "adding 0") {
        ::usleep(static_cast<useconds_t>(within(rng)));
        ++killed_adding;
      }
    } else if (mode == 4) {
      // Just as a task's first request went out: the claim must be on the disk by then.
      std::set<std::string> claimed;
      ended = !read_lines(c, Clock::now() + std::chrono::seconds(20), lines,
                          [&](const std::string& l) {
                            std::istringstream in(l);
                            std::string what, id;
                            in >> what >> id;
                            if (what == "started") claimed.insert(id);
                            return (what == "request" && claimed.contains(id)) ||
                                   l.starts_with("done");
                          });
      if (!ended && !lines.empty() && lines.back().starts_with("request")) {
        await_requests(*server, request_lines(lines), Clock::now() + std::chrono::seconds(2));
        ++killed_requesting;
      }
    } else {
      // Within the 30 ms of a slow tool call, or just as a compaction began.
      const std::string mark = mode == 1 ? "tool " : "compaction ";
      ended = !read_lines(c, Clock::now() + std::chrono::seconds(20), lines,
                          [&](const std::string& l) {
                            return l.starts_with(mark) || l.starts_with("done");
                          });
      std::uniform_int_distribution<int> within(0, mode == 1 ? 30 : 3);
      if (!ended && !lines.empty() && lines.back().starts_with(mark)) {
        ::usleep(static_cast<useconds_t>(within(rng)) * 1000);
        (mode == 1 ? killed_in_tool : killed_in_compaction)++;
      }
    }
    const bool done = !lines.empty() && lines.back().starts_with("done");
    end(c, lines, !ended && !done);
    record(lines);
    check(trial, requests_in_flight(lines, server->requests()));
    if (::testing::Test::HasFailure()) break;
  }

  // The last process runs the session to its end.
  Child last = spawn(dir, server->base_url(), "openai", task_count);
  std::vector<std::string> lines;
  (void)read_lines(last, Clock::now() + std::chrono::seconds(120), lines,
                   [](const std::string& l) { return l.starts_with("done"); });
  end(last, lines, false);
  record(lines);
  check(trials, {});
  if (auto t = Tessary::load(dir)) {
    EXPECT_EQ((*t)->get_tasks().size(), static_cast<std::size_t>(task_count));
    for (const auto& task : (*t)->get_tasks()) EXPECT_TRUE(is_final(task.status())) << task.id();
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("done")) << lines.back();

  // Nothing acknowledged was worked again: no "task_started" of it after its acknowledgement,
  // and no task reached a final status twice.
  std::map<std::string, int> finals;
  std::size_t offset = 0;
  auto text = persistence::read_file(dir / "events.jsonl");
  ASSERT_TRUE(text.has_value());
  std::istringstream in(*text);
  std::string line;
  event_log::LineParser parser;
  event_log::LineView view;
  while (std::getline(in, line)) {
    const std::size_t at = offset;
    offset += line.size() + 1;
    if (!parser.read(line, false, view)) continue;
    const std::string id(view.task_id());
    if (view.name() == event_names::kTaskFinished || view.name() == event_names::kTaskFailed)
      ++finals[id];
    if (view.name() == event_names::kTaskStarted) {
      auto acked = acked_at.find(id);
      EXPECT_TRUE(acked == acked_at.end() || at < acked->second)
          << id << " was started again after it was acknowledged";
    }
  }
  for (const auto& [id, n] : finals) EXPECT_LE(n, 1) << id << " reached a final status twice";
  int claimed_again = 0;
  for (const auto& [id, n] : starts(dir)) {
    if (n <= 1) continue;
    ++claimed_again;
    std::fprintf(stderr, "%s was claimed afresh %d times after its claim\n", id.c_str(), n - 1);
  }
  std::fprintf(stderr,
               "crash test: %d trials, %zu acknowledged tasks, %d killed in a tool call, %d in a "
               "compaction, %d while adding tasks, %d at a first request, %d torn log tails "
               "mended; %d claims lost before a request, %d tasks claimed again, %zu finished "
               "tasks ending in an unanswered call\n",
               trials, acks.size(), killed_in_tool, killed_in_compaction, killed_adding,
               killed_requesting, mended, lost_claims, claimed_again, unanswered.size());
  EXPECT_EQ(lost_claims, 0) << "claims lost before a request";
  EXPECT_EQ(claimed_again, 0) << "tasks claimed again";
  EXPECT_EQ(unanswered.size(), 0u) << "finished tasks ending in an unanswered call";
  std::error_code ec;
  fs::remove_all(root, ec);
}

// One agent, killed each time just after the first request of a task it claimed went out: the
// task reloads claimed by that agent, and the next process's agent of the same id resumes
// it rather than claiming it afresh, so the log shows one "task_started" per task.
TEST(CrashAgentsTest, AClaimKilledAtItsFirstRequestIsResumedByItsAgent) {
  constexpr int kTasks = 4;
  constexpr int kKills = 3;
  const fs::path root = fresh_root();
  ASSERT_FALSE(root.empty());
  const fs::path dir = root / "session";
  auto server = testing::MockModelServer::start();
  // One agent: each process claims the next todo task (todo work comes before resuming its
  // own), and that claim's first request is held until after the kill, since a quick answer
  // could let the task finish between the request's arrival and the signal.
  {
    testing::StreamReply r;
    r.with_text("Done.").with_tool_call("f0", "finish", R"({"n":0})");
    testing::Reply held = testing::openai_reply(r);
    held.delay = std::chrono::seconds(20);
    server->script("POST", "/v1/chat/completions", std::move(held));  // the last reply repeats
  }

  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    server->clear_requests();
    Child c = spawn(dir, server->base_url(), "openai", kTasks, 1);
    std::vector<std::string> lines;
    std::set<std::string> claimed;
    std::string id, agent;
    const bool ended = !read_lines(c, Clock::now() + std::chrono::seconds(60), lines,
                                   [&](const std::string& l) {
                                     std::istringstream in(l);
                                     std::string what;
                                     in >> what >> id >> agent;
                                     if (what == "started") claimed.insert(id);
                                     return (what == "request" && claimed.contains(id)) ||
                                            l.starts_with("done");
                                   });
    ASSERT_FALSE(ended);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines.back().starts_with("request")) << lines.back();
    // Killed once the request has reached the model service: it has left.
    await_requests(*server, request_lines(lines), Clock::now() + std::chrono::seconds(10));
    ASSERT_GE(server->requests().size(), request_lines(lines));
    end(c, lines, true);
    auto loaded = Tessary::load(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto task = (*loaded)->get_task(id);
    ASSERT_TRUE(task.has_value()) << id;
    EXPECT_EQ(task->status(), Status::InProgress) << id;
    EXPECT_EQ(task->assignee(), std::optional<std::string>(agent)) << id;
  }

  server->script("POST", "/v1/chat/completions", replies(false));
  Child last = spawn(dir, server->base_url(), "openai", kTasks, 1);
  std::vector<std::string> lines;
  (void)read_lines(last, Clock::now() + std::chrono::seconds(60), lines,
                   [](const std::string& l) { return l.starts_with("done"); });
  end(last, lines, false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fmt::format("done {}", kTasks));
  const auto started = starts(dir);
  EXPECT_EQ(started.size(), static_cast<std::size_t>(kTasks));
  for (const auto& [task_id, n] : started) EXPECT_EQ(n, 1) << task_id << " was claimed afresh";
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tarnwick
