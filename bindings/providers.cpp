// The provider classes: `Provider` (a shared handle on one model client), `Model` (a model
// name with its context window and reasoning effort) and the functions `Anthropic`,
// `OpenAi`, `Mistral` and `LiteLlm` that build providers.
//
// Secrets: a `Provider` shows its kind and base address only, with any userinfo of the
// address removed; an API key holding a control byte is refused at construction without
// being echoed, so it never reaches a header, an error text or an event.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bridge.hpp"
#include "classes.hpp"
#include "providers/anthropic.hpp"
#include "providers/endpoint.hpp"
#include "providers/environment.hpp"
#include "providers/model.hpp"
#include "providers/openai.hpp"
#include "providers/provider.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/gil.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

namespace asio = boost::asio;
namespace pv = providers;

// The base address with its userinfo ("user:secret@") removed, for display.
std::string without_userinfo(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last `@` counts: a password that itself holds one, as in "u:p@w@host", is dropped whole,
  // where the first `@` would leave "w@host" on display.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

// What a Provider object shows of its client.
std::pair<std::string, std::string> describe(const Provider& provider) {
  // Finds the concrete client by trying each class in turn, since a failed pointer cast gives
  // null. The pointer is borrowed from `provider`, while the returned strings are copies that
  // outlive it.
  const ProviderLike* client = provider.client().get();
  if (auto* a = dynamic_cast<const pv::Anthropic*>(client))
    return {"Anthropic", a->endpoint().base_url()};
  if (auto* o = dynamic_cast<const pv::OpenAi*>(client))
    return {"OpenAi", o->endpoint().base_url()};
  if (auto* l = dynamic_cast<const pv::LiteLlm*>(client)) {
    const std::string& url = l->endpoint().base_url();
    // Mistral has no client class of its own, so the address decides: exactly the Mistral default
    // reads "Mistral", any other reads "LiteLlm".
    const bool mistral = url == pv::LiteLlm::kMistralBaseUrl;
    return {mistral ? "Mistral" : "LiteLlm", url};
  }
  // A client of some other class still gets a kind, with an empty address.
  return {"Provider", ""};
}

// Looks the provider up with the interpreter lock released, then raises or wraps once the lock is
// held again. The starting error is a placeholder: `expected` needs some content before the inner
// block assigns the real result.
PyObject* provider_from_env(PyObject*) {
  std::expected<Provider, ProviderError> provider =
      std::unexpected(ProviderError::provider_unrecognized(""));
  {
    // Until this goes out of scope no Python call may be made, which is why the result is examined
    // after the block.
    NoGil unlocked;
    provider = Provider::from_env();
  }
  if (!provider) return raise_error(provider.error());
  // Must come before the wrap below, which moves the provider away; `kind` and `url` are
  // independent copies.
  auto [kind, url] = describe(*provider);
  // The login part is cut before the address is stored, so whoever reads the handle's `base_url`
  // cannot show it by mistake.
  return wrap(provider_type(), ProviderHandle{std::make_shared<Provider>(std::move(*provider)),
                                              std::move(kind), without_userinfo(url)});
}

// One verification request; the error's display text on failure.
asio::awaitable<std::optional<std::string>> verify_call(std::shared_ptr<Provider> provider,
                                                        std::string model) {
  // `provider` is a shared pointer held by value in the coroutine, so the client lives until the
  // request is over, even if the Python object is gone by then.
  auto verifying = provider->verify(std::move(model));
  auto verified = co_await std::move(verifying);
  // A filled result means failure and an empty one success; the error travels as text because this
  // coroutine deals in no Python objects.
  if (!verified) co_return verified.error().message();
  co_return std::nullopt;
}

// Sends nothing itself: it copies the shared pointer out of the handle and returns an awaitable
// around `verify_call`, so failures of the service surface when that is awaited.
PyObject* provider_verify(PyObject* self, std::string model) {
  return bridge::native_awaitable(
      verify_call(value_of<ProviderHandle>(self).provider, std::move(model)));
}

// Prints the two strings fixed when the handle was made, without asking the client again.
PyObject* provider_repr(PyObject* self) {
  const ProviderHandle& p = value_of<ProviderHandle>(self);
  return new_str(fmt::format("Provider(kind={}, base_url={})", text::debug_quote(p.kind),
                             text::debug_quote(p.base_url)));
}

// `from_env` has no `$self` in its signature and ignores its object argument; it is called on the
// class. `verify` works on an instance, and `Str` converts its one argument. `kMethodsEnd` must
// stay last.
PyMethodDef kProviderMethods[] = {
    method<"from_env()\n--\n\nDetect the LLM provider from environment variables."
           "\n\nThe provider: `LITELLM_PROVIDER` (\"anthropic\", \"openai\", \"mistral\" or\n"
           "\"litellm\"), else the first key set among `LITELLM_API_KEY`,\n"
           "`MISTRAL_API_KEY`, `ANTHROPIC_API_KEY` and `OPENAI_API_KEY`. Its\n"
           "address: `LITELLM_BASE_URL`, `MISTRAL_BASE_URL`, `ANTHROPIC_BASE_URL` or\n"
           "`OPENAI_BASE_URL`, as the provider functions take `base_url`.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: no provider variable is set, `LITELLM_PROVIDER` names\n"
           "        no known provider, or the chosen provider's key is not set.",
           provider_from_env>(),
    method<"verify($self, model)\n--\n\nVerify that the provider can answer with `model`. "
           "Awaitable."
           "\n\nSends one small request (\"ping\"), without retries: a pre-flight check\n"
           "before a long run, since a wrong key or address does not raise when the\n"
           "provider is built.\n"
           "\n"
           "Args:\n"
           "    model: the model's name.\n"
           "\n"
           "Returns:\n"
           "    An awaitable resolving to `None` once the service has answered.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: when awaited, the service did not answer or refused\n"
           "        (\"Authentication failed: ...\", \"Connection failed: ...\").",
           provider_verify, Str>(),
    kMethodsEnd,
};

// ---- the provider functions ----

enum class Kind { Anthropic, OpenAi, Mistral, LiteLlm };

// The shared path of all provider functions: create the client at its default address, then apply
// the optional address and timeout, then hand it over as a `Provider`. The first error ends it,
// and the half-configured client is dropped.
template <class Client>
std::expected<Provider, ProviderError> build(std::string key, std::string default_url,
                                             std::optional<std::string> url,
                                             std::optional<pv::Timeout> timeout) {
  auto client = Client::create(std::move(key), std::move(default_url));
  if (!client) return std::unexpected(client.error());
  // Tests presence, not content: an omitted address keeps the default, while an empty string
  // counts as given and is passed on.
  if (url) client->base_url(std::move(*url));
  if (timeout) {
    // Unlike the address, the timeout can be refused by the client, so its result is checked.
    auto set = client->timeout(*timeout);
    if (!set) return std::unexpected(set.error());
  }
  return Provider::of(std::move(*client));
}

// Seconds as the client's millisecond timeout: zero stays zero (no limit); anything above
// zero is at least one millisecond, so a tiny limit never turns into none.
pv::Timeout client_timeout(const Seconds& duration) {
  // The nanosecond value is kept, because the rounding below has to compare against it.
  const auto ns = duration.saturated();
  auto ms = std::chrono::duration_cast<pv::Timeout>(ns);
  // The cast cuts off fractions, so a remainder is rounded up: 1'500'000 ns becomes 1 ms, which is
  // less, and ends as 2 ms; 100'000 ns becomes 0 and ends as 1 ms; exactly 2'000'000 ns stays 2
  // ms. Zero equals zero and is left alone.
  if (ms < ns) ms += pv::Timeout(1);
  return ms;
}

// One body for the four module functions, with `K` fixed at compile time. It works in a strict
// order: convert and check the arguments while Python exceptions can be raised, build the client
// with the lock released, then raise or wrap with the lock held.
template <Kind K>
PyObject* provider_function(PyObject*, std::string key, std::optional<std::string> url,
                            std::optional<Seconds> seconds) {
  // Indexed by the numeric value of `Kind`, so both lists must keep the same order:
  // `Kind::Mistral` is 2 and finds "Mistral".
  static constexpr const char* kNames[] = {"Anthropic", "OpenAi", "Mistral", "LiteLlm"};
  std::optional<pv::Timeout> timeout;
  // `None` leaves `timeout` empty and the client's own limit in force, whereas 0 is passed on as
  // an explicit "no limit".
  if (seconds) timeout = client_timeout(*seconds);
  // Checked here so no header, error text or event ever carries it; never echoed.
  if (pv::has_control_byte(key))
    return raise_runtime_error(
        "`api_key` contains a control character (such as a line break) and cannot be sent");
  // A `std::string` carries the null along with its length, but code reading it as a C string
  // would stop there and see a shorter address. The message names the argument without repeating
  // its value.
  if (url && url->find('\0') != std::string::npos)
    return raise_value_error("embedded null character in base_url");
  // A placeholder as in `provider_from_env`; each `Kind` has a case below that replaces it.
  std::expected<Provider, ProviderError> provider =
      std::unexpected(ProviderError::provider_unrecognized(""));
  {
    // From here to the end of the block the code handles C++ strings alone, already copied out of
    // their Python objects.
    NoGil unlocked;
    // `K` is a constant, so each instance takes one branch, yet all four are compiled in every
    // instance.
    switch (K) {
      case Kind::Anthropic:
        provider = build<pv::Anthropic>(std::move(key), std::string(pv::Anthropic::kDefaultBaseUrl),
                                        std::move(url), timeout);
        break;
      case Kind::OpenAi:
        provider = build<pv::OpenAi>(std::move(key), std::string(pv::OpenAi::kDefaultBaseUrl),
                                     std::move(url), timeout);
        break;
      case Kind::Mistral:
        // The same client class as LiteLLM, with a different default address.
        provider = build<pv::LiteLlm>(std::move(key), std::string(pv::LiteLlm::kMistralBaseUrl),
                                      std::move(url), timeout);
        break;
      case Kind::LiteLlm:
        provider = build<pv::LiteLlm>(std::move(key), std::string(pv::LiteLlm::kDefaultBaseUrl),
                                      std::move(url), timeout);
        break;
    }
  }
  // Outside the block, because raising needs the interpreter lock back.
  if (!provider) return raise_error(provider.error());
  auto [kind, base] = describe(*provider);
  return wrap(provider_type(), ProviderHandle{std::make_shared<Provider>(std::move(*provider)),
                                              kNames[static_cast<int>(K)], without_userinfo(base)});
}

// ---- Model ----

PyObject* model_construct(PyTypeObject* type, std::string name) {
  // Any name is accepted: `Model::create` returns a model directly, so there is no error branch
  // like the one in `model_from_env`.
  return wrap(type, Model::create(std::move(name)));
}

// Follows the pattern of `provider_from_env`: placeholder, lookup without the lock, and the error
// raised after the block.
PyObject* model_from_env(PyObject*) {
  std::expected<Model, ProviderError> model =
      std::unexpected(ProviderError::provider_unrecognized(""));
  {
    NoGil unlocked;
    model = Model::from_env();
  }
  if (!model) return raise_error(model.error());
  return wrap(model_type(), std::move(*model));
}

// The second parameter is the empty argument slot that Python passes to a method without
// arguments.
PyObject* model_get_name(PyObject* self, PyObject*) {
  return new_str(value_of<Model>(self).name);
}

// Changes this object in place, unlike a `Policy`, and returns the same object, so calls can be
// chained: `Model("x").context_window(200000).reasoning_effort("low")`.
PyObject* model_context_window(PyObject* self, std::uint64_t size) {
  // Write access comes before any change. If it is not granted, the model stays as it was and null
  // tells Python that an exception is set.
  Exclusive<Model> model(self);
  if (!model) return nullptr;
  // Replaces a window found by name. As `size` is a plain number, this method can change the
  // window but not set it back to `None`.
  model->context_window = size;
  return self_ref(self);
}

// Accepts the level in any letter case. The word is parsed before the model is touched, so an
// unknown one leaves the old effort in place.
PyObject* model_reasoning_effort(PyObject* self, std::string effort) {
  std::string lowered = std::move(effort);
  // Lowers ASCII letters by hand, independent of the locale: 'H' (72) becomes 72 - 65 + 97 = 104,
  // 'h'. Other bytes pass unchanged. An error message therefore quotes the lowered word, "max" for
  // "MAX".
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto parsed = parse_reasoning_effort(lowered);
  if (!parsed)
    return raise_runtime_error(fmt::format(
        "unknown reasoning effort {}: use off, low, medium, or high", text::debug_quote(lowered)));
  // Held until the function returns, so the assignment is covered.
  Exclusive<Model> model(self);
  if (!model) return nullptr;
  model->effort = *parsed;
  return self_ref(self);
}

// `None` means that no window is known, which differs from a window of 0.
PyObject* model_get_context_window(PyObject* self, PyObject*) {
  const auto& window = value_of<Model>(self).context_window;
  if (!window) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*window);
}

