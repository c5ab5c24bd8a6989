// Compaction with the model: one summary request per chunk, in order, and the replacement of
// the conversation by the system replies and one user reply holding the summaries.
//
// Summary requests are sent one at a time, never retried, not raced against the run's
// draining, and leave no request events or usage records. A failure changes nothing stored.
// Replies appended while the summaries were written are kept: the snapshot's prefix is
// replaced only when the current list still starts with it.
#include "agents/loop/compact.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agents/loop/compaction.hpp"
#include "agents/loop/turn.hpp"
#include "agents/tasks/tessary.hpp"

namespace tarnwick {

namespace agents::compaction {

// The names follow the order of the alternatives in the block's variant, so a reorder there
// changes them here without a compile error. Index 4 and anything added after it fall to the
// default name.
std::string_view block_kind(const ContentBlock& block) {
  switch (block.value.index()) {
    case 0:
      return "text";
    case 1:
      return "tool_use";
    case 2:
      return "tool_result";
    case 3:
      return "thinking";
    default:
      return "redacted_thinking";
  }
}

std::string no_text_message(const ModelResponse& response) {
  std::vector<std::string_view> kinds;
  kinds.reserve(response.content.size());
  for (const auto& block : response.content) kinds.push_back(block_kind(block));
  // Doubled braces print as single ones. A reply with no blocks at all gives "blocks=0, kinds=[]".
  return fmt::format(
      "compaction reply contained no text (status={}, model={}, blocks={}, kinds=[{}], "
      "usage=TokenUsage {{ input_tokens: {}, output_tokens: {} }})",
      to_string(response.status), response.model, response.content.size(), fmt::join(kinds, ", "),
      response.input_tokens, response.output_tokens);
}

boost::asio::awaitable<std::expected<std::string, ProviderError>> Compaction::summarize(
    Chunk chunk) const {
  // Without a client the answer is an error value, not a dereference of null, so `compact` reports
  // it like a failed request.
  if (!provider)
    co_return std::unexpected(
        ProviderError::provider_unrecognized("no model client to summarize with"));
  ModelRequest request;
  request.model = model;
  request.system = directives.render("summary_requested", {});
  // The chunk came in by value and is moved on: each chunk is sent once, so no copy of its
  // messages is needed.
  request.messages = std::move(chunk);
  request.effort = ReasoningEffort::Off;
  ResponseResult result =
      co_await provider->respond(std::move(request), providers::ignore_stream_events());
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The first text block is returned whole and the rest are dropped: blocks thinking, text "A",
  // text "B" give "A". An empty text block still counts as a summary.
  for (const auto& block : result->content)
    if (const auto* t = block.get_if<ContentBlock::Text>()) co_return t->text;
  co_return std::unexpected(ProviderError::response_malformed(no_text_message(*result)));
}

boost::asio::awaitable<std::expected<std::vector<Reply>, ProviderError>> summarize_replies(
    const Compaction& compaction, const std::vector<Reply>& replies) {
  std::vector<Message> messages;
  messages.reserve(replies.size());
  for (const auto& reply : replies)
    if (auto m = reply.as_message()) messages.push_back(std::move(*m));
  std::vector<Chunk> chunks = chunks_for_window(messages, compaction.window);
  // One message in one chunk has nothing to condense, so the list goes back equal to the input,
  // which `compact` detects by comparing. One large message cut into two chunks has 1 message but
  // 2 chunks and is still summarized.
  if (messages.size() < 2 && chunks.size() < 2) co_return replies;

  std::vector<std::string> summaries;
  summaries.reserve(chunks.size());
  const std::size_t total = chunks.size();
  // Each chunk is moved out and awaited before the next begins, so the summaries keep the order of
  // the conversation. The count for `progress` is one-based: the first of three reports 1 of 3.
  for (std::size_t k = 0; k < total; ++k) {
    auto summary = co_await compaction.summarize(std::move(chunks[k]));
    // Summaries already written are dropped with the failure; a list that condenses only part of
    // the conversation is not returned.
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    summaries.push_back(std::move(*summary));
    if (compaction.progress) compaction.progress(k + 1, total);
  }
  std::vector<Reply> out;
  // System replies have no message form and so are in no summary; without this copy they would be
  // lost. Replies S, U1, A1, U2 with summaries "a" and "b" become S and one user reply "a\n\nb".
  for (const auto& reply : replies)
    if (reply.author == Author::System) out.push_back(reply);
  out.push_back(Reply::user_text(fmt::format("{}", fmt::join(summaries, "\n\n"))));
  co_return out;
}

EditResult replace_prefix(std::vector<Reply>& current, const std::vector<Reply>& snapshot,
                          std::vector<Reply> replacement) {
  // The size test must come first: `std::equal` with three iterators takes the second range to be
  // as long as the first and would read past the end of a shorter `current`.
  if (current.size() < snapshot.size() ||
      !std::equal(snapshot.begin(), snapshot.end(), current.begin()))
    return EditResult::Edited;
  // The new list is built aside and then swapped in. With 3 replies in the snapshot, 5 in
  // `current` and 2 in the replacement, the result has 4: the 2 new ones, then the 2 that were
  // appended meanwhile.
  std::vector<Reply> out = std::move(replacement);
  out.insert(
      out.end(),
      std::make_move_iterator(current.begin() + static_cast<std::ptrdiff_t>(snapshot.size())),
      std::make_move_iterator(current.end()));
  current = std::move(out);
  return EditResult::Replaced;
}

}  // namespace agents::compaction

using agents::CompactReason;
using agents::loop::Turn;

bool Agent::near_window(const Turn& turn, std::span<const TokenUsage> usage,
                        std::uint64_t conversation_bytes) const {
  // Until a usage record exists there is no measured input to build on, so the first request of a
  // task is not held up by an estimate. `turn.tools` is dereferenced below and must be set by
  // then.
  if (!model_ || !model_->context_window || usage.empty()) return false;
  const std::string_view prompt = turn.system_prompt ? std::string_view(*turn.system_prompt) : "";
  return agents::compaction::should_compact_proactively(model_->context_window,
                                                        turn.policy.compaction_threshold, usage,
                                                        conversation_bytes, prompt, *turn.tools);
}

// g++ 12 takes Asio's coroutine frame (aligned_alloc, freed by its own delete) for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> Agent::compact(Turn& turn, CompactReason reason) const {
  namespace compaction = agents::compaction;
  Tessary& tessary = *turn.tessary;
  auto task = tessary.get_task(turn.task_id);
  // A task that is gone ends the turn without any event, since false makes `run_task` return.
  if (!task) co_return false;
  const std::string trigger(agents::to_string(reason));
  const std::string& me = get_id();
  auto emit = [&](std::string_view name, Json data) {
    tessary.emit_event(
        Event(std::string(name)).task_id(turn.task_id).agent_id(me).data(std::move(data)));
  };
  // Reports the failure; the caller then fails the task (`finalize`).
  auto fail = [&](std::string_view kind, std::string message) {
    emit(event_names::kCompactionFailed,
         Json{{"trigger", trigger}, {"kind", kind}, {"message", std::move(message)}});
  };

