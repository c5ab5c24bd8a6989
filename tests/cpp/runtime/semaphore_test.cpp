/*
 * Checks the semaphore and the gate that hold coroutines back: permits return through their
 * destructors, the oldest waiter is served first, and a cancelled wait takes none. A spawned task
 * reaches the queue at a time of its own, so the tests poll waiter_count until it is there, and
 * only then release, abort or destroy.
 */
#include "runtime/semaphore.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/executor.hpp"
#include "runtime/test_support.hpp"
#include "runtime/watch.hpp"

namespace tarnwick::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::eventually;
using testing::run_sync;

TEST(RuntimeSemaphore, CountsPermitsAndReleasesThemOnDestruction) {
  Semaphore s(2);
  auto a = s.try_acquire();
  auto b = run_sync(s.acquire());
  EXPECT_TRUE(a.has_value());
  EXPECT_FALSE(s.try_acquire().has_value());
  EXPECT_EQ(s.available(), 0u);
  a.reset();
  EXPECT_EQ(s.available(), 1u);
  // Permits may grow past the initial count: 1 free plus 2 new makes 3, while b still holds
  // another.
  s.add_permits(2);
  EXPECT_EQ(s.available(), 3u);
}

struct Recorder {
  std::mutex m;
  std::vector<int> order;
  Watch<bool> release{false};  // holders keep their permit until this turns true
};

asio::awaitable<void> take_and_record(Semaphore& s, std::shared_ptr<Recorder> rec, int id) {
  // The permit lives in the frame, so it is given back when the coroutine ends, after the release.
  auto permit = co_await s.acquire();
  {
    // The lock is closed before the co_await: the coroutine may resume on another thread, and a
    // mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(rec->m);
    rec->order.push_back(id);
  }
  auto released = rec->release.wait_until([](bool r) { return r; });
  co_await std::move(released);
}

TEST(RuntimeSemaphore, ReleasedPermitsGoToTheOldestWaiter) {
  Semaphore s(1);
  auto held = s.try_acquire();
  auto rec = std::make_shared<Recorder>();
  // The second task is spawned only once the first is queued; otherwise chance would decide which
  // is older.
  auto first = spawn(take_and_record(s, rec, 1));
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 1; }));
  auto second = spawn(take_and_record(s, rec, 2));
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 2; }));
  held.reset();
  // The permit went to the oldest waiter, not back to the pool: a newcomer cannot jump in.
  EXPECT_FALSE(s.try_acquire().has_value());
  // The first task has left the queue and keeps its permit until the release, so the second is
  // still waiting.
  EXPECT_EQ(s.waiter_count(), 1u);
  rec->release.set(true);
  EXPECT_TRUE(run_sync(first.join()).has_value());
  EXPECT_TRUE(run_sync(second.join()).has_value());
  EXPECT_EQ(rec->order, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.available(), 1u);
}

// Index 1 means that ready_now won and the acquire was cancelled. The caller must keep the permits
// taken, or the acquire could win.
asio::awaitable<std::size_t> lose_race(asio::awaitable<Semaphore::Permit> wait) {
  auto other = testing::ready_now();
  auto r = co_await (std::move(wait) || std::move(other));
  co_return r.index();
}

TEST(RuntimeSemaphore, CancelledWaitersLeaveTheQueueAndTakeNoPermit) {
  Semaphore s(1);
  auto held = s.try_acquire();
  EXPECT_EQ(run_sync(lose_race(s.acquire())), 1u);
  EXPECT_EQ(s.waiter_count(), 0u);

  auto waiting = spawn(s.acquire());
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 1; }));
  waiting.abort();
  auto r = run_sync(waiting.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(s.waiter_count(), 0u);

  held.reset();
  // The one permit is free again, so neither cancelled waiter took it along.
  EXPECT_EQ(s.available(), 1u);
}

TEST(RuntimeSemaphore, DestroyingItFailsPendingWaits) {
  auto s = std::make_unique<Semaphore>(0);
  auto waiting = spawn(s->acquire());
  ASSERT_TRUE(eventually([&] { return s->waiter_count() == 1; }));
  // With no permits the acquire can only wait. Destroying the semaphore must end that wait as
  // cancelled, or the join below would never return.
  s.reset();
  auto r = run_sync(waiting.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

// The gate is taken by reference and must outlive the tasks; the test joins each of them before
// the gate goes out of scope.
asio::awaitable<void> count_under_gate(Gate& gate, std::shared_ptr<std::atomic<int>> inside,
                                       std::shared_ptr<int> total, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto held = co_await gate.lock();
    // fetch_add gives the count before the addition, so anything but 0 means that another task is
    // inside. The exception reaches the test as a failed join.
    if (inside->fetch_add(1) != 0) throw std::runtime_error("two holders at once");
    // The read and the write lie on either side of a suspension. If two tasks both read 5, both
    // would write 6 and a round would be lost, leaving the total below 8 * 50 = 400.
    int seen = *total;
    co_await testing::yield_turn();  // hold the gate across a suspension
    *total = seen + 1;
    inside->fetch_sub(1);
  }
}

TEST(RuntimeGate, OneHolderAtATimeAcrossSuspensions) {
  Gate gate;
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto total = std::make_shared<int>(0);
  constexpr int kTasks = 8;
  constexpr int kRounds = 50;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t)
    tasks.push_back(spawn(count_under_gate(gate, inside, total, kRounds)));
  for (auto& t : tasks) {
    auto r = run_sync(t.join());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  }
  EXPECT_EQ(*total, kTasks * kRounds);
  EXPECT_FALSE(gate.is_held());
  EXPECT_EQ(gate.waiter_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::runtime