// Gives back one of the words that `reasoning_effort` accepts, so the result can be passed to
// another model.
PyObject* model_get_reasoning_effort(PyObject* self, PyObject*) {
  return new_str(to_string(value_of<Model>(self).effort));
}

// The window is printed bare, as a number or `None`, while the name and the effort are quoted as
// strings.
PyObject* model_repr(PyObject* self) {
  const Model& m = value_of<Model>(self);
  const std::string window = m.context_window ? std::to_string(*m.context_window) : "None";
  return new_str(fmt::format("Model(name={}, context_window={}, reasoning_effort={})",
                             text::debug_quote(m.name), window,
                             text::debug_quote(to_string(m.effort))));
}

// The plain names set a value and the `get_` names read one. A converter such as `U64` or `Str`
// follows the function when it takes an argument and must match that parameter's type.
PyMethodDef kModelMethods[] = {
    method<"from_env()\n--\n\nRead the model name from the environment, plus the context "
           "window when\n`MODEL_CONTEXT_WINDOW` is set."
           "\n\nThe name: `MODEL`, else the variable of the provider\n"
           "`Provider.from_env()` chooses: `ANTHROPIC_MODEL` (default\n"
           "\"claude-sonnet-4-20250514\"), `OPENAI_MODEL` (\"gpt-4o\"), `MISTRAL_MODEL`\n"
           "(\"mistral-medium-2508\") or `LITELLM_MODEL` (\"claude-sonnet-4-20250514\").\n"
           "`MODEL_CONTEXT_WINDOW` counts only as a positive whole number; any other\n"
           "value is ignored and the built-in table applies.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: no provider variable is set.",
           model_from_env>(),
    method<"get_name($self)\n--\n\nThe resolved model name.", model_get_name>(),
    method<"context_window($self, size)\n--\n\nSet the context window size for a model, in "
           "tokens."
           "\n\nCompaction starts at `Policy.compaction_threshold` of it.\n"
           "\n"
           "Args:\n"
           "    size: the window, in tokens.\n"
           "\n"
           "Raises:\n"
           "    OverflowError: the size is negative or too large.",
           model_context_window, U64>(),
    method<"reasoning_effort($self, effort)\n--\n\nSet the reasoning level: `\"off\"`, "
           "`\"low\"`, `\"medium\"`, or `\"high\"`."
           "\n\nArgs:\n"
           "    effort: \"off\", \"low\", \"medium\" or \"high\", in any case.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: another word (\"unknown reasoning effort ...\").",
           model_reasoning_effort, Str>(),
    method<"get_context_window($self)\n--\n\nGet the configured window size, in tokens."
           "\n\nReturns:\n"
           "    The window in tokens, or `None` when none is known: then the\n"
           "    conversation is compacted only when the service refuses a request\n"
           "    as too long.",
           model_get_context_window>(),
    method<"get_reasoning_effort($self)\n--\n\nGet the configured effort."
           "\n\nReturns:\n"
           "    \"off\", \"low\", \"medium\" or \"high\".",
           model_get_reasoning_effort>(),
    kMethodsEnd,
};

