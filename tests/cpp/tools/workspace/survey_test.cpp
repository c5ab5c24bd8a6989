#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/run.hpp"
#include "runtime/executor.hpp"
#include "testdata.hpp"
#include "tools/workspace/file_tools.hpp"
#include "tools/workspace/survey_tools.hpp"
#include "workspace_support.hpp"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;
using testing::finished;
using testing::put_file;
using testing::text_of;

void set_mtime(const fs::path& p, long seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ListDirectoryTest : public testing::WorkspaceToolTest {};

TEST_F(ListDirectoryTest, KindsSuffixesSizesAndOrder) {
  put_file(dir_ / "b.txt", "12345");
  put_file(dir_ / "a", "");
  put_file(dir_ / "a.b", "x");
  put_file(dir_ / "sub/inner.rs", "abc");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json::object())),
            "a  0 bytes\na.b  1 bytes\nb.txt  5 bytes\nlink@\npipe  0 bytes\nsub/");
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"path", "."}, {"recursive", true}})),
            "a  0 bytes\na.b  1 bytes\nb.txt  5 bytes\nlink@\npipe  0 bytes\nsub/\n"
            "sub/inner.rs  3 bytes");
  // A link to a directory, given as the path, lists its target.
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"path", "link"}})), "inner.rs  3 bytes");
}

TEST_F(ListDirectoryTest, RecursiveNamesSortWithoutTheirSuffix) {
  put_file(dir_ / "a/x", "");
  put_file(dir_ / "a-b", "");
  put_file(dir_ / "a.c/y", "");
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"recursive", true}})),
            "a/\na-b  0 bytes\na.c/\na.c/y  0 bytes\na/x  0 bytes");
}

TEST_F(ListDirectoryTest, Failures) {
  put_file(dir_ / "file.txt", "x");
  put_file(dir_ / "src/main.rs", "");
  fs::create_directory(dir_ / "empty");
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"path", "empty"}})), "");
  EXPECT_TRUE(finished(call(ListDirectoryTool{}, Json{{"path", "empty"}})));
  Event file = call(ListDirectoryTool{}, Json{{"path", "file.txt"}});
  EXPECT_EQ(text_of(file), "Path is not a directory: file.txt. Read it with `read_file` instead.");
  EXPECT_FALSE(file.directive());
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"path", "src/nope"}})),
            "Directory does not exist: src/nope. '" + dir_.native() + "/src' contains:\n  main.rs");
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"recursive", "yes"}})),
            "`list_directory` could not read its arguments: `recursive`: invalid type: string "
            "\"yes\", expected a boolean");
  // A negative number is no boolean: a wrong type, not a bad value.
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"recursive", -1}})),
            "`list_directory` could not read its arguments: `recursive`: invalid type: integer "
            "`-1`, expected a boolean");
  // Members with a default are not optional: null is a value of the wrong kind.
  EXPECT_EQ(text_of(call(ListDirectoryTool{}, Json{{"path", nullptr}})),
            "`list_directory` could not read its arguments: `path`: invalid type: null, expected "
            "a string");
  EXPECT_EQ(text_of(call(GlobTool{}, Json{{"pattern", "*"}, {"path", nullptr}})),
            "`glob` could not read its arguments: `path`: invalid type: null, expected a string");
}

