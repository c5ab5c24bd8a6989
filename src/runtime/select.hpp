// select: the first of several waits, started in a random order each time.
//
//   auto which = co_await runtime::select(rx.recv(), counter_seen.changed(), run.until_finished());
//   switch (which.index()) { ... }   // std::get<0>(which) is the first wait's value, and so on
//
// Like `||`, it cancels the others once one finishes and returns only after they have unwound,
// so nothing is left waiting. Unlike `||`, the branches start in a random order, so when several
// are ready at once none is favoured over many calls. A branch that fails (throws) does not
// win; when all fail, the first failure is rethrown. Void waits give std::monostate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <std::size_t I, class Result, class T>
asio::awaitable<std::optional<Result>> select_branch(asio::awaitable<T> wait) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(wait);
    co_return Result(std::in_place_index<I>);
  } else {
    T value = co_await std::move(wait);
    co_return Result(std::in_place_index<I>, std::move(value));
  }
}

std::minstd_rand& select_rng();

template <class Result, class... Ts, std::size_t... I>
asio::awaitable<Result> select_impl(std::index_sequence<I...>, asio::awaitable<Ts>... waits) {
  using Branch = asio::awaitable<std::optional<Result>>;
  auto ex = co_await asio::this_coro::executor;
  std::vector<Branch> branches;
  (branches.push_back(select_branch<I, Result, Ts>(std::move(waits))), ...);

  std::vector<std::size_t> order(branches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), select_rng());

  using Op = decltype(asio::co_spawn(ex, std::declval<Branch>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(order.size());
  for (std::size_t i : order)
    ops.push_back(asio::co_spawn(ex, std::move(branches[i]), asio::deferred));

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [completed, errors, values] =
      co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  for (std::size_t k : completed)
    if (!errors[k] && values[k]) co_return std::move(*values[k]);
  std::rethrow_exception(errors[completed.front()]);
}

}  // namespace detail

template <class... Ts>
asio::awaitable<std::variant<detail::SelectValue<Ts>...>> select(asio::awaitable<Ts>... waits) {
  static_assert(sizeof...(Ts) > 0, "select needs at least one wait");
  using Result = std::variant<detail::SelectValue<Ts>...>;
  return detail::select_impl<Result>(std::index_sequence_for<Ts...>{}, std::move(waits)...);
}

}  // namespace tarnwick::runtime
