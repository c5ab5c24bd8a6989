// Lenient reads of service JSON: a member of something that may not be an object, a string
// or nothing, a non-negative integer or nothing. Missing and mistyped values read alike, so
// decoders never fail on what a service sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace tarnwick::providers::reads {

inline const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

inline const Json& member_or_null(const Json& v, std::string_view key) {
  static const Json null;
  const Json* m = member(v, key);
  return m ? *m : null;
}

inline std::optional<std::string_view> string_at(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

// The string member, or the empty text.
inline std::string_view text_at(const Json& v, std::string_view key) {
  return string_at(v, key).value_or(std::string_view());
}

inline std::optional<std::uint64_t> count_at(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace tarnwick::providers::reads