  // This copy is the reference for everything below: the requests suspend this coroutine, and
  // replies may be appended in the meantime.
  const std::vector<Reply> snapshot = task->replies();
  std::optional<std::uint64_t> window;
  if (model_) window = model_->context_window;
  {
    std::vector<Message> messages;
    for (const auto& reply : snapshot)
      if (auto m = reply.as_message()) messages.push_back(std::move(*m));
    // The chunks are planned here just for their count. `summarize_replies` plans again from the
    // same snapshot and window, so the totals in the progress events agree with this one.
    const std::size_t total = compaction::chunks_for_window(messages, window).size();
    emit(event_names::kCompactionStarted, Json{{"trigger", trigger}, {"total", total}});
  }

  compaction::Compaction work;
  work.provider = provider_;
  work.model = model_ ? model_->name : std::string();
  work.window = window;
  work.directives = directives_;
  const std::shared_ptr<Tessary> keep = turn.tessary;
  const std::string task_id = turn.task_id;
  // The callback holds its own copies and a shared handle, unlike `emit`, which refers into this
  // frame.
  work.progress = [keep, task_id, me, trigger](std::size_t completed, std::size_t total) {
    keep->emit_event(
        Event(std::string(event_names::kCompactionProgress))
            .task_id(task_id)
            .agent_id(me)
            .data(Json{{"trigger", trigger}, {"completed", completed}, {"total", total}}));
  };
  auto replaced = co_await compaction::summarize_replies(work, snapshot);
  if (!replaced) {
    fail("summarization_failed", replaced.error().message());
    (void)co_await tessary.finalize(turn.task_id, Status::Failed, me);
    co_return false;
  }
  // An unchanged list means there was nothing to condense. After a refusal by the provider the
  // same request would be refused again, so the reactive case fails the task; the proactive case
  // goes on, as its estimate may be too high.
  if (*replaced == snapshot) {
    if (reason == CompactReason::Reactive) {
      fail("context_still_exceeded", "context still exceeds window after compaction");
      (void)co_await tessary.finalize(turn.task_id, Status::Failed, me);
      co_return false;
    }
    emit(event_names::kCompactionFinished, Json{{"trigger", trigger}});
    co_return true;
  }

  auto outcome = compaction::EditResult::Edited;
  std::vector<Reply> replacement = std::move(*replaced);
  // The comparison and the replacement happen within one editor call, on the list as it is then.
  // The lambda moves `replacement` away, so it can do its work just once.
  const auto edited = tessary.edit_replies(turn.task_id, [&](std::vector<Reply>& current) {
    outcome = compaction::replace_prefix(current, snapshot, std::move(replacement));
  });
  // An edit that was not carried out counts as Edited, whatever the lambda set, so the usage
  // records stay with the conversation they describe.
  if (!edited) outcome = compaction::EditResult::Edited;
  // Usage records describe the old conversation only when it was replaced.
  if (outcome == compaction::EditResult::Replaced) tessary.stats().reset_usage(turn.task_id);
  // The event and the true answer also follow an Edited outcome: the stored replies are then as
  // they were, and the caller looks at the task afresh.
  emit(event_names::kCompactionFinished, Json{{"trigger", trigger}});
  co_return true;
}
#pragma GCC diagnostic pop

}  // namespace tarnwick
