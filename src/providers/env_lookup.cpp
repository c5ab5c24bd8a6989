/*
 * Puts a lookup function behind Environment so callers read variables the same way from the
 * process or a fixed map, with raw handing back what the function finds and get filtering that
 * result.
 */
#include "providers/env_lookup.hpp"

#include <cstdlib>

#include "text/text.hpp"

namespace tarnwick::providers {

Environment::Environment(Lookup lookup)
    : lookup_(std::make_shared<const Lookup>(std::move(lookup))) {}

Environment Environment::process() {
  return Environment([](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, which getenv requires, hence the copy.
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Environment Environment::from_map(std::map<std::string, std::string, std::less<>> vars) {
  auto shared =
      std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(vars));
  return Environment([shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(name);
    if (it == shared->end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> Environment::raw(std::string_view name) const {
  // Covers both a null pointer, as in a moved-from Environment, and an empty std::function, whose
  // call would throw.
  if (!lookup_ || !*lookup_) return std::nullopt;
  return (*lookup_)(name);
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto value = raw(name);
  if (!value || value->empty() || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tarnwick::providers
