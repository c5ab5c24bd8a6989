/*
 * Converts finish reasons to and from JSON and text, and moves a run through its phases. Each
 * transition is a test and a change inside one `modify` call on the watched phase, whose boolean
 * result says whether the phase changed. The reason given to set_draining is carried along by
 * set_finished, so set_draining has to succeed first. The until_ coroutines wait on that same
 * value and end without telling why they ended.
 */
#include "agents/run.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"

namespace tarnwick::agents {

namespace {

constexpr std::array<std::string_view, 3> kFinishReasonNames = {"drained", "policy_violated",
                                                                "cancelled"};

std::string unknown_variant(const std::string& name) {
  return fmt::format("unknown variant `{}`, expected {}", name,
                     json::expected_variants(kFinishReasonNames));
}

// Taking the wait by value keeps it in this coroutine's frame until it is done. The phase it
// yields, or its absence, is dropped, so callers must read the phase themselves if they need it.
boost::asio::awaitable<void> ignore_value(boost::asio::awaitable<std::optional<Phase>> wait) {
  co_await std::move(wait);
}

}  // namespace

Json to_json(const FinishReason& reason) {
  switch (reason.kind()) {
    case FinishReason::Kind::Drained:
      return Json("drained");
    case FinishReason::Kind::Cancelled:
      return Json("cancelled");
    case FinishReason::Kind::PolicyViolated:
      break;
  }
  Json out = Json::object();
  // The fallback only keeps the expression total: the one factory that makes this kind always
  // stores a violation.
  out["policy_violated"] = to_json(reason.violation().value_or(PolicyViolation::Turns));
  return out;
}

// Also takes the unit reasons as an object with a null value, so {"drained": null} reads the same
// as "drained".
std::expected<FinishReason, std::string> finish_reason_from_json(const Json& j) {
  if (j.is_string()) {
    const auto& name = j.get_ref<const std::string&>();
    if (name == "drained") return FinishReason::drained();
    if (name == "cancelled") return FinishReason::cancelled();
    if (name == "policy_violated")
      return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    return std::unexpected(unknown_variant(name));
  }
  if (j.is_object()) {
    // Rejects {} as well as several keys, which makes `begin` below valid.
    if (j.size() != 1)
      return std::unexpected(std::string("invalid type: map, expected map with a single key"));
    auto it = j.begin();
    const std::string& name = it.key();
    if (name == "policy_violated") {
      auto v = policy_violation_from_json(it.value());
      if (!v) return std::unexpected(v.error());
      return FinishReason::policy_violated(*v);
    }
    // The key is checked before its value, so {"foo": 1} reports the unknown name and not the
    // wrong value type.
    if (name != "drained" && name != "cancelled") return std::unexpected(unknown_variant(name));
    if (!it.value().is_null())
      return std::unexpected("invalid type: " + json::describe(it.value()) + ", expected unit");
    return name == "drained" ? FinishReason::drained() : FinishReason::cancelled();
  }
  return std::unexpected("invalid type: " + json::describe(j) + ", expected string or map");
}

std::string to_string(const FinishReason& reason) {
  switch (reason.kind()) {
    case FinishReason::Kind::Drained:
      return "drained";
    case FinishReason::Kind::Cancelled:
      return "cancelled";
    case FinishReason::Kind::PolicyViolated:
      break;
  }
  return fmt::format("policy_violated({})",
                     to_string(reason.violation().value_or(PolicyViolation::Turns)));
}

bool Run::set_draining(FinishReason reason) {
  return phase_.modify([&](Phase& p) {
    // The first reason wins: after draining with Drained, a later call with Cancelled returns
    // false and leaves Drained in place.
    if (!p.is_running()) return false;
    p = Phase::draining(reason);
    return true;
  });
}

bool Run::set_finished() {
  return phase_.modify([](Phase& p) {
    if (!p.is_draining()) return false;
    // The dereference relies on the check above, since a Draining phase is only ever built with a
    // reason.
    p = Phase::finished(*p.reason());
    return true;
  });
}

void Run::set_running() {
  phase_.set(Phase::running());
}

boost::asio::awaitable<void> Run::until_draining() const {
  return ignore_value(
      phase_.wait_until_or_cancelled([](const Phase& p) { return !p.is_running(); }));
}

boost::asio::awaitable<void> Run::until_finished() const {
  return ignore_value(phase_.wait_until_or_cancelled([](const Phase& p) { return p.is_finished(); }));
}

}  // namespace tarnwick::agents
