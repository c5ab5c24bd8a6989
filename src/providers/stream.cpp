#include "providers/stream.hpp"

#include "text/text.hpp"

namespace tarnwick::providers {

namespace asio = boost::asio;

std::optional<Json> read_data_line(std::string_view bytes) {
  std::string repaired;
  std::string_view line = bytes;
  if (!text::is_valid_utf8(line)) {
    repaired = text::lossy_utf8(line);
    line = repaired;
  }
  line = text::trim(line);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return std::nullopt;
  line = text::trim_start(line.substr(kData.size()));
  if (line == "[DONE]") return std::nullopt;
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

ContentBlock Block::into_content() && {
  struct Visit {
    ContentBlock operator()(ToolCall& c) const {
      Json input;
      if (text::trim(c.arguments).empty()) {
        input = Json::object();
      } else if (auto parsed = json::parse(c.arguments)) {
        input = std::move(*parsed);
      } else {
        input = Json(std::move(c.arguments));
      }
      return ContentBlock::ToolUse{std::move(c.id), std::move(c.name), std::move(input)};
    }
    ContentBlock operator()(Text& t) const { return ContentBlock::Text{std::move(t.text)}; }
    ContentBlock operator()(Thinking& t) const {
      return ContentBlock::Thinking{std::move(t.thinking), std::move(t.signature)};
    }
    ContentBlock operator()(RedactedThinking& r) const {
      return ContentBlock::RedactedThinking{std::move(r.data)};
    }
  };
  return std::visit(Visit{}, value);
}

void ResponseBuilder::add_text(std::string_view text) {
  if (text.empty()) return;
  Block::Text* last = blocks_.empty() ? nullptr : std::get_if<Block::Text>(&blocks_.back().value);
  if (last != nullptr) {
    last->text.append(text);
  } else {
    blocks_.push_back(Block{Block::Text{std::string(text)}});
  }
  report(on_event_, StreamEvent::TextChunk{std::string(text)});
}

Block::Thinking& ResponseBuilder::thinking_block() {
  if (!blocks_.empty())
    if (auto* t = std::get_if<Block::Thinking>(&blocks_.back().value)) return *t;
  blocks_.push_back(Block{Block::Thinking{}});
  return std::get<Block::Thinking>(blocks_.back().value);
}

void ResponseBuilder::add_thinking(std::string_view text) {
  if (text.empty()) return;
  thinking_block().thinking.append(text);
}

void ResponseBuilder::add_signature(std::string_view text) {
  if (text.empty()) return;
  thinking_block().signature.append(text);
}

void ResponseBuilder::add_redacted_thinking(std::string data) {
  blocks_.push_back(Block{Block::RedactedThinking{std::move(data)}});
}

Block::ToolCall* ResponseBuilder::find_call(ToolKey key) {
  for (auto& b : blocks_)
    if (auto* c = std::get_if<Block::ToolCall>(&b.value); c && c->key == key) return c;
  return nullptr;
}

ToolKey ResponseBuilder::open_tool_call(std::optional<std::uint64_t> index, std::string_view id,
                                        std::string_view name) {
  ToolKey key;
  if (index) {
    key = ToolKey::index(*index);
  } else if (!id.empty()) {
    std::optional<ToolKey> found;
    std::uint64_t calls = 0;
    for (const auto& b : blocks_)
      if (const auto* c = std::get_if<Block::ToolCall>(&b.value)) {
        ++calls;
        if (!found && c->id == id) found = c->key;
      }
    key = found.value_or(ToolKey::ordinal(calls));
  } else {
    std::optional<ToolKey> last;
    for (const auto& b : blocks_)
      if (const auto* c = std::get_if<Block::ToolCall>(&b.value)) last = c->key;
    key = last.value_or(ToolKey::ordinal(0));
  }
  Block::ToolCall* call = find_call(key);
  if (call == nullptr) {
    blocks_.push_back(Block{Block::ToolCall{key, {}, {}, {}}});
    call = &std::get<Block::ToolCall>(blocks_.back().value);
  }
  if (!id.empty()) call->id = std::string(id);
  if (!name.empty()) call->name = std::string(name);
  return key;
}

void ResponseBuilder::add_arguments(ToolKey key, std::string_view fragment) {
  Block::ToolCall* call = find_call(key);
  if (call == nullptr) {
    blocks_.push_back(Block{Block::ToolCall{key, {}, {}, {}}});
    call = &std::get<Block::ToolCall>(blocks_.back().value);
  }
  std::string& so_far = call->arguments;
  if (!so_far.empty() && fragment.size() >= so_far.size() && fragment.starts_with(so_far)) {
    so_far.append(fragment.substr(so_far.size()));
  } else {
    so_far.append(fragment);
  }
}

ResponseResult ResponseBuilder::into_response() && {
  if (context_exceeded_)
    return std::unexpected(ProviderError::context_window_exceeded(
        "the model reported the request exceeds its context window"));
  ModelResponse out;
  out.content.reserve(blocks_.size());
  for (auto& b : blocks_) out.content.push_back(std::move(b).into_content());
  out.model = model_.empty() ? std::string("unknown") : std::move(model_);
  out.input_tokens = input_tokens_;
  out.output_tokens = output_tokens_;
  out.status = status_;
  return out;
}

asio::awaitable<ResponseResult> stream_response(Endpoint endpoint, http::Request request,
                                                ClassifyError classify, Decoder decode,
                                                OnStreamEvent on_event) {
  auto sending = endpoint.send(std::move(request), classify);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::Response response = std::move(*sent);
  ResponseBuilder builder(std::move(on_event));
  LineBuffer lines;
  std::optional<ProviderError> failed;
  auto on_line = [&](std::string_view line) {
    if (failed) return;
    if (auto event = read_data_line(line)) failed = decode(*event, builder);
  };
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk)
      co_return std::unexpected(
          endpoint.scrub(ProviderError::stream_interrupted(chunk.error().message())));
    if (!*chunk) break;
    if (!lines.feed(**chunk, on_line))
      co_return std::unexpected(
          ProviderError::stream_interrupted("a stream line exceeds 64 MiB without a line feed"));
    if (failed) co_return std::unexpected(endpoint.scrub(std::move(*failed)));
  }
  co_return std::move(builder).into_response();
}

}  // namespace tarnwick::providers
