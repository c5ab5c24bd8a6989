/*
 * Covers the blocking side of the process layer: run_output starts a program, gathers both streams
 * and answers with its status, while spawn_process gives a child that the test waits for or drops.
 * A program that ran and failed is still a value that carries its status; the errors checked here
 * are for programs that could not be started. The commands are ordinary Unix tools.
 */
#include "runtime/process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "runtime/test_support.hpp"

namespace tarnwick::runtime {
namespace {

TEST(RuntimeProcess, CapturesOutputOfAProgramFoundInPath) {
  auto out = run_output({"uname", {"-r"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->status.success());
  EXPECT_FALSE(out->out.empty());
  // The final newline is kept: output is handed over as written, without trimming.
  EXPECT_EQ(out->out.back(), '\n');
  EXPECT_TRUE(out->err.empty());
}

TEST(RuntimeProcess, PassesArgumentsWithoutAShell) {
  struct Case {
    const char* name;
    Command command;
    std::string out;
  };
  // printf shows where arguments begin and end. Were "b c" split in two, it would use its format
  // again for the third argument and print "a|bc|" in place of "a|b c".
  const Case cases[] = {
      {"spaces stay inside one argument", {"printf", {"%s|%s", "a", "b c"}}, "a|b c"},
      {"shell syntax is plain text", {"printf", {"%s", "$HOME; `x` *"}}, "$HOME; `x` *"},
      {"no arguments", {"true", {}}, ""},
  };
  for (const auto& c : cases) {
    auto out = run_output(c.command);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->out, c.out) << c.name;
    EXPECT_TRUE(out->status.success()) << c.name;
  }
}

TEST(RuntimeProcess, ReportsExitCodesSignalsAndStandardError) {
  auto failed = run_output({"sh", {"-c", "echo oops >&2; exit 3"}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status.code, 3);
  EXPECT_FALSE(failed->status.success());
  EXPECT_EQ(failed->status.message(), "exit status 3");
  EXPECT_EQ(failed->err, "oops\n");

  // $$ is the shell's own pid, so the started process itself dies by the signal and has no exit
  // code.
  auto killed = run_output({"sh", {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->status.signal, 9);
  EXPECT_FALSE(killed->status.code.has_value());
  EXPECT_EQ(killed->status.message(), "terminated by signal 9");
}

TEST(RuntimeProcess, ReadsBothPipesAtOnce) {
  // Each stream is bigger than a pipe's buffer: reading one to its end first would stall.
  auto out = run_output(
      {"sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo done >&2"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out.size(), 300000u);
  // The 300000 zero bytes plus "done" and its newline make 300005. That tail is written after the
  // other stream has been filled, so it arrives only if both pipes are read to the end.
  EXPECT_EQ(out->err.size(), 300005u);
}

TEST(RuntimeProcess, RefusesWhatCannotBeStarted) {
  struct Case {
    const char* name;
    Command command;
    std::string message;
  };
  // The first two messages carry the system's error number; the others describe the faulty input.
  // The argument with the NUL is built with its length of 3, because a string made from the bare
  // literal would end at "a".
  const Case cases[] = {
      {"missing program",
       {"tarnwick-no-such-program", {}},
       "No such file or directory (os error 2)"},
      {"missing path", {"/nonexistent/prog", {}}, "No such file or directory (os error 2)"},
      {"empty name", {"", {}}, "program name is empty"},
      {"NUL in an argument",
       {"printf", {std::string("a\0b", 3)}},
       "argument of `printf` contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto out = run_output(c.command);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
}

// Reaped: not even a zombie waits for us.
bool reaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves a zombie in place, so asking does not reap it, and WNOHANG makes a running
  // child give 0 and thus false. Only ECHILD means that this process has no such child any more.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

TEST(RuntimeProcess, DroppedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    // The child would sleep for 30 s, so its early end can only come from the destructor at the
    // end of this block. The pid is copied out first.
    auto child = spawn_process({"sleep", {"30"}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Killed at once; reaped in the background once the kernel has ended it.
  EXPECT_TRUE(testing::eventually([&] { return reaped(pid); }));
}

TEST(RuntimeProcess, WaitTwiceAnswersTheSameStatus) {
  auto child = spawn_process({"sh", {"-c", "exit 4"}});
  ASSERT_TRUE(child.has_value());
  auto first = child->wait();
  // The kernel hands out an exit status once, so the second answer has to come from what the first
  // wait kept.
  auto second = child->wait();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->code, 4);
  EXPECT_EQ(second->code, 4);
}

}  // namespace
}  // namespace tarnwick::runtime
