// Model: the model an agent sends its requests to.
//
// A plain value. Only what the session needs of it so far: the name sent with every request
// and, when known, the context window in tokens. The provider layer adds the reasoning effort
// and the environment constructors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick {

struct Model {
  std::string name;
  std::optional<std::uint64_t> context_window;

  static Model named(std::string name) { return Model{std::move(name), std::nullopt}; }

  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace tarnwick
