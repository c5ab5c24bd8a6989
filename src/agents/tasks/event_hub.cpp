/*
 * Moves an event through two separate steps: recording stamps it, counts it and submits its log
 * line, and delivery then runs the plain handlers. Awaited handlers hang off delivery, because the
 * first add_awaited installs a plain handler that copies accepted events into a queue.
 * await_handlers later drains that queue under a gate, and puts a partly handled item back at the
 * front when its caller is cancelled.
 */
#include "agents/tasks/event_hub.hpp"

#include <cxxabi.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "event/logger.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

persistence::Record log_line(const Event& event, const persistence::DestinationPtr& destination) {
  persistence::Record line;
  line.kind = persistence::Record::Kind::Append;
  line.destination = destination;
  line.relative = "events.jsonl";
  // Most lines fit: one allocation instead of the string growing several times.
  line.bytes.reserve(512);
  event.write_line(line.bytes);
  line.bytes.push_back('\n');
  return line;
}

}  // namespace

std::uint64_t EventHub::submit_line(persistence::Record line) {
  const std::uint64_t seq = persistence::SessionWriter::get().submit(std::move(line));
  // Raised monotonically: readers wait for the newest line.
  std::uint64_t seen = last_log_seq_.load(std::memory_order_relaxed);
  // Two threads can submit in one order and arrive here in the other. If 8 is already stored, the
  // thread holding 7 leaves the loop without storing, so the number never goes back. A failed
  // exchange reloads seen for the next comparison.
  while (seen < seq &&
         !last_log_seq_.compare_exchange_weak(seen, seq, std::memory_order_release)) {
  }
  return seq;
}

std::uint64_t EventHub::record(Event& event, std::uint64_t now, std::optional<std::string> label,
                               const persistence::DestinationPtr& destination) {
  event.stamp(now, std::move(label));
  // Counting comes before the name check, so text chunks enter the statistics although they get no
  // line.
  stats_.record(event);
  if (event.name() == event_names::kTextChunkReceived) return 0;
  return submit_line(log_line(event, destination));
}

std::expected<void, IoError> EventHub::record_answered(
    Event& event, std::uint64_t now, std::optional<std::string> label,
    const persistence::DestinationPtr& destination) {
  event.stamp(now, std::move(label));
  if (event.name() != event_names::kTextChunkReceived) {
    auto line = log_line(event, destination);
    // The writer's callback and this function share the slot through a shared_ptr, so it stays
    // valid for as long as the callback object exists.
    auto failure = std::make_shared<std::optional<IoError>>();
    line.retry = false;
    line.done = [failure](const std::expected<void, IoError>& outcome) {
      if (!outcome) *failure = outcome.error();
    };
    // The outcome may be read only after this wait, since the callback fills it in.
    persistence::SessionWriter::get().wait_written(submit_line(std::move(line)));
    if (*failure) return std::unexpected(std::move(**failure));
  }
  // A failed write has returned by now and stays uncounted; a text chunk skips the write and is
  // counted directly.
  stats_.record(event);
  return {};
}

void EventHub::settle_log() const {
  // Zero means that no line has been submitted yet, so there is nothing to wait for.
  const std::uint64_t seq = last_log_seq_.load(std::memory_order_acquire);
  if (seq != 0) persistence::SessionWriter::get().wait_written(seq);
}

void EventHub::deliver(const std::shared_ptr<Tessary>& session, const Event& event) const {
  // The loop works on a snapshot, so a handler registered during a delivery first sees a later
  // event.
  const auto handlers = handlers_.copy();
  if (!handlers || handlers->empty()) {
    static const auto logger = event::default_logger();
    logger(event);
    return;
  }
  if (!session) return;
  for (const auto& h : *handlers) {
    try {
      (*h)(session, event);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation in glibc unwinds with this exception, and a catch that swallowed it
      // would abort the process.
      throw;
    } catch (...) {
      // A handler cannot fail an emission.
    }
  }
}

