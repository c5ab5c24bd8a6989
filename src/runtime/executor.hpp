// The process-wide executor, spawning and joining.
//
//   runtime::executor()        the thread pool that runs every coroutine of the process. It is
//                              created on first use and never destroyed, so nothing is torn down
//                              under a live interpreter or a task still in flight at exit; its
//                              threads grow with the spawned tasks alive.
//   runtime::make_strand()     a new strand of the executor (below).
//   runtime::spawn(aw)         starts `aw` on a strand of its own and returns a JoinHandle.
//   co_await handle.join()     the task's value, or a JoinError telling an exception from a
//                              cancellation. Dropping the handle detaches the task.
//   handle.abort()             asks the task to stop (terminal cancellation of its current wait);
//                              `handle.aborter()` keeps that ability past a join.
//
// Asio needs the value type of a spawned awaitable (and of each side of `||`) to be
// default-constructible.
//
// Strand rule: asio's cancellation slots are not thread-safe, so a coroutine and everything it
// races with `||` must run on one strand. `spawn` gives each task its own strand; code that
// starts coroutines some other way must do the same (`runtime::make_strand()`).
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tarnwick::runtime {

namespace asio = boost::asio;

// Why a task ended without its value.
struct JoinError {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string detail;  // the exception's text for Failed

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "task was cancelled" or "task failed: {detail}".
  std::string message() const;
};

// A new strand of the executor whose queued work is a continuation of what runs on it. Work
// that reaches a running strand waits for the strand's turn to end; a plain strand then queues
// itself again for any thread and wakes an idle one, so that one task's steps hop from thread
// to thread, a wake-up each. This one stays on the thread it ran on. Other threads still get
// work: the pool wakes one whenever more than one piece of work is queued.
inline auto make_strand() {
  return asio::prefer(asio::make_strand(executor()), asio::execution::relationship.continuation);
}
using Strand = decltype(make_strand());

namespace detail {

JoinError join_error_from(std::exception_ptr error);

// Counts the spawned tasks alive; the executor grows its threads with them.
void task_started();
void task_ended();

template <class T>
struct JoinCore : WaitCore<Unit> {
  explicit JoinCore(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;                   // touched only on `strand`
  bool finished = false;                              // under mutex
  bool abort_requested = false;                       // under mutex
  std::optional<std::expected<T, JoinError>> result;  // under mutex, until taken by join
};

template <class T>
void abort_task(const std::shared_ptr<JoinCore<T>>& core) {
  if (!core) return;
  {
    std::lock_guard lock(core->mutex);
    if (core->finished) return;
    core->abort_requested = true;
  }
  asio::dispatch(core->strand, [core] {
    std::unique_lock lock(core->mutex);
    if (core->finished) return;
    lock.unlock();
    core->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace detail

// The owner's side of a spawned task. Move-only; dropping it leaves the task running.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinCore<T>> core) : core_(std::move(core)) {}

  // Waits for the task's end and moves its result out; call once. A cancelled join leaves the
  // task running and the result in place. On an empty (moved-from or joined) handle it gives
  // a Failed error at once.
  asio::awaitable<std::expected<T, JoinError>> join() { return join_impl(std::move(core_)); }

  // Requests terminal cancellation of the task's current (and any later) wait. A task that
  // ends by that cancellation joins as Cancelled; one that finishes first keeps its value.
  void abort() const { detail::abort_task(core_); }

  // What `abort` does, kept apart from the handle: joining consumes the handle, so a caller
  // that races the join and may give up on the task takes one of these first.
  class Aborter {
   public:
    void abort() const { detail::abort_task(core_); }

   private:
    friend class JoinHandle;
    explicit Aborter(std::shared_ptr<detail::JoinCore<T>> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::JoinCore<T>> core_;
  };
  Aborter aborter() const { return Aborter(core_); }

  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->finished;
  }

  bool valid() const { return core_ != nullptr; }

 private:
  static asio::awaitable<std::expected<T, JoinError>> join_impl(
      std::shared_ptr<detail::JoinCore<T>> core) {
    if (!core) co_return std::unexpected(JoinError{JoinError::Kind::Failed, "task already joined"});
    auto ready = [](detail::JoinCore<T>& c, detail::Unit&) -> std::optional<ErrorCode> {
      if (c.finished) return ErrorCode{};
      return std::nullopt;
    };
    auto wait = detail::wait_on(core, ready, detail::Unit{});
    co_await std::move(wait);
    std::lock_guard lock(core->mutex);
    if (!core->result)
      co_return std::unexpected(JoinError{JoinError::Kind::Failed, "task already joined"});
    auto out = std::move(*core->result);
    core->result.reset();
    co_return out;
  }

  std::shared_ptr<detail::JoinCore<T>> core_;
};

// Starts `task` on a new strand of the process-wide executor.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  detail::task_started();
  auto core = std::make_shared<detail::JoinCore<T>>(make_strand());
  auto done = [core](std::exception_ptr error, auto&&... value) {
    detail::task_ended();
    std::vector<detail::WaitList<detail::Unit>::Entry> woken;
    {
      std::lock_guard lock(core->mutex);
      if (error) {
        JoinError e = detail::join_error_from(error);
        // A task that died of any exception after abort() was asked is a cancelled one.
        if (core->abort_requested) e = JoinError{JoinError::Kind::Cancelled, {}};
        core->result.emplace(std::unexpect, std::move(e));
      } else if constexpr (sizeof...(value) == 0) {
        core->result.emplace();
      } else {
        core->result.emplace(std::in_place, std::forward<decltype(value)>(value)...);
      }
      core->finished = true;
      woken = core->waits.take_all();
    }
    for (auto& entry : woken) detail::complete(std::move(entry.handler), ErrorCode{});
  };
  asio::co_spawn(core->strand, std::move(task),
                 asio::bind_cancellation_slot(core->signal.slot(), std::move(done)));
  return JoinHandle<T>(std::move(core));
}

}  // namespace tarnwick::runtime