// Root reads every directory, so the unreadable one is looked at by an unprivileged child.
TEST_F(ListDirectoryTest, AnUnreadableSubdirectoryFailsTheWalk) {
  put_file(dir_ / "tree/open/a", "");
  put_file(dir_ / "tree/locked/b", "");
  ASSERT_EQ(::chmod((dir_ / "tree/locked").c_str(), 0), 0);
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "running as root and there is no user nobody to drop to";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    ::chown(dir_.c_str(), uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      ::lchown(e.path().c_str(), uid, gid);
  }
  const std::string expected =
      "tree could not be listed: tree/locked: Permission denied (os error 13).";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(2);
    Event e = survey::list_directory(ListDirectoryArgs{"tree", true}, ToolContext(dir_));
    const std::string got = text_of(e);
    (void)!::write(pipe_fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((dir_ / "tree/locked").c_str(), 0700);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not drop privileges";
  EXPECT_EQ(got, expected);
}

class GlobTest : public testing::WorkspaceToolTest {
 protected:
  std::string glob(const std::string& pattern, const std::string& path = ".") {
    Event e = call(GlobTool{}, Json{{"pattern", pattern}, {"path", path}});
    EXPECT_TRUE(finished(e)) << pattern;
    return text_of(e);
  }
};

TEST_F(GlobTest, PatternsNewestFirst) {
  put_file(dir_ / "Cargo.toml", "");
  put_file(dir_ / "main.rs", "");
  put_file(dir_ / "src/lib.rs", "");
  put_file(dir_ / "src/a.toml", "");
  put_file(dir_ / "src/deep/x.rs", "");
  put_file(dir_ / ".hidden/h.rs", "");
  put_file(dir_ / "\xC3\xA9.rs", "");
  set_mtime(dir_ / "Cargo.toml", 1000);
  set_mtime(dir_ / "main.rs", 5000);
  set_mtime(dir_ / "src/lib.rs", 4000);
  set_mtime(dir_ / "src/a.toml", 3000);
  set_mtime(dir_ / "src/deep/x.rs", 2000);
  set_mtime(dir_ / ".hidden/h.rs", 1500);
  set_mtime(dir_ / "\xC3\xA9.rs", 100);

  EXPECT_EQ(glob("*.toml"), "Cargo.toml");
  EXPECT_EQ(glob("**/*.rs"), "main.rs\nsrc/lib.rs\nsrc/deep/x.rs\n.hidden/h.rs\n\xC3\xA9.rs");
  EXPECT_EQ(glob("src/*.toml"), "src/a.toml");
  EXPECT_EQ(glob("*"), "main.rs\nCargo.toml\n\xC3\xA9.rs");
  EXPECT_EQ(glob("?.rs"), "");
  EXPECT_EQ(glob("??.rs"), "\xC3\xA9.rs");
  EXPECT_EQ(split_lines(glob("**")).size(), 7u);
  EXPECT_EQ(glob("*.rs", "src"), "lib.rs");
  EXPECT_EQ(glob("*.rs", dir_.native() + "/src/deep"), "x.rs");
  for (const char* nothing : {"/main.rs", "src/", "src//lib.rs", "./main.rs", "", "**/"})
    EXPECT_EQ(glob(nothing), "") << nothing;
  EXPECT_EQ(glob("**/*.rs", "no/such/base"), "");
  EXPECT_EQ(glob("**/*", "main.rs"), "");
}

TEST_F(GlobTest, LinksAreFollowedAndCyclesCut) {
  put_file(dir_ / "real/file.txt", "");
  put_file(dir_ / "target.txt", "");
  fs::create_directory_symlink(dir_ / "real", dir_ / "one");
  fs::create_directory_symlink(dir_ / "real", dir_ / "two");
  fs::create_directory_symlink("..", dir_ / "real/up");
  fs::create_symlink(dir_ / "target.txt", dir_ / "alias.txt");
  fs::create_symlink(dir_ / "gone", dir_ / "broken.txt");
  auto found = split_lines(glob("**/*.txt"));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"alias.txt", "broken.txt", "one/file.txt",
                                             "real/file.txt", "target.txt", "two/file.txt"}));
}

TEST_F(GlobTest, CutAtTheTwoHundredNewest) {
  for (int i = 0; i < 250; ++i) {
    const fs::path p = dir_ / "many" / fmt::format("f{:03}.log", i);
    put_file(p, "");
    set_mtime(p, 10000 + i);
  }
  auto lines = split_lines(glob("many/*.log"));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "many/f249.log");
  EXPECT_EQ(lines.back(), "many/f050.log");

  // Unreadable times count as the epoch: a dangling link sorts last.
  fs::create_symlink(dir_ / "nowhere", dir_ / "many/dangling.log");
  std::vector<survey::GlobMatch> matches = survey::collect_matches(dir_, "**/dangling.log").matches;
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].mtime.tv_sec, 0);
}

