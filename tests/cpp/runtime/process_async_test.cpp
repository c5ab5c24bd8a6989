// The process layer on the executor: spawn options, concurrent reading, caps, the exit grace,
// cancellation and reaping. Uses the process probe built with the tests.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/probe_support.hpp"
#include "runtime/process.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

namespace tarnwick::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

using tarnwick::testing::kProbe;
using tarnwick::testing::reaped;
namespace probe = tarnwick::testing;

// The command and options are taken by value because the coroutine may start after the caller's
// temporaries are gone. The child stays in this frame across the co_await, so the reference given
// to collect_output remains valid. A failed spawn passes its error on.
asio::awaitable<std::expected<CapturedOutput, ProcessError>> spawn_and_collect(
    Command command, SpawnOptions options, OutputLimits limits) {
  auto child = spawn_process(command, options);
  if (!child) co_return std::unexpected(child.error());
  co_return co_await collect_output(*child, limits);
}

// Blocks until the child's output is complete. A failed spawn is recorded as a test failure and
// gives an empty result, so the calling test goes on to its own checks.
CapturedOutput collect(Command command, SpawnOptions options = {}, OutputLimits limits = {}) {
  auto result = testing::run_sync(spawn_and_collect(std::move(command), options, limits));
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? *result : CapturedOutput{};
}

TEST(RuntimeProcessAsync, CollectsBothStreamsAndTheStatus) {
  auto out = collect({kProbe, {"out", "to out", "err", "to err", "exit", "7"}});
  EXPECT_EQ(out.out.bytes, "to out");
  EXPECT_EQ(out.err.bytes, "to err");
  EXPECT_EQ(out.status.code, 7);
  EXPECT_EQ(out.out.dropped + out.err.dropped, 0u);

  // A child ended by a signal has a signal number and no exit code.
  auto killed = collect({kProbe, {"signal", "15"}});
  EXPECT_EQ(killed.status.signal, 15);
  EXPECT_FALSE(killed.status.code.has_value());
}

TEST(RuntimeProcessAsync, ReadsBothPipesAtOnce) {
  // Each stream outgrows a pipe's buffer: reading one to its end first would stall the child.
  auto out = collect({"sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"}});
  EXPECT_EQ(out.out.bytes.size(), 300000u);
  EXPECT_EQ(out.err.bytes.size(), 300000u);
  EXPECT_TRUE(out.status.success());
}

TEST(RuntimeProcessAsync, KeepsTheCapAndCountsTheRest) {
  // Of 1000000 bytes the first 4096 are kept and 995904 are counted as dropped. The successful
  // exit shows that the rest was still read: a child left with a full pipe would block in its
  // write.
  auto out = collect({kProbe, {"bytes", "1000000"}}, {}, OutputLimits{4096, 200ms});
  EXPECT_EQ(out.out.bytes, std::string(4096, 'x'));
  EXPECT_EQ(out.out.dropped, 1000000u - 4096u);
  EXPECT_TRUE(out.status.success());
}

