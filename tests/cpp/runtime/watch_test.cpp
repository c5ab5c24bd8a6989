/*
 * Checks when a Watch wakes its waits, and that a WatchedCounter tells observers of its steps.
 * Waits are started on the executor with spawn, and the test thread polls waiter_count() until
 * they are registered before it changes the value; run_sync then joins the handle. A joined result
 * has two layers: the outer one holds an error if the task was aborted, the inner one is what the
 * wait itself returned, which is empty or false when the Watch was destroyed first.
 */
#include "runtime/watch.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/executor.hpp"
#include "runtime/test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::eventually;
using testing::run_sync;

TEST(RuntimeWatch, WaitCompletesAtOnceWhenThePredicateAlreadyHolds) {
  Watch<int> w(5);
  auto got = run_sync(w.wait_until([](int v) { return v == 5; }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 5);
  EXPECT_EQ(w.waiter_count(), 0u);
}

TEST(RuntimeWatch, WaitersAreWokenOnlyByAChangeThatSatisfiesThem) {
  Watch<int> w(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto handle = spawn(w.wait_until([calls](int v) {
    ++*calls;
    return v == 2;
  }));
  // The change must come after the wait is registered. A wait started later would see the new
  // value at its first look, and the call counts below would be off.
  ASSERT_TRUE(eventually([&] { return w.waiter_count() == 1; }));
  EXPECT_EQ(calls->load(), 1);

  EXPECT_FALSE(w.modify([](int&) { return false; }));  // no change: nobody looks
  EXPECT_EQ(w.version(), 0u);
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(w.waiter_count(), 1u);

  w.set(1);  // a change the waiter does not want: tested, left waiting
  // Nothing polls between set() and these checks, so the predicate has to be tested before set()
  // returns.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(w.waiter_count(), 1u);

  w.set(2);
  EXPECT_EQ(w.waiter_count(), 0u);
  auto result = run_sync(handle.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<int>(2));
  EXPECT_EQ(w.version(), 2u);
}

TEST(RuntimeWatch, AValueReplacedAtOnceIsNotMissed) {
  Watch<int> w(0);
  auto handle = spawn(w.wait_until([](int v) { return v == 1; }));
  ASSERT_TRUE(eventually([&] { return w.waiter_count() == 1; }));
  w.set(1);
  // The value may be 0 again by the time the waiter's coroutine resumes, so the wait has to return
  // the 1 that satisfied it and not read the value afresh.
  w.set(0);
  auto result = run_sync(handle.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<int>(1));
}

TEST(RuntimeWatch, DestroyingTheWatchCompletesItsWaits) {
  auto w = std::make_unique<Watch<int>>(0);
  auto waiter = spawn(w->wait_until([](int v) { return v == 1; }));
  auto observer = w->observe();
  auto changed = spawn(observer.changed());
  ASSERT_TRUE(eventually([&] { return w->waiter_count() == 2; }));
  w.reset();
  auto a = run_sync(waiter.join());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, std::nullopt);
  auto b = run_sync(changed.join());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(*b);
  // A wait started after the end completes at once too.
  EXPECT_FALSE(run_sync(observer.changed()));
}

asio::awaitable<std::size_t> race_lost_by(asio::awaitable<std::optional<int>> wait) {
  auto other = testing::ready_now();
  // `||` takes the first side to succeed and cancels the other; index 1 means the right side won
  // and the wait was cancelled.
  auto r = co_await (std::move(wait) || std::move(other));
  co_return r.index();
}

TEST(RuntimeWatch, LostRaceAndAbortLeaveNoWaiter) {
  Watch<int> w(0);
  EXPECT_EQ(run_sync(race_lost_by(w.wait_until([](int v) { return v == 1; }))), 1u);
  EXPECT_EQ(w.waiter_count(), 0u);

  auto handle = spawn(w.wait_until([](int v) { return v == 1; }));
  ASSERT_TRUE(eventually([&] { return w.waiter_count() == 1; }));
  handle.abort();
  auto result = run_sync(handle.join());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(w.waiter_count(), 0u);
}

TEST(RuntimeWatch, ObserverSeesChangesSinceItLastLooked) {
  Watch<int> w(0);
  auto o = w.observe();
  EXPECT_FALSE(o.has_changed());
  w.set(3);
  EXPECT_TRUE(o.has_changed());
  EXPECT_TRUE(run_sync(o.changed()));  // already changed: at once
  EXPECT_FALSE(o.has_changed());
  w.set(4);
  EXPECT_EQ(o.get_and_mark(), 4);
  EXPECT_FALSE(o.has_changed());

  auto waiting = spawn(o.changed());
  ASSERT_TRUE(eventually([&] { return w.waiter_count() == 1; }));
  // The lambda raises 4 to 5 and, through the comma, returns true, which makes modify() count this
  // as a change.
  w.modify([](int& v) { return ++v, true; });
  auto r = run_sync(waiting.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(RuntimeWatchedCounter, ConcurrentRaiseAndLowerEndAtZero) {
  WatchedCounter counter;
  auto observer = counter.observe();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        counter.raise();
        counter.lower();
      }
    });
  for (auto& t : threads) t.join();
  // Each thread raises before it lowers, so the 8 times 2000 pairs cancel out exactly. The
  // observer still reports a change, since it goes by changes made and not by whether the value
  // differs.
  EXPECT_EQ(counter.value(), 0u);
  EXPECT_TRUE(observer.has_changed());
  EXPECT_FALSE(counter.lower());  // at zero nothing changes
  EXPECT_EQ(counter.value(), 0u);
}

TEST(RuntimeWatchedCounter, EveryStepUpOrDownWakesObservers) {
  WatchedCounter counter;
  auto observer = counter.observe();
  counter.raise();
  EXPECT_TRUE(run_sync(observer.changed()));
  EXPECT_FALSE(observer.has_changed());
  counter.lower();
  EXPECT_TRUE(run_sync(observer.changed()));
  counter.lower();  // no change at zero
  EXPECT_FALSE(observer.has_changed());
  auto zero = run_sync(counter.wait_until([](std::uint64_t n) { return n == 0; }));
  EXPECT_EQ(zero, std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace tarnwick::runtime
