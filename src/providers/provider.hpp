// The model-call seam: a `ModelRequest`, the `ProviderLike` interface every model client
// implements, and `Provider`, the shared handle agents hold.
//
//   Provider p = Provider::of(client);
//   auto on_event = providers::on_stream_event([](const StreamEvent& e) { ... });
//   auto call = p.respond(std::move(request), on_event); // the request body is built here
//   std::expected<ModelResponse, ProviderError> r = co_await std::move(call);
//
// `respond` builds the protocol's body at once and returns a lazy operation; sending, reading
// and assembling happen when it is awaited. Dropping (or cancelling) the unfinished operation
// abandons the HTTP exchange. `on_event` is called on the worker that runs the operation,
// never concurrently for one call: `TextChunk`s while the reply streams in, then (OpenAI
// protocol only) the frame-recovery decisions once the stream has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/env_lookup.hpp"
#include "providers/error.hpp"
#include "providers/types.hpp"
#include "tools/tool.hpp"

namespace tarnwick {

// One model request, consumed by the call that sends it.
struct ModelRequest {
  std::string model;
  std::string system;  // may be empty
  std::vector<Message> messages;
  // Declared by name, description and argument schema; a tool without a description cannot
  // be sent.
  std::vector<Tool> tools;
  std::optional<std::uint32_t> max_tokens;  // none sends no limit
  ReasoningEffort effort = ReasoningEffort::Off;
};

using ResponseResult = std::expected<ModelResponse, ProviderError>;

namespace providers {

using StreamEventFunction = std::function<void(const StreamEvent&)>;
// The shared stream callback of one call: thread-safe to call, never null once made by
// `on_stream_event`.
using OnStreamEvent = std::shared_ptr<const StreamEventFunction>;

inline OnStreamEvent on_stream_event(StreamEventFunction f) {
  return std::make_shared<const StreamEventFunction>(std::move(f));
}
// A callback that ignores every event.
OnStreamEvent ignore_stream_events();
// Calls `sink` with `event` when there is a sink.
inline void report(const OnStreamEvent& sink, const StreamEvent& event) {
  if (sink && *sink) (*sink)(event);
}

}  // namespace providers

// What every model client implements.
class ProviderLike {
 public:
  virtual ~ProviderLike() = default;
  // Builds the request body now and returns the operation that sends it, streams the reply
  // and assembles it. The operation must own everything it uses (it may outlive `*this`'s
  // caller, never `*this`'s shared handles): implementations copy their endpoint into it.
  virtual boost::asio::awaitable<ResponseResult> respond(
      ModelRequest request, providers::OnStreamEvent on_event) const = 0;
};

// A shared handle to one model client: cheap to copy, usable from any thread, never changed
// after it is made.
class Provider {
 public:
  explicit Provider(std::shared_ptr<const ProviderLike> client) : client_(std::move(client)) {}

  template <class Client>
  requires std::derived_from<Client, ProviderLike>
  static Provider of(Client client) {
    return Provider(std::make_shared<const Client>(std::move(client)));
  }

  // The client chosen from the environment (providers/environment.hpp).
  static std::expected<Provider, ProviderError> from_env(
      const providers::Environment& env = providers::Environment::process());

  // `ProviderLike::respond` of the client; the operation keeps the client alive.
  boost::asio::awaitable<ResponseResult> respond(ModelRequest request,
                                                 providers::OnStreamEvent on_event) const;

  // Checks that the service accepts a request for `model`: one call with an empty system
  // prompt, the single message "ping", no tools, no output limit, effort off, events
  // ignored. Any response is success; a failure is returned unchanged.
  boost::asio::awaitable<std::expected<void, ProviderError>> verify(std::string model) const;

  const std::shared_ptr<const ProviderLike>& client() const { return client_; }

 private:
  std::shared_ptr<const ProviderLike> client_;
};

}  // namespace tarnwick
