// Sleeps and deadlines on the steady clock.
//
//   co_await runtime::sleep_for(50ms);
//   auto r = co_await runtime::timeout(2s, request());   // std::expected<T, Elapsed>
//
// Both are cancellation-safe: a cancelled sleep ends at once, and `timeout` cancels the work
// when the deadline wins (and waits for it to unwind, as `||` does).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::runtime {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// The error of a wait whose deadline passed first.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
};

inline asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(Clock::duration duration) {
  return sleep_until(Clock::now() + duration);
}

// A sleep for the losing side of a race: cancelled, it ends normally instead of throwing (every
// race has a loser, and exceptions are costly). A caller that awaits one alone and is cancelled
// finds out at its next wait.
inline asio::awaitable<void> nap_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(wait);
}

inline asio::awaitable<void> nap_for(Clock::duration duration) {
  return nap_until(Clock::now() + duration);
}

// Runs `work` until `deadline`; when the deadline comes first the work is cancelled and the
// result is Elapsed.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> deadline(Clock::time_point at, asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto sleeper = nap_until(at);
  auto raced = co_await (std::move(work) || std::move(sleeper));
  if (raced.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>();
  } else {
    co_return std::move(std::get<0>(raced));
  }
}

template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(Clock::duration duration,
                                                   asio::awaitable<T> work) {
  return deadline(Clock::now() + duration, std::move(work));
}

}  // namespace tarnwick::runtime
