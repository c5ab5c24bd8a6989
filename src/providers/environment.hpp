// Choosing the model client and the model from environment variables, and the context
// windows of known models. Every failure is ProviderUnrecognized with its message; nothing
// is created when one occurs. Variables are read through `Environment` (a variable is set
// when present, valid UTF-8 and not empty; its value is used exactly as found).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "providers/env_lookup.hpp"
#include "providers/error.hpp"
#include "providers/model.hpp"
#include "providers/provider.hpp"

namespace tarnwick::providers {

enum class ProviderKind { Anthropic, Mistral, OpenAi, LiteLlm };

// LITELLM_PROVIDER when set (exactly "anthropic", "mistral", "openai" or "litellm"), else the
// first set key of LITELLM_API_KEY, MISTRAL_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY.
std::expected<ProviderKind, ProviderError> provider_kind_from_env(const Environment& env);

// The variable when set, else "{} environment variable not set".
std::expected<std::string, ProviderError> env_required(const Environment& env,
                                                       std::string_view name);
// The variable when set, else `fallback`.
std::string env_or(const Environment& env, std::string_view name, std::string_view fallback);

// The client of the chosen kind (timeout 600 seconds); a required key is read before the
// base URL.
std::expected<Provider, ProviderError> provider_from_env(const Environment& env);
// MODEL, else the chosen kind's model variable or default; the context window from
// MODEL_CONTEXT_WINDOW, else the table; effort off. The kind's key is not checked.
std::expected<Model, ProviderError> model_from_env(const Environment& env);

// The window of a model name by the built-in table (ASCII-lowercased first); none when the
// model is not known.
std::optional<std::uint64_t> context_window_for(std::string_view name);
// MODEL_CONTEXT_WINDOW as an unsigned decimal ("+" allowed, digits only, no overflow, not 0).
std::optional<std::uint64_t> context_window_from_env(const Environment& env);

}  // namespace tarnwick::providers
