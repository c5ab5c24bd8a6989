// Reply: one turn of a task's conversation as the session keeps it (author, items, time).
//
// Three JSON forms: a compact line (replies.jsonl), indented text (trajectories) and, for one
// item, a JSON document value. Items are objects whose first key is "type"; a reply is
// {"author", "content", "created_at"} in that order. Reading is strict: lowercase tags and
// authors only, every field required except a tool result's "path" (absent or null).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "providers/types.hpp"

namespace tarnwick {

enum class Author { System, User, Assistant };

// "system", "user", "assistant".
std::string_view to_string(Author author);

// Path equality component by component: a doubled separator or an inner "." makes no
// difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Writing fails only for a tool-result path that is not valid UTF-8.
struct ReplyWriteError {
  std::string text = "path contains invalid UTF-8 characters";
  const std::string& message() const { return text; }
};

// Map from tool-use id to the session-relative path of its offloaded full output.
using OutputPaths = std::map<std::string, std::filesystem::path, std::less<>>;

// An optional path kept out of line, one pointer wide: every item of a reply is as large as
// its largest kind, a session keeps every reply of every task, and most tool results have no
// path. Reads like `std::optional<std::filesystem::path>`; copies are deep.
class OptionalPath {
 public:
  OptionalPath() = default;
  OptionalPath(std::nullopt_t) {}
  template <typename P>
    requires(!std::same_as<std::remove_cvref_t<P>, OptionalPath> &&
             std::constructible_from<std::filesystem::path, P>)
  OptionalPath(P&& p) : path_(std::make_unique<std::filesystem::path>(std::forward<P>(p))) {}
  OptionalPath(const std::optional<std::filesystem::path>& p) {
    if (p) path_ = std::make_unique<std::filesystem::path>(*p);
  }
  OptionalPath(const OptionalPath& o)
      : path_(o.path_ ? std::make_unique<std::filesystem::path>(*o.path_) : nullptr) {}
  OptionalPath(OptionalPath&&) noexcept = default;
  OptionalPath& operator=(const OptionalPath& o) {
    if (this != &o) path_ = o.path_ ? std::make_unique<std::filesystem::path>(*o.path_) : nullptr;
    return *this;
  }
  OptionalPath& operator=(OptionalPath&&) noexcept = default;

  bool has_value() const { return path_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Only when there is one.
  const std::filesystem::path& operator*() const { return *path_; }
  const std::filesystem::path* operator->() const { return path_.get(); }

  // Like optional's: none equals none, a path equals the same path (component-wise `==`).
  friend bool operator==(const OptionalPath& a, const OptionalPath& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }
  friend bool operator==(const OptionalPath& a, const std::filesystem::path& b) {
    return a && *a == b;
  }

 private:
  std::unique_ptr<std::filesystem::path> path_;
};

struct ReplyContent {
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
    bool succeeded = true;
    OptionalPath path;  // relative to the session directory
    friend bool operator==(const ToolResult& a, const ToolResult& b) {
      return a.tool_use_id == b.tool_use_id && a.content == b.content &&
             a.succeeded == b.succeeded && a.path.has_value() == b.path.has_value() &&
             (!a.path || same_path(*a.path, *b.path));
    }
  };
  struct Thinking {
    std::string thinking;
    std::string signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  using Value = std::variant<Text, ToolUse, ToolResult, Thinking, RedactedThinking>;

  Value value;

  ReplyContent(Text v) : value(std::move(v)) {}
  ReplyContent(ToolUse v) : value(std::move(v)) {}
  ReplyContent(ToolResult v) : value(std::move(v)) {}
  ReplyContent(Thinking v) : value(std::move(v)) {}
  ReplyContent(RedactedThinking v) : value(std::move(v)) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // "text", "tool_use", "tool_result", "thinking", "redacted_thinking".
  std::string_view type() const;

  // A tool result's path is the map's entry for its tool-use id, if any.
  static ReplyContent from_block(const ContentBlock& block, const OutputPaths& paths);
  // The block of the same variant; a tool result's path is left out.
  ContentBlock to_block() const;

  // The item as a JSON document value (sorted keys, "type" included).
  std::expected<Json, ReplyWriteError> to_json() const;

  friend bool operator==(const ReplyContent&, const ReplyContent&) = default;
};

struct Reply {
  Author author = Author::User;
  std::vector<ReplyContent> content;
  std::uint64_t created_at = 0;  // ms since the Unix epoch

  // `created_at` is now.
  static Reply create(Author author, std::vector<ReplyContent> content);
  static Reply user_text(std::string text);
  static Reply system_text(std::string text);
  static Reply user(const std::vector<ContentBlock>& blocks, const OutputPaths& paths);
  // Never carries a path.
  static Reply assistant(const std::vector<ContentBlock>& blocks);

  // None for a system reply; otherwise a user or assistant message, one block per item.
  std::optional<Message> as_message() const;

  // Whether a tool input of the reply nests deeper than `json::kMaxDepth`: such a reply could
  // not be read back, and is refused where a session takes replies.
  bool nests_too_deep() const;

  // The compact one-line form (no newline).
  std::expected<std::string, ReplyWriteError> to_line() const;
  // The two-space indented form.
  std::expected<std::string, ReplyWriteError> to_pretty() const;

  // Reads one reply from JSON text; errors are the reader's, with a position.
  static std::expected<Reply, json::ReadError> read(std::string_view text);
  // Reads one reply at the reader's position (for readers of larger documents).
  static Reply read_from(json::RecordReader& reader);

  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace tarnwick
