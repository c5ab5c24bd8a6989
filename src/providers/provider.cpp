/*
 * Starts calls on a shared model client and wraps each in a coroutine that holds the client's
 * handle until the call is done. The client's own `respond` runs at once; the wrapper then awaits
 * what it returned. `verify` takes the same path with a small fixed request and keeps just success
 * or the error.
 */
#include "providers/provider.hpp"

namespace tarnwick {

namespace providers {
// Built on first use, which C++ makes thread-safe for a local static; callers share the one
// function.
OnStreamEvent ignore_stream_events() {
  static const OnStreamEvent ignore = on_stream_event([](const StreamEvent&) {});
  return ignore;
}
}  // namespace providers

namespace {

// The client handle travels in the frame, so the call keeps it alive however the Provider
// that started it is dropped.
boost::asio::awaitable<ResponseResult> respond_owned(
    [[maybe_unused]] std::shared_ptr<const ProviderLike> client,
    boost::asio::awaitable<ResponseResult> call) {
  co_return co_await std::move(call);
}

boost::asio::awaitable<std::expected<void, ProviderError>> verify_owned(
    [[maybe_unused]] std::shared_ptr<const ProviderLike> client,
    boost::asio::awaitable<ResponseResult> call) {
  auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::expected<void, ProviderError>();
}

ModelRequest ping_request(std::string model) {
  ModelRequest request;
  request.model = std::move(model);
  request.messages.push_back(Message::user("ping"));
  return request;
}

}  // namespace

// Not a coroutine, so the client builds its request body here, before the result is awaited.
boost::asio::awaitable<ResponseResult> Provider::respond(ModelRequest request,
                                                         providers::OnStreamEvent on_event) const {
  auto call = client_->respond(std::move(request), std::move(on_event));
  return respond_owned(client_, std::move(call));
}

boost::asio::awaitable<std::expected<void, ProviderError>> Provider::verify(
    std::string model) const {
  auto call = client_->respond(ping_request(std::move(model)), providers::ignore_stream_events());
  return verify_owned(client_, std::move(call));
}

}  // namespace tarnwick
