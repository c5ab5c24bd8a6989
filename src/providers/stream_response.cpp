// The streamed call: the request sent, the body's lines decoded into a ResponseBuilder. Kept
// apart from the I/O-free readers of stream.cpp, whose code is the hot path of every reply.
#include "providers/stream.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time.hpp"
#include "text/text.hpp"

namespace tarnwick::providers {

namespace asio = boost::asio;

std::optional<ProviderError> refuse_non_stream(const http::Headers& headers) {
  if (const auto* coding = http::find_header(headers, "content-encoding")) {
    const std::string value = text::to_lower(text::trim(coding->value));
    if (!value.empty() && value != "identity")
      return ProviderError::response_malformed(fmt::format(
          "the service answered in the content coding {}, which was not asked for, instead of "
          "an event stream",
          text::debug_quote(coding->value)));
  }
  const auto* type = http::find_header(headers, "content-type");
  if (type == nullptr) return std::nullopt;
  // Only the type and subtype count: parameters a service adds are not ours to judge.
  const std::string_view value = type->value;
  if (text::to_lower(text::trim(value.substr(0, value.find(';')))) == "text/event-stream")
    return std::nullopt;
  return ProviderError::response_malformed(
      fmt::format("the service answered with the content type {} instead of an event stream "
                  "(text/event-stream)",
                  text::debug_quote(type->value)));
}

namespace {

// How long decoding runs before it lets the strand's other work have a turn: a race this call
// is in (the run draining, a caller's time limit) is decided at a suspension, and a body that
// keeps arriving faster than it is decoded would otherwise never give one.
constexpr std::chrono::milliseconds kDecodingSlice{10};
// The clock is read once this much has been decoded since it was last read, not per chunk (a
// service may send a byte at a time).
constexpr std::size_t kSliceCheckBytes = 16 << 10;

// How long the rest of a body is read after the end of the message. A service sends the
// body's own end at once (the last chunk of a chunked body, the end of an HTTP/2 stream), and
// a body that ends is what lets the connection serve the next call; one that goes on sending,
// or holds the connection open, is cut off after this.
constexpr std::chrono::milliseconds kAfterTheEnd{250};

asio::awaitable<void> read_to_the_end(http::Response& response) {
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) co_return;
  }
}

// Reads the rest of the body and drops it, for at most kAfterTheEnd. What has arrived is taken
// without a timer (normally the body's end is there already), but only a little of it: a body
// that never stops arriving is read under the timer.
asio::awaitable<void> drop_the_rest(http::Response& response) {
  for (int taken = 0; taken < 4 && response.ready(); ++taken) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) co_return;
  }
  auto rest = runtime::timeout(kAfterTheEnd, read_to_the_end(response));
  (void)co_await std::move(rest);
}

}  // namespace

asio::awaitable<ResponseResult> stream_response(Endpoint endpoint, http::Request request,
                                                ClassifyError classify, Decoder decode,
                                                DoneLine done, OnStreamEvent on_event) {
  using Clock = std::chrono::steady_clock;
  auto sending = endpoint.send(std::move(request), classify);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::Response response = std::move(*sent);
  if (auto refused = refuse_non_stream(response.headers()))
    co_return std::unexpected(endpoint.scrub(std::move(*refused)));
  ResponseBuilder builder(on_event);
  LineBuffer lines;
  DataLineReader events;
  std::optional<ProviderError> failed;
  auto on_line = [&](std::string_view line) {
    // Nothing after the end of the message belongs to the reply.
    if (failed || builder.ended()) return;
    if (const EventJson* event = events.read(line)) {
      failed = decode(*event, builder);
    } else if (done == DoneLine::EndsTheMessage && line.find("[DONE]") != std::string_view::npos &&
               is_done_line(line)) {
      builder.set_ended();
    }
    if (!failed && builder.over_cap())
      failed = ProviderError::response_malformed(fmt::format(
          "the reply exceeds {} MiB, the most one reply may hold; the rest was not read",
          ResponseBuilder::kMaxReplyBytes >> 20));
  };
  auto slice_start = Clock::now();
  std::size_t unchecked = 0;
  while (!builder.ended()) {
    auto chunk = co_await response.next_chunk();
    if (!chunk)
      co_return std::unexpected(
          endpoint.scrub(ProviderError::stream_interrupted(chunk.error().message())));
    if (!*chunk) break;
    if (!lines.feed(**chunk, on_line))
      co_return std::unexpected(
          ProviderError::stream_interrupted("a stream line exceeds 64 MiB without a line feed"));
    if (failed) co_return std::unexpected(endpoint.scrub(std::move(*failed)));
    unchecked += (*chunk)->size();
    if (unchecked < kSliceCheckBytes) continue;
    unchecked = 0;
    if (Clock::now() - slice_start >= kDecodingSlice) {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      slice_start = Clock::now();
    }
  }
  // What follows the end of the message is never decoded. A service that goes on sending or
  // holds the connection open is not waited for: the exchange is dropped, and its connection,
  // unfinished, closed rather than used again.
  if (builder.ended()) co_await drop_the_rest(response);
  response.abandon();
  // What follows the last line feed is an unfinished event, never read. Without the
  // protocol's stop reason or end of message the reply was cut short, however cleanly the
  // body closed.
  if (!builder.complete())
    co_return std::unexpected(ProviderError::stream_interrupted(
        "the stream ended before the end of the message: the reply is incomplete"));
  auto result = std::move(builder).into_response();
  if (result)
    if (auto cut = truncated_call(*result))
      report(on_event, StreamEvent::ToolCallDeclined{
                           std::get<ContentBlock::ToolUse>(result->content[*cut].value).name,
                           ToolDeclineKind::OutputTruncated});
  co_return result;
}

}  // namespace tarnwick::providers
