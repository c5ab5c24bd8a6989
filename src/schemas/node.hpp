// The compiled form of one schema object, and the operations over it. Internal to schemas:
// callers use `Schema`.
//
// Recursion in `check` and `coerce` follows the compiled tree, whose depth `compile` bounds
// (`json::kMaxDepth`), never the depth of the checked value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "json/value.hpp"
#include "schemas/schema.hpp"

namespace tarnwick::schemas {

// The seven type names; the order is their number.
enum class JsonType : std::uint8_t { Object, Array, String, Number, Integer, Boolean, Null };

std::string_view type_name(JsonType type);
// True when `value` is of `type` ("integer" takes finite floats without a fraction).
bool matches_type(const Json& value, JsonType type);
// The types `value` is of, bit `1 << JsonType` each.
std::uint8_t type_bits(const Json& value);
// "null", "boolean", "number", "string", "array" or "object".
std::string_view kind_name(const Json& value);
// `token` as one JSON Pointer segment: "~" as "~0", then "/" as "~1".
std::string escape_pointer(std::string_view token);

// An instance path as a chain of segments living on the stack of the walk; it is written out
// only when a finding or a repair needs it, so a passing check builds no strings.
class InstancePath {
 public:
  InstancePath() = default;  // the empty path: the value itself
  // A member, its name already escaped; the name must outlive the child.
  InstancePath member(std::string_view escaped) const {
    return InstancePath(this, escaped, 0, false);
  }
  InstancePath index(std::size_t i) const { return InstancePath(this, {}, i, true); }
  bool empty() const { return parent_ == nullptr; }
  std::string str() const;

 private:
  InstancePath(const InstancePath* parent, std::string_view token, std::size_t index, bool is_index)
      : parent_(parent), token_(token), index_(index), is_index_(is_index) {}
  const InstancePath* parent_ = nullptr;
  std::string_view token_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

struct Node {
  std::optional<std::vector<JsonType>> type;  // empty list: rejects every value
  std::uint8_t type_mask = 0;                 // the listed types, bit `1 << JsonType`
  std::optional<std::vector<Json>> enum_values;
  std::optional<Json> const_value;
  std::vector<std::string> required;
  std::vector<std::string> required_sorted;      // the same names, sorted byte-wise, once each
  std::vector<std::string> required_undeclared;  // those of them no property declares
  // Declared properties in key order (sorted byte-wise), names and nodes side by side.
  std::vector<std::string> property_names;
  std::vector<std::string> property_tokens;  // the names escaped for instance paths
  std::vector<Node> property_nodes;
  std::vector<bool> property_required;  // side by side with the names
  bool no_additional_properties = false;
  std::unique_ptr<Node> items;
  std::vector<Node> prefix_items;
  std::vector<Node> all_of;
  std::vector<Node> any_of;
  std::vector<Node> one_of;
  std::unique_ptr<Node> not_schema;
  std::unique_ptr<Node> if_schema;
  std::unique_ptr<Node> then_schema;
  std::unique_ptr<Node> else_schema;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::unique_ptr<RE2> pattern;
  std::string pattern_source;

  // Appends the findings of this node for `value` at `path`.
  void check(const Json& value, const InstancePath& path,
             std::vector<SchemaViolation>& violations) const;
  // Repairs `value` in place and appends the paths it replaced.
  void coerce(Json& value, const InstancePath& path, std::vector<std::string>& repairs) const;
  static void violation(const InstancePath& path, std::string message,
                        std::vector<SchemaViolation>& violations);

  bool declares(std::string_view name) const;
  // True when checking `value` finds nothing (the findings themselves are dropped).
  bool passes(const Json& value, const InstancePath& path) const;
};

// Compiles one schema value found at `path` (a JSON Pointer into the schema document).
// `depth` counts schema levels from the root.
std::expected<Node, SchemaParseError> compile(const std::string& path, const Json& value,
                                              std::size_t depth = 0);

// The `SchemaParseError` "at {path or <root>}: {message}".
SchemaParseError parse_err(const std::string& path, std::string_view message);

}  // namespace tarnwick::schemas
