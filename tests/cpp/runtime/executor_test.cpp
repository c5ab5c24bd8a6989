/*
 * Exercises the executor from outside: spawned coroutines and their join handles, the pool for
 * blocking jobs, and timeouts. The test thread enters coroutines through run_sync while spawned
 * tasks run on the executor. A Watch is where tasks park: each wait on it counts in waiter_count,
 * so a test waits for the count to rise before it aborts or releases, and a count of zero
 * afterwards shows that the wait was unwound.
 */
#include "runtime/executor.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/blocking.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::run_sync;

asio::awaitable<int> answer() {
  co_return 42;
}

// Yields first, so the exception is thrown after a suspension and not in the task's first step.
asio::awaitable<int> fails() {
  co_await testing::yield_turn();
  throw std::runtime_error("boom");
}

// The predicate never holds, so only cancellation ends this wait. The shared pointer in the frame
// keeps the watch alive for as long as the task is parked on it.
asio::awaitable<void> waits_forever(std::shared_ptr<Watch<int>> w) {
  auto never = w->wait_until([](int) { return false; });
  co_await std::move(never);
}

// Blocks the calling thread until the task ends. The join takes the handle's state, so a second
// call on the same handle answers Failed.
template <class T>
std::expected<T, JoinError> join_sync(JoinHandle<T>& handle) {
  return run_sync(handle.join());
}

TEST(RuntimeSpawn, JoinTellsValueFromFailureAndCancellation) {
  auto ok = spawn(answer());
  auto ok_result = join_sync(ok);
  ASSERT_TRUE(ok_result.has_value());
  EXPECT_EQ(*ok_result, 42);

  auto bad = spawn(fails());
  auto bad_result = join_sync(bad);
  ASSERT_FALSE(bad_result.has_value());
  EXPECT_EQ(bad_result.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(bad_result.error().message(), "task failed: boom");

  auto watch = std::make_shared<Watch<int>>(0);
  auto stuck = spawn(waits_forever(watch));
  // Aborting before the task has parked would not show that a suspended wait is unwound.
  ASSERT_TRUE(testing::eventually([&] { return watch->waiter_count() == 1; }));
  EXPECT_FALSE(stuck.is_finished());
  stuck.abort();
  auto stuck_result = join_sync(stuck);
  ASSERT_FALSE(stuck_result.has_value());
  EXPECT_TRUE(stuck_result.error().is_cancelled());
  EXPECT_EQ(stuck_result.error().message(), "task was cancelled");
  EXPECT_EQ(watch->waiter_count(), 0u);
}

TEST(RuntimeSpawn, AbortAfterTheEndKeepsTheValueAndJoinIsOnce) {
  auto handle = spawn(answer());
  ASSERT_TRUE(testing::eventually([&] { return handle.is_finished(); }));
  // The task has already ended, so the abort must not turn its value into a cancellation.
  handle.abort();
  auto result = join_sync(handle);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  // The first join took the state; the second must answer with an error and not wait for a result
  // that cannot come again.
  auto again = join_sync(handle);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, JoinError::Kind::Failed);
}

TEST(RuntimeSpawn, AnAborterOutlivesTheJoinThatTakesTheHandle) {
  auto watch = std::make_shared<Watch<int>>(0);
  auto stuck = spawn(waits_forever(watch));
  ASSERT_TRUE(testing::eventually([&] { return watch->waiter_count() == 1; }));
  // Taken before join(), which empties the handle: from then on the aborter is the only way to
  // reach the task.
  auto aborter = stuck.aborter();
  auto join = stuck.join();  // the handle is empty from here on
  stuck.abort();             // so this reaches nothing
  EXPECT_EQ(watch->waiter_count(), 1u);
  // The join has been created but not awaited yet; it must still report the cancellation when it
  // runs.
  aborter.abort();
  auto result = run_sync(std::move(join));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(watch->waiter_count(), 0u);
}

TEST(RuntimeSpawn, CancelledJoinLeavesTheTaskRunning) {
  auto watch = std::make_shared<Watch<int>>(0);
  auto handle = spawn(watch->wait_until([](int v) { return v == 1; }));
  // The handle is passed by reference so that the test can look at it after the race. Index 1
  // means that ready_now won and the join was cancelled.
  auto raced = run_sync([](JoinHandle<std::optional<int>>& h) -> asio::awaitable<std::size_t> {
    auto join = h.join();
    auto other = testing::ready_now();
    auto r = co_await (std::move(join) || std::move(other));
    co_return r.index();
  }(handle));
  EXPECT_EQ(raced, 1u);
  // The lost join took the handle's state; the task itself still runs and still finishes.
  EXPECT_FALSE(handle.valid());
  // No handle is left to join, so the task's end can only be observed through the watch losing its
  // waiter.
  watch->set(1);
  EXPECT_TRUE(testing::eventually([&] { return watch->waiter_count() == 0; }));
}

