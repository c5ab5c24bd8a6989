// The blocking pool: work that may block its thread (Python tool functions, file searches)
// runs here, never on the executor's threads.
//
//   auto n = co_await runtime::blocking([path] { return count_lines(path); });
//
// The pool grows a thread whenever no idle one is free (up to kMaxBlockingThreads); threads
// idle for a while exit. It is created on first use and never destroyed.
//
// Cancellation: a cancelled `blocking` wait ends at once (operation_aborted) while `fn` runs on
// to its end and its result is dropped. So `fn` must own what it uses: capture by value, never
// references into the awaiting coroutine's frame.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tarnwick::runtime {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxBlockingThreads = 512;

// Runs `job` on a thread of the blocking pool. An exception escaping `job` is dropped.
void post_blocking(std::move_only_function<void()> job);

namespace detail {

template <class R>
struct BlockingCore : WaitCore<Unit> {
  bool done = false;
  std::conditional_t<std::is_void_v<R>, std::optional<Unit>, std::optional<R>> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `fn()` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result; an exception thrown by `fn` is rethrown in the awaiting coroutine.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> blocking(F fn) {
  static_assert(!std::is_reference_v<R>, "blocking() returns values, not references");
  auto core = std::make_shared<detail::BlockingCore<R>>();
  post_blocking([core, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        core->value.emplace();
      } else {
        core->value.emplace(fn());
      }
    } catch (...) {
      core->error = std::current_exception();
    }
    std::vector<detail::WaitList<detail::Unit>::Entry> woken;
    {
      std::lock_guard lock(core->mutex);
      core->done = true;
      woken = core->waits.take_all();
    }
    for (auto& e : woken) detail::complete(std::move(e.handler), ErrorCode{});
  });
  auto ready = [](detail::BlockingCore<R>& c, detail::Unit&) -> std::optional<ErrorCode> {
    if (c.done) return ErrorCode{};
    return std::nullopt;
  };
  auto wait = detail::wait_on(core, ready, detail::Unit{});
  co_await std::move(wait);
  // `done` was seen under the mutex, so value and error are complete and no longer written.
  if (core->error) std::rethrow_exception(core->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*core->value);
}

}  // namespace tarnwick::runtime
