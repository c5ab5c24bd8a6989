// The wait before a request is retried: a pure function of the service's delay, the base
// delay, the number of retries made and the clock's sub-second reading, in saturating
// arithmetic, and a deadline that saturates at the steady clock's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/time.hpp"

namespace tarnwick::agents::loop {

inline constexpr std::uint64_t kMaxBackoffMs = 32000;
// The longest delay a service may ask for that is waited; a request asked to wait longer
// fails at once with its error, as when its retries are spent.
inline constexpr std::uint64_t kMaxServerDelayMs = 15 * 60 * 1000;

// Milliseconds to wait before retry n + 1 (n = retries already made): a delay the service
// gave exactly (no cap, no jitter); else `base` in whole milliseconds doubled n times (at
// most 31), saturating and capped at 32,000, plus `subsec_nanos` mod a quarter of that.
std::uint64_t retry_wait_ms(std::optional<std::uint64_t> server_delay_ms,
                            std::chrono::nanoseconds base, std::uint32_t n,
                            std::uint64_t subsec_nanos);

// The steady-clock deadline `ms` milliseconds after `now`; the clock's end when it cannot
// hold it.
runtime::Clock::time_point deadline_after(runtime::Clock::time_point now, std::uint64_t ms);

// The sub-second part of the wall clock in nanoseconds; 0 before the epoch.
std::uint64_t wall_clock_subsec_nanos();

}  // namespace tarnwick::agents::loop
