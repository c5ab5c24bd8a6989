/*
 * Turns members of a JSON object into typed values or a one-line error. The optional and defaulted
 * readers share one helper per type and differ only in the flag that decides whether null counts
 * as absent. Results have three states: an error, success holding none, and success holding a
 * value, so callers test for the error before looking at the optional. No reader checks that it
 * was given an object; `require_object` does that and belongs before them.
 */
#include "tools/workspace/args.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace tarnwick::tools::workspace {
namespace {

ArgsError wrong_kind(std::string_view key, const Json& found, std::string_view want) {
  return ArgsError{
      fmt::format("`{}`: invalid type: {}, expected {}", key, json::describe(found), want)};
}

// A negative integer is the right type for a count but a bad value.
ArgsError wrong_count(std::string_view key, const Json& found) {
  // The unsigned test comes before the signed read because a count of 2^63 or more would turn
  // negative as an int64. So -3 is reported as an invalid value, while 2.5 or "3" is an invalid
  // type.
  const bool negative =
      found.is_number_integer() && !found.is_number_unsigned() && found.get<std::int64_t>() < 0;
  if (!negative) return wrong_kind(key, found, "a non-negative integer");
  return ArgsError{fmt::format("`{}`: invalid value: {}, expected a non-negative integer", key,
                               json::describe(found))};
}

// The member, or nullptr when it is absent (or JSON null while `null_is_absent`).
const Json* member(const Json& object, std::string_view key, bool null_is_absent) {
  // The pointer answered refers into `object`, so it is good only while that object lives
  // unchanged.
  auto it = object.find(key);
  if (it == object.end() || (null_is_absent && it->is_null())) return nullptr;
  return &*it;
}

std::expected<std::optional<std::string>, ArgsError> string_member(const Json& object,
                                                                   std::string_view key,
                                                                   bool null_is_absent) {
  const Json* v = member(object, key, null_is_absent);
  // Absence is a success without a value, not an error.
  if (!v) return std::nullopt;
  if (!v->is_string()) return std::unexpected(wrong_kind(key, *v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, ArgsError> u64_member(const Json& object,
                                                                  std::string_view key,
                                                                  bool null_is_absent) {
  const Json* v = member(object, key, null_is_absent);
  if (!v) return std::nullopt;
  // Unsigned values are taken first, so the full 64-bit range passes without going through a
  // signed type. A signed 7 is accepted by the next test; a signed -7 and a fraction such as 7.0
  // both fall through to `wrong_count`.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in code hold small counts as signed integers.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::unexpected(wrong_count(key, *v));
}

std::expected<std::optional<bool>, ArgsError> bool_member(const Json& object, std::string_view key,
                                                          bool null_is_absent) {
  const Json* v = member(object, key, null_is_absent);
  if (!v) return std::nullopt;
  // No coercion: 0, 1 and "true" are refused.
  if (!v->is_boolean()) return std::unexpected(wrong_kind(key, *v, "a boolean"));
  return v->get<bool>();
}

}  // namespace

std::expected<void, ArgsError> require_object(const Json& value) {
  if (value.is_object()) return {};
  return std::unexpected(
      ArgsError{fmt::format("invalid type: {}, expected a map", json::describe(value))});
}

std::expected<std::string, ArgsError> required_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(ArgsError{fmt::format("missing field `{}`", key)});
  // A null member is present, so it fails here as a wrong kind rather than as a missing field. An
  // empty string passes.
  if (!it->is_string()) return std::unexpected(wrong_kind(key, *it, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, ArgsError> optional_string(const Json& object,
                                                                     std::string_view key) {
  return string_member(object, key, true);
}
std::expected<std::optional<std::uint64_t>, ArgsError> optional_u64(const Json& object,
                                                                    std::string_view key) {
  return u64_member(object, key, true);
}
std::expected<std::optional<bool>, ArgsError> optional_bool(const Json& object,
                                                            std::string_view key) {
  return bool_member(object, key, true);
}

std::expected<std::optional<std::string>, ArgsError> defaulted_string(const Json& object,
                                                                      std::string_view key) {
  // With false, null reaches the type check and fails there, so none can only mean that the key is
  // absent.
  return string_member(object, key, false);
}
std::expected<std::optional<std::uint64_t>, ArgsError> defaulted_u64(const Json& object,
                                                                     std::string_view key) {
  return u64_member(object, key, false);
}
std::expected<std::optional<bool>, ArgsError> defaulted_bool(const Json& object,
                                                             std::string_view key) {
  return bool_member(object, key, false);
}

}  // namespace tarnwick::tools::workspace
