// Lenient reads of service JSON: a member of something that may not be an object, a string
// or nothing, a non-negative integer or nothing. Missing and mistyped values read alike, so
// decoders never fail on what a service sends. The reads come twice: for a document (an
// error body) and for a stream event read in place (`EventValue`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "json/json.hpp"
#include "providers/stream.hpp"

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

// ---- stream events ----

// A value of an event, or nothing where the event has none.
using EventValue = std::optional<EventJson>;

// A key given twice counts the last time, as `json::parse` reads it.
inline EventValue member(const EventValue& v, std::string_view key) {
  simdjson::dom::object members;
  if (!v || v->get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  EventValue found;
  for (simdjson::dom::key_value_pair m : members)
    if (m.key == key) found = m.value;
  return found;
}

inline bool is_null(const EventValue& v) { return !v || v->is_null(); }

inline std::optional<std::string_view> string_at(const EventValue& v, std::string_view key) {
  std::string_view text;
  if (auto m = member(v, key); m && m->get_string().get(text) == simdjson::SUCCESS) return text;
  return std::nullopt;
}

inline std::optional<simdjson::dom::array> array_at(const EventValue& v, std::string_view key) {
  simdjson::dom::array items;
  if (auto m = member(v, key); m && m->get_array().get(items) == simdjson::SUCCESS) return items;
  return std::nullopt;
}

inline std::string_view text_at(const EventValue& v, std::string_view key) {
  return string_at(v, key).value_or(std::string_view());
}

inline std::optional<std::uint64_t> count_at(const EventValue& v, std::string_view key) {
  auto m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_uint64()) return m->get_uint64().value_unsafe();
  if (m->is_int64() && m->get_int64().value_unsafe() >= 0)
    return static_cast<std::uint64_t>(m->get_int64().value_unsafe());
  return std::nullopt;
}

// The event as a document, for the rare reads that need one (an error's classification).
inline Json document(const EventValue& v) {
  if (!v) return Json();
  auto parsed = json::parse(simdjson::minify(*v));
  return parsed ? std::move(*parsed) : Json();
}

}  // namespace tarnwick::providers::reads
