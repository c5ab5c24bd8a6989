// Reading a streamed reply: the line layer of a server-sent event stream (`LineBuffer`,
// `DataLineReader`), the `ResponseBuilder` into which a protocol's decoder feeds events, and
// the call as a whole (`stream_response`: send, read chunk by chunk, decode, assemble).
//
// The line layer and the builder are I/O-free. Text is reported through `on_event` as soon
// as the chunk holding its line has arrived, so a caller sees the reply while it streams.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "providers/endpoint.hpp"
#include "providers/provider.hpp"

namespace simdjson::dom {
class element;
}

namespace tarnwick::providers {

// One stream event's JSON as the stream reader parsed it: read in place, valid until the
// reader reads its next line.
using EventJson = simdjson::dom::element;

// The unfinished tail of a byte stream, split into lines at line feeds.
class LineBuffer {
 public:
  // A stream line longer than this ends the call.
  static constexpr std::size_t kMaxLine = std::size_t{64} << 20;

  // Adds `chunk` and calls `on_line(std::string_view)` for every line it completes (without
  // its line feed), in order. Only the new bytes are searched. False when the unfinished line
  // has grown past kMaxLine (nothing more should be fed).
  template <class F>
  bool feed(std::string_view chunk, F&& on_line) {
    const void* found = chunk.empty() ? nullptr : ::memrchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
      tail_.append(chunk);
      return tail_.size() <= kMaxLine;
    }
    const std::size_t last =
        static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    if (tail_.empty()) {
      split(chunk.substr(0, last), on_line);
    } else {
      tail_.append(chunk.substr(0, last));
      if (tail_.size() > kMaxLine) return false;
      std::string lines = std::move(tail_);
      tail_.clear();
      split(lines, on_line);
    }
    tail_.assign(chunk.substr(last + 1));
    return true;
  }

  // Bytes after the last line feed so far.
  std::string_view pending() const { return tail_; }

 private:
  template <class F>
  static void split(std::string_view lines, F& on_line) {
    while (true) {
      const void* lf = lines.empty() ? nullptr : std::memchr(lines.data(), '\n', lines.size());
      if (lf == nullptr) {
        on_line(lines);
        return;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - lines.data());
      on_line(lines.substr(0, at));
      lines.remove_prefix(at + 1);
    }
  }

  std::string tail_;
};

// Reads the "data:" lines of one stream. Each line's JSON is parsed in place into buffers the
// reader keeps and reuses, so a line costs no allocation once they fit: the event is read
// where it lies, not copied into a document.
class DataLineReader {
 public:
  DataLineReader();
  ~DataLineReader();
  DataLineReader(const DataLineReader&) = delete;
  DataLineReader& operator=(const DataLineReader&) = delete;

  // The JSON document after "data:" (trimmed), read as `json::parse` reads it, valid until
  // the next call; none for other lines, "[DONE]" and data that does not parse.
  const EventJson* read(std::string_view line);

 private:
  struct State;
  // Readers kept by the thread for the next streams it reads (parsers with their buffers).
  static std::vector<std::unique_ptr<State>>& kept();
  std::unique_ptr<State> state_;
};

// True for the line "data: [DONE]" (trimmed as `DataLineReader` trims): the end of an
// OpenAI-style stream.
bool is_done_line(std::string_view bytes);

// Identifies a tool call while its fragments arrive: the stream index the service gave it,
// or an ordinal of the builder's. The two kinds never equal each other.
struct ToolKey {
  enum class Kind { Index, Ordinal };
  Kind kind = Kind::Ordinal;
  std::uint64_t value = 0;
  static ToolKey index(std::uint64_t i) { return {Kind::Index, i}; }
  static ToolKey ordinal(std::uint64_t n) { return {Kind::Ordinal, n}; }
  auto operator<=>(const ToolKey&) const = default;
};

// One block of the reply under construction.
struct Block {
  struct ToolCall {
    ToolKey key;
    std::string id;
    std::string name;
    std::string arguments;  // the raw fragments joined
    bool operator==(const ToolCall&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string thinking;
    std::string signature;
    bool operator==(const Thinking&) const = default;
  };
  struct RedactedThinking {
    std::string data;
    bool operator==(const RedactedThinking&) const = default;
  };
  std::variant<ToolCall, Text, Thinking, RedactedThinking> value;

  // Text, thinking and redacted thinking unchanged; a tool call's input is {} for arguments
  // that are only white space, else the arguments parsed as one JSON document, else the
  // arguments text itself as a JSON string.
  ContentBlock into_content() &&;
  bool operator==(const Block&) const = default;
};

class ResponseBuilder {
 public:
  // The most one reply may hold, counted by `size()`.
  static constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;

  explicit ResponseBuilder(OnStreamEvent on_event) : on_event_(std::move(on_event)) {}

