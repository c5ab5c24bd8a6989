#include "schemas/violation_text.hpp"

#include <array>

namespace tarnwick::schemas {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Entry, 19> kTexts = {{
    {"schema_false_rejected", "value is rejected by `false` schema"},
    {"schema_type_mismatched", "expected type {{ expected }}, got {{ got }}"},
    {"schema_const_mismatched", "expected {{ expected }}"},
    {"schema_enum_mismatched", "value is not in `enum`"},
    {"schema_any_of_unmatched", "value does not match any of the anyOf schemas"},
    {"schema_one_of_ambiguous",
     "value matches {{ count }} of the oneOf schemas, expected exactly 1"},
    {"schema_not_matched", "value must not match the `not` schema"},
    {"schema_property_missing", "missing required property `{{ name }}`"},
    {"schema_property_unexpected", "unexpected property `{{ name }}`"},
    {"schema_array_too_short", "array has {{ count }} items, expected at least {{ min }}"},
    {"schema_array_too_long", "array has {{ count }} items, expected at most {{ max }}"},
    {"schema_string_too_short", "string length {{ length }} is below minimum {{ min }}"},
    {"schema_string_too_long", "string length {{ length }} is above maximum {{ max }}"},
    {"schema_pattern_unmatched", "string does not match pattern `{{ pattern }}`"},
    {"schema_number_too_small", "value {{ value }} is below minimum {{ min }}"},
    {"schema_number_too_large", "value {{ value }} is above maximum {{ max }}"},
    {"schema_hint_unquote", "send the value unquoted"},
    {"schema_hint_json", "send it as JSON, not as a string"},
    {"schema_hint_quote", "send the value quoted"},
}};

}  // namespace

std::string violation_text(std::string_view name, std::initializer_list<TextPair> pairs) {
  std::string_view text = name;
  for (const auto& e : kTexts)
    if (e.name == name) text = e.text;
  // The texts hold only plain "{{ key }}" placeholders, so a direct scan renders them exactly
  // as the general template renderer would.
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("{{ ", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(" }}", open + 3);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view key = text.substr(open + 3, close - open - 3);
    const TextPair* found = nullptr;
    for (const auto& p : pairs)
      if (p.first == key) {
        found = &p;
        break;
      }
    if (found != nullptr)
      out.append(found->second);
    else
      out.append(text.substr(open, close + 3 - open));
    pos = close + 3;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tarnwick::schemas
