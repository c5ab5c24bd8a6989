// Guarded<T>: a value that can only be touched under its own lock.
//
//   Guarded<TaskTable> tasks_;
//   tasks_.with([&](TaskTable& t) { ... });        // lock held for the call only
//   auto copy = tasks_.copy();
//
// The lock remembers which thread holds it, so code that may run caller-supplied callbacks
// under it (host predicates, reply editors) can detect a callback re-entering the same value
// on the same thread and refuse, instead of deadlocking on a non-recursive mutex:
//
//   if (tasks_.held_by_this_thread()) return refuse();
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/adaptive_mutex.hpp"

namespace tarnwick::runtime {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    Lock lock(*this);
    return std::forward<F>(f)(value_);
  }

  template <class F>
  decltype(auto) with(F&& f) const {
    Lock lock(const_cast<Guarded&>(*this));
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  T copy() const {
    return with([](const T& v) { return v; });
  }

  void set(T value) {
    with([&](T& v) { v = std::move(value); });
  }

  // True while the calling thread is inside `with` on this value.
  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  struct Lock {
    explicit Lock(Guarded& g) : g_(g) {
      g_.mutex_.lock();
      g_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Lock() {
      g_.owner_.store(std::thread::id(), std::memory_order_relaxed);
      g_.mutex_.unlock();
    }
    Guarded& g_;
  };

  mutable AdaptiveMutex mutex_;
  std::atomic<std::thread::id> owner_{};
  T value_{};
};

}  // namespace tarnwick::runtime
