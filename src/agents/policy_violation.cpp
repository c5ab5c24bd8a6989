/*
 * Reads a policy limit back from JSON, with one name lookup serving both accepted shapes so that a
 * bad name gives the same error text in either.
 */
#include "agents/policy_violation.hpp"

#include "json/json.hpp"

namespace tarnwick {

std::expected<PolicyViolation, std::string> policy_violation_from_json(const Json& j) {
  auto by_name = [](const std::string& name) -> std::expected<PolicyViolation, std::string> {
    if (auto v = policy_violation_from_name(name)) return *v;
    return std::unexpected("unknown variant `" + name + "`, expected " +
                           json::expected_variants(kPolicyViolationNames));
  };
  if (j.is_string()) return by_name(j.get<std::string>());
  if (j.is_object()) {
    if (j.size() != 1)
      return std::unexpected("invalid type: map, expected map with a single key");
    auto it = j.begin();
    // The name is checked before the value, so an object with an unknown name and a value of 1
    // reports the name.
    auto v = by_name(it.key());
    if (!v) return v;
    if (!it.value().is_null())
      return std::unexpected("invalid type: " + json::describe(it.value()) + ", expected unit");
    return v;
  }
  return std::unexpected("invalid type: " + json::describe(j) + ", expected string or map");
}

}  // namespace tarnwick
