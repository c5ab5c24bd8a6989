// Watched values.
//
// Watch<T> holds one value that any number of observers can read or wait on.
//   w.get()                      a copy of the current value
//   w.set(v)                     replaces it; always counts as a change
//   w.modify(f)                  test-and-set under the Watch's own lock: `f(T&)` returns
//                                whether it changed the value; waiters are woken only then
//   co_await w.wait_until(pred)  the first value for which `pred` holds: at once when the
//                                current one does, else the first changed value that does
//                                (each change is tested as it is made, so a value that is
//                                replaced quickly is not missed); std::nullopt when the Watch
//                                is destroyed first
//   w.observe()                  an Observer that remembers the version it last saw:
//                                `co_await o.changed()` completes once a change happened
//                                since then (at once if one already has)
//   ..._or_cancelled variants    the same waits for the losing side of a race: cancelled,
//                                they end normally (none, false) instead of throwing
//
// WatchedCounter is a Watch of an unsigned count with raise and lower; every change up or down
// wakes its observers.
//
// `f` and `pred` run under the Watch's lock: keep them quick, never throwing, and never touch
// the same Watch from them. Every wait is cancellation-safe (see runtime/wait_list.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tarnwick::runtime {

namespace asio = boost::asio;

template <class T>
class Watch {
  struct Waiter {
    std::function<bool(const T&)> pred;  // empty: any change
    std::optional<T>* out;               // in the waiting coroutine's frame
  };
  struct Core : detail::WaitCore<Waiter> {
    explicit Core(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    bool closed = false;
  };

 public:
  explicit Watch(T initial = T{}) : core_(std::make_shared<Core>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Completes every pending wait (wait_until gives std::nullopt, changed() gives false).
  ~Watch() {
    std::vector<typename detail::WaitList<Waiter>::Entry> woken;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      woken = core_->waits.take_all();
    }
    for (auto& e : woken) detail::complete(std::move(e.handler), ErrorCode{});
  }

  T get() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // Counts changes; starts at 0.
  std::uint64_t version() const {
    std::lock_guard lock(core_->mutex);
    return core_->version;
  }

  void set(T value) {
    modify([&](T& v) {
      v = std::move(value);
      return true;
    });
  }

  template <class F>
  bool modify(F&& f) {
    std::vector<typename detail::WaitList<Waiter>::Entry> woken;
    {
      std::lock_guard lock(core_->mutex);
      if (!f(core_->value)) return false;
      ++core_->version;
      const T& now = core_->value;
      woken = core_->waits.take_if([&](Waiter& w) {
        if (w.pred && !w.pred(now)) return false;
        if (w.pred) *w.out = now;
        return true;
      });
    }
    for (auto& e : woken) detail::complete(std::move(e.handler), ErrorCode{});
    return true;
  }

  template <class Pred>
  asio::awaitable<std::optional<T>> wait_until(Pred pred) const {
    return wait_until_impl(core_, std::function<bool(const T&)>(std::move(pred)), false);
  }
  // None also when cancelled.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_until_or_cancelled(Pred pred) const {
    return wait_until_impl(core_, std::function<bool(const T&)>(std::move(pred)), true);
  }

  // Pending waits, for diagnostics and tests.
  std::size_t waiter_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->waits.size();
  }

  class Observer {
   public:
    // Reads the current value and marks it seen.
    T get_and_mark() {
      std::lock_guard lock(core_->mutex);
      seen_ = core_->version;
      return core_->value;
    }

    bool has_changed() const {
      std::lock_guard lock(core_->mutex);
      return core_->version != seen_;
    }

    // Completes when the value changed since it was last seen, and marks the change seen;
    // false when the Watch was destroyed with no unseen change. The Observer must stay put
    // while this is pending.
    asio::awaitable<bool> changed() { return changed_impl(core_, &seen_, false); }
    // False also when cancelled.
    asio::awaitable<bool> changed_or_cancelled() { return changed_impl(core_, &seen_, true); }

   private:
    friend class Watch;
    Observer(std::shared_ptr<Core> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {}

    std::shared_ptr<Core> core_;
    std::uint64_t seen_;
  };

  // An observer that has seen the current value.
  Observer observe() const {
    std::lock_guard lock(core_->mutex);
    return Observer(core_, core_->version);
  }

 private:
  static asio::awaitable<std::optional<T>> wait_until_impl(std::shared_ptr<Core> core,
                                                           std::function<bool(const T&)> pred,
                                                           bool quiet) {
    std::optional<T> out;
    auto ready = [](Core& c, Waiter& w) -> std::optional<ErrorCode> {
      if (c.closed) return ErrorCode{};
      if (w.pred(c.value)) {
        *w.out = c.value;
        return ErrorCode{};
      }
      return std::nullopt;
    };
    if (quiet) {
      auto wait = detail::wait_on_or_cancelled(core, ready, Waiter{std::move(pred), &out});
      if (!co_await std::move(wait)) co_return std::nullopt;
      co_return out;
    }
    auto wait = detail::wait_on(core, ready, Waiter{std::move(pred), &out});
    co_await std::move(wait);
    co_return out;
  }

  static asio::awaitable<bool> changed_impl(std::shared_ptr<Core> core, std::uint64_t* seen,
                                            bool quiet) {
    std::uint64_t since = *seen;
    auto ready = [since](Core& c, Waiter&) -> std::optional<ErrorCode> {
      if (c.closed || c.version != since) return ErrorCode{};
      return std::nullopt;
    };
    if (quiet) {
      auto wait = detail::wait_on_or_cancelled(core, ready, Waiter{{}, nullptr});
      if (!co_await std::move(wait)) co_return false;
    } else {
      auto wait = detail::wait_on(core, ready, Waiter{{}, nullptr});
      co_await std::move(wait);
    }
    std::lock_guard lock(core->mutex);
    if (core->version == since) co_return false;
    *seen = core->version;
    co_return true;
  }

  std::shared_ptr<Core> core_;
};

// A count that observers can watch: used for work in progress that waiters must not overlook.
class WatchedCounter {
 public:
  using Observer = Watch<std::uint64_t>::Observer;

  void raise() {
    watch_.modify([](std::uint64_t& n) {
      ++n;
      return true;
    });
  }

  // Lowers by one; at zero nothing changes and it answers false.
  bool lower() {
    return watch_.modify([](std::uint64_t& n) {
      if (n == 0) return false;
      --n;
      return true;
    });
  }

  std::uint64_t value() const { return watch_.get(); }
  Observer observe() const { return watch_.observe(); }

  template <class Pred>
  asio::awaitable<std::optional<std::uint64_t>> wait_until(Pred pred) const {
    return watch_.wait_until(std::move(pred));
  }
  std::size_t waiter_count() const { return watch_.waiter_count(); }

 private:
  Watch<std::uint64_t> watch_{0};
};

}  // namespace tarnwick::runtime
