// Helpers for the runtime tests: run a coroutine to its end from a test thread, and wait for a
// condition another thread brings about. Both time out only as failure guards.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/executor.hpp"

namespace tarnwick::runtime::testing {

// Generous: it only ends a hang, and TLS handshakes on a loaded machine under the sanitizers
// take seconds.
inline constexpr auto kGuard = std::chrono::seconds(30);

// Runs `aw` on a strand of the executor and answers its value. A coroutine still running after
// the guard would go on touching the test's locals, so that case aborts the test binary.
// A test whose wait is made of the writer's once-a-second retries gives a longer `guard`.
template <class T>
T run_sync(boost::asio::awaitable<T> aw, std::chrono::seconds guard = kGuard) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(executor()), std::move(aw),
                                      boost::asio::use_future);
  if (future.wait_for(guard) != std::future_status::ready) {
    std::fprintf(stderr, "coroutine did not finish in time\n");
    std::abort();
  }
  return future.get();
}

// Polls `cond` until it holds; false after the guard.
inline bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kGuard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// An awaitable that is done at once (after one trip through the executor).
inline boost::asio::awaitable<void> ready_now() {
  co_return;
}

// Gives other work on the executor a turn.
inline boost::asio::awaitable<void> yield_turn() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace tarnwick::runtime::testing
