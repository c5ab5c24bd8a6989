#include "providers/stream.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <simdjson.h>

#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick::providers {

namespace {

constexpr std::string_view kData = "data:";

// The data of a "data:" line, trimmed; none for other lines. Invalid UTF-8 is repaired into
// `repaired`, which the answer may then point into.
std::optional<std::string_view> data_of(std::string_view line, std::string& repaired) {
  if (!text::is_valid_utf8(line)) {
    repaired = text::lossy_utf8(line);
    line = repaired;
  }
  line = text::trim(line);
  if (!line.starts_with(kData)) return std::nullopt;
  return text::trim_start(line.substr(kData.size()));
}

}  // namespace

struct DataLineReader::State {
  simdjson::dom::parser parser;
  simdjson::dom::element event;
  std::string repaired;
  std::string rewritten;
  bool allocated = false;
};

// A parser and its buffers outlive the stream: each thread keeps a few for the next streams it
// starts, so a request allocates none (its buffers are past the allocator's per-thread cache
// and take its locks). One grown past kKeptCapacity by a long line is let go.
constexpr std::size_t kKeptPerThread = 4;
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

std::vector<std::unique_ptr<DataLineReader::State>>& DataLineReader::kept() {
  thread_local std::vector<std::unique_ptr<State>> states;
  return states;
}

DataLineReader::DataLineReader() {
  auto& states = kept();
  if (states.empty()) {
    state_ = std::make_unique<State>();
  } else {
    state_ = std::move(states.back());
    states.pop_back();
  }
}

DataLineReader::~DataLineReader() {
  auto& states = kept();
  if (!state_ || states.size() >= kKeptPerThread || state_->parser.capacity() > kKeptCapacity)
    return;
  state_->repaired.clear();
  state_->rewritten.clear();
  states.push_back(std::move(state_));
}

const EventJson* DataLineReader::read(std::string_view line) {
  State& s = *state_;
  auto data = data_of(line, s.repaired);
  if (!data || *data == "[DONE]") return nullptr;
  // The first line sets the nesting limit (the full reader's); the parser then grows its
  // buffers to the longest line read and keeps them.
  if (!s.allocated) {
    if (s.parser.allocate(std::max<std::size_t>(data->size(), 1024), json::kMaxDepth) !=
        simdjson::SUCCESS)
      return nullptr;
    s.allocated = true;
  }
  if (s.parser.parse(data->data(), data->size()).get(s.event) == simdjson::SUCCESS)
    return &s.event;
  // The full reader reads a few numbers this parser refuses (integers past 64 bits, as
  // doubles): what it reads is written back in its own form and read again.
  auto full = json::parse(*data);
  if (!full) return nullptr;
  s.rewritten.clear();
  json::write_compact(s.rewritten, *full);
  if (s.parser.parse(s.rewritten.data(), s.rewritten.size()).get(s.event) != simdjson::SUCCESS)
    return nullptr;
  return &s.event;
}

bool is_done_line(std::string_view bytes) {
  std::string repaired;
  auto data = data_of(bytes, repaired);
  return data && *data == "[DONE]";
}

