/*
 * Pins down what a broadcast channel promises its receivers: who gets a value, what a slow reader
 * loses, how the channel ends and what a cancelled wait costs. A value goes only to receivers
 * subscribed when it is sent, so the tests subscribe before they send. They read with try_recv
 * where the answer must already be there, and with run_sync(recv()) where the awaited path is
 * under test.
 */
#include "runtime/broadcast.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/executor.hpp"
#include "runtime/test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_sync;
using Rx = Broadcast<int>::Receiver;

TEST(RuntimeBroadcast, SendWithoutReceiversDropsTheValue) {
  Broadcast<int> b(4);
  EXPECT_EQ(b.send(1), 0u);
  auto rx = b.subscribe();
  EXPECT_EQ(b.receiver_count(), 1u);
  // The receiver subscribed after send(1), so that value is not replayed to it.
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
  auto rx2 = b.subscribe();
  EXPECT_EQ(b.send(2), 2u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx2.try_recv(), 2);
  {
    auto late = b.subscribe();  // sees only what comes after
    EXPECT_EQ(late.try_recv().error().kind, RecvError::Kind::Empty);
    EXPECT_EQ(b.receiver_count(), 3u);
  }
  EXPECT_EQ(b.receiver_count(), 2u);
}

TEST(RuntimeBroadcast, LaggingReceiverLosesTheOldestAndLearnsHowMany) {
  Broadcast<int> b(4);
  auto slow = b.subscribe();
  auto fast = b.subscribe();
  // The channel keeps 4 values and slow reads none of them: after ten sends 0 to 5 are gone and 6
  // to 9 remain, a loss of 10 - 4 = 6. fast reads after each send and never lags.
  for (int i = 0; i < 10; ++i) {
    b.send(i);
    EXPECT_EQ(fast.try_recv(), i);
  }
  // The lag comes first and once, as an error; the receiver stays usable and then yields the
  // values that survived.
  auto lag = run_sync(slow.recv());
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().lost, 6u);
  EXPECT_EQ(lag.error().message(), "receiver lagged behind and lost 6 values");
  for (int i = 6; i < 10; ++i) EXPECT_EQ(run_sync(slow.recv()), i) << "value " << i;
  EXPECT_EQ(slow.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(RuntimeBroadcast, ClosingLetsReceiversDrainThenSaysClosed) {
  auto b = std::make_unique<Broadcast<int>>(8);
  auto rx = b->subscribe();
  auto idle = b->subscribe();
  b->send(1);
  b->send(2);
  b->close();
  // Both receivers are still alive here, but a closed channel takes nothing more, so rx sees 1 and
  // 2 and then the end.
  EXPECT_EQ(b->send(3), 0u);
  EXPECT_EQ(run_sync(rx.recv()), 1);
  EXPECT_EQ(run_sync(rx.recv()), 2);
  EXPECT_EQ(run_sync(rx.recv()).error().kind, RecvError::Kind::Closed);

  auto b2 = std::make_unique<Broadcast<int>>(8);
  auto waiting_rx = b2->subscribe();
  // The receiver outlives its sender. Whether the spawned recv is already suspended or has yet to
  // start when the sender goes, it has to end with Closed. The outer result of the join is the
  // task's, the inner one is recv's.
  auto handle = spawn(waiting_rx.recv());
  b2.reset();  // destroying the sender closes the channel
  auto r = run_sync(handle.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(r->error().message(), "channel closed");
}

// The receiver lives in this coroutine's frame, so cancelling the wait destroys it and
// unsubscribes it.
asio::awaitable<std::expected<int, RecvError>> subscribe_and_recv(Broadcast<int>& b) {
  auto rx = b.subscribe();
  auto got = co_await rx.recv();
  co_return got;
}

// Index 1 means ready_now won. The || operator cancels the loser and waits for it to finish, so
// the lost wait is fully unwound when this returns.
asio::awaitable<std::size_t> lose_race(asio::awaitable<std::expected<int, RecvError>> wait) {
  auto other = testing::ready_now();
  auto r = co_await (std::move(wait) || std::move(other));
  co_return r.index();
}

TEST(RuntimeBroadcast, LostRaceDropsTheReceiverAndLosesNoValue) {
  Broadcast<int> b(8);
  EXPECT_EQ(run_sync(lose_race(subscribe_and_recv(b))), 1u);
  EXPECT_EQ(b.receiver_count(), 0u);

  // This time only the wait is cancelled and the receiver stays subscribed, so the next value must
  // still reach it.
  auto rx = b.subscribe();
  EXPECT_EQ(run_sync(lose_race(rx.recv())), 1u);
  b.send(5);
  EXPECT_EQ(run_sync(rx.recv()), 5);
}

// Stops at the first error, so a lag shows up as fewer than n values.
asio::awaitable<std::vector<int>> receive_n(Rx& rx, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto got = co_await rx.recv();
    if (!got) break;
    out.push_back(*got);
  }
  co_return out;
}

TEST(RuntimeBroadcast, ManySendersReachEveryReceiverInTheirOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 200;
  // Nothing is read until all senders have finished, so the capacity must exceed 4 * 200 = 800
  // values or the receivers would lag.
  Broadcast<int> b(1024);
  std::vector<Rx> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(b.subscribe());
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) b.send(s * kEach + i);
    });
  for (auto& t : senders) t.join();
  for (auto& rx : receivers) {
    auto got = run_sync(receive_n(rx, kSenders * kEach));
    ASSERT_EQ(got.size(), std::size_t{kSenders * kEach});
    // Sender s sends s * 200 to s * 200 + 199, so v / 200 names the sender: 437 came from sender
    // 2. Senders may interleave freely, but the values of one sender must climb. Starting at -1
    // lets the value 0 pass.
    std::vector<int> last(kSenders, -1);
    for (int v : got) {
      int sender = v / kEach;
      EXPECT_GT(v, last[sender]) << "value " << v;
      last[sender] = v;
    }
    EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
  }
}

}  // namespace
}  // namespace tarnwick::runtime
