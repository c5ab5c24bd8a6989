// The texts of schema-violation lines and their hints: the built-in directive texts, so
// agent overrides never apply to them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::schemas {

using TextPair = std::pair<std::string_view, std::string_view>;

// The built-in text of `name` with each "{{ key }}" replaced by the value of the first pair
// of that key (values are inserted as they are, not rendered again); a placeholder without a
// pair stays as written, and a name without text yields the name.
std::string violation_text(std::string_view name, std::initializer_list<TextPair> pairs = {});

}  // namespace tarnwick::schemas
