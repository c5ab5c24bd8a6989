// Context compaction: the estimate that decides whether the next request nears the model's
// context window, the split of a conversation into chunks that fit 70% of it, and (in
// compact.cpp, with the provider) the summaries that replace the conversation.
//
// Every measure is bytes of UTF-8 and four bytes count one token. The estimate and the split
// are pure functions; sizes of JSON values are counted as the compact writer would write
// them, without building the text.
//
// Chunking always ends in bounded work: a list is split at its largest message (a user text,
// cut after a line feed near its middle) only while the rest of the list fits the budget on
// its own, and a compaction never plans more than 64 chunks (past that the whole
// conversation is one chunk). Lists are planned as views over the conversation (original
// messages plus the cut ranges); messages are copied only into the final chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "providers/types.hpp"
#include "tools/tool.hpp"

namespace tarnwick {
struct Reply;
}

namespace tarnwick::agents {

// Why a compaction runs; the "trigger" of every compaction event.
enum class CompactReason : std::uint8_t { Proactive, Reactive };
// "proactive" or "reactive".
std::string_view to_string(CompactReason reason);

namespace compaction {

inline constexpr std::size_t kMaxChunks = 64;
inline constexpr double kDefaultThreshold = 0.85;

using Chunk = std::vector<Message>;

// Bytes of the compact JSON text of `value`, counted without writing it.
std::uint64_t compact_json_size(const Json& value);

// A message's size: a system message its text; otherwise per block: text; tool name plus
// the input's compact JSON (call ids count nothing); result content; thinking plus
// signature; redacted data.
std::uint64_t message_bytes(const Message& message);

// The sum of `message_bytes` over the messages of `replies` (system replies are no message),
// counted on the replies themselves, without building the messages.
std::uint64_t conversation_bytes(std::span<const Reply> replies);

// A tool declaration's size: name, description and the compact JSON of its schema document.
std::uint64_t tool_bytes(const Tool& tool);

// `threshold` × `window` in double precision, truncated to an unsigned 64-bit count (not a
// number or negative: 0; too large: the largest value).
std::uint64_t threshold_tokens(double threshold, std::uint64_t window);

// Whether the estimated input of the next request reaches the threshold: false without a
// window or without usage records; otherwise the last input tokens, plus all bytes of
// messages, prompt and tools over 4, plus the last growth when the last input is at least
// the one before (saturating), compared with "at least".
bool should_compact_proactively(std::optional<std::uint64_t> window,
                                std::optional<double> threshold, std::span<const TokenUsage> usage,
                                std::span<const Message> messages, std::string_view system_prompt,
                                std::span<const Tool> tools);
// The same with the messages' bytes already counted.
bool should_compact_proactively(std::optional<std::uint64_t> window,
                                std::optional<double> threshold, std::span<const TokenUsage> usage,
                                std::uint64_t message_bytes_total, std::string_view system_prompt,
                                std::span<const Tool> tools);

// The chunks of a conversation for a window: `chunks_within` 70% of it (the product
// saturating), or one chunk of everything without a window.
std::vector<Chunk> chunks_for_window(std::span<const Message> messages,
                                     std::optional<std::uint64_t> window);

// The chunks within `budget` tokens (see the top of this file). No messages: one empty
// chunk.
std::vector<Chunk> chunks_within(std::span<const Message> messages, std::uint64_t budget);

// Where a user text would be cut: just after the last line feed before the middle (floored
// to a character boundary), else the middle; none when that is 0 or the text's end.
std::optional<std::size_t> split_point(std::string_view text);

}  // namespace compaction
}  // namespace tarnwick::agents
