// Checking values against compiled nodes, and repairing them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "schemas/check.hpp"
#include "schemas/node.hpp"
#include "schemas/schema.hpp"
#include "schemas/violation_text.hpp"
#include "text/text.hpp"

namespace tarnwick::schemas {
namespace {

// Empty text is not a number here, so a lone "+" or "-" fails this test once retype_integer has
// taken off the sign.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Non-negative integers are held unsigned, as the reader holds them.
Json integer_json(std::int64_t v) {
  if (v >= 0) return Json(static_cast<std::uint64_t>(v));
  return Json(v);
}

// Tries exact integer readings first and floating point last, so that long digit strings do not
// lose digits in a double. "42" and "+42" give 42, "1e3" and "1000.0" give 1000, "1.5" gives
// nothing.
std::optional<Json> retype_integer(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  const bool sign = s[0] == '+' || s[0] == '-';
  if (all_digits(sign ? s.substr(1) : s)) {
    // from_chars reads a leading "-" but not a "+", so only the "+" is dropped.
    const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    std::int64_t i = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return integer_json(i);
    // Reached when the digits overflow a signed 64-bit integer: "9223372036854775808" still fits
    // unsigned. Digits too large even for that go on to the double below and fail its 2^53 bound.
    if (s[0] != '-') {
      std::uint64_t u = 0;
      auto ru = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ru.ec == std::errc() && ru.ptr == digits.data() + digits.size()) return Json(u);
    }
  }
  // A floating-point spelling: only an explicit "+" needs removing, since the number reader
  // takes "-" but not "+".
  std::string_view f = s;
  if (f[0] == '+') {
    f.remove_prefix(1);
    // Without this, "+-5" would lose its "+" and be read as -5.
    if (f.empty() || f[0] == '-' || f[0] == '+') return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(f.data(), f.data() + f.size(), d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != f.data() + f.size()) return std::nullopt;
  constexpr double kMaxExact = 9007199254740992.0;  // 2^53
  // from_chars also reads "inf" and "nan", which are refused here, as are fractions. Above 2^53 a
  // double can no longer hold every integer, so the text may have been rounded. The bound also
  // keeps the cast below within range.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxExact) return std::nullopt;
  return integer_json(static_cast<std::int64_t>(d));
}

// Reads a string as a value of `type`, or gives nothing when the text does not spell one; coerce
// then tries its next type.
std::optional<Json> retype(const std::string& s, JsonType type) {
  switch (type) {
    case JsonType::Object:
    case JsonType::Array: {
      auto doc = json::parse(s);
      // The parsed text must be of the wanted kind: "[1]" does not become an object.
      if (doc && matches_type(*doc, type)) return std::move(*doc);
      return std::nullopt;
    }
    case JsonType::Number: {
      auto doc = json::parse(text::trim(s));
      if (doc && doc->is_number()) return std::move(*doc);
      return std::nullopt;
    }
    case JsonType::Integer:
      return retype_integer(s);
    case JsonType::Boolean: {
      std::string t(text::trim(s));
      for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (t == "true") return Json(true);
      if (t == "false") return Json(false);
      return std::nullopt;
    }
    // No text is turned into null, and a string needs no retyping.
    case JsonType::String:
    case JsonType::Null:
      return std::nullopt;
  }
  return std::nullopt;
}

bool in_enum(const std::vector<Json>& members, const Json& value) {
  return check_detail::in_enum(members, JsonView(value));
}

}  // namespace

// Follows the parent links from the leaf up, then writes the steps in reverse. The root has no
// parent and adds nothing, so its path is empty; element 2 of member `a` gives "/a/2". Tokens are
// written as they are held.
std::string InstancePath::str() const {
  std::vector<const InstancePath*> chain;
  for (const InstancePath* p = this; p->parent_ != nullptr; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    if ((*it)->is_index_)
      out += std::to_string((*it)->index_);
    else
      out += (*it)->token_;
  }
  return out;
}

// The path becomes text only here, once there is something to report, and the stored copy no
// longer depends on the chain of parents.
void Node::violation(const InstancePath& path, std::string message,
                     std::vector<SchemaViolation>& violations) {
  violations.push_back(SchemaViolation{path.str(), std::move(message)});
}

// Needs `property_names` sorted by the same byte order as the comparison; in an unsorted list a
// declared name could be missed.
bool Node::declares(std::string_view name) const {
  return std::binary_search(property_names.begin(), property_names.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

bool Node::passes(const Json& value, const InstancePath& path) const {
  return passes_value(*this, JsonView(value), path);
}

void Node::check(const Json& value, const InstancePath& path,
                 std::vector<SchemaViolation>& violations) const {
  check_value(*this, JsonView(value), path, violations);
}

// Repairs `value` in place and adds its path to `repairs` for each replacement. The order matters:
// the value itself comes first, then its children, then the `all_of` members and the conditional
// branch, which all see what was already replaced. It does not judge the result; validate checks
// again afterwards.
void Node::coerce(Json& value, const InstancePath& path, std::vector<std::string>& repairs) const {
  // The value validated as a whole is never retyped: only members and elements are.
  if (type && !type->empty() && !path.empty() && value.is_string() &&
      std::none_of(type->begin(), type->end(),
                   [&](JsonType t) { return matches_type(value, t); })) {
    // The first type that can read the text wins: with integer before boolean, "true" fails as an
    // integer and becomes the boolean. The loop must stop there, since the value no longer holds a
    // string to read.
    for (JsonType t : *type) {
      if (auto replaced = retype(value.get_ref<const std::string&>(), t)) {
        value = std::move(*replaced);
        repairs.push_back(path.str());
        break;
      }
    }
  }
  // A string that differs from one enum member only in case or outer white space becomes that
  // member, so " Red" turns into "red". Unlike retyping, this also applies to the value validated
  // as a whole.
  if (enum_values && value.is_string() && !in_enum(*enum_values, value)) {
    const std::string wanted = text::to_lower(text::trim(value.get_ref<const std::string&>()));
    const Json* match = nullptr;
    bool ambiguous = false;
    for (const Json& m : *enum_values) {
      if (!m.is_string() || text::to_lower(text::trim(m.get_ref<const std::string&>())) != wanted)
        continue;
      // A second match leaves the choice open, so the value stays as given: " a " is not repaired
      // against "A" and "a".
      if (match != nullptr) {
        ambiguous = true;
        break;
      }
      match = &m;
    }
    if (match != nullptr && !ambiguous) {
      value = *match;
      repairs.push_back(path.str());
    }
  }
  if (value.is_array()) {
    // The first `n` elements each have their own node; `items` covers only those after them.
    const std::size_t n = prefix_items.size();
    for (std::size_t i = 0; i < n && i < value.size(); ++i)
      prefix_items[i].coerce(value[i], path.index(i), repairs);
    if (items)
      for (std::size_t i = n; i < value.size(); ++i)
        items->coerce(value[i], path.index(i), repairs);
  } else if (value.is_object()) {
    // Goes by declared properties, so members without a declaration are left alone here. The
    // names, nodes and tokens are parallel lists sharing one index.
    for (std::size_t i = 0; i < property_names.size(); ++i) {
      auto it = value.find(property_names[i]);
      if (it != value.end())
        property_nodes[i].coerce(*it, path.member(property_tokens[i]), repairs);
    }
  }
  for (const Node& member : all_of) member.coerce(value, path, repairs);
  if (if_schema) {
    // The condition is tested on the value as repaired so far, so a repair above can decide which
    // branch applies.
    if (if_schema->passes(value, path)) {
      if (then_schema) then_schema->coerce(value, path, repairs);
    } else if (else_schema) {
      else_schema->coerce(value, path, repairs);
    }
  }
}

// ---- displays and the two rounds ----

std::string SchemaViolation::display() const {
  if (instance_path.empty()) return message;
  return fmt::format("{}: {}", instance_path, message);
}

std::string SchemaViolations::message() const {
  std::string out = "Schema validation failed:";
  for (const auto& v : violations) {
    out += "\n- ";
    out += v.display();
  }
  return out;
}

// Checks the value as given and, only if that fails, repairs a copy and checks the copy. The
// caller's value is never changed.
std::expected<Validation, SchemaViolations> Schema::validate(const Json& value) const {
  std::vector<SchemaViolation> violations;
  root_->check(value, InstancePath(), violations);
  if (violations.empty()) return Validation{};
  // Checking follows the schema's depth, never the value's; a repair copies the value,
  // which recurses as deep as the value goes. One too deep to be stored is not repaired.
  if (json::nests_deeper_than(value))
    return std::unexpected(SchemaViolations{std::move(violations)});
  // The second round must start empty, or the first round's violations would fail a value that was
  // repaired successfully. When both rounds fail, the caller gets those left after the repairs.
  violations.clear();
  Validation out;
  Json copy = value;
  root_->coerce(copy, InstancePath(), out.repairs);
  root_->check(copy, InstancePath(), violations);
  if (!violations.empty()) return std::unexpected(SchemaViolations{std::move(violations)});
  // A repair of nothing (no path replaced) leaves the value as given.
  if (!out.repairs.empty()) out.repaired = std::move(copy);
  return out;
}

}  // namespace tarnwick::schemas
