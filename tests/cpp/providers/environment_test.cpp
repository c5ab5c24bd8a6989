// Choosing the provider and the model from the environment, and context windows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "providers/anthropic.hpp"
#include "providers/environment.hpp"
#include "providers/openai.hpp"

namespace tarnwick::providers {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Pairs of variables pin the order of choice: LITELLM_API_KEY beats MISTRAL_API_KEY, which beats
// ANTHROPIC_API_KEY, which beats OPENAI_API_KEY, and LITELLM_PROVIDER beats a key. An empty value
// counts as unset, so the row with an empty Anthropic key falls through to OpenAI; the lone byte
// \xFF, which is not UTF-8, is passed over too and leaves no provider. Provider names are matched
// with their case, so "OpenAI" is refused.
TEST(EnvironmentTest, ProviderKindPrecedenceAndMessages) {
  struct Case {
    Vars vars;
    // Empty where the choice must fail; `error` is compared in that case alone, so rows that
    // succeed leave it blank.
    std::optional<ProviderKind> kind;
    std::string error;
  };
  const Case cases[] = {
      {{{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}}, ProviderKind::Anthropic, ""},
      {{{"MISTRAL_API_KEY", "m"}, {"ANTHROPIC_API_KEY", "a"}}, ProviderKind::Mistral, ""},
      {{{"LITELLM_API_KEY", "l"}, {"MISTRAL_API_KEY", "m"}}, ProviderKind::LiteLlm, ""},
      {{{"OPENAI_API_KEY", "o"}}, ProviderKind::OpenAi, ""},
      {{{"LITELLM_PROVIDER", "openai"}, {"ANTHROPIC_API_KEY", "a"}}, ProviderKind::OpenAi, ""},
      {{{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "o"}}, ProviderKind::OpenAi, ""},
      {{{"ANTHROPIC_API_KEY", "\xFF"}},
       std::nullopt,
       "No LLM provider found. Set one of: LITELLM_PROVIDER, LITELLM_API_KEY, MISTRAL_API_KEY, "
       "ANTHROPIC_API_KEY, "
       "OPENAI_API_KEY"},
      {{{"LITELLM_PROVIDER", "OpenAI"}},
       std::nullopt,
       "Unknown LITELLM_PROVIDER \"OpenAI\". Supported: anthropic, mistral, openai, litellm"},
      {{},
       std::nullopt,
       "No LLM provider found. Set one of: LITELLM_PROVIDER, LITELLM_API_KEY, MISTRAL_API_KEY, "
       "ANTHROPIC_API_KEY, "
       "OPENAI_API_KEY"},
  };
  for (const auto& c : cases) {
    auto kind = provider_kind_from_env(Environment::from_map(c.vars));
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << kind.error().message();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error().kind(), RequestErrorKind::ProviderUnrecognized);
      EXPECT_EQ(kind.error().message(), c.error);
    }
  }
}

// Downcasts the provider's client to the class the caller expects, which also proves which client
// the environment led to. The reference points into that client, so keep the provider alive while
// using it.
template <class Client>
const Endpoint& endpoint_of(const Provider& p) {
  const auto* c = dynamic_cast<const Client*>(p.client().get());
  EXPECT_NE(c, nullptr);
  return c->endpoint();
}

