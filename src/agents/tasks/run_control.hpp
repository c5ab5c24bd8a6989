// RunControl: the run of one session, one of the three parts behind the `Tessary` face.
//
// It holds the run's phase (the shared `agents::Run` that agents and tools watch), the handle
// of the run loop and the start in progress, the agent-loop seam, the count of final-status
// writes in progress, and a watch of task status changes: the face bumps it whenever a change
// can decide whether a finish call still waits (a task inserted, claimed, made final,
// cancelled, relabelled, or waiting for its user again). Finish calls wait on it, on the
// count, on the end of the run and on queued handler work, never on the event stream, so a
// waiting call wakes once per such change whatever the number of events.
//
// It knows nothing of tasks or events. Every member sits behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/agent.hpp"
#include "agents/run.hpp"
#include "runtime/executor.hpp"
#include "runtime/guarded.hpp"
#include "runtime/watch.hpp"

namespace tarnwick {

class Tessary;

class RunControl {
 public:
  // Runs one agent's loop for one run (see `Tessary::AgentLoop`).
  using AgentLoop =
      std::function<boost::asio::awaitable<void>(Agent, std::shared_ptr<Tessary>)>;

  RunControl() : run_(std::make_shared<agents::Run>()) {}

  const std::shared_ptr<agents::Run>& run() const { return run_; }

  // ---- the run loop's handle ----

  // Begins a start unless one is under way (a loop exists and the phase is not Finished, or
  // another start is between its test and storing its loop). True: the caller starts the run
  // and then calls `started` with the loop.
  bool begin_start();
  void started(runtime::JoinHandle<void> loop);
  // Whether a run loop handle is stored (or a start is about to store one).
  bool has_run_loop() const;
  // Drops a finished run's handle, unless a start is under way.
  void drop_finished_loop();

  // ---- the agent-loop seam ----

  void set_agent_loop(AgentLoop loop);
  static void set_default_agent_loop(AgentLoop loop);
  // The session's own loop, else the process-wide default, else `fallback`.
  std::shared_ptr<const AgentLoop> agent_loop(const AgentLoop& fallback) const;

  // ---- what finish calls wait on ----

  runtime::WatchedCounter& finalizing() { return finalizing_; }
  const runtime::WatchedCounter& finalizing() const { return finalizing_; }
  // A task status changed (see the top of this file).
  void status_changed() { status_.raise(); }
  runtime::WatchedCounter::Observer observe_status() const { return status_.observe(); }
  // Waits for the next status change, change of `finalizing`, queued handler work or the end
  // of the run; answers whether the run ended. Each return counts one wake-up.
  boost::asio::awaitable<bool> next_change(runtime::WatchedCounter::Observer& status,
                                           runtime::WatchedCounter::Observer& finalizing,
                                           runtime::WatchedCounter::Observer& queued);
  // Wake-ups of waiting finish calls so far, and the calls waiting now (diagnostics).
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // Counts a waiting finish call for the life of the object.
  class Waiting {
   public:
    explicit Waiting(RunControl& c) : c_(c) { c_.waiting_.fetch_add(1); }
    ~Waiting() { c_.waiting_.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    RunControl& c_;
  };

 private:
  struct Handle {
    std::optional<runtime::JoinHandle<void>> loop;
    bool starting = false;  // a start is between its test and storing its loop
  };

  std::shared_ptr<agents::Run> run_;
  runtime::Guarded<Handle> handle_;
  runtime::Guarded<std::shared_ptr<const AgentLoop>> agent_loop_;
  runtime::WatchedCounter finalizing_;
  runtime::WatchedCounter status_;
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace tarnwick
