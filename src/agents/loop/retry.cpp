/*
 * Turns a failed request's facts into a wait and a wait into a deadline. It keeps no state and
 * never sleeps; the wall-clock reading is separate from the wait, so the same inputs give the same
 * result.
 */
#include "agents/loop/retry.hpp"

#include <algorithm>
#include <limits>

namespace tarnwick::agents::loop {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::uint64_t retry_wait_ms(std::optional<std::uint64_t> server_delay_ms,
                            std::chrono::nanoseconds base, std::uint32_t n,
                            std::uint64_t subsec_nanos) {
  if (server_delay_ms) return *server_delay_ms;
  const std::int64_t base_ns = base.count() < 0 ? 0 : base.count();
  const std::uint64_t base_ms = static_cast<std::uint64_t>(base_ns) / 1'000'000;
  const unsigned shift = n < 31 ? n : 31;
  std::uint64_t d = kMaxBackoffMs;
  // The bound is checked before shifting, since a shift drops high bits silently. Base 500 and n =
  // 3 give 4000, q = 1000, so a wait of 4000 to 4999.
  if (base_ms <= (kMax >> shift)) d = std::min<std::uint64_t>(base_ms << shift, kMaxBackoffMs);
  const std::uint64_t q = d / 4;
  // Below 4 ms the quarter is 0, and a modulo by it would be undefined.
  if (q == 0) return d;
  return d + subsec_nanos % q;
}

runtime::Clock::time_point deadline_after(runtime::Clock::time_point now, std::uint64_t ms) {
  using Rep = runtime::Clock::duration::rep;
  const auto max = runtime::Clock::time_point::max();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(max - now).count();
  if (room < 0 || ms >= static_cast<std::uint64_t>(room)) return max;
  return now + std::chrono::milliseconds(static_cast<Rep>(ms));
}

std::uint64_t wall_clock_subsec_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint64_t>(ns % 1'000'000'000);
}

}  // namespace tarnwick::agents::loop
