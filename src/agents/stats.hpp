// Stats: the numbers a session steers by, fed from every recorded event: counts per event
// name, token usage per task and in total, and the run clock.
//
// Recorded from many threads at once. The counts lock and the usage lock are taken one after
// the other, never together; totals and clock ends are atomics. A reader sees each part
// consistently, not all parts at one instant.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/adaptive_mutex.hpp"
#include "event/event.hpp"
#include "persistence/persistence.hpp"
#include "providers/types.hpp"

namespace tarnwick {

// Reads a token usage value: an object with both counts as non-negative 64-bit integers
// (other members ignored) or a two-element array of them.
std::optional<TokenUsage> read_token_usage(const Json& value);

class Stats {
 public:
  Stats() = default;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  static Stats create() { return {}; }

  // Counts the event; "task_started" starts the clock (first one only), "run_finished"
  // stops it, "request_finished" with readable usage adds to totals and the task's list.
  void record(const Event& event);
  // `record` for an event known only by its name and time, which must not be
  // "request_finished" (the one whose data counts).
  void record_plain(std::string_view name, std::uint64_t created_at);

  std::uint64_t event_count(std::string_view name) const;
  std::vector<TokenUsage> usage_for_task(std::string_view task_id) const;
  // Forgets the task's entries; the totals stay.
  void reset_usage(std::string_view task_id);
  // Clock not started, not stopped.
  void restart_clock();

  std::uint64_t input_total() const { return input_total_.load(); }
  std::uint64_t output_total() const { return output_total_.load(); }
  std::uint64_t clock_start() const { return clock_start_.load(); }
  std::uint64_t clock_end() const { return clock_end_.load(); }

  // The run clock in milliseconds: none while not started; the stopped span when stopped
  // after the start; otherwise now minus the start (0 when now is earlier). `now` defaults
  // to the system clock, which gives none before the Unix epoch.
  std::optional<std::uint64_t> clock_reading() const;
  std::optional<std::uint64_t> clock_reading_at(std::optional<std::uint64_t> now) const;

  // The event log of the session directory `dir`.
  static std::expected<void, IoError> append(const std::filesystem::path& dir, const Event& event);
  static std::expected<void, IoError> for_each_event(const std::filesystem::path& dir,
                                                     const std::function<void(Event)>& visitor);

 private:
  // A value reachable only under its own lock.
  template <typename T>
  class Locked {
   public:
    template <typename F>
    decltype(auto) with(F&& f) {
      std::lock_guard guard(mutex_);
      return f(value_);
    }
    template <typename F>
    decltype(auto) with(F&& f) const {
      std::lock_guard guard(mutex_);
      return f(value_);
    }

   private:
    mutable runtime::AdaptiveMutex mutex_;
    T value_;
  };

  Locked<std::map<std::string, std::uint64_t, std::less<>>> counts_;
  // A task's usage list with its first entry inline: most tasks make one request, and the
  // session keeps an entry for every task it ever had.
  struct TaskUsage {
    TokenUsage first;
    std::unique_ptr<std::vector<TokenUsage>> more;  // the rest, in order; none while empty
    std::vector<TokenUsage> list() const;
  };

  Locked<std::map<std::string, TaskUsage, std::less<>>> usage_;
  std::atomic<std::uint64_t> input_total_{0};
  std::atomic<std::uint64_t> output_total_{0};
  std::atomic<std::uint64_t> clock_start_{0};
  std::atomic<std::uint64_t> clock_end_{0};
};

}  // namespace tarnwick