namespace {

// The arguments as one JSON document; none for text that is blank or no document.
std::optional<Json> parsed_arguments(const std::string& arguments) {
  if (text::trim(arguments).empty()) return std::nullopt;
  auto parsed = json::parse(arguments);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

ContentBlock Block::into_content() && {
  struct Visit {
    ContentBlock operator()(ToolCall& c) const {
      Json input;
      if (auto parsed = parsed_arguments(c.arguments)) {
        input = std::move(*parsed);
      } else if (text::trim(c.arguments).empty()) {
        input = Json::object();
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
  grow(text.size());
  Block::Text* last = blocks_.empty() ? nullptr : std::get_if<Block::Text>(&blocks_.back().value);
  if (last != nullptr) {
    last->text.append(text);
  } else {
    grow(sizeof(Block));
    blocks_.push_back(Block{Block::Text{std::string(text)}});
  }
  report(on_event_, StreamEvent::TextChunk{std::string(text)});
}

Block::Thinking& ResponseBuilder::thinking_block() {
  if (!blocks_.empty())
    if (auto* t = std::get_if<Block::Thinking>(&blocks_.back().value)) return *t;
  grow(sizeof(Block));
  blocks_.push_back(Block{Block::Thinking{}});
  return std::get<Block::Thinking>(blocks_.back().value);
}

void ResponseBuilder::add_thinking(std::string_view text) {
  if (text.empty()) return;
  grow(text.size());
  thinking_block().thinking.append(text);
}

void ResponseBuilder::add_signature(std::string_view text) {
  if (text.empty()) return;
  grow(text.size());
  thinking_block().signature.append(text);
}

void ResponseBuilder::add_redacted_thinking(std::string data) {
  grow(sizeof(Block) + data.size());
  blocks_.push_back(Block{Block::RedactedThinking{std::move(data)}});
}

Block::ToolCall* ResponseBuilder::find_call(ToolKey key) {
  auto it = calls_.find(key);
  if (it == calls_.end()) return nullptr;
  return &std::get<Block::ToolCall>(blocks_[it->second].value);
}

void ResponseBuilder::index_ids() {
  ids_indexed_ = true;
  for (const auto& [key, at] : calls_)
    if (const auto& id = std::get<Block::ToolCall>(blocks_[at].value).id; !id.empty())
      ids_.emplace(id, at);
}

void ResponseBuilder::set_call_id(std::size_t at, std::string_view id) {
  auto& call = std::get<Block::ToolCall>(blocks_[at].value);
  if (ids_indexed_ && call.id != id) {
    if (auto it = ids_.find(std::pair<std::string_view, std::size_t>(call.id, at));
        it != ids_.end())
      ids_.erase(it);
    ids_.emplace(std::string(id), at);
  }
  call.id = std::string(id);
}

ToolKey ResponseBuilder::open_tool_call(std::optional<std::uint64_t> index, std::string_view id,
                                        std::string_view name) {
  ToolKey key;
  if (index) {
    key = ToolKey::index(*index);
  } else if (!id.empty()) {
    if (!ids_indexed_) index_ids();
    // The first call with this id: the first (id, block) pair at or after (id, 0).
    auto it = ids_.lower_bound(std::pair<std::string_view, std::size_t>(id, 0));
    if (it != ids_.end() && it->first == id) {
      key = std::get<Block::ToolCall>(blocks_[it->second].value).key;
    } else {
      key = ToolKey::ordinal(calls_.size());
    }
  } else {
    key = last_call_ ? std::get<Block::ToolCall>(blocks_[*last_call_].value).key
                     : ToolKey::ordinal(0);
  }
  if (find_call(key) == nullptr) new_call(key);
  const std::size_t at = calls_.at(key);
  if (!id.empty()) {
    grow(id.size());
    set_call_id(at, id);
  }
  if (!name.empty()) {
    grow(name.size());
    std::get<Block::ToolCall>(blocks_[at].value).name = std::string(name);
  }
  return key;
}

Block::ToolCall& ResponseBuilder::new_call(ToolKey key) {
  grow(sizeof(Block));
  const std::size_t at = blocks_.size();
  blocks_.push_back(Block{Block::ToolCall{key, {}, {}, {}}});
  calls_.emplace(key, at);
  last_call_ = at;
  return std::get<Block::ToolCall>(blocks_.back().value);
}

void ResponseBuilder::add_arguments(ToolKey key, std::string_view fragment) {
  Block::ToolCall* call = find_call(key);
  if (call == nullptr) call = &new_call(key);
  std::string& so_far = call->arguments;
  if (!so_far.empty() && fragment.size() >= so_far.size() && fragment.starts_with(so_far)) {
    grow(fragment.size() - so_far.size());
    so_far.append(fragment.substr(so_far.size()));
  } else {
    grow(fragment.size());
    so_far.append(fragment);
  }
}

ResponseResult ResponseBuilder::into_response() && {
  if (context_exceeded_)
    return std::unexpected(ProviderError::context_window_exceeded(
        "the model reported the request exceeds its context window"));
  // Arguments the output limit cut stay the text the model wrote, also when it wrote none
  // (blank arguments otherwise read as no arguments, {}).
  std::optional<std::string> cut_blank;
  if (status_ == ResponseStatus::OutputTruncated && !blocks_.empty())
    if (const auto* last = std::get_if<Block::ToolCall>(&blocks_.back().value);
        last && text::trim(last->arguments).empty())
      cut_blank = last->arguments;
  ModelResponse out;
  out.content.reserve(blocks_.size());
  for (auto& b : blocks_) out.content.push_back(std::move(b).into_content());
  if (cut_blank)
    std::get<ContentBlock::ToolUse>(out.content.back().value).input = Json(std::move(*cut_blank));
  out.model = model_.empty() ? std::string("unknown") : std::move(model_);
  out.input_tokens = input_tokens_;
  out.output_tokens = output_tokens_;
  out.status = status_;
  return out;
}

}  // namespace tarnwick::providers
