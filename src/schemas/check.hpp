// Checking a value against a compiled node, written once over a value view so that values
// held elsewhere than in a `Json` (the Python bridge's objects) are checked by the same code
// as documents, with the same findings.
//
// A view `V` answers, for the value it shows:
//   std::uint8_t type_bits()           the types it is of (node.hpp)
//   std::string_view kind_name()       "null", "boolean", "number", "string", "array", "object"
//   bool is_boolean(), is_number(), is_string(), is_array(), is_object()
//   double number()                    a number's value
//   std::string_view text()            a string's bytes (UTF-8)
//   std::size_t size()                 an array's length
//   V at(std::size_t i)                an element
//   for_each_member(f)                 f(std::string_view key, V member) in byte order of keys
//   bool contains(const std::string&)  an object has the member
//   bool equals(const Json&)           equal as `json::equal` decides
// `JsonView` is the view over a document.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "schemas/node.hpp"
#include "schemas/violation_text.hpp"
#include "text/text.hpp"

namespace tarnwick::schemas {

class JsonView {
 public:
  explicit JsonView(const Json& value) : v_(&value) {}

  std::uint8_t type_bits() const { return schemas::type_bits(*v_); }
  std::string_view kind_name() const { return schemas::kind_name(*v_); }
  bool is_boolean() const { return v_->is_boolean(); }
  bool is_number() const { return v_->is_number(); }
  bool is_string() const { return v_->is_string(); }
  bool is_array() const { return v_->is_array(); }
  bool is_object() const { return v_->is_object(); }
  double number() const { return v_->get<double>(); }
  std::string_view text() const { return v_->get_ref<const std::string&>(); }
  std::size_t size() const { return v_->size(); }
  JsonView at(std::size_t i) const { return JsonView((*v_)[i]); }
  template <class F>
  void for_each_member(F&& f) const {
    for (const auto& [key, member] : v_->get_ref<const Json::object_t&>())
      f(std::string_view(key), JsonView(member));
  }
  bool contains(const std::string& name) const { return v_->contains(name); }
  bool equals(const Json& other) const { return json::equal(other, *v_); }