// Holds its executor thread until `threads` tasks hold one each at the same time (or a while
// has passed), then says whether they all did.
asio::awaitable<bool> meets_the_others(std::shared_ptr<std::latch> all_in) {
  // Counting down and then polling, in place of arrive_and_wait, makes an executor with too few
  // threads answer false after 10 s rather than hang.
  all_in->count_down();
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The thread sleeps on purpose. A co_await would hand it back, and a single thread could then
  // serve all the tasks.
  while (!all_in->try_wait() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  co_return all_in->try_wait();
}

// One agent's work stays on few threads; many tasks at once get a thread per CPU (up to the
// cap), and those threads really run them side by side.
TEST(RuntimeSpawn, TheExecutorGrowsToAThreadPerCpuWithTheTasksAlive) {
  // The lower bound of the clamp gives a machine with one CPU two threads all the same.
  const unsigned most = executor_max_threads();
  EXPECT_EQ(most, std::clamp(usable_cpus(), 2u, kMaxExecutorThreads));
  EXPECT_GE(executor_threads(), 2u);
  EXPECT_LE(executor_threads(), most);
  auto watch = std::make_shared<Watch<int>>(0);
  std::vector<JoinHandle<std::optional<int>>> waiting;
  // Parked tasks occupy no thread but count as alive, and four per possible thread are enough to
  // bring the executor to its cap.
  for (unsigned i = 0; i < 4 * most; ++i)
    waiting.push_back(spawn(watch->wait_until([](int v) { return v == 1; })));
  EXPECT_EQ(executor_threads(), most);
  // Opens only when `most` holders have arrived, and each one keeps its thread meanwhile. With 4
  // threads all 4 must run at once; if only 3 did, the latch would stay at 1 until their time ran
  // out.
  auto all_in = std::make_shared<std::latch>(most);
  std::vector<JoinHandle<bool>> holders;
  for (unsigned i = 0; i < most; ++i) holders.push_back(spawn(meets_the_others(all_in)));
  for (auto& h : holders) {
    auto met = join_sync(h);
    ASSERT_TRUE(met.has_value());
    EXPECT_TRUE(*met);
  }
  // Released last, so that the waiting tasks stay alive while the holders meet.
  watch->set(1);
  for (auto& w : waiting) EXPECT_TRUE(join_sync(w).has_value());
}

// The job itself asks whether its thread belongs to the executor, so false is the wanted answer.
asio::awaitable<bool> blocking_runs_off_executor() {
  auto job = blocking([] { return executor().running_in_this_thread(); });
  bool on_executor = co_await std::move(job);
  co_return on_executor;
}

TEST(RuntimeBlocking, RunsOffTheExecutorAndResumesOnIt) {
  EXPECT_FALSE(run_sync(blocking_runs_off_executor()));
  bool back = run_sync([]() -> asio::awaitable<bool> {
    auto job = blocking([] {});
    co_await std::move(job);
    co_return executor().running_in_this_thread();
  }());
  EXPECT_TRUE(back);
}

TEST(RuntimeBlocking, ExceptionReachesTheAwaiter) {
  std::string caught = run_sync([]() -> asio::awaitable<std::string> {
    try {
      // The body only throws, so the stated return type is what makes this a job with a value.
      auto job = blocking([]() -> int { throw std::runtime_error("disk on fire"); });
      co_await std::move(job);
    } catch (const std::exception& e) {
      co_return e.what();
    }
    // Reached only if nothing was thrown; the empty text then fails the comparison.
    co_return "";
  }());
  EXPECT_EQ(caught, "disk on fire");
}

TEST(RuntimeBlocking, PoolGrowsSoJobsWaitingOnEachOtherFinish) {
  constexpr int kJobs = 24;  // more than the cores of any machine we run on
  // Each job blocks until all 24 have started. A pool that stopped at fewer threads would leave
  // the running jobs waiting for queued ones for ever.
  auto all_started = std::make_shared<std::latch>(kJobs);
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(spawn(blocking([all_started, i] {
      all_started->arrive_and_wait();
      return i;
    })));
  }
  for (int i = 0; i < kJobs; ++i) {
    auto r = join_sync(handles[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i);
  }
}

TEST(RuntimeBlocking, AbandonedWaitEndsAtOnceAndTheJobRunsOn) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> gate = release->get_future().share();
  auto index =
      run_sync([](std::shared_future<void> gate,
                  std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<std::size_t> {
        // The job outlives the wait, so it holds its own copies of the gate and the flag. It
        // cannot finish before release->set_value(), so run_sync returning at all shows that the
        // lost wait did not stay for the job.
        auto job = blocking([gate, finished] {
          gate.wait();
          finished->store(true);
          return 7;
        });
        auto other = testing::ready_now();
        auto r = co_await (std::move(job) || std::move(other));
        co_return r.index();
      }(gate, finished));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(finished->load());
  release->set_value();
  EXPECT_TRUE(testing::eventually([&] { return finished->load(); }));
}

TEST(RuntimeTime, TimeoutCancelsSlowWorkAndPassesQuickWork) {
  Watch<int> watch(0);
  // The watch is on the test's stack, so the timed-out wait has to be gone from it before the test
  // ends; the waiter count checks that.
  auto slow = run_sync(timeout(20ms, watch.wait_until([](int v) { return v == 1; })));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "deadline has elapsed");
  EXPECT_EQ(watch.waiter_count(), 0u);

  auto quick = run_sync(timeout(5s, answer()));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 42);

  auto start = Clock::now();
  run_sync(sleep_for(15ms));
  // Only the lower bound is checked, since a loaded machine may wake the sleeper much later.
  EXPECT_GE(Clock::now() - start, 15ms);
}

}  // namespace
}  // namespace tarnwick::runtime