  // Appends to the last text block (or a new one) and reports the text as a TextChunk;
  // empty text does nothing.
  void add_text(std::string_view text);
  // Appends to the last thinking block (or a new one); empty text does nothing.
  void add_thinking(std::string_view text);
  void add_signature(std::string_view text);
  // Always a new block, also for empty data.
  void add_redacted_thinking(std::string data);
  // The last block when it is a thinking block, else a new empty one.
  Block::Thinking& thinking_block();
  // The key for a call: the index when given; else the call with this id (or a new ordinal);
  // else the last call (or ordinal 0). Creates the block when missing; a non-empty id or name
  // replaces the block's.
  ToolKey open_tool_call(std::optional<std::uint64_t> index, std::string_view id,
                         std::string_view name);
  // Appends a fragment; a fragment that repeats everything so far and more adds only the
  // rest (services that resend the whole argument text).
  void add_arguments(ToolKey key, std::string_view fragment);

  void set_model(std::string model) { model_ = std::move(model); }
  void set_input_tokens(std::uint64_t n) { input_tokens_ = n; }
  void set_output_tokens(std::uint64_t n) { output_tokens_ = n; }
  void set_status(ResponseStatus s) { status_ = s; }
  void set_context_exceeded() { context_exceeded_ = true; }
  // The reply may end here: the service gave its stop reason ("message_delta", a
  // "finish_reason"). A stream that closes before this was cut short.
  void set_complete() { complete_ = true; }
  // The protocol's end of the message ("message_stop", "[DONE]"): the reply is whole and
  // nothing after it belongs to it.
  void set_ended() { ended_ = true; }

  const std::string& model() const { return model_; }
  const std::vector<Block>& blocks() const { return blocks_; }
  ResponseStatus status() const { return status_; }
  bool complete() const { return complete_ || ended_; }
  bool ended() const { return ended_; }
  // The bytes added so far (texts, thinking, signatures, tool ids, names and arguments; an id
  // or name given again counts again) plus a block's own size per block, saturating: at
  // least what the assembled reply holds.
  std::size_t size() const { return size_; }
  bool over_cap() const { return size_ > kMaxReplyBytes; }

  // ContextWindowExceeded when the stream reported an overflow; else the response. The call
  // the output limit cut inside its arguments keeps them as a JSON string, also when they are
  // blank (`truncated_call`).
  ResponseResult into_response() &&;

 private:
  Block::ToolCall* find_call(ToolKey key);
  Block::ToolCall& new_call(ToolKey key);
  // Gives the call at `at` the id `id`, keeping the index of ids current.
  void set_call_id(std::size_t at, std::string_view id);
  void index_ids();
  void grow(std::size_t bytes) { size_ = bytes > SIZE_MAX - size_ ? SIZE_MAX : size_ + bytes; }

  std::string model_;
  std::vector<Block> blocks_;
  // Every call's block by key, so a fragment finds its call in logarithmic time however many
  // calls the reply holds (ordered maps: no stream can choose keys that collide).
  std::map<ToolKey, std::size_t> calls_;
  // (id, block) of every call, built when a fragment first asks for a call by id alone: the
  // first call with an id is the first entry at or after (id, 0).
  struct IdOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::size_t>(a.first, a.second) <
             std::pair<std::string_view, std::size_t>(b.first, b.second);
    }
  };
  std::set<std::pair<std::string, std::size_t>, IdOrder> ids_;
  bool ids_indexed_ = false;
  std::optional<std::size_t> last_call_;  // the block of the last call
  OnStreamEvent on_event_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool context_exceeded_ = false;
  bool complete_ = false;
  bool ended_ = false;
  std::size_t size_ = 0;
  ResponseStatus status_ = ResponseStatus::EndTurn;
};

// A protocol's decoder: one stream event into the builder; an error ends the call with it.
using Decoder = std::optional<ProviderError> (*)(const EventJson& event, ResponseBuilder& builder);

// What the line "data: [DONE]" means: the end of a chat-completions message, or nothing (the
// messages protocol ends at its own "message_stop" event; a "[DONE]" there ends nothing).
enum class DoneLine { EndsTheMessage, Ignored };

// The media type of a 200 answer that is read as an event stream: "text/event-stream", or
// none given. Anything else (an HTML page, a JSON body, a body in a content coding that was
// never asked for) is ResponseMalformed naming what came.
std::optional<ProviderError> refuse_non_stream(const http::Headers& headers);

// The streamed call after its body was built: send (classifying failures), check that the
// answer is an event stream, read the body chunk by chunk, split lines, decode every data
// event, assemble. Decoding stops at the protocol's end of message (the decoder's
// `set_ended`, or "[DONE]" where `done` says it ends the message): what follows is never
// decoded. The rest of the body is read and dropped for at most a quarter of a second (a body
// that ends keeps its connection for the next call); a service that holds the connection open
// after the reply, or goes on sending, is then cut off, its connection closed. Decoding gives the
// strand a turn every few milliseconds, so a race the call is in is decided however fast the body
// arrives. A chunk that cannot be read, a line past LineBuffer::kMaxLine, or a body that closes
// before the reply was complete (`ResponseBuilder::complete`) ends it with StreamInterrupted; a
// reply past ResponseBuilder::kMaxReplyBytes with ResponseMalformed. Once assembled, a call the
// output limit cut (`truncated_call`) is reported as ToolCallDeclined with the kind
// OutputTruncated.
boost::asio::awaitable<ResponseResult> stream_response(Endpoint endpoint, http::Request request,
                                                       ClassifyError classify, Decoder decode,
                                                       DoneLine done, OnStreamEvent on_event);

}  // namespace tarnwick::providers