// `Str` converts `name` for `model_construct`; the window and the effort have no keyword here and
// are set through the methods.
constexpr Constructor kModelConstructor = constructor<
    "Model(name)\n--\n\nA model name, with an optional context window size and "
    "reasoning level,\npassed to `.model(...)`."
    "\n\nArgs:\n"
    "    name: the model's name, as the service knows it. Its context window\n"
    "        comes from the built-in table by name (none for a name the\n"
    "        table does not know; set one with `context_window`); reasoning\n"
    "        is off.",
    model_construct, Str>();

}  // namespace

// The spec is written out by hand since there is no `Constructor` for this class: Python code gets
// a `Provider` from the provider functions or `Provider.from_env()`. It is static, so it stays in
// place for the life of the process.
PyTypeObject* provider_type() {
  static const ClassSpec spec{"Provider", "An LLM provider, passed to `.provider(...)`.",
                              kProviderMethods, provider_repr, nullptr};
  return class_type<ProviderHandle>(spec);
}

// Also used by `model_from_env`, so its models have the same type as those built by calling
// `Model`.
PyTypeObject* model_type() {
  return class_type<Model>(kModelConstructor.spec(kModelMethods, model_repr));
}

// What every provider function's docstring says of `base_url` and `timeout`.
#define TARNWICK_BASE_URL_DOC                                                      \
  "Requests go to `base_url` followed by the protocol's path, which starts\n"      \
  "with \"/v1\"; when the path of `base_url` already ends in \"/v1\" (as other\n"  \
  "clients want it written, e.g. \"http://localhost:8080/v1\"), that \"/v1\" is\n" \
  "not added again, and a `base_url` ending in \"/\" gets no second \"/\".\n"      \
  "`timeout` limits one request, in seconds (0: no limit; default 600)."
