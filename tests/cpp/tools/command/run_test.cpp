// Calls of a command tool through the process probe built with the tests.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/run.hpp"
#include "runtime/executor.hpp"
#include "runtime/probe_support.hpp"
#include "tools/command/command_tool.hpp"

namespace tarnwick::tools::command {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::adopt_orphans;
using testing::group_gone;
using testing::kProbe;
using testing::reaped;
using testing::ScratchDir;

// A tool that permits every line, so the tests reach the process layer.
Tool open_tool() {
  // The star matches any text, the empty one included.
  return CommandTool::create("probe").allow("*").to_tool();
}

Json args(const std::string& command) {
  return Json{{"command", command}};
}

// Spawned work must yield a default-constructible value: the event travels in an optional.
boost::asio::awaitable<std::optional<Event>> as_optional(boost::asio::awaitable<Event> work) {
  co_return co_await std::move(work);
}

std::future<std::optional<Event>> start_call(const Tool& tool, Json arguments,
                                             ToolContext context) {
  // The arguments and the context are moved into the coroutine, so the caller's copies need not
  // outlive this function. The call runs on its own strand of the shared executor while the test
  // thread is free to wait, drain the run or read files.
  auto work = as_optional(tool.call_limited(std::move(arguments), std::move(context)));
  return boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()), std::move(work),
                               boost::asio::use_future);
}

// Runs one call; a call that has not ended after the guard fails the test (and leaks it).
Event call(const Tool& tool, Json arguments, ToolContext context = ToolContext{},
           std::chrono::seconds guard = 10s) {
  auto future = start_call(tool, std::move(arguments), std::move(context));
  // A plain get would block for good on a hung call. The abort ends the whole test process, so
  // later tests do not run either.
  if (future.wait_for(guard) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end in time";
    std::abort();
  }
  // An exception thrown by the call is rethrown by get. The optional is always filled on a normal
  // return, since as_optional returns an event.
  return *future.get();
}

// The fallback text makes a missing field show up as a readable mismatch instead of an exception.
std::string output(const Event& e) {
  return e.data().value("output", std::string("<none>"));
}
std::string message(const Event& e) {
  return e.data().value("message", std::string("<none>"));
}

// The pids a probe wrote to its pid file, once it has written `count` of them.
std::vector<pid_t> read_pids(const fs::path& file, std::size_t count) {
  // The file is opened afresh in each round because the probe may not have created it yet; a
  // missing file just gives an empty list. After ten seconds the pids found so far are returned,
  // so callers must check the size before indexing.
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    if (pids.size() >= count || std::chrono::steady_clock::now() > end) return pids;
    std::this_thread::sleep_for(2ms);
  }
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds guard = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + guard;
  // The condition is tested before the clock, so it is evaluated at least once even with a guard
  // of zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CommandRun, ReportsOutputAndExit) {
  const Tool tool = open_tool();
  struct Case {
    const char* name;
    std::string line;
    bool success;
    std::string text;
  };
  // Standard error follows standard output behind a marker line, and the marker keeps its leading
  // line feed even when standard output is empty. Exit codes and signals decide success but add
  // nothing to the text: "out partial exit 3" fails with just "partial". Output written before a
  // fatal signal is kept.
  const Case cases[] = {
      {"nothing printed", kProbe, true, ""},
      {"standard output", kProbe + " out 'hello world'", true, "hello world"},
      {"both streams", kProbe + " out a err b", true, "a\n--- stderr ---\nb"},
      {"only standard error, exit 1", kProbe + " err oops exit 1", false, "\n--- stderr ---\noops"},
      {"exit code alone", kProbe + " out partial exit 3", false, "partial"},
      {"killed by a signal", kProbe + " out x signal 9", false, "x"},
      {"arguments as split", kProbe + " out '$HOME;*' out \" ~\"", true, "$HOME;* ~"},
  };
  for (const auto& c : cases) {
    const Event e = call(tool, args(c.line));
    EXPECT_EQ(e.name(), c.success ? "tool_call_finished" : "tool_call_failed") << c.name;
    // A finished call carries its text under output, a failed one under message.
    EXPECT_EQ(c.success ? output(e) : message(e), c.text) << c.name;
    EXPECT_FALSE(e.directive().has_value()) << c.name;
  }
}