void EventHub::add_handler(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  handlers_.with([&](auto& list) {
    // The list is copied and swapped rather than grown in place, because deliveries under way may
    // still be iterating over the old one.
    auto grown = list ? std::make_shared<std::vector<std::shared_ptr<const Handler>>>(*list)
                      : std::make_shared<std::vector<std::shared_ptr<const Handler>>>();
    grown->push_back(std::move(shared));
    list = std::move(grown);
  });
}

void EventHub::add_awaited(Filter filter, AwaitedHandler handler,
                           std::function<std::optional<Task>(const Event&)> task_of) {
  // The flag keeps the queueing handler to one per hub; a second would queue each accepted event
  // twice. The task_of of later registrations is therefore unused.
  const bool first = awaited_installed_.with([](bool& installed) {
    if (installed) return false;
    installed = true;
    return true;
  });
  if (first)
    add_handler([this, task_of = std::move(task_of)](const std::shared_ptr<Tessary>&,
                                                     const Event& event) {
      queue_event(event, task_of);
    });
  AwaitedEntry entry{std::move(filter), std::make_shared<const AwaitedHandler>(std::move(handler))};
  awaited_handlers_.with([&](auto& list) { list.push_back(std::move(entry)); });
}

void EventHub::queue_event(const Event& event,
                           const std::function<std::optional<Task>(const Event&)>& task_of) {
  // One accepting filter is enough to queue the event, and it is queued once however many accept;
  // await_handlers asks each filter again. An entry with an empty filter accepts nothing.
  const bool accepted = awaited_handlers_.with([&](const std::vector<AwaitedEntry>& list) {
    for (const auto& h : list)
      if (h.filter && h.filter(event)) return true;
    return false;
  });
  if (!accepted) return;
  std::optional<Task> task;
  if (task_of) task = task_of(event);
  awaited_queue_.with([&](std::deque<Queued>& q) { q.push_back(Queued{event, std::move(task)}); });
  // Raised after the push, so an observer that wakes on the count finds the item already queued.
  queued_.raise();
}

asio::awaitable<void> EventHub::await_handlers(std::shared_ptr<Tessary> session, CallScope scope) {
  // This drain keeps to the handlers registered at its start. Registrations only append, so a
  // next_handler index stored by an earlier drain still points at the same handler.
  const auto handlers = awaited_handlers_.copy();
  if (handlers.empty() || !session) co_return;
  auto gate = co_await awaited_gate_.lock();
  // The cancellation is checked before each piece of work starts: one that arrived while the
  // previous piece still ended normally would otherwise throw at the next `co_await`, before
  // that work ran, and its handler would lose the item.
  for (;;) {
    // Nothing has been popped at this point, so throwing leaves the queue as it was.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    auto next = awaited_queue_.with([](std::deque<Queued>& q) -> std::optional<Queued> {
      if (q.empty()) return std::nullopt;
      Queued front = std::move(q.front());
      q.pop_front();
      return front;
    });
    if (!next) break;
    for (std::size_t i = next->next_handler; i < handlers.size(); ++i) {
      const auto& h = handlers[i];
      if (!h.filter || !h.filter(next->event)) continue;
      state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        // Handler i has not started, so the item goes back with i itself and the next drain begins
        // there.
        next->next_handler = i;
        awaited_queue_.with([&](std::deque<Queued>& q) { q.push_front(std::move(*next)); });
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      bool failed = false;
      try {
        // The handler is called inside the try, so an exception thrown before it returns its
        // awaitable is caught as well. Event and task are passed as copies, because later handlers
        // and a put-back still need them.
        auto work = (*h.handler)(session, next->event, next->task, scope);
        co_await std::move(work);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // C++ forbids co_await inside a catch block, so the failure is only noted here and the
        // cancellation state is read afterwards.
        failed = true;
      }
      if (failed) {
        // The work's failure is dropped; a cancellation of this caller ends the call. The
        // handler whose work was cancelled has it already (its work runs on elsewhere), so
        // the item goes back first in line for the handlers after it: none misses it, none
        // sees it twice.
        state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          // With three handlers and a cancellation during the one at index 1, the item returns
          // with 2, and the next drain runs only the last.
          next->next_handler = i + 1;
          awaited_queue_.with([&](std::deque<Queued>& q) { q.push_front(std::move(*next)); });
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      }
    }
  }
}

}  // namespace tarnwick