TEST_F(GlobTest, ExponentialPatternAnswersQuickly) {
  put_file(dir_ / (std::string(60, 'a') + "b"), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(glob("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Rows of git's wildmatch table that apply to this glob, run through the tool. The table is
// GPL-2.0-only, so it is read where it lies beside the source tree and never copied in.
TEST_F(GlobTest, GitWildmatchRows) {
  // The environment variable TARNWICK_SHARED_TESTDATA, when set, names another folder.
  const char* shared = std::getenv("TARNWICK_SHARED_TESTDATA");
  const fs::path table = fs::path(shared && *shared ? shared : TARNWICK_SHARED_TESTDATA) /
                         "git-wildmatch/wildmatch.json";
  std::ifstream in(table);
  if (!in)
    GTEST_SKIP() << "the git-wildmatch table is not beside the source tree (" << table.native()
                 << "); it is GPL-2.0-only and not shipped with the project";
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "[" || line == "]") continue;
    if (line.back() == ',') line.pop_back();
    auto row = json::parse(line);
    ASSERT_TRUE(row) << line;
    if (!row->value("applies_to_our_glob", false) || !row->value("walk_path", false)) continue;
    const std::string pattern = (*row)["pattern"].get<std::string>();
    const std::string text = (*row)["text"].get<std::string>();
    const bool expected = (*row)["glob"].get<bool>();
    const fs::path base = dir_ / ("row" + std::to_string(rows++));
    put_file(base / text, "");
    const std::string got = glob(pattern, base.native());
    EXPECT_EQ(got == text, expected) << "line " << (*row)["line"] << ": " << pattern << " vs "
                                     << text << " gave [" << got << "]";
  }
  EXPECT_EQ(rows, 64);
}

// Folders L00, L01, ... each holding f.txt and two links to the next: every path through the
// links is a path without a cycle, 2^(levels - 1) of them down to the last folder.
void make_ladder(const fs::path& root, int levels) {
  for (int k = 0; k < levels; ++k) {
    const fs::path level = root / fmt::format("L{:02}", k);
    put_file(level / "f.txt", "");
    if (k + 1 < levels) {
      const fs::path next = fmt::format("../L{:02}", k + 1);
      fs::create_directory_symlink(next, level / "a");
      fs::create_directory_symlink(next, level / "b");
    }
  }
}

// The process's CPU time (user and system).
std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return std::chrono::microseconds(us(usage.ru_utime) + us(usage.ru_stime));
}

// True once the process has been idle (under a quarter of one core) for 200 ms, within
// `bound`: no walk runs on behind a call that was given up on.
bool quiet_within(std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    const auto before = cpu_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (cpu_time() - before < std::chrono::milliseconds(50)) return true;
  }
  return false;
}

boost::asio::awaitable<std::optional<Event>> as_optional(boost::asio::awaitable<Event> work) {
  co_return co_await std::move(work);
}

// The call's event, or none when it has not ended within `bound`.
std::optional<Event> call_within(boost::asio::awaitable<Event> work, std::chrono::seconds bound) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()),
                                      as_optional(std::move(work)), boost::asio::use_future);
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A walk through links grows exponentially with the depth of the tree; a call that is given up
// on (its time limit, the run draining) stops its walk at once instead of leaving it to run.
TEST_F(GlobTest, AWalkGivenUpOnStops) {
  make_ladder(dir_, 28);  // 2^27 paths: hours of walking
  const fs::path base = dir_ / "L00";
  struct Case {
    const char* name;
    Tool tool;
    bool drain;  // else the time limit ends the call
  };
  Tool limited = GlobTool{};
  limited.timeout = ToolTimeout::fixed(std::chrono::milliseconds(200));
  const Case cases[] = {
      {"glob, time limit", limited, false},
      {"glob, draining", GlobTool{}, true},
  };
  for (const Case& c : cases) {
    ToolContext ctx(base);
    std::shared_ptr<agents::Run> run = std::make_shared<agents::Run>();
    ctx.run = run;
    std::thread drainer([run, drain = c.drain] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (drain) run->set_draining(agents::FinishReason::drained());
    });
    auto event = call_within(c.tool.call_limited(Json{{"pattern", "**/*.txt"}}, ctx),
                             std::chrono::seconds(20));
    drainer.join();
    ASSERT_TRUE(event) << c.name << ": the call did not end";
    EXPECT_EQ(event->name(), "tool_call_failed") << c.name;
    EXPECT_EQ(text_of(*event),
              c.drain ? "tool call cancelled" : "Tool `glob` timed out after 200ms.")
        << c.name;
    EXPECT_TRUE(quiet_within(std::chrono::seconds(10))) << c.name << ": the walk ran on";
    EXPECT_EQ(survey::active_walks(), 0u) << c.name;
  }
}

// One call visits at most so many entries, then answers what it found with a note saying why
// the list may be short; below the bound every path without a cycle is found.
TEST_F(GlobTest, AWalkPastItsBoundSaysSo) {
  make_ladder(dir_, 8);  // 2^7 = 128 paths to L07/f.txt, 255 f.txt in all
  ToolContext ctx(dir_ / "L00");
  const GlobArgs args{"**/*.txt", "."};
  std::size_t all = 0;
  for (const auto& line : split_lines(text_of(survey::glob(args, ctx)))) all += !line.empty();
  EXPECT_EQ(all, 200u);  // the newest 200 of 255: every path was walked
  EXPECT_EQ(survey::collect_matches(dir_ / "L00", "**/*.txt", 1000).matches.size(), 255u);

  const std::string note =
      "The search stopped after visiting 50 entries, the most one `glob` call visits, so files "
      "past them are not listed. Narrow `path` or `pattern`; links to folders that lead back "
      "into the tree multiply the paths it holds.";
  const std::string cut = text_of(survey::glob(args, ctx, nullptr, 50));
  ASSERT_TRUE(cut.ends_with("\n\n" + note)) << cut;
  const auto lines = split_lines(cut.substr(0, cut.size() - note.size() - 2));
  EXPECT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 50u);
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with("f.txt")) << line;
  // Nothing found before the bound: the note alone.
  EXPECT_EQ(text_of(survey::glob(GlobArgs{"**/*.nothing", "."}, ctx, nullptr, 50)), note);
  // A walk that ends below its bound has no note.
  EXPECT_EQ(text_of(survey::glob(GlobArgs{"*.txt", "."}, ctx, nullptr, 50)), "f.txt");
}