TEST(CommandRun, RefusalsFailWithoutADirectiveName) {
  // No pattern is allowed on this tool, yet the answer names the operator, so the refusal does not
  // depend on what was permitted.
  const Tool tool = CommandTool::create("probe").to_tool();
  const Event e = call(tool, args("probe; rm -rf /"));
  EXPECT_EQ(e.name(), "tool_call_failed");
  EXPECT_EQ(message(e),
            "Command 'probe; rm -rf /' holds the shell operator `;`. This tool runs one program "
            "directly, with no shell, so make one call per command.");
  EXPECT_FALSE(e.directive().has_value());

  const Event unreadable = call(tool, Json{{"command", 5}});
  EXPECT_EQ(message(unreadable),
            "`probe` could not read its arguments: `command`: invalid type: integer `5`, expected "
            "a string");
  const Event negative = call(tool, Json{{"command", -5}});
  EXPECT_EQ(message(negative),
            "`probe` could not read its arguments: `command`: invalid type: integer `-5`, "
            "expected a string");
}

TEST(CommandRun, MissingProgramIsNotStarted) {
  const Tool tool = open_tool();
  // The split and the permission both succeed here, so the failure comes from starting the
  // program; unlike a refusal, it carries a directive name.
  const Event e = call(tool, args("tarnwick-no-such-program --version"));
  EXPECT_EQ(e.name(), "tool_call_failed");
  EXPECT_EQ(message(e),
            "`tarnwick-no-such-program` could not be started: No such file or directory (os error "
            "2). Check the program name before calling again.");
  EXPECT_EQ(e.directive(), "command_not_started");

  // A path names the program as written, not as resolved.
  const Event relative = call(tool, args("./missing/prog"), ToolContext("/tmp"));
  EXPECT_EQ(message(relative),
            "`./missing/prog` could not be started: No such file or directory (os error 2). Check "
            "the program name before calling again.");
}

TEST(CommandRun, ProgramPathsAreRelativeToTheWorkingDirectory) {
  ScratchDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "bin");
  // copy_file copies the permission bits too, so the copy can be executed.
  fs::copy_file(kProbe, root / "bin" / "probe");
  // If this path existed under the test's own directory, a program resolved against the wrong
  // directory could still start and hide the mistake.
  ASSERT_FALSE(fs::exists(fs::current_path() / "bin" / "probe"));

  const Tool tool = open_tool();
  const std::string expected = "cwd: " + root.string() + "\n";
  const Event absolute = call(tool, args("bin/probe cwd"), ToolContext(root));
  EXPECT_EQ(output(absolute), expected);
  // A relative working directory is applied once, not again inside the program path.
  const Event relative =
      call(tool, args("./bin/probe cwd"), ToolContext(fs::relative(root, fs::current_path())));
  EXPECT_EQ(output(relative), expected);
  // A bare name is looked up in PATH and runs in the working directory too.
  const Event bare = call(tool, args("pwd"), ToolContext(root));
  EXPECT_EQ(output(bare), root.string() + "\n");
}

TEST(CommandRun, ChildStartsCleanInItsOwnGroup) {
  // A descriptor the host left inheritable, and SIGPIPE ignored as CPython does.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A value below 3 would be one of the standard streams, which the child is meant to have, and
  // the check would prove nothing.
  ASSERT_GE(leaked, 3);
  // An ignored signal stays ignored across exec, so the child sees the default only if it is reset
  // before the program starts. The old handler is kept and put back after the call.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  const Event e = call(open_tool(), args(kProbe + " fds sigpipe sigmask pgrp"));
  ::signal(SIGPIPE, old);
  ::close(leaked);
  // The probe prints one line for each word it was given, in that order. Being group leader means
  // its pid is also the group id, which the kill tests below rely on.
  EXPECT_EQ(output(e), "fds: 0 1 2\nsigpipe: default\nblocked: none\nleader: yes\n");
}

