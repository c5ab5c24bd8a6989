// PolicyViolation: the policy limit a check found reached. Its text form is its display and
// its JSON form.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tarnwick {

enum class PolicyViolation { Turns, InputTokens, OutputTokens, MaxSchemaRetries, Time };

inline constexpr std::array<std::string_view, 5> kPolicyViolationNames = {
    "turns", "input_tokens", "output_tokens", "max_schema_retries", "time"};

inline std::string_view to_string(PolicyViolation v) {
  return kPolicyViolationNames[static_cast<std::size_t>(v)];
}

inline std::optional<PolicyViolation> policy_violation_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPolicyViolationNames.size(); ++i)
    if (kPolicyViolationNames[i] == name) return static_cast<PolicyViolation>(i);
  return std::nullopt;
}

inline Json to_json(PolicyViolation v) { return Json(std::string(to_string(v))); }

// Reads the bare name, or an object whose one member is a name with the value null. Errors
// are the reader's texts, without a position.
std::expected<PolicyViolation, std::string> policy_violation_from_json(const Json& j);

}  // namespace tarnwick
