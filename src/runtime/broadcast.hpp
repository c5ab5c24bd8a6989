// Broadcast<T>: a fan-out channel of fixed capacity.
//
//   Broadcast<Event> live(1024);
//   auto rx = live.subscribe();          // sees what is sent from now on; RAII
//   live.send(event);                    // never blocks; 0 receivers: the value is dropped
//   auto got = co_await rx.recv();       // std::expected<T, RecvError>
//
// The channel keeps the last `capacity` values. A receiver that falls further behind loses the
// oldest: its next recv() answers RecvError Lagged with the number lost, and the one after
// gives the oldest value still kept. Closing (close() or destroying the Broadcast) lets
// receivers read what is left and then answers Closed. `receiver_count()` drops as soon as a
// Receiver is destroyed, also one whose coroutine lost a race while waiting in recv().
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tarnwick::runtime {

namespace asio = boost::asio;

struct RecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind = Kind::Closed;
  std::uint64_t lost = 0;  // for Lagged

  // "receiver lagged behind and lost {} values", "channel closed", "channel empty".
  std::string message() const {
    switch (kind) {
      case Kind::Lagged:
        return "receiver lagged behind and lost " + std::to_string(lost) + " values";
      case Kind::Closed:
        return "channel closed";
      case Kind::Empty:
        break;
    }
    return "channel empty";
  }
};

template <class T>
class Broadcast {
  struct Core : detail::WaitCore<detail::Unit> {
    explicit Core(std::size_t capacity) : ring(capacity) {}
    std::vector<std::optional<T>> ring;  // value with sequence s sits at s % capacity
    std::uint64_t head = 0;              // sequence of the next value sent
    std::uint64_t kept = 0;              // values kept: head - kept .. head - 1
    // Changed under the mutex; read without it by `receiver_count`, which senders ask first.
    std::atomic<std::size_t> receivers{0};
    bool closed = false;
  };

 public:
  explicit Broadcast(std::size_t capacity)
      : core_(std::make_shared<Core>(std::max<std::size_t>(capacity, 1))) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  std::size_t capacity() const { return core_->ring.size(); }

  std::size_t receiver_count() const { return core_->receivers.load(std::memory_order_relaxed); }

  // Hands `value` to every current receiver; answers how many there were. With none, or
  // after close(), the value is dropped and the answer is 0.
  std::size_t send(T value) {
    std::vector<detail::WaitList<detail::Unit>::Entry> woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || core_->receivers == 0) return 0;
      Core& c = *core_;
      c.ring[c.head % c.ring.size()] = std::move(value);
      ++c.head;
      c.kept = std::min<std::uint64_t>(c.kept + 1, c.ring.size());
      receivers = c.receivers.load(std::memory_order_relaxed);
      woken = c.waits.take_all();
    }
    for (auto& e : woken) detail::complete(std::move(e.handler), ErrorCode{});
    return receivers;
  }

  void close() {
    std::vector<detail::WaitList<detail::Unit>::Entry> woken;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      woken = core_->waits.take_all();
    }
    for (auto& e : woken) detail::complete(std::move(e.handler), ErrorCode{});
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        core_ = std::move(other.core_);
        next_ = other.next_;
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // The next value, waiting for one if needed. The Receiver must stay put while this is
    // pending; a cancelled recv loses nothing (the value stays for the next call).
    asio::awaitable<std::expected<T, RecvError>> recv() { return recv_impl(core_, &next_); }

    // The next value if one is there; Empty otherwise.
    std::expected<T, RecvError> try_recv() {
      if (!core_) return std::unexpected(RecvError{RecvError::Kind::Closed});
      std::lock_guard lock(core_->mutex);
      if (auto r = take(*core_, next_)) return std::move(*r);
      return std::unexpected(RecvError{RecvError::Kind::Empty});
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Core> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}

    void leave() {
      // Moved out first: when this receiver holds the last reference, the core (and its
      // mutex) is freed after the lock below is released, never under it.
      std::shared_ptr<Core> core = std::move(core_);
      if (!core) return;
      std::lock_guard lock(core->mutex);
      // With nobody left to read them, kept values only hold memory.
      if (--core->receivers == 0) {
        for (auto& slot : core->ring) slot.reset();
        core->kept = 0;
      }
    }

    // Under the mutex: the answer for a receiver at `next`, or none when it must wait.
    static std::optional<std::expected<T, RecvError>> take(Core& c, std::uint64_t& next) {
      std::uint64_t oldest = c.head - c.kept;
      if (next < oldest) {
        std::uint64_t lost = oldest - next;
        next = oldest;
        return std::unexpected(RecvError{RecvError::Kind::Lagged, lost});
      }
      if (next < c.head) {
        const T& value = *c.ring[next % c.ring.size()];
        ++next;
        return value;
      }
      if (c.closed) return std::unexpected(RecvError{RecvError::Kind::Closed});
      return std::nullopt;
    }

    static asio::awaitable<std::expected<T, RecvError>> recv_impl(std::shared_ptr<Core> core,
                                                                  std::uint64_t* next) {
      if (!core) co_return std::unexpected(RecvError{RecvError::Kind::Closed});
      auto ready = [next](Core& c, detail::Unit&) -> std::optional<ErrorCode> {
        if (*next < c.head || c.closed) return ErrorCode{};
        return std::nullopt;
      };
      for (;;) {
        std::optional<std::expected<T, RecvError>> got;
        {
          std::lock_guard lock(core->mutex);
          got = take(*core, *next);
        }
        if (got) co_return std::move(*got);
        auto wait = detail::wait_on(core, ready, detail::Unit{});
        co_await std::move(wait);
      }
    }

    std::shared_ptr<Core> core_;
    std::uint64_t next_ = 0;
  };

  Receiver subscribe() {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return Receiver(core_, core_->head);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarnwick::runtime