// Replaces this process's standard input for one test.
class StdinSwap {
 public:
  // The duplicate of descriptor 0 is taken in the initializer, before dup2 replaces it. The caller
  // may close its own descriptor afterwards, because 0 then refers to the same open file.
  explicit StdinSwap(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
  ~StdinSwap() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(CommandRun, StandardInputIsInheritedUnlessATerminal) {
  const Tool tool = open_tool();
  {
    // The write end is closed before the call, so the child reads the four bytes and then the end
    // of input instead of waiting for more.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "abcd", 4), 4);
    ::close(p[1]);
    StdinSwap swap(p[0]);
    ::close(p[0]);
    EXPECT_EQ(output(call(tool, args(kProbe + " stdin"))), "stdin: 4 bytes\n");
  }
  {
    // A pseudo-terminal stands in for a user's terminal. O_NOCTTY keeps it from becoming this
    // process's controlling terminal, and grantpt and unlockpt must run before the other side can
    // be opened. The master stays open until the call has ended, since closing it would hang the
    // terminal up.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    StdinSwap swap(terminal);
    ::close(terminal);
    // A terminal would stop the child (another process group) on its first read.
    EXPECT_EQ(output(call(tool, args(kProbe + " stdin"))), "stdin: 0 bytes\n");
    ::close(master);
  }
}

TEST(CommandRun, DrainKillsTheGroupAtOnce) {
  // Without this the orphaned grandchild would go to another reaper, and the waitpid below could
  // not collect it.
  ASSERT_TRUE(adopt_orphans());
  ScratchDir dir;
  const fs::path pidfile = dir.path() / "pids";
  auto run = std::make_shared<agents::Run>();
  ToolContext context(dir.path());
  context.run = run;

  auto future = start_call(
      open_tool(), args(kProbe + " pidfile " + pidfile.string() + " grandchild 30000 sleep 30000"),
      context);
  // Waiting for both pids before draining makes sure there is a whole group to kill. The first pid
  // is the child, the second its grandchild.
  const auto pids = read_pids(pidfile, 2);
  ASSERT_EQ(pids.size(), 2u);
  const auto drained_at = std::chrono::steady_clock::now();
  // Draining starts from the test thread while the call is waiting for its child, so the call has
  // to be woken up.
  run->set_draining(agents::FinishReason::drained());
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - drained_at;
  const Event e = *future.get();

  EXPECT_EQ(e.name(), "tool_call_failed");
  EXPECT_EQ(message(e), "Command cancelled: the run is ending.");
  EXPECT_EQ(e.directive(), "command_cancelled");
  EXPECT_LT(took, 2s) << "a 30 s sleep must not hold a drained call";
  EXPECT_TRUE(reaped(pids[0])) << "the child is reaped before the call answers";
  // The grandchild was killed with its group (it came to this process to be reaped).
  int status = 0;
  // The wait status tells a kill from a normal end: a grandchild that had slept out its 30 seconds
  // would not report SIGKILL.
  ASSERT_EQ(::waitpid(pids[1], &status, 0), pids[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The child leads its own group, so its pid names the group.
  EXPECT_TRUE(group_gone(pids[0]));
}

TEST(CommandRun, NothingStartsOnceTheRunDrains) {
  ScratchDir dir;
  const fs::path pidfile = dir.path() / "pids";
  auto run = std::make_shared<agents::Run>();
  // The run drains before the call is made. The reason differs from the one in the previous test,
  // but the directive is the same.
  run->set_draining(agents::FinishReason::cancelled());
  ToolContext context(dir.path());
  context.run = run;
  const Event e = call(open_tool(), args(kProbe + " pidfile " + pidfile.string()), context);
  EXPECT_EQ(e.directive(), "command_cancelled");
  // A probe started by mistake would need a moment to write its pid file, so the check waits
  // briefly before taking its absence as proof.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(pidfile));
}

TEST(CommandRun, TimeLimitKillsAndReapsTheGroup) {
  ASSERT_TRUE(adopt_orphans());
  ScratchDir dir;
  const fs::path pidfile = dir.path() / "pids";
  // The limit of 1500 ms is far below the 30000 ms sleeps, so the call can end in time only by
  // killing them. The directive differs from that of a drained run.
  const Event e = call(open_tool(), Json{{"command", kProbe + " pidfile " + pidfile.string() +
                                                         " grandchild 30000 sleep 30000"},
                                         // Long enough for the probe to start its grandchild
                                         // and name both on a loaded machine.
                                         {"timeout_ms", 1500}});
  EXPECT_EQ(e.name(), "tool_call_failed");
  EXPECT_EQ(e.directive(), "tool_timed_out");
  const auto pids = read_pids(pidfile, 2);
  ASSERT_EQ(pids.size(), 2u);
  // Polled, unlike in the drain test: after a timeout the answer may arrive before the child has
  // been reaped.
  EXPECT_TRUE(eventually([&] { return reaped(pids[0]); }));
  int status = 0;
  ASSERT_EQ(::waitpid(pids[1], &status, 0), pids[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(group_gone(pids[0]));
}

TEST(CommandRun, ProcessLeftHoldingThePipesDoesNotHoldTheCall) {
  ASSERT_TRUE(adopt_orphans());
  const auto started = std::chrono::steady_clock::now();
  // The grandchild inherits the output pipes and keeps them open for 30 seconds after the child
  // exits. A call that waited for the end of the pipes would last as long, while the child's exit
  // has to be enough.
  const Event e = call(open_tool(), args(kProbe + " out a grandchild 30000 out b exit 0"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(e.name(), "tool_call_finished");
  const std::string text = output(e);
  std::smatch m;
  // The probe prints the grandchild's pid between the two markers, and both markers must be there,
  // so output written just before the exit is not lost.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("agrandchild: (\\d+)\nb"))) << text;
  const pid_t grandchild = static_cast<pid_t>(std::stol(m[1]));
  // It was left alone: the call ended without killing it.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  // Nothing else ends the grandchild, which would otherwise sleep on after the test.
  testing::kill_adopted(grandchild);
}

// A "VmRSS:" or "VmHWM:" figure of this process, in KiB; -1 when unknown.
long status_kib(std::string_view field) {
  // The figure follows the field name after some blanks; stol skips those and stops at the unit.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

TEST(CommandRun, OutputIsCappedWhileReading) {
  constexpr std::size_t kTotal = 50 * 1024 * 1024;
  // Writing 5 to clear_refs resets the kernel's peak figure, so the later VmHWM reading covers
  // this call and not earlier tests. The temporary stream is flushed when the statement ends,
  // before the next line reads the starting size.
  const bool can_reset_peak = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const long before = status_kib("VmRSS:");
  const Event e = call(open_tool(), args(kProbe + " bytes " + std::to_string(kTotal)));
  const long peak = status_kib("VmHWM:");
  ASSERT_EQ(e.name(), "tool_call_finished");
  const std::string text = output(e);
  // The dropped count is exact, so the child's whole output must have been read even though just
  // the first kOutputCap bytes were kept.
  const std::string note =
      fmt::format("\n[output truncated: {} more bytes were read and dropped]", kTotal - kOutputCap);
  ASSERT_EQ(text.size(), kOutputCap + note.size());
  EXPECT_TRUE(text.ends_with(note));
  // The kept part is nothing but x, so the first other character is the line feed that opens the
  // note, exactly at the cap.
  EXPECT_EQ(text.find_first_not_of('x'), kOutputCap);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed blocks in quarantine: no figure to read here.
  const bool measurable = false;
#else
  const bool measurable = can_reset_peak && before > 0 && peak > 0;
#endif
  if (measurable) {
    // The kept stream, its decoded copy and the event's text: a few times the cap, never the
    // 50 MiB that were written.
    EXPECT_LT(peak - before, 45 * 1024) << "peak grew by " << (peak - before) << " KiB";
  }
}

TEST(CommandRun, CutStreamsEndOnACharacterBoundary) {
  // Built by hand, because a pipe gives no control over where a cut falls. The lone lead byte is
  // removed and counted as dropped, so 7 becomes 8. The three bytes on the other stream form a
  // complete character, so they stay and the count remains 1.
  runtime::CapturedOutput captured;
  captured.out.bytes = "ab\xC3";  // the first byte of a two-byte character
  captured.out.dropped = 7;
  captured.err.bytes = "\xE2\x82\xAC";
  captured.err.dropped = 1;
  EXPECT_EQ(output_text(captured),
            "ab\n[output truncated: 8 more bytes were read and dropped]\n--- stderr ---\n"
            "\xE2\x82\xAC\n[output truncated: 1 more bytes were read and dropped]");
  // Nothing was dropped here, so there is no note, and the byte that can never be valid UTF-8
  // becomes the replacement character.
  runtime::CapturedOutput invalid;
  invalid.out.bytes = "a\xFF";
  EXPECT_EQ(output_text(invalid), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarnwick::tools::command
