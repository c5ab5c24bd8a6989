// A counting Semaphore and an async single-holder Gate (a coroutine mutex).
//
//   Semaphore slots(4);
//   auto permit = co_await slots.acquire();   // RAII: released when `permit` is destroyed
//
//   Gate gate;
//   auto held = co_await gate.lock();         // one holder at a time; never hold a std::mutex
//                                             // across this, hold the Gate instead
//
// Waiters are served first come, first served: a released permit goes straight to the oldest
// waiter, so a stream of try_acquire calls cannot starve it. A waiter cancelled before it got a
// permit leaves the queue; one cancelled just after a permit was handed to it gives the permit
// back when its coroutine unwinds. Destroying the Semaphore fails pending waits with
// operation_aborted; permits still held stay valid and release into nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tarnwick::runtime {

namespace asio = boost::asio;

class Semaphore {
  struct Core : detail::WaitCore<detail::Unit> {
    std::size_t permits = 0;
    bool closed = false;
  };

 public:
  class Permit {
   public:
    // An empty permit holds nothing (asio needs default-constructible results).
    Permit() = default;
    Permit(Permit&& other) noexcept : core_(std::move(other.core_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release(core_);
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Permit() { release(core_); }
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  explicit Semaphore(std::size_t permits) : core_(std::make_shared<Core>()) {
    core_->permits = permits;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore() {
    std::vector<detail::WaitList<detail::Unit>::Entry> woken;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      woken = core_->waits.take_all();
    }
    for (auto& e : woken) detail::complete(std::move(e.handler), asio::error::operation_aborted);
  }

  asio::awaitable<Permit> acquire() { return acquire_impl(core_); }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(core_->mutex);
    if (core_->permits == 0 || !core_->waits.empty()) return std::nullopt;
    --core_->permits;
    return Permit(core_);
  }

  void add_permits(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto core = core_;
      release(core);
    }
  }

  std::size_t available() const {
    std::lock_guard lock(core_->mutex);
    return core_->permits;
  }

  std::size_t waiter_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->waits.size();
  }

 private:
  static void release(std::shared_ptr<Core>& core) {
    if (!core) return;
    std::optional<detail::WaitList<detail::Unit>::Entry> next;
    {
      std::lock_guard lock(core->mutex);
      if (!core->closed) {
        next = core->waits.take_first();
        if (!next) ++core->permits;  // else the permit passes to the oldest waiter
      }
    }
    if (next) detail::complete(std::move(next->handler), ErrorCode{});
    core.reset();
  }

  static asio::awaitable<Permit> acquire_impl(std::shared_ptr<Core> core) {
    auto ready = [](Core& c, detail::Unit&) -> std::optional<ErrorCode> {
      if (c.closed) return ErrorCode(asio::error::operation_aborted);
      if (c.permits > 0 && c.waits.empty()) {
        --c.permits;
        return ErrorCode{};
      }
      return std::nullopt;
    };
    auto wait = detail::wait_on(core, ready, detail::Unit{});
    co_await std::move(wait);
    co_return Permit(std::move(core));
  }

  std::shared_ptr<Core> core_;
};

class Gate {
 public:
  using Guard = Semaphore::Permit;

  asio::awaitable<Guard> lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }
  bool is_held() const { return sem_.available() == 0; }
  std::size_t waiter_count() const { return sem_.waiter_count(); }

 private:
  Semaphore sem_{1};
};

}  // namespace tarnwick::runtime