// The rest of each provider function's docstring: the base address rule, then its arguments.
#define TARNWICK_PROVIDER_DOC(key, address)                                    \
  "\n" TARNWICK_BASE_URL_DOC                                                   \
  "\n\nArgs:\n"                                                                \
  "    api_key: the key, sent as " key                                         \
  ".\n"                                                                        \
  "    base_url: the service's address. Default: " address                     \
  ".\n"                                                                        \
  "    timeout: seconds one request may take; 0 for no limit. Default: 600.\n" \
  "\nRaises:\n"                                                                \
  "    RuntimeError: the key holds a control character.\n"                     \
  "    ValueError: `base_url` holds a null character, or `timeout` is\n"       \
  "        negative or not finite."

// The macros expand to string literals that join with their neighbours, giving each function one
// docstring. The converters match the parameters of `provider_function` after the first: a
// required key, an address that may be `None`, and a limit. `Timeout` here is the converter that
// yields `Seconds`, not the client's `pv::Timeout`.
PyMethodDef kProviderFunctions[] = {
    function<
        "Anthropic(api_key, base_url=None, timeout=None)\n--\n\n"
        "A provider speaking the Anthropic messages protocol (path\n"
        "\"/v1/messages\"; default address https://api.anthropic.com).\n" TARNWICK_PROVIDER_DOC(
            "`x-api-key`", "https://api.anthropic.com"),
        provider_function<Kind::Anthropic>, Str, OptStr, NoneOr<Timeout>>(),
    function<"OpenAi(api_key, base_url=None, timeout=None)\n--\n\n"
             "A provider speaking the OpenAI chat-completions protocol (path\n"
             "\"/v1/chat/completions\"; default address "
             "https://api.openai.com).\n" TARNWICK_PROVIDER_DOC("a bearer token",
                                                                "https://api.openai.com"),
             provider_function<Kind::OpenAi>, Str, OptStr, NoneOr<Timeout>>(),
    function<"Mistral(api_key, base_url=None, timeout=None)\n--\n\n"
             "A provider speaking the chat-completions protocol to Mistral (path\n"
             "\"/v1/chat/completions\"; default address "
             "https://api.mistral.ai).\n" TARNWICK_PROVIDER_DOC("a bearer token",
                                                                "https://api.mistral.ai"),
             provider_function<Kind::Mistral>, Str, OptStr, NoneOr<Timeout>>(),
    function<"LiteLlm(api_key, base_url=None, timeout=None)\n--\n\n"
             "A provider speaking the chat-completions protocol to a LiteLLM proxy\n"
             "(path \"/v1/chat/completions\"; default address "
             "http://localhost:4000).\n" TARNWICK_PROVIDER_DOC("a bearer token",
                                                               "http://localhost:4000"),
             provider_function<Kind::LiteLlm>, Str, OptStr, NoneOr<Timeout>>(),
    kMethodsEnd,
};
#undef TARNWICK_PROVIDER_DOC
#undef TARNWICK_BASE_URL_DOC

}  // namespace tarnwick::py
