// Provider-neutral conversation values: the blocks and messages of a model request, the
// response of a model call with its stop reason, what a running call reports while it streams,
// the reasoning effort asked for, and the token counts of one request. Plain values, copied
// freely; nothing here checks or normalises a block.
//
// The request itself (`ModelRequest`, which carries tools) and the client handle live in
// providers/provider.hpp; this header stays light because the core's statistics include it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace tarnwick {

// One block of a message or of a model response. Texts are UTF-8.
struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;
    friend bool operator==(const ToolUse& a, const ToolUse& b) {
      return a.id == b.id && a.name == b.name && json::equal(a.input, b.input);
    }
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool succeeded = true;  // true when the tool call succeeded
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Thinking {
    std::string thinking;
    std::string signature;  // may be empty
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::string data;  // opaque
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  using Value = std::variant<Text, ToolUse, ToolResult, Thinking, RedactedThinking>;

  Value value;

  ContentBlock(Text v) : value(std::move(v)) {}
  ContentBlock(ToolUse v) : value(std::move(v)) {}
  ContentBlock(ToolResult v) : value(std::move(v)) {}
  ContentBlock(Thinking v) : value(std::move(v)) {}
  ContentBlock(RedactedThinking v) : value(std::move(v)) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// One conversation turn of a model request.
struct Message {
  struct System {
    std::string text;
    friend bool operator==(const System&, const System&) = default;
  };
  struct User {
    std::vector<ContentBlock> content;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {
    std::vector<ContentBlock> content;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  using Value = std::variant<System, User, Assistant>;

  Value value;

  Message(System v) : value(std::move(v)) {}
  Message(User v) : value(std::move(v)) {}
  Message(Assistant v) : value(std::move(v)) {}

  // A `User` message holding one `Text` block with `text` (also when it is empty).
  static Message user(std::string text) {
    return Message(User{{ContentBlock::Text{std::move(text)}}});
  }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// The capability of a value to become the first user message of a conversation.
template <typename T>
concept AsUserMessage = requires(const T& v) {
  { v.as_user_message() } -> std::same_as<Message>;
};

// Why a token usage value could not be read; `message()` is the display text.
struct UsageReadError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const UsageReadError&) const = default;
};

// The token counts of one model request.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;

  // {"input_tokens": n, "output_tokens": m}
  Json to_json() const {
    return Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  }

  // The object {"input_tokens": n, "output_tokens": m} (both required, each a non-negative
  // 64-bit integer, other members ignored) or the array [input, output].
  static std::expected<TokenUsage, UsageReadError> from_json(const Json& value);
  // `from_json` over one JSON text; a key given twice is refused (a parsed `Json` cannot
  // show that any more).
  static std::expected<TokenUsage, UsageReadError> read(std::string_view text);
};

// Why the model stopped. The names are also the debug text.
enum class ResponseStatus { EndTurn, StopSequence, ToolUse, OutputTruncated, Refused, PauseTurn };
std::string_view to_string(ResponseStatus status);

// The reply of one model call.
struct ModelResponse {
  // Only Text, ToolUse, Thinking and RedactedThinking occur, in stream order.
  std::vector<ContentBlock> content;
  // The model the service reported; "unknown" when it reported none or an empty one.
  std::string model = "unknown";
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  ResponseStatus status = ResponseStatus::EndTurn;

  TokenUsage usage() const { return TokenUsage{input_tokens, output_tokens}; }
  friend bool operator==(const ModelResponse&, const ModelResponse&) = default;
};

// Whether a tool call's input is the raw text of arguments that never formed a JSON document:
// a JSON string that is blank or does not parse as one document (assembly keeps such text as
// the model wrote it). It is sent back as written, never quoted.
bool is_raw_arguments(const Json& input);

// The call the output limit cut inside its arguments: with status OutputTruncated, the last
// block, when it is a call whose input is raw arguments. Its position in the content, else
// none. Such a call is declined, never run.
std::optional<std::size_t> truncated_call(const ModelResponse& response);

// Why a tool call the model wrote as text was not used.
enum class ToolDeclineKind { OutputTruncated, NotFinished, AlreadyDelivered };
// "output_truncated", "not_finished", "already_delivered"
std::string_view to_string(ToolDeclineKind kind);
// The bare JSON string of `to_string`.
inline Json to_json(ToolDeclineKind kind) {
  return Json(std::string(to_string(kind)));
}

// What a running model call reports, in the order it happens.
struct StreamEvent {
  // A non-empty piece of reply text arrived.
  struct TextChunk {
    std::string text;
    friend bool operator==(const TextChunk&, const TextChunk&) = default;
  };
  // A tool call the model wrote as text became, or was filled into, a real call.
  struct ToolCallRepaired {
    std::string tool_name;
    std::string call_id;
    friend bool operator==(const ToolCallRepaired&, const ToolCallRepaired&) = default;
  };
  // A tool call the model wrote as text was not used.
  struct ToolCallDeclined {
    std::string tool_name;
    ToolDeclineKind kind = ToolDeclineKind::NotFinished;
    friend bool operator==(const ToolCallDeclined&, const ToolCallDeclined&) = default;
  };
  using Value = std::variant<TextChunk, ToolCallRepaired, ToolCallDeclined>;

  Value value;

  StreamEvent(TextChunk v) : value(std::move(v)) {}
  StreamEvent(ToolCallRepaired v) : value(std::move(v)) {}
  StreamEvent(ToolCallDeclined v) : value(std::move(v)) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// The reasoning effort asked of the model. Off (the default) sends nothing to the service.
enum class ReasoningEffort { Off, Low, Medium, High };
// "off", "low", "medium", "high"
std::string_view to_string(ReasoningEffort effort);
// The effort a display text names; none for any other text (exact, lowercase).
std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view text);

}  // namespace tarnwick
