/*
 * Checks select, which races several awaitables and answers with a variant whose index names the
 * winner. Losers are cancelled, the start order is random, and a failure counts only when nothing
 * succeeds.
 */
#include "runtime/select.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/broadcast.hpp"
#include "runtime/test_support.hpp"
#include "runtime/watch.hpp"

namespace tarnwick::runtime {
namespace {

using testing::run_sync;

asio::awaitable<int> value_now(int v) {
  co_return v;
}

asio::awaitable<int> fails(std::string text) {
  co_await testing::yield_turn();
  throw std::runtime_error(text);
}

TEST(RuntimeSelect, GivesTheFirstAndCancelsTheRest) {
  Watch<int> w(0);
  Broadcast<int> b(4);
  auto rx = b.subscribe();
  // The first two waits cannot finish, as nothing is set or sent. The last two are both ready, and
  // with a random start either may win.
  auto r = run_sync(select(w.wait_until([](int v) { return v == 1; }), rx.recv(), value_now(9),
                           testing::ready_now()));
  EXPECT_TRUE(r.index() == 2 || r.index() == 3) << r.index();
  if (r.index() == 2) EXPECT_EQ(std::get<2>(r), 9);
  EXPECT_EQ(w.waiter_count(), 0u);
  b.send(1);
  EXPECT_EQ(rx.try_recv(), 1);  // the cancelled recv consumed nothing
}

TEST(RuntimeSelect, StartsFromARandomWaitEachTime) {
  int wins[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    auto r = run_sync(select(value_now(0), value_now(1)));
    ++wins[r.index()];
  }
  // A fixed start order would give one side every win; odds of a fair coin doing so: 2^-199.
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST(RuntimeSelect, AFailureDoesNotWinAndAllFailingRethrows) {
  // The throw from the first wait must not end the race, whichever of the two finishes first.
  auto r = run_sync(select(fails("a"), value_now(3)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 3);

  std::string caught = run_sync([]() -> asio::awaitable<std::string> {
    try {
      // Both fail with the same text, so the check holds whichever exception is rethrown.
      co_await select(fails("x"), fails("x"));
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(caught, "x");
}

}  // namespace
}  // namespace tarnwick::runtime
