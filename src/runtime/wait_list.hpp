// The machinery under every wait of the runtime (internal; use the primitives instead).
//
// A primitive keeps its state and its pending waits in a shared core behind one mutex. A wait
// checks its condition and registers under that mutex, so no wake-up is lost between the two.
// A registered wait hooks the waiter's cancellation slot: when the slot fires, the entry is
// removed under the mutex and completes with operation_aborted, so a coroutine that loses a
// race, or whose caller cancels it, leaves nothing behind. Completions are always posted to the
// waiter's own executor after the mutex is released: no handler runs under a lock or inline in
// the thread that notifies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/adaptive_mutex.hpp"

namespace tarnwick::runtime {

using Executor = boost::asio::thread_pool::executor_type;
using ErrorCode = boost::system::error_code;

// The process-wide executor: a thread pool created on first use and never destroyed. It starts
// with two threads and grows, never shrinks, to one per usable CPU, at most
// `kMaxExecutorThreads`, as spawned tasks multiply (`spawn`, executor.hpp).
Executor executor();
// The executor's threads are fed by one HTTP reactor and one session writer, which together
// keep about eight busy; more only wake each other (see executor.cpp).
inline constexpr unsigned kMaxExecutorThreads = 8;
// The threads the executor has now.
unsigned executor_threads();
// The threads the executor grows to: one per usable CPU, at least two, at most
// `kMaxExecutorThreads`.
unsigned executor_max_threads();
// True on one of the executor's threads.
bool on_executor_thread();
// The CPUs this process may run on (its affinity mask, as `taskset` sets it), else every CPU.
unsigned usable_cpus();
// Names the calling thread as `top -H`, `perf` and debuggers show it (at most 15 bytes kept).
void name_this_thread(const char* name);

namespace detail {

namespace asio = boost::asio;

struct Unit {};

// A waiter's completion handler with the executor it must run on.
struct WaitHandler {
  template <class Handler>
  explicit WaitHandler(Handler&& h)
      : ex(asio::get_associated_executor(h, executor())), handler(std::forward<Handler>(h)) {}
  asio::any_io_executor ex;
  asio::any_completion_handler<void(ErrorCode)> handler;
};

// Queues `handler(ec)` on the handler's executor, detaching its cancellation slot first so no
// callback of ours stays behind in it. It is queued as a continuation (`defer`): from one of
// the executor's threads it runs on this thread once the current handler returns, where a post
// would wake an idle thread to run it and leave this one to go idle. From any other thread it
// is a plain post, but the strand it lands on keeps the continuation mark: when more work
// reaches the strand while it runs, the strand queues itself again on the thread it runs on
// instead of waking another one for it.
inline void complete(WaitHandler waiter, ErrorCode ec) {
  auto ex = std::move(waiter.ex);
  asio::defer(ex, [h = std::move(waiter.handler), ec]() mutable {
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

// Pending waits in arrival order. Not synchronised: used under the owning core's mutex.
template <class Payload>
class WaitList {
 public:
  struct Entry {
    WaitHandler handler;
    Payload payload;
  };

  std::uint64_t add(WaitHandler handler, Payload payload) {
    std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{std::move(handler), std::move(payload)});
    return id;
  }
  std::uint64_t next_id() const { return next_id_; }

  std::optional<Entry> remove(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    entries_.erase(it);
    return e;
  }

  std::optional<Entry> take_first() {
    if (entries_.empty()) return std::nullopt;
    return remove(entries_.begin()->first);
  }

  // Moves out every entry for which `wake(payload)` is true, in arrival order.
  template <class F>
  std::vector<Entry> take_if(F&& wake) {
    std::vector<Entry> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (wake(it->second.payload)) {
        out.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::vector<Entry> take_all() {
    return take_if([](const Payload&) { return true; });
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Base of every primitive's shared state.
template <class Payload>
struct WaitCore {
  mutable AdaptiveMutex mutex;
  WaitList<Payload> waits;
};

// Hooks the waiter's cancellation `slot` (when connected) to the wait `id` of `core`: a
// cancellation takes the entry out under the core's mutex (`take(core, id)`, none when a
// notifier took it first) and completes it with operation_aborted. Call it under the mutex,
// before the entry is added.
template <class Core, class Take>
void hook_cancellation(asio::cancellation_slot slot, const std::shared_ptr<Core>& core,
                       std::uint64_t id, Take take) {
  if (!slot.is_connected()) return;
  std::weak_ptr<Core> weak = core;
  slot.assign([weak, id, take](asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    auto c = weak.lock();
    if (!c) return;
    std::unique_lock l(c->mutex);
    auto entry = take(*c, id);
    l.unlock();
    if (entry) complete(std::move(entry->handler), asio::error::operation_aborted);
  });
}

// The initiation of one wait on `core` (see `wait_on`).
template <class Core, class Ready, class Payload>
auto wait_initiation(std::shared_ptr<Core> core, Ready ready, Payload payload) {
  return [core = std::move(core), ready = std::move(ready),
          payload = std::move(payload)](auto handler) mutable {
    // Wrap first: the type-erased handler installs its own cancellation state in the
    // waiter's slot, so our callback goes into the slot it exposes.
    WaitHandler waiter(std::move(handler));
    auto slot = waiter.handler.get_cancellation_slot();
    std::unique_lock lock(core->mutex);
    if (std::optional<ErrorCode> now = ready(*core, payload)) {
      lock.unlock();
      complete(std::move(waiter), *now);
      return;
    }
    hook_cancellation(slot, core, core->waits.next_id(),
                      [](Core& c, std::uint64_t id) { return c.waits.remove(id); });
    core->waits.add(std::move(waiter), std::move(payload));
  };
}

// One wait on `core`. When awaited, `ready(core, payload)` is asked under the core's mutex:
// an error code (success included) completes the wait at once with it; std::nullopt registers
// `payload` until a notifier takes the entry and completes it. Completion with an error throws
// boost::system::system_error in the awaiting coroutine (operation_aborted when cancelled).
template <class Core, class Ready, class Payload>
asio::awaitable<void> wait_on(std::shared_ptr<Core> core, Ready ready, Payload payload) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      wait_initiation(std::move(core), std::move(ready), std::move(payload)), asio::use_awaitable);
}

// The same wait for the losing side of a race: a cancellation (or any error) ends it
// normally, answering false, instead of throwing; true when it was woken. Exceptions are
// costly, and every race has a loser.
template <class Core, class Ready, class Payload>
asio::awaitable<bool> wait_on_or_cancelled(std::shared_ptr<Core> core, Ready ready,
                                           Payload payload) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto init = wait_initiation(std::move(core), std::move(ready), std::move(payload));
  auto op = asio::async_initiate<decltype(token), void(ErrorCode)>(std::move(init), token);
  auto [ec] = co_await std::move(op);
  co_return !ec;
}

}  // namespace detail
}  // namespace tarnwick::runtime
