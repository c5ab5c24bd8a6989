// EventHub: where the events of one session go, one of the three parts behind the `Tessary`
// face.
//
// Recording an event stamps it (time, and the label of its task, which the face looks up),
// counts it in the statistics and hands its line to the
// session writer for events.jsonl ("text_chunk_received" is not logged). Delivering it calls
// the plain handlers in registration order on the calling thread (or the default logger while
// none is registered); handlers registered as awaited take the events their filters accept
// into a queue that finish calls work off (`await_handlers`). The hub knows nothing of tasks
// beyond the copies the face passes it, and nothing of runs.
//
// Locks: each member sits behind its own; none is held while a handler runs or while queued
// work is awaited (a gate lets one caller at a time work the queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/stats.hpp"
#include "agents/tasks/session_dir.hpp"
#include "agents/tasks/task.hpp"
#include "event/event.hpp"
#include "runtime/guarded.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"

namespace tarnwick {

class Tessary;

// The opaque scope of one waiting caller, carried from a finish call through
// `await_handlers` to every awaited handler it runs. The host bridge puts there what it needs
// to run handler work for that caller (for Python: the caller's asyncio loop). A thread-local
// would not do: the waiting coroutine moves between threads.
struct CallScope {
  std::shared_ptr<void> data;
};

class EventHub {
 public:
  // A plain handler: called for every event on the emitting thread, no lock held.
  using Handler = std::function<void(const std::shared_ptr<Tessary>&, const Event&)>;
  using Filter = std::function<bool(const Event&)>;
  using AwaitedWork = boost::asio::awaitable<void>;
  using AwaitedHandler =
      std::function<AwaitedWork(std::shared_ptr<Tessary>, Event, std::optional<Task>, CallScope)>;

  // Stamps `event` with `now` and `label`, counts it and queues its line.
  // Answers the number of the line's record (0 when it is not logged).
  std::uint64_t record(Event& event, std::uint64_t now, std::optional<std::string> label,
                       const persistence::DestinationPtr& destination);
  // The same for a line its caller answers for: written once, without a retry, and waited
  // for; counted only once written. The write's failure, when it could not be made.
  std::expected<void, IoError> record_answered(Event& event, std::uint64_t now,
                                               std::optional<std::string> label,
                                               const persistence::DestinationPtr& destination);
  // The plain handlers, or the default logger while there are none.
  void deliver(const std::shared_ptr<Tessary>& session, const Event& event) const;

  // Registrations are never removed.
  void add_handler(Handler handler);
  // The first awaited registration also registers the plain handler that queues events;
  // `task_of` gives the task copy queued with an event the filter accepts.
  void add_awaited(Filter filter, AwaitedHandler handler,
                   std::function<std::optional<Task>(const Event&)> task_of);
  // Runs the queued work, one piece at a time in event order, until the queue is empty; one
  // caller at a time. Work that fails is dropped; cancelling the caller stops after the
  // current piece, and the piece's later handlers still get it.
  boost::asio::awaitable<void> await_handlers(std::shared_ptr<Tessary> session, CallScope scope);
  // Counts the events queued for awaited handlers; finish calls watch it.
  runtime::WatchedCounter::Observer observe_queued() const { return queued_.observe(); }

  // Before events.jsonl is read: every line recorded so far is in it.
  void settle_log() const;

  Stats& stats() { return stats_; }
  const Stats& stats() const { return stats_; }

 private:
  // Queues a log line; answers its number.
  std::uint64_t submit_line(persistence::Record line);

  struct AwaitedEntry {
    Filter filter;
    std::shared_ptr<const AwaitedHandler> handler;
  };
  struct Queued {
    Event event;
    std::optional<Task> task;
    // The first awaited handler still to receive it (a drain cancelled after handing it to
    // some handlers puts it back with this index).
    std::size_t next_handler = 0;
  };
  void queue_event(const Event& event,
                   const std::function<std::optional<Task>(const Event&)>& task_of);

  Stats stats_;
  // The number of the latest event line handed to the writer.
  std::atomic<std::uint64_t> last_log_seq_{0};
  // Replaced whole on registration, so an emission takes the list with one reference.
  runtime::Guarded<std::shared_ptr<const std::vector<std::shared_ptr<const Handler>>>> handlers_;
  runtime::Guarded<std::vector<AwaitedEntry>> awaited_handlers_;
  runtime::Guarded<std::deque<Queued>> awaited_queue_;
  runtime::WatchedCounter queued_;
  runtime::Gate awaited_gate_;
  runtime::Guarded<bool> awaited_installed_{false};
};

}  // namespace tarnwick
