// The Anthropic messages protocol: the request body, the event-stream decoder and the
// service's own error bodies (`AnthropicMessages`, I/O-free), and the `Anthropic` client that
// joins them to the streamed call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/endpoint.hpp"
#include "providers/provider.hpp"
#include "providers/stream.hpp"

namespace tarnwick::providers {

struct AnthropicMessages {
  static constexpr std::string_view kPath = "/v1/messages";
  static constexpr std::string_view kVersion = "2023-06-01";
  // Sent when the request sets no limit (the service refuses requests without one); models
  // whose output is capped lower get their cap.
  static constexpr std::uint32_t kDefaultMaxTokens = 8192;
  static constexpr std::uint32_t kClaude3MaxTokens = 4096;

  // The request body; every object's keys sorted. Tools are declared with their description
  // (the client refuses tools without one before calling this).
  static Json serialize(const ModelRequest& request);
  // The bytes of `serialize` written compact, written directly (no document is built), with
  // the tool declarations kept from earlier requests.
  static std::string body_text(const ModelRequest& request);
  // One stream event into the builder; the service's "error" event ends the call.
  static std::optional<ProviderError> decode(const EventJson& event, ResponseBuilder& builder);
  // Status 400 with an error of type "not_found_error": ModelNotFound.
  static std::optional<ProviderError> classify_error(std::uint16_t status, std::string_view body);
  // The output limit sent for `request`.
  static std::uint32_t max_tokens_for(const ModelRequest& request);
};

class Anthropic final : public ProviderLike {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";

  explicit Anthropic(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  static std::expected<Anthropic, ProviderError> create(
      std::string api_key, std::string base_url = std::string(kDefaultBaseUrl),
      const Environment& env = Environment::process());
  // Key from ANTHROPIC_API_KEY (required), base URL from ANTHROPIC_BASE_URL or the default.
  static std::expected<Anthropic, ProviderError> from_env(
      const Environment& env = Environment::process());

  // Replaces the timeout and builds a new client (zero: no limit).
  std::expected<void, ProviderError> timeout(Timeout t) { return endpoint_.set_timeout(t); }
  Anthropic& base_url(std::string url) & { return endpoint_.base_url(std::move(url)), *this; }
  const Endpoint& endpoint() const { return endpoint_; }

  boost::asio::awaitable<ResponseResult> respond(ModelRequest request,
                                                 OnStreamEvent on_event) const override;

 private:
  Endpoint endpoint_;
};

// The first tool without a description, as the error that refuses sending it.
std::optional<ProviderError> undescribed_tool(const ModelRequest& request);

// A ready operation yielding `error` (nothing is sent).
boost::asio::awaitable<ResponseResult> fail_at_once(ProviderError error);

}  // namespace tarnwick::providers
