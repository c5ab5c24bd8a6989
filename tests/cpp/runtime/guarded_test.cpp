/*
 * Checks that a Guarded value lets in one thread at a time and tells the holder from other
 * threads.
 */
#include "runtime/guarded.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::runtime {
namespace {

TEST(Guarded, SerialisesAccessAndKnowsItsHolder) {
  Guarded<int> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // ++v is not atomic, so an overlap could lose updates and leave less than 8 * 10000 = 80000.
      for (int i = 0; i < 10000; ++i) g.with([](int& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.copy(), 80000);
  EXPECT_FALSE(g.held_by_this_thread());
  g.with([&](int&) {
    EXPECT_TRUE(g.held_by_this_thread());
    // The holder joins this thread, so the question must be answered without waiting for the
    // guard.
    std::thread other([&] { EXPECT_FALSE(g.held_by_this_thread()); });
    other.join();
  });
}

}  // namespace
}  // namespace tarnwick::runtime
