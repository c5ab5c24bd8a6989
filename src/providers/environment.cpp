/*
 * Turns environment variables into a ready model client and a model description. Provider and
 * model are resolved separately, but both go to provider_kind_from_env when a kind is needed, so
 * they agree as long as they read the same variables. Required keys go through env_required, whose
 * error is passed up unchanged, while env_or fills in defaults. The context window comes from an
 * explicit variable first and otherwise from a table matched on parts of the model name.
 */
#include "providers/environment.hpp"

#include <fmt/format.h>

#include "providers/anthropic.hpp"
#include "providers/openai.hpp"

namespace tarnwick::providers {

namespace {

// Indexed by slot(), so the entries must stay in the declared order of ProviderKind: Anthropic 0,
// Mistral 1, OpenAi 2, LiteLlm 3. A new kind needs an entry in both tables, or model_from_env
// would read past their end.
constexpr std::string_view kDefaultModel[] = {
    "claude-sonnet-4-20250514",  // anthropic
    "mistral-medium-2508",       // mistral
    "gpt-4o",                    // openai
    "claude-sonnet-4-20250514",  // litellm
};
constexpr std::string_view kModelVariable[] = {"ANTHROPIC_MODEL", "MISTRAL_MODEL", "OPENAI_MODEL",
                                               "LITELLM_MODEL"};

std::size_t slot(ProviderKind k) {
  return static_cast<std::size_t>(k);
}

}  // namespace

// An empty or non-UTF-8 value gives the same error as an absent one, since get drops all three.
std::expected<std::string, ProviderError> env_required(const Environment& env,
                                                       std::string_view name) {
  if (auto v = env.get(name)) return std::move(*v);
  return std::unexpected(
      ProviderError::provider_unrecognized(fmt::format("{} environment variable not set", name)));
}

std::string env_or(const Environment& env, std::string_view name, std::string_view fallback) {
  if (auto v = env.get(name)) return std::move(*v);
  return std::string(fallback);
}

std::expected<ProviderKind, ProviderError> provider_kind_from_env(const Environment& env) {
  if (auto named = env.get("LITELLM_PROVIDER")) {
    if (*named == "anthropic") return ProviderKind::Anthropic;
    if (*named == "mistral") return ProviderKind::Mistral;
    if (*named == "openai") return ProviderKind::OpenAi;
    if (*named == "litellm") return ProviderKind::LiteLlm;
    // An unknown name stops here instead of falling through to the keys, so a typo cannot silently
    // select another provider. The match is exact: "OpenAI" is rejected.
    return std::unexpected(ProviderError::provider_unrecognized(fmt::format(
        "Unknown LITELLM_PROVIDER \"{}\". Supported: anthropic, mistral, openai, litellm",
        *named)));
  }
  // The order settles which provider wins when several keys are set: with both MISTRAL_API_KEY and
  // OPENAI_API_KEY present, Mistral is chosen.
  if (env.get("LITELLM_API_KEY")) return ProviderKind::LiteLlm;
  if (env.get("MISTRAL_API_KEY")) return ProviderKind::Mistral;
  if (env.get("ANTHROPIC_API_KEY")) return ProviderKind::Anthropic;
  if (env.get("OPENAI_API_KEY")) return ProviderKind::OpenAi;
  return std::unexpected(ProviderError::provider_unrecognized(
      "No LLM provider found. Set one of: LITELLM_PROVIDER, LITELLM_API_KEY, MISTRAL_API_KEY, "
      "ANTHROPIC_API_KEY, OPENAI_API_KEY"));
}

std::expected<Anthropic, ProviderError> Anthropic::from_env(const Environment& env) {
  auto key = env_required(env, "ANTHROPIC_API_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  return Anthropic::create(std::move(*key), env_or(env, "ANTHROPIC_BASE_URL", kDefaultBaseUrl),
                           env);
}

std::expected<OpenAi, ProviderError> OpenAi::from_env(const Environment& env) {
  auto key = env_required(env, "OPENAI_API_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  return OpenAi::create(std::move(*key), env_or(env, "OPENAI_BASE_URL", kDefaultBaseUrl), env);
}

std::expected<Provider, ProviderError> provider_from_env(const Environment& env) {
  auto kind = provider_kind_from_env(env);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto wrap = [](auto client) -> std::expected<Provider, ProviderError> {
    if (!client) return std::unexpected(std::move(client.error()));
    return Provider::of(std::move(*client));
  };
  switch (*kind) {
    case ProviderKind::Anthropic:
      return wrap(Anthropic::from_env(env));
    case ProviderKind::OpenAi:
      return wrap(OpenAi::from_env(env));
    // Mistral is served by the LiteLlm client with a different default base URL, but unlike the
    // LiteLlm kind it insists on a key.
    case ProviderKind::Mistral: {
      auto key = env_required(env, "MISTRAL_API_KEY");
      if (!key) return std::unexpected(std::move(key.error()));
      return wrap(LiteLlm::create(std::move(*key),
                                  env_or(env, "MISTRAL_BASE_URL", LiteLlm::kMistralBaseUrl), env));
    }
    case ProviderKind::LiteLlm:
      return wrap(LiteLlm::create(env_or(env, "LITELLM_API_KEY", ""),
                                  env_or(env, "LITELLM_BASE_URL", LiteLlm::kDefaultBaseUrl), env));
  }
  return std::unexpected(ProviderError::provider_unrecognized("unknown provider kind"));
}

std::expected<Model, ProviderError> model_from_env(const Environment& env) {
  std::string name;
  // With MODEL set the provider is never resolved, so this succeeds even when no provider variable
  // exists.
  if (auto m = env.get("MODEL")) {
    name = std::move(*m);
  } else {
    auto kind = provider_kind_from_env(env);
    if (!kind) return std::unexpected(std::move(kind.error()));
    name = env_or(env, kModelVariable[slot(*kind)], kDefaultModel[slot(*kind)]);
  }
  Model model = Model::named(name);
  model.context_window = context_window_from_env(env);
  // A malformed or zero MODEL_CONTEXT_WINDOW yields nothing and so ends up here too, without an
  // error.
  if (!model.context_window) model.context_window = context_window_for(name);
  return model;
}

std::optional<std::uint64_t> context_window_for(std::string_view raw) {
  std::string name(raw);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto has = [&](std::string_view s) { return name.find(s) != std::string::npos; };
  auto any = [&](std::initializer_list<std::string_view> list) {
    for (auto s : list)
      if (has(s)) return true;
    return false;
  };
  // The first match wins, so narrower tests must precede wider ones.
  // "claude-sonnet-4-20250514[1m]" gives 1,000,000 here, though the "claude-sonnet-4" test below
  // would give 200,000.
  if (has("[1m]")) return 1'000'000;
  if (any({"claude-fable-5", "claude-mythos-5", "claude-opus-5", "claude-sonnet-5"}))
    return 1'000'000;
  if (any({"claude-opus-4", "claude-sonnet-4", "claude-haiku-4", "claude-3-7-sonnet",
           "claude-3-5-sonnet", "claude-3-5-haiku", "claude-3-opus", "claude-3-sonnet",
           "claude-3-haiku"}))
    return 200'000;
  // Must come before the "gpt-4" test, which also matches "gpt-4.1-mini" and would give 8,192.
  if (has("gpt-4.1")) return 1'000'000;
  if (has("gpt-5")) return 400'000;
  // A prefix test, because two characters could turn up inside unrelated names.
  if (name.starts_with("o1") || name.starts_with("o3")) return 200'000;
  if (any({"gpt-4o", "gpt-4-turbo"})) return 128'000;
  if (has("gpt-4-32k")) return 32'768;
  if (has("gpt-4")) return 8'192;
  if (has("gpt-3.5-turbo")) return 16'385;
  if (any({"qwen3.6", "qwen3.5", "qwen3-coder", "qwen3-next"})) return 262'144;
  if (has("qwen3") && has("-2507")) return 262'144;
  if (has("qwen3")) return 131'072;
  if (has("qwen2.5")) return has("-1m") ? 1'000'000 : 32'768;
  if (has("codestral")) return 256'000;
  if (any({"mistral-large", "mistral-medium", "mistral-small"})) return 131'072;
  return std::nullopt;
}

std::optional<std::uint64_t> context_window_from_env(const Environment& env) {
  auto v = env.get("MODEL_CONTEXT_WINDOW");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  // A lone "+" ends here; in "++5" the second sign fails the digit test below.
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + digit cannot wrap. At n = 1844674407370955161 a digit
    // 5 still fits and gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is
    // rejected.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace tarnwick::providers

namespace tarnwick {

std::expected<Provider, ProviderError> Provider::from_env(const providers::Environment& env) {
  return providers::provider_from_env(env);
}

std::expected<Model, ProviderError> Model::from_env(const providers::Environment& env) {
  return providers::model_from_env(env);
}

Model Model::create(std::string name) {
  Model m = named(name);
  m.context_window = providers::context_window_for(name);
  return m;
}

}  // namespace tarnwick