// Keeping only the newest matches while walking gives the list that sorting all of them
// would: newest first, equal times in walk order, on one thread or several.
TEST_F(GlobTest, TheNewestAreKeptAsSortingAllWould) {
  std::map<std::string, long> times;
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 60; ++f) {
      const std::string rel = fmt::format("d{}/s{}/f{:02}.txt", d, f % 3, f);
      put_file(dir_ / rel, "");
      const long t = 1000 + (f * 7 + d * 13) % 40;  // many equal times
      set_mtime(dir_ / rel, t);
      times[rel] = t;
    }
  // The walk order: directories depth first, entries in the order the system lists them.
  std::vector<std::string> walk;
  for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_regular_file()) walk.push_back(fs::relative(it->path(), dir_).native());
  std::stable_sort(walk.begin(), walk.end(),
                   [&](const std::string& a, const std::string& b) { return times[a] > times[b]; });
  for (std::size_t keep : {0u, 1u, 7u, 200u, 360u, 1000u}) {
    const auto got = survey::collect_matches(dir_, "**/*.txt", keep);
    EXPECT_FALSE(got.stopped);
    std::vector<std::string> paths;
    for (const auto& m : got.matches) paths.push_back(m.path);
    const std::vector<std::string> expected(walk.begin(),
                                            walk.begin() + std::min(keep, walk.size()));
    EXPECT_EQ(paths, expected) << "keep " << keep;
  }
}

TEST_F(ListDirectoryTest, AListingPastItsBoundSaysSo) {
  for (int i = 0; i < 30; ++i) put_file(dir_ / fmt::format("d{}/f{:02}", i % 3, i), "x");
  const std::string note =
      "The listing stopped after 10 entries, the most one `list_directory` call lists, so the "
      "rest of the tree is not shown. List a subdirectory, or find files by name with `glob`.";
  const std::string cut =
      text_of(survey::list_directory(ListDirectoryArgs{".", true}, context(), nullptr, 10));
  ASSERT_TRUE(cut.ends_with("\n\n" + note)) << cut;
  EXPECT_EQ(split_lines(cut.substr(0, cut.size() - note.size() - 2)).size(), 10u);
  // Exactly at the bound: complete, no note.
  EXPECT_EQ(split_lines(text_of(survey::list_directory(ListDirectoryArgs{".", true}, context(),
                                                       nullptr, 33)))
                .size(),
            33u);
  auto listing = survey::list_entries(dir_, true, 33);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(listing->stopped);
  listing = survey::list_entries(dir_, true, 32);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->stopped);
  EXPECT_EQ(listing->entries.size(), 32u);
}

// The stop flag reaches the walk: set while a walk runs, it ends the walk within an entry.
TEST_F(GlobTest, TheStopFlagEndsTheWalk) {
  make_ladder(dir_, 28);
  std::atomic<bool> stop{false};
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  auto walk = std::async(std::launch::async, [this, &stop] {
    return survey::glob(GlobArgs{"**/*.txt", "."}, ToolContext(dir_ / "L00"), &stop, SIZE_MAX);
  });
  const bool ended = walk.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  stopper.join();
  ASSERT_TRUE(ended) << "the walk did not stop";
  walk.get();
  auto listing = survey::list_entries(dir_, true, SIZE_MAX, &stop);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->entries.empty());
}

// The walking tools are given up on when the run drains, and stop with the call; read_file,
// bounded by its ceiling, only when a time limit set on it passes.
TEST(SurveyTools, HowTheirCallsAreGivenUp) {
  const Abandonment walks{.on_drain = true, .prompt = true};
  EXPECT_EQ(Tool(GlobTool{}).abandonment(), walks);
  EXPECT_EQ(Tool(ListDirectoryTool{}).abandonment(), walks);
  EXPECT_EQ(Tool(ReadFileTool{}).abandonment(), (Abandonment{.on_drain = false, .prompt = true}));
}

}  // namespace
}  // namespace tarnwick::tools
