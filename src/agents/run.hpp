// Run phases and finish reasons.
//
// A run moves Running -> Draining(reason) -> Finished(same reason); a run start puts it back
// to Running from any phase. The phase is one watched value, so long work races it:
//
//   auto r = co_await (request() || run.until_draining());   // r.index() == 1: abandoned
//
// set_draining and set_finished test and change the phase under the watched value's own lock:
// concurrent attempts make one transition, and observers are woken only on a change.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/policy_violation.hpp"
#include "json/value.hpp"
#include "runtime/watch.hpp"

namespace tarnwick::agents {

// Why a run ended.
class FinishReason {
 public:
  enum class Kind { Drained, PolicyViolated, Cancelled };

  static FinishReason drained() { return FinishReason(Kind::Drained, {}); }
  static FinishReason policy_violated(PolicyViolation v) {
    return FinishReason(Kind::PolicyViolated, v);
  }
  static FinishReason cancelled() { return FinishReason(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  // The violation of a PolicyViolated reason.
  std::optional<PolicyViolation> violation() const { return violation_; }

  bool operator==(const FinishReason&) const = default;

 private:
  FinishReason(Kind kind, std::optional<PolicyViolation> v) : kind_(kind), violation_(v) {}
  Kind kind_;
  std::optional<PolicyViolation> violation_;
};

// "drained", "cancelled", or {"policy_violated": <violation>}.
Json to_json(const FinishReason& reason);
// Reads the forms `to_json` writes; errors are the JSON reader's texts without a position.
std::expected<FinishReason, std::string> finish_reason_from_json(const Json& j);
// "drained", "cancelled", "policy_violated({violation})".
std::string to_string(const FinishReason& reason);

class Phase {
 public:
  enum class Kind { Running, Draining, Finished };

  static Phase running() { return Phase(Kind::Running, {}); }
  static Phase draining(FinishReason r) { return Phase(Kind::Draining, r); }
  static Phase finished(FinishReason r) { return Phase(Kind::Finished, r); }

  Kind kind() const { return kind_; }
  bool is_running() const { return kind_ == Kind::Running; }
  bool is_draining() const { return kind_ == Kind::Draining; }
  bool is_finished() const { return kind_ == Kind::Finished; }
  // The reason of Draining and Finished; none while Running.
  std::optional<FinishReason> reason() const { return reason_; }

  bool operator==(const Phase&) const = default;

 private:
  Phase(Kind kind, std::optional<FinishReason> r) : kind_(kind), reason_(r) {}
  Kind kind_;
  std::optional<FinishReason> reason_;
};

class Run {
 public:
  Run() = default;  // Running
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Phase phase() const { return phase_.get(); }
  bool is_finished() const { return phase().is_finished(); }

  // Running -> Draining(reason); answers whether it changed anything.
  bool set_draining(FinishReason reason);
  // Draining(r) -> Finished(r); answers whether it changed anything.
  bool set_finished();
  // Any phase -> Running, waking observers; only for a run start.
  void set_running();

  // Completes as soon as the phase is not Running (at once if it already is not), or when the
  // Run is destroyed. Both are meant to lose races: cancelled, they end normally (so the race
  // costs no exception), and a caller that awaits one alone and is cancelled finds out at its
  // next wait.
  boost::asio::awaitable<void> until_draining() const;
  // Completes as soon as the phase is Finished, or when the Run is destroyed.
  boost::asio::awaitable<void> until_finished() const;

  // An observer of phase changes, for waits that select over several sources.
  runtime::Watch<Phase>::Observer observe() const { return phase_.observe(); }
  // Pending waits on the phase (diagnostics and tests).
  std::size_t waiter_count() const { return phase_.waiter_count(); }

 private:
  runtime::Watch<Phase> phase_{Phase::running()};
};

}  // namespace tarnwick::agents