 private:
  const Json* v_;
};

namespace check_detail {

// Plain decimal, never an exponent: integral values without a fraction part, others with the
// shortest digits that read back to the same number.
inline std::string plain_number(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

inline std::string expected_types(const std::vector<JsonType>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += (i + 1 == types.size()) ? " or " : ", ";
    out += type_name(types[i]);
  }
  return out;
}

inline bool lists(const std::vector<JsonType>& types, JsonType t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

template <class V>
std::string_view hint_for(const std::vector<JsonType>& types, const V& value) {
  if ((value.is_boolean() || value.is_number()) && lists(types, JsonType::String))
    return "schema_hint_quote";
  if (value.is_string()) {
    if (lists(types, JsonType::Number) || lists(types, JsonType::Integer) ||
        lists(types, JsonType::Boolean))
      return "schema_hint_unquote";
    if (lists(types, JsonType::Object) || lists(types, JsonType::Array)) return "schema_hint_json";
  }
  return {};
}

// Byte order of two names; most names that differ do so in their first byte.
inline int compare_names(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <class V>
bool in_enum(const std::vector<Json>& members, const V& value) {
  return std::any_of(members.begin(), members.end(),
                     [&](const Json& m) { return value.equals(m); });
}

}  // namespace check_detail

// Appends the findings of `node` for `value` at `path`.
template <class V>
void check_value(const Node& node, const V& value, const InstancePath& path,
                 std::vector<SchemaViolation>& violations);

// True when checking `value` finds nothing (the findings themselves are dropped).
template <class V>
bool passes_value(const Node& node, const V& value, const InstancePath& path) {
  std::vector<SchemaViolation> scratch;
  check_value(node, value, path, scratch);
  return scratch.empty();
}

template <class V>
void check_value(const Node& node, const V& value, const InstancePath& path,
                 std::vector<SchemaViolation>& violations) {
  using namespace check_detail;
  const auto violation = [&](const InstancePath& at, std::string message) {
    Node::violation(at, std::move(message), violations);
  };
  if (node.type) {
    if (node.type->empty()) {
      violation(path, violation_text("schema_false_rejected"));
      return;
    }
    if ((value.type_bits() & node.type_mask) == 0) {
      std::string message =
          violation_text("schema_type_mismatched", {{"expected", expected_types(*node.type)},
                                                    {"got", value.kind_name()}});
      if (std::string_view hint = hint_for(*node.type, value); !hint.empty()) {
        message += ": ";
        message += violation_text(hint);
      }
      violation(path, std::move(message));
      return;
    }
  }
  if (node.const_value && !value.equals(*node.const_value))
    violation(path, violation_text("schema_const_mismatched",
                                   {{"expected", json::compact(*node.const_value)}}));
  if (node.enum_values && !in_enum(*node.enum_values, value))
    violation(path, violation_text("schema_enum_mismatched"));
  for (const Node& member : node.all_of) check_value(member, value, path, violations);
  if (!node.any_of.empty()) {
    const bool matched = std::any_of(node.any_of.begin(), node.any_of.end(),
                                     [&](const Node& m) { return passes_value(m, value, path); });
    if (!matched) violation(path, violation_text("schema_any_of_unmatched"));
  }
  if (!node.one_of.empty()) {
    const auto count = std::count_if(node.one_of.begin(), node.one_of.end(),
                                     [&](const Node& m) { return passes_value(m, value, path); });
    if (count != 1)
      violation(path,
                violation_text("schema_one_of_ambiguous", {{"count", std::to_string(count)}}));
  }
  if (node.not_schema && passes_value(*node.not_schema, value, path))
    violation(path, violation_text("schema_not_matched"));
  if (node.if_schema) {
    if (passes_value(*node.if_schema, value, path)) {
      if (node.then_schema) check_value(*node.then_schema, value, path, violations);
    } else if (node.else_schema) {
      check_value(*node.else_schema, value, path, violations);
    }
  }

  if (value.is_number()) {
    const double d = value.number();
    if (node.minimum && d < *node.minimum)
      violation(path, violation_text("schema_number_too_small", {{"value", plain_number(d)},
                                                                 {"min", plain_number(*node.minimum)}}));
    if (node.maximum && d > *node.maximum)
      violation(path, violation_text("schema_number_too_large", {{"value", plain_number(d)},
                                                                 {"max", plain_number(*node.maximum)}}));
  } else if (value.is_string()) {
    const std::string_view s = value.text();
    // A text has no more scalars than bytes: an upper bound its byte count meets needs no
    // counting.
    if (node.min_length || (node.max_length && s.size() > *node.max_length)) {
      const std::uint64_t length = text::count_scalars(s);
      if (node.min_length && length < *node.min_length)
        violation(path, violation_text("schema_string_too_short",
                                       {{"length", std::to_string(length)},
                                        {"min", std::to_string(*node.min_length)}}));
      if (node.max_length && length > *node.max_length)
        violation(path, violation_text("schema_string_too_long",
                                       {{"length", std::to_string(length)},
                                        {"max", std::to_string(*node.max_length)}}));
    }
    if (node.pattern && !RE2::PartialMatch(s, *node.pattern))
      violation(path, violation_text("schema_pattern_unmatched", {{"pattern", node.pattern_source}}));
  } else if (value.is_array()) {
    const std::uint64_t count = value.size();
    if (node.min_items && count < *node.min_items)
      violation(path, violation_text("schema_array_too_short",
                                     {{"count", std::to_string(count)},
                                      {"min", std::to_string(*node.min_items)}}));
    if (node.max_items && count > *node.max_items)
      violation(path, violation_text("schema_array_too_long",
                                     {{"count", std::to_string(count)},
                                      {"max", std::to_string(*node.max_items)}}));
    const std::size_t n = node.prefix_items.size();
    if (node.items)
      for (std::size_t i = n; i < count; ++i)
        check_value(*node.items, value.at(i), path.index(i), violations);
    for (std::size_t i = 0; i < n && i < count; ++i)
      check_value(node.prefix_items[i], value.at(i), path.index(i), violations);
  } else if (value.is_object()) {
    // One walk over the members and the declared and required names, all in byte order.
    const std::size_t first_finding = violations.size();
    const std::size_t declared = node.property_names.size();
    std::size_t p = 0, required_found = 0;
    bool undeclared = false;
    value.for_each_member([&](std::string_view key, const V& member) {
      int order = 1;
      while (p < declared && (order = compare_names(node.property_names[p], key)) < 0) ++p;
      if (p < declared && order == 0) {
        if (node.property_required[p]) ++required_found;
        check_value(node.property_nodes[p], member, path.member(node.property_tokens[p]),
                    violations);
        ++p;
      } else {
        undeclared = true;
      }
    });
    for (const std::string& name : node.required_undeclared)
      if (value.contains(name)) ++required_found;
    if (required_found < node.required_sorted.size()) {
      // Missing names come first, in the schema's order.
      std::vector<SchemaViolation> missing;
      for (const std::string& name : node.required)
        if (!value.contains(name))
          Node::violation(path, violation_text("schema_property_missing", {{"name", name}}),
                          missing);
      violations.insert(violations.begin() + static_cast<std::ptrdiff_t>(first_finding),
                        std::make_move_iterator(missing.begin()),
                        std::make_move_iterator(missing.end()));
    }
    if (node.no_additional_properties && undeclared)
      value.for_each_member([&](std::string_view key, const V&) {
        if (!node.declares(key))
          violation(path, violation_text("schema_property_unexpected", {{"name", key}}));
      });
  }
}

}  // namespace tarnwick::schemas
