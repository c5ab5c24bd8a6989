// The stream decoders with frame recovery: any bytes as a streamed reply body of either
// protocol (the first byte chooses it and the chunk sizes), split into lines by `LineBuffer`,
// each data line decoded into a `ResponseBuilder`, the response assembled and, as the
// chat-completions client does, run through tool-call frame recovery. Checks that nothing
// crashes, that the chunking of the bytes never changes the response, and that recovery gives
// no id to more calls than the stream did (a new call gets an id of its own).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "providers/anthropic.hpp"
#include "providers/frames.hpp"
#include "providers/openai.hpp"
#include "providers/stream.hpp"
#include "tools/tool.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::providers;

void check(bool ok) {
  if (!ok) std::abort();
}

// The response the bytes make when they arrive in chunks of `chunk` bytes (0: whole).
std::optional<ModelResponse> assemble(std::string_view body, bool anthropic, std::size_t chunk) {
  ResponseBuilder builder(ignore_stream_events());
  LineBuffer lines;
  DataLineReader events;
  bool failed = false;
  auto on_line = [&](std::string_view line) {
    if (failed) return;
    const EventJson* event = events.read(line);
    if (event == nullptr) return;
    auto error = anthropic ? AnthropicMessages::decode(*event, builder)
                           : OpenAiChat::decode(*event, builder);
    if (error) failed = true;
  };
  const std::size_t step = chunk == 0 ? body.size() + 1 : chunk;
  for (std::size_t at = 0; at < body.size() && !failed; at += step)
    if (!lines.feed(body.substr(at, step), on_line)) failed = true;
  if (!failed && !lines.pending().empty()) on_line(lines.pending());
  if (failed) return std::nullopt;
  auto response = std::move(builder).into_response();
  if (!response) return std::nullopt;
  return std::move(*response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool anthropic = (data[0] & 1) != 0;
  const std::size_t chunk = 1 + (data[0] >> 1) % 17;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto whole = assemble(body, anthropic, 0);
  auto chunked = assemble(body, anthropic, chunk);
  check(whole.has_value() == chunked.has_value());
  if (!whole) return 0;
  check(*whole == *chunked);

  static const ModelRequest request = [] {
    ModelRequest r;
    r.tools = {tools::Tool::create("read_file").description("d"),
               tools::Tool::create("write_file").description("d")};
    return r;
  }();
  ModelResponse response = std::move(*whole);
  auto ids = [](const ModelResponse& r) {
    std::map<std::string, int> out;
    for (const auto& block : r.content)
      if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) ++out[use->id];
    return out;
  };
  const auto before = ids(response);
  FrameRecovery recovery(request, response, ignore_stream_events());
  recovery.recover_response();
  for (const auto& [id, n] : ids(response)) {
    auto was = before.find(id);
    check(n <= (was == before.end() ? 1 : std::max(1, was->second)));
  }
  return 0;
}