TEST(EnvironmentTest, ClientsAndDefaults) {
  auto a = provider_from_env(Environment::from_map({{"ANTHROPIC_API_KEY", "ka"}}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(endpoint_of<Anthropic>(*a).base_url(), "https://api.anthropic.com");
  EXPECT_EQ(endpoint_of<Anthropic>(*a).api_key(), "ka");
  EXPECT_EQ(endpoint_of<Anthropic>(*a).timeout(), std::chrono::seconds(600));

  auto o = provider_from_env(
      Environment::from_map({{"OPENAI_API_KEY", "ko"}, {"OPENAI_BASE_URL", "http://x:1"}}));
  EXPECT_EQ(endpoint_of<OpenAi>(*o).base_url(), "http://x:1");
  // Mistral has no client class of its own: its key yields a LiteLlm client whose base address is
  // Mistral's.
  auto m = provider_from_env(Environment::from_map({{"MISTRAL_API_KEY", "km"}}));
  EXPECT_EQ(endpoint_of<LiteLlm>(*m).base_url(), "https://api.mistral.ai");
  // Choosing "litellm" by name needs no key: the client is made with an empty one and the local
  // default address.
  auto l = provider_from_env(Environment::from_map({{"LITELLM_PROVIDER", "litellm"}}));
  EXPECT_EQ(endpoint_of<LiteLlm>(*l).base_url(), "http://localhost:4000");
  EXPECT_EQ(endpoint_of<LiteLlm>(*l).api_key(), "");

  // Naming the provider settles the kind without a key, so the failure comes later, from building
  // the client, and names the variable that is missing.
  auto missing = provider_from_env(Environment::from_map({{"LITELLM_PROVIDER", "anthropic"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ANTHROPIC_API_KEY environment variable not set");
  // The same variables are enough for a model, because picking its name needs the provider kind
  // but no key.
  auto model = model_from_env(Environment::from_map({{"LITELLM_PROVIDER", "anthropic"}}));
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->name, "claude-sonnet-4-20250514");
  EXPECT_EQ(model->context_window, 200'000u);
  EXPECT_EQ(model->effort, ReasoningEffort::Off);

  // The certificate file is looked at while the provider is made, so a wrong path fails here and
  // not at the first request.
  auto bad_certs = provider_from_env(
      Environment::from_map({{"OPENAI_API_KEY", "k"}, {"SSL_CERT_FILE", "/no/such"}}));
  ASSERT_FALSE(bad_certs.has_value());
  EXPECT_EQ(bad_certs.error().kind(), RequestErrorKind::ProviderUnrecognized);
  EXPECT_EQ(bad_certs.error().message(),
            "SSL_CERT_FILE /no/such: No such file or directory (os error 2)");
}

// A FIFO or a folder named as the certificate file is refused at once, in the OS error grammar
// of every other file the system reads, instead of a read that waits for a writer forever.
TEST(EnvironmentTest, ACertificateFileThatIsNoRegularFileIsRefusedAtOnce) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarnwick-env-certs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fifo = dir / "roots.pem";
  // Nobody opens this FIFO for writing, so an implementation that simply opened it to read would
  // block here and hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {fifo, dir}) {
    auto made = provider_from_env(
        Environment::from_map({{"OPENAI_API_KEY", "k"}, {"SSL_CERT_FILE", path.string()}}));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(),
              fmt::format("SSL_CERT_FILE {0}: {0} is not a regular file", path.string()));
  }
  std::filesystem::remove_all(dir);
}

TEST(EnvironmentTest, ModelNamesAndWindows) {
  struct Case {
    Vars vars;
    std::string name;
    // Empty when neither the table nor MODEL_CONTEXT_WINDOW gives a size.
    std::optional<std::uint64_t> window;
  };
  // MODEL wins and needs no provider; when it is empty, the chosen provider's own variable is
  // used, then that provider's default. MODEL_CONTEXT_WINDOW overrides the table only as a plain
  // positive integer, a leading "+" allowed. Zero, a negative, "5e4", a leading space and a number
  // too large for 64 bits are ignored without an error, so gpt-4o keeps its 128'000.
  const Case cases[] = {
      {{{"MODEL", "gpt-4o-mini"}}, "gpt-4o-mini", 128'000},
      {{{"MODEL", ""}, {"OPENAI_API_KEY", "k"}}, "gpt-4o", 128'000},
      {{{"MISTRAL_API_KEY", "k"}}, "mistral-medium-2508", 131'072},
      {{{"LITELLM_API_KEY", "k"}, {"LITELLM_MODEL", "qwen3-32b"}}, "qwen3-32b", 131'072},
      {{{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_MODEL", "llama-3"}}, "llama-3", std::nullopt},
      {{{"MODEL", "llama-3"}, {"MODEL_CONTEXT_WINDOW", "50000"}}, "llama-3", 50'000},
      {{{"MODEL", "gpt-4o"}, {"MODEL_CONTEXT_WINDOW", "+50000"}}, "gpt-4o", 50'000},
      {{{"MODEL", "gpt-4o"}, {"MODEL_CONTEXT_WINDOW", "0"}}, "gpt-4o", 128'000},
      {{{"MODEL", "gpt-4o"}, {"MODEL_CONTEXT_WINDOW", "-5"}}, "gpt-4o", 128'000},
      {{{"MODEL", "gpt-4o"}, {"MODEL_CONTEXT_WINDOW", "5e4"}}, "gpt-4o", 128'000},
      {{{"MODEL", "gpt-4o"}, {"MODEL_CONTEXT_WINDOW", " 50000"}}, "gpt-4o", 128'000},
      {{{"MODEL", "gpt-4o"}, {"MODEL_CONTEXT_WINDOW", "99999999999999999999999"}},
       "gpt-4o",
       128'000},
  };
  for (const auto& c : cases) {
    auto m = model_from_env(Environment::from_map(c.vars));
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->context_window, c.window) << c.name;
  }
  EXPECT_FALSE(model_from_env(Environment::from_map({})).has_value());
}

// Lookup ignores case, and the more specific name has to win: "gpt-4-32k" gives 32'768 although it
// also begins with "gpt-4", which gives 8'192. The "o3" rule does not match in the middle of a
// name, hence no window for "my-o3".
TEST(EnvironmentTest, ContextWindowTable) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"Claude-Sonnet-4-5", 200'000},
      {"claude-sonnet-4-5[1m]", 1'000'000},
      {"claude-opus-5", 1'000'000},
      {"claude-3-haiku-x", 200'000},
      {"gpt-4.1-mini", 1'000'000},
      {"gpt-5-nano", 400'000},
      {"gpt-4o-mini", 128'000},
      {"o3-mini", 200'000},
      {"o1", 200'000},
      {"my-o3", std::nullopt},
      {"gpt-4-32k", 32'768},
      {"gpt-4", 8'192},
      {"gpt-3.5-turbo", 16'385},
      {"qwen3-coder-30b", 262'144},
      {"qwen3-235b-a22b-instruct-2507", 262'144},
      {"qwen3-32b", 131'072},
      {"qwen2.5-7b-instruct-1m", 1'000'000},
      {"qwen2.5-7b", 32'768},
      {"codestral-latest", 256'000},
      {"mistral-small-latest", 131'072},
      {"llama-3", std::nullopt},
      {"GPT-4O", 128'000},
  };
  for (const auto& [name, window] : cases) EXPECT_EQ(context_window_for(name), window) << name;
  // `create` fills the window from the table; `named` leaves it empty even for a name the table
  // knows.
  EXPECT_EQ(Model::create("gpt-4o").context_window, 128'000u);
  EXPECT_EQ(Model::named("gpt-4o").context_window, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::providers
