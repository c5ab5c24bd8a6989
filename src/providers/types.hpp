// Provider-neutral conversation values: the blocks and messages of a model request, and the
// token counts of one request. Plain values, copied freely; nothing here checks or
// normalises a block.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"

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

// The token counts of one model request.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;

  // {"input_tokens": n, "output_tokens": m}
  Json to_json() const {
    return Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  }
};

}  // namespace tarnwick
