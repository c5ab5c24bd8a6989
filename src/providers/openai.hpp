// The OpenAI chat-completions protocol: the request body, the chunk decoder and the
// service's error bodies (`OpenAiChat`, I/O-free), and the clients that speak it: `OpenAi`
// and `LiteLlm` (also Mistral and any compatible proxy). They differ only in construction.
// Every response goes through tool-call frame recovery (providers/frames.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/endpoint.hpp"
#include "providers/provider.hpp"
#include "providers/stream.hpp"

namespace tarnwick::providers {

struct OpenAiChat {
  static constexpr std::string_view kPath = "/v1/chat/completions";

  static Json serialize(const ModelRequest& request);
  // The bytes of `serialize` written compact, written directly (no document is built), with
  // the tool declarations kept from earlier requests.
  static std::string body_text(const ModelRequest& request);
  // One chunk into the builder; a chunk carrying a top-level "error" ends the call.
  static std::optional<ProviderError> decode(const EventJson& chunk, ResponseBuilder& builder);
  // Status 400 with error code "content_filter" or "model_not_found".
  static std::optional<ProviderError> classify_error(std::uint16_t status, std::string_view body);
};

// The call of this protocol: the streamed call, then frame recovery with the request's tools
// and messages. The body is built by the caller (at `respond` time).
boost::asio::awaitable<ResponseResult> openai_call(Endpoint endpoint, http::Request http_request,
                                                   ModelRequest request, OnStreamEvent on_event);

// The request of this protocol for `endpoint` (body, content type, bearer authorization).
http::Request openai_request(const Endpoint& endpoint, const ModelRequest& request);

class OpenAi final : public ProviderLike {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com";

  explicit OpenAi(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  static std::expected<OpenAi, ProviderError> create(
      std::string api_key, std::string base_url = std::string(kDefaultBaseUrl),
      const Environment& env = Environment::process());
  // Key from OPENAI_API_KEY (required), base URL from OPENAI_BASE_URL or the default.
  static std::expected<OpenAi, ProviderError> from_env(
      const Environment& env = Environment::process());

  std::expected<void, ProviderError> timeout(Timeout t) { return endpoint_.set_timeout(t); }
  OpenAi& base_url(std::string url) & { return endpoint_.base_url(std::move(url)), *this; }
  const Endpoint& endpoint() const { return endpoint_; }

  boost::asio::awaitable<ResponseResult> respond(ModelRequest request,
                                                 OnStreamEvent on_event) const override;

 private:
  Endpoint endpoint_;
};

class LiteLlm final : public ProviderLike {
 public:
  // A local LiteLLM proxy over plain HTTP.
  static constexpr std::string_view kDefaultBaseUrl = "http://localhost:4000";
  static constexpr std::string_view kMistralBaseUrl = "https://api.mistral.ai";

  explicit LiteLlm(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  // The empty key is sent as "Bearer " with nothing after it.
  static std::expected<LiteLlm, ProviderError> create(
      std::string api_key, std::string base_url = std::string(kDefaultBaseUrl),
      const Environment& env = Environment::process());

  std::expected<void, ProviderError> timeout(Timeout t) { return endpoint_.set_timeout(t); }
  LiteLlm& base_url(std::string url) & { return endpoint_.base_url(std::move(url)), *this; }
  const Endpoint& endpoint() const { return endpoint_; }

  boost::asio::awaitable<ResponseResult> respond(ModelRequest request,
                                                 OnStreamEvent on_event) const override;

 private:
  Endpoint endpoint_;
};

}  // namespace tarnwick::providers