TEST(RuntimeProcessAsync, SpawnOptionsShapeTheChild) {
  probe::ScratchDir dir;
  const fs::path root = dir.path();
  // The folder's path is canonical, so it can be compared with the one the child reports.
  // Descriptors 0, 1 and 2 alone mean that nothing else this process has open reaches the child.
  auto grouped =
      collect({kProbe, {"cwd", "pgrp", "fds"}}, SpawnOptions{root, StdinMode::Null, true});
  EXPECT_EQ(grouped.out.bytes, "cwd: " + root.string() + "\nleader: yes\nfds: 0 1 2\n");
  auto plain = collect({kProbe, {"pgrp", "stdin"}});
  EXPECT_EQ(plain.out.bytes, "leader: no\nstdin: 0 bytes\n");

  // The program exists and only the working folder is missing; the failure must come from the
  // spawn itself, not later as an exit status.
  auto missing = spawn_process({kProbe, {}}, SpawnOptions{root / "gone", StdinMode::Null, true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(RuntimeProcessAsync, ExitGraceBoundsAProcessLeftHoldingThePipes) {
  // The grandchild keeps both pipes open for 30 s; the wait ends a grace after the exit.
  ASSERT_TRUE(probe::adopt_orphans());
  const auto started = Clock::now();
  auto out = collect({kProbe, {"out", "a", "grandchild", "30000", "exit", "0"}},
                     SpawnOptions{{}, StdinMode::Null, true}, OutputLimits{1 << 20, 50ms});
  // Far above the 50 ms grace, to allow for a slow machine, and far below the 30 s for which the
  // grandchild holds the pipes.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(out.out.bytes.starts_with("agrandchild: ")) << out.out.bytes;
  // The pid starts after "a" and "grandchild: ", which are 1 + 12 = 13 characters.
  const pid_t grandchild = static_cast<pid_t>(std::stol(out.out.bytes.substr(13)));
  // The grandchild survives its parent and was adopted by this process, so the test has to end and
  // reap it.
  probe::kill_adopted(grandchild);
}

// The first flag says that the wait lost the race with the child still unfinished, the second that
// the kill then ended it. The pid goes out through the pointer because the child object is gone
// when the caller checks it.
asio::awaitable<std::pair<bool, bool>> cancel_then_kill(pid_t* pid) {
  auto child = spawn_process({kProbe, {"sleep", "30000"}}, SpawnOptions{{}, StdinMode::Null, true});
  if (!child) co_return std::pair{false, false};
  *pid = child->pid();
  auto collected = collect_output(*child, {});
  // The lost collect_output is cancelled. It must neither kill the child nor record a status for
  // it, which index 1 with an empty status shows.
  auto raced = co_await (std::move(collected) || sleep_for(50ms));
  const bool abandoned = raced.index() == 1 && !child->status();
  // Cancelling the wait ended nothing, so the owner has to stop the child itself; after this its
  // status is known.
  co_await kill_and_reap(*child);
  co_return std::pair{abandoned, child->status().has_value() && child->status()->signal == SIGKILL};
}

TEST(RuntimeProcessAsync, AbandonedWaitLeavesTheChildToItsOwner) {
  pid_t pid = -1;
  auto [abandoned, killed] = testing::run_sync(cancel_then_kill(&pid));
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(killed);
  // Asks the kernel, independently of what the child object recorded.
  EXPECT_TRUE(reaped(pid));
}

// Gives the pid of a child that its own destructor had to deal with, or -1 if it could not be
// started, which the caller's ASSERT_GT catches.
asio::awaitable<pid_t> abandon_inside(std::chrono::milliseconds after) {
  auto child = spawn_process({kProbe, {"sleep", "30000"}}, SpawnOptions{{}, StdinMode::Null, true});
  if (!child) co_return -1;
  const pid_t pid = child->pid();
  // The child is dropped with the frame, still running: its destructor is the last guard.
  auto collected = collect_output(*child, {});
  (void)co_await (std::move(collected) || sleep_for(after));
  co_return pid;
}

TEST(RuntimeProcessAsync, DroppedChildIsKilledAndReapedInTheBackground) {
  const pid_t pid = testing::run_sync(abandon_inside(20ms));
  ASSERT_GT(pid, 0);
  // The destructor leaves the reaping to the background, so the child may still be there for a
  // moment after run_sync returns.
  EXPECT_TRUE(testing::eventually([&] { return reaped(pid); }));
  // The group's other members may still be on their way out when the leader is reaped.
  EXPECT_TRUE(testing::eventually([&] { return probe::group_gone(pid); }));
}

TEST(RuntimeProcessAsync, ManyChildrenAtOnce) {
  // The exit of a child that ends before its wait is queued is never lost.
  constexpr int kCount = 64;
  // Each child is served on a strand of its own, so the 64 coroutines can run side by side on the
  // executor's threads.
  std::vector<std::future<std::expected<CapturedOutput, ProcessError>>> futures;
  for (int i = 0; i < kCount; ++i)
    futures.push_back(
        asio::co_spawn(asio::make_strand(executor()),
                       spawn_and_collect({kProbe, {"out", std::to_string(i)}}, {}, OutputLimits{}),
                       asio::use_future));
  for (int i = 0; i < kCount; ++i) {
    // Waiting with a limit before get() turns a lost exit into a failure of this test rather than
    // a hang. Each child prints its own index, so mixed-up pipes would show as well.
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready) << i;
    auto out = futures[i].get();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->out.bytes, std::to_string(i));
  }
}

}  // namespace
}  // namespace tarnwick::runtime
