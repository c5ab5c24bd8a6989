// The summarizing steps of compaction (with the model) and the replacement of the replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/loop/compact.hpp"
#include "agents/tasks/reply.hpp"
#include "prompts/directives.hpp"
#include "providers/provider.hpp"

namespace tarnwick::agents::compaction {

// What one compaction uses.
struct Compaction {
  std::shared_ptr<Provider> provider;
  std::string model;
  std::optional<std::uint64_t> window;
  prompts::DirectiveStore directives;
  // Called after each summary with the completed and total chunk counts.
  std::function<void(std::size_t completed, std::size_t total)> progress;

  // One summary request: the "summary_requested" text as system prompt, the chunk, no tools,
  // no output limit, effort off, stream events ignored. The first text block is the summary;
  // a reply without one is `response_malformed` with `no_text_message`.
  boost::asio::awaitable<std::expected<std::string, ProviderError>> summarize(Chunk chunk) const;
};

// The replies that replace `replies`: unchanged when there is less than two messages and
// one chunk; else the system replies followed by one user reply of the summaries joined by
// blank lines. The first failure ends it.
boost::asio::awaitable<std::expected<std::vector<Reply>, ProviderError>> summarize_replies(
    const Compaction& compaction, const std::vector<Reply>& replies);

// "text", "tool_use", "tool_result", "thinking", "redacted_thinking".
std::string_view block_kind(const ContentBlock& block);

// "compaction reply contained no text (status=EndTurn, model=m, blocks=1, kinds=[tool_use],
// usage=TokenUsage { input_tokens: 1200, output_tokens: 0 })".
std::string no_text_message(const ModelResponse& response);

enum class EditResult { Replaced, Edited };

// Inside the reply editor: when `current` still starts with `snapshot`, that prefix becomes
// `replacement` and what followed it stays (Replaced); otherwise nothing changes (Edited).
EditResult replace_prefix(std::vector<Reply>& current, const std::vector<Reply>& snapshot,
                          std::vector<Reply> replacement);

}  // namespace tarnwick::agents::compaction
