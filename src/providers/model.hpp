// Model: the model an agent sends its requests to.
//
// A plain value: the name sent with every request, the context window in tokens when known
// (without one there is no proactive compaction) and the reasoning effort asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "providers/env_lookup.hpp"
#include "providers/error.hpp"
#include "providers/types.hpp"

namespace tarnwick {

struct Model {
  std::string name;
  std::optional<std::uint64_t> context_window;
  ReasoningEffort effort = ReasoningEffort::Off;

  // The name alone: no context window, effort off.
  static Model named(std::string name) { return Model{std::move(name), std::nullopt}; }
  // The name with its context window from the built-in table (`context_window_for`), effort
  // off: what `Model(name)` gives in Python.
  static Model create(std::string name);
  // MODEL (or the chosen provider's model variable, or its default), MODEL_CONTEXT_WINDOW or
  // the table, effort off (providers/environment.hpp).
  static std::expected<Model, ProviderError> from_env(
      const providers::Environment& env = providers::Environment::process());

  Model& with_effort(ReasoningEffort e) & { return effort = e, *this; }
  Model&& with_effort(ReasoningEffort e) && { return std::move(with_effort(e)); }

  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace tarnwick
