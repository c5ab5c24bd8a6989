// One turn of an agent on a task: the pass loop, the system prompt, model requests with
// their retries and stream events, plain-text results and the answer to a reply that called
// no tool.
#include "agents/loop/request.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agents/knowledge/store.hpp"
#include "agents/loop/agent.hpp"
#include "agents/loop/compact.hpp"
#include "agents/loop/compaction.hpp"
#include "agents/loop/retry.hpp"
#include "agents/loop/step.hpp"
#include "agents/loop/turn.hpp"
#include "agents/tasks/tessary.hpp"
#include "prompts/context.hpp"
#include "runtime/blocking.hpp"

namespace tarnwick {

namespace agents::loop {

namespace {

// Stands for a delay too long to count in milliseconds; conversions saturate here instead of
// wrapping round to a short wait.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Reads the wait the server asked for, for the two kinds of error where it is honoured. No value
// means the server named none, while 0 means it named one that is already over.
std::optional<std::uint64_t> server_delay_ms(const ProviderError& error) {
  if (error.kind() != RequestErrorKind::RateLimited &&
      error.kind() != RequestErrorKind::StatusUnclassified)
    return std::nullopt;
  auto after = error.retry_after();
  if (!after) return std::nullopt;
  const auto seconds = after->count();
  if (seconds <= 0) return 0;
  const auto s = static_cast<std::uint64_t>(seconds);
  // The test divides before anything is multiplied, so the product cannot overflow: 30 seconds
  // give 30000, and a count above kMax / 1000 gives kMax, which `is_retried` then weighs against
  // its limit.
  return s > kMax / 1000 ? kMax : s * 1000;
}

bool is_retried(const ProviderError& error) {
  // This goes before the switch so that an overlong wait overrules the kind: a rate limit is
  // normally retried, but not when the server asks for more than `kMaxServerDelayMs`.
  if (auto delay = server_delay_ms(error); delay && *delay > kMaxServerDelayMs) return false;
  switch (error.kind()) {
    case RequestErrorKind::RateLimited:
    case RequestErrorKind::ConnectionFailed:
    case RequestErrorKind::StreamInterrupted:
      return true;
    // The kind alone does not settle this case, so the error's own flag decides.
    case RequestErrorKind::StatusUnclassified:
      return error.retryable();
    default:
      return false;
  }
}

// Joins all text blocks without a separator, so "Hel" and "lo" give "Hello". No text block gives
// no value, but an empty one gives an empty string, which still counts as text in `run_task`. A
// reply that stopped for another reason than EndTurn is no result, since its text may be
// incomplete.
std::optional<std::string> plain_text_result(const ModelResponse& response) {
  if (response.status != ResponseStatus::EndTurn) return std::nullopt;
  std::optional<std::string> text;
  for (const auto& block : response.content)
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      if (!text) text.emplace();
      text->append(t->text);
    }
  return text;
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The first text item of the first system reply that has one.
std::optional<std::string> stored_system_prompt(const Task& task) {
  for (const auto& reply : task.replies()) {
    // A system reply without a text item does not end the search; the next system reply is tried.
    if (reply.author != Author::System) continue;
    for (const auto& item : reply.content)
      if (const auto* t = item.get_if<ReplyContent::Text>()) return t->text;
  }
  return std::nullopt;
}

// System replies have no message form and drop out here; the prompt travels in the request's
// `system` field instead. The reserved size is therefore an upper bound.
std::vector<Message> conversation(const Task& task) {
  std::vector<Message> messages;
  messages.reserve(task.replies().size());
  for (const auto& reply : task.replies())
    if (auto m = reply.as_message()) messages.push_back(std::move(*m));
  return messages;
}

// The calls keep the order of the reply. `run_task` relies on it when it takes the last one as the
// call that was cut.
std::vector<ContentBlock::ToolUse> tool_calls(const ModelResponse& response) {
  std::vector<ContentBlock::ToolUse> calls;
  for (const auto& block : response.content)
    if (const auto* use = block.get_if<ContentBlock::ToolUse>()) calls.push_back(*use);
  return calls;
}

// The stream callback of one attempt: every stream event becomes an event of the task.
providers::OnStreamEvent stream_events(std::shared_ptr<Tessary> tessary, std::string task_id,
                                       std::string agent_id) {
  // The callback owns its handle and ids, so it does not depend on the frame of the attempt that
  // made it.
  return providers::on_stream_event([tessary = std::move(tessary), task_id = std::move(task_id),
                                     agent_id = std::move(agent_id)](const StreamEvent& e) {
    // A placeholder that is not emitted: each branch below either assigns a real event or returns.
    Event event("");
    if (const auto* chunk = e.get_if<StreamEvent::TextChunk>()) {
      event =
          Event(std::string(event_names::kTextChunkReceived)).data(Json{{"content", chunk->text}});
    } else if (const auto* repaired = e.get_if<StreamEvent::ToolCallRepaired>()) {
      event = Event(std::string(event_names::kToolCallRepaired))
                  .data(Json{{"tool_name", repaired->tool_name},
                             {"call_id", repaired->call_id},
                             {"kind", "call_malformed"},
                             {"message", "rebuilt from text"}});
    } else if (const auto* declined = e.get_if<StreamEvent::ToolCallDeclined>()) {
      event =
          Event(std::string(event_names::kToolCallDeclined))
              .data(Json{{"tool_name", declined->tool_name}, {"kind", to_json(declined->kind)}});
    } else {
      return;
    }
    tessary->emit_event(std::move(event).task_id(task_id).agent_id(agent_id));
  });
}

// Waits `ms` milliseconds (a deadline past the clock's end never comes); false when the run
// left its running phase first or at the same time.
asio::awaitable<bool> retry_wait(std::uint64_t ms, std::shared_ptr<agents::Run> run) {
  // Whichever wait ends first cancels the other, so a drained run does not sit out a long delay.
  // The answer is then read from the phase and not from the winner, which settles the case where
  // both end together.
  auto sleeper = runtime::nap_until(deadline_after(runtime::Clock::now(), ms));
  auto drained = run->until_draining();
  co_await (std::move(sleeper) || std::move(drained));
  co_return run->phase().is_running();
}

}  // namespace

}  // namespace agents::loop

using agents::loop::Abandoned;
using agents::loop::RequestOutcome;
using agents::loop::Turn;

namespace {

// The `data` is taken by value and moved on, so callers can build it in place.
Event task_event(std::string_view name, const Turn& turn, const std::string& agent_id, Json data) {
  return Event(std::string(name)).task_id(turn.task_id).agent_id(agent_id).data(std::move(data));
}

// Serves both as the text of the tool result the model reads and as the message of the event.
constexpr std::string_view kInterrupted = "interrupted";

// Answers calls left without results: one user reply of failed results, then one
// "tool_call_failed" per call. No setback counts: the model did nothing wrong.
void close_interrupted(const Turn& turn, const std::string& agent_id,
                       const std::vector<ReplyContent::ToolUse>& calls) {
  // Each result carries the id of its call, which is how the model's request and its answer are
  // matched. All of them go into one reply, stored before the first event is emitted.
  std::vector<ContentBlock> results;
  results.reserve(calls.size());
  for (const auto& call : calls)
    results.push_back(ContentBlock::ToolResult{call.id, std::string(kInterrupted), false});
  turn.tessary->append_reply(turn.task_id, Reply::user(results, {}));
  for (const auto& call : calls)
    turn.tessary->emit_event(task_event(event_names::kToolCallFailed, turn, agent_id,
                                        Json{{"tool_name", call.name},
                                             {"call_id", call.id},
                                             {"kind", "execution_failed"},
                                             {"message", kInterrupted}}));
}

}  // namespace

// Renders the prompt, adds the knowledge index and stores the result as a system reply. Everything
// that can fail to render comes before the first append, so an error leaves the task's replies
// untouched and the caller can simply fail the task.
std::expected<std::string, prompts::prompt::RenderError> Agent::create_system_prompt(
    Turn& turn, const Task& task, const prompts::ContextFacts& facts) const {
  Tessary& tessary = *turn.tessary;
  const auto values =
      prompts::context_values(dir_, turn.policy, tessary.stats(), turn.task_id, facts);
  auto rendered = tessary.render_prompt(role_, values);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  std::string text = std::move(*rendered);

  std::string index = knowledge_ ? knowledge_->get_index() : std::string();
  // Strips line feeds at both ends but keeps those inside: "\n\nA\nB\n" has its first other
  // character at 2 and its last at 4, so 3 characters, "A\nB", remain. An index of nothing but
  // line feeds becomes empty and adds no section.
  const std::size_t first = index.find_first_not_of('\n');
  index = first == std::string::npos
              ? std::string()
              : index.substr(first, index.find_last_not_of('\n') - first + 1);
  if (!index.empty())
    text = text.empty() ? "## Knowledge\n\n" + index : text + "\n\n## Knowledge\n\n" + index;

  std::optional<Reply> first_user;
  // A task that already holds replies has its opening, so only an empty one gets a first user
  // reply. It is built before the system reply is appended, because that append would end the
  // emptiness tested here.
  if (task.replies().empty()) {
    auto initial = prompts::initial_reply(task, tessary, values);
    if (!initial) return std::unexpected(std::move(initial.error()));
    first_user = std::move(*initial);
  }
  // The system reply goes in ahead of the user reply. The text is copied, as the caller keeps it
  // in `turn.system_prompt`.
  tessary.append_reply(turn.task_id, Reply::system_text(text));
  if (first_user) tessary.append_reply(turn.task_id, std::move(*first_user));
  return text;
}

boost::asio::awaitable<void> Agent::fail_render(const Turn& turn,
                                                prompts::prompt::RenderError error) const {
  turn.tessary->emit_event(Event::prompt_render_failed(error.expression(), error.message())
                               .task_id(turn.task_id)
                               .agent_id(get_id()));
  (void)co_await turn.tessary->finalize(turn.task_id, Status::Failed, get_id());
}

// The event goes out before the task is finalized, so the cause precedes the failed status. The
// error is taken by value because `request` still returns its own to `run_task`.
boost::asio::awaitable<void> Agent::fail_request(const Turn& turn, ProviderError error) const {
  const std::string model = model_ ? model_->name : std::string();
  turn.tessary->emit_event(task_event(
      event_names::kRequestFailed, turn, get_id(),
      Json{{"model", model}, {"kind", to_json(error.kind())}, {"message", error.message()}}));
  (void)co_await turn.tessary->finalize(turn.task_id, Status::Failed, get_id());
}

// Answers a reply that called no tool: either a new prompt asking again, or the failure of the
// task. The return value tells `run_task` whether to go on.
boost::asio::awaitable<bool> Agent::silence_retry(Turn& turn) const {
  agents::loop::add_setback(turn);
  const std::uint32_t limit = agents::loop::schema_retry_limit(turn.policy);
  // The setback is counted before this test, so the one that reaches the limit gets no further
  // prompt: with a limit of 3, counts 1 and 2 are answered and count 3 fails the task.
  if (turn.setbacks >= limit) {
    turn.tessary->emit_event(task_event(event_names::kPolicyViolated, turn, get_id(),
                                        Json{{"policy", "max_schema_retries"}, {"limit", limit}}));
    (void)co_await turn.tessary->finalize(turn.task_id, Status::Failed, get_id());
    co_return false;
  }
  // The same text goes into the event and, as `detail`, into the prompt, so the log shows the
  // reason the model was given.
  const std::string detail = directives_.render("no_tool_called", {});
  turn.tessary->emit_event(task_event(event_names::kSchemaRetried, turn, get_id(),
                                      Json{{"attempt", turn.setbacks},
                                           {"max_attempts", limit},
                                           {"kind", "tool_not_called"},
                                           {"message", detail}}));
  const std::string attempt = std::to_string(turn.setbacks);
  const std::string max_attempts = std::to_string(limit);
  std::string prompt = directives_.render("reply_rejected", {{"detail", detail},
                                                             {"attempt", attempt},
                                                             {"max_attempts", max_attempts},
                                                             {"task_id", turn.task_id},
                                                             {"agent", get_id()}});
  turn.tessary->append_reply(turn.task_id, Reply::user_text(std::move(prompt)));
  co_return true;
}

// Sends one request until it is answered, fails for good or the run drains. On success the reply
// is already stored when this returns. A context window error comes back with the task still open;
// any other error comes back with the task already failed.
boost::asio::awaitable<RequestOutcome> Agent::request(Turn& turn, ModelRequest request) const {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::shared_ptr<agents::Run> run = turn.tessary->run();
  // Counts retries, not requests: with `max_request_retries` at 2, up to three requests are sent.
  std::uint32_t attempts = 0;
  while (true) {
    auto on_event = agents::loop::stream_events(turn.tessary, turn.task_id, get_id());
    // `respond` consumes what it is given, so each attempt sends a copy and the original stays for
    // the next one and for the retry event.
    ModelRequest copy = request;
    auto call = provider_->respond(std::move(copy), std::move(on_event));
    auto drained = run->until_draining();
    // Draining wins the race by cancelling the provider's call, so an ending run does not wait for
    // a slow model.
    auto raced = co_await (std::move(call) || std::move(drained));
    // The phase wins a tie: a response that arrived as the run drained is not recorded.
    if (raced.index() == 1 || !run->phase().is_running()) co_return RequestOutcome{Abandoned{}};
    ResponseResult result = std::move(std::get<0>(raced));

    if (result) {
      ModelResponse response = std::move(*result);
      // The reply is stored before the finish event, so whoever acts on the event finds it in the
      // task.
      turn.tessary->append_reply(turn.task_id, Reply::assistant(response.content));
      turn.tessary->emit_event(
          task_event(event_names::kRequestFinished, turn, get_id(),
                     Json{{"model", response.model}, {"usage", response.usage().to_json()}}));
      co_return RequestOutcome{std::move(response)};
    }
    ProviderError error = std::move(result.error());
    // Repeating the same conversation would not make it shorter, so this goes straight back to
    // `run_task`, which compacts and tries again.
    if (error.kind() == RequestErrorKind::ContextWindowExceeded)
      co_return RequestOutcome{std::move(error)};
    if (!agents::loop::is_retried(error) || attempts >= turn.policy.max_request_retries) {
      co_await fail_request(turn, error);
      co_return RequestOutcome{std::move(error)};
    }
    // Two counts from one step: the delay uses the zero-based `n`, the event the one-based
    // `attempts`. The first retry has n = 0 and reports attempt 1.
    const std::uint32_t n = attempts++;
    const std::uint64_t wait = agents::loop::retry_wait_ms(agents::loop::server_delay_ms(error),
                                                           turn.policy.request_retry_delay, n,
                                                           agents::loop::wall_clock_subsec_nanos());
    turn.tessary->emit_event(task_event(event_names::kRequestRetried, turn, get_id(),
                                        Json{{"model", request.model},
                                             {"attempt", attempts},
                                             {"max_attempts", turn.policy.max_request_retries},
                                             {"kind", to_json(error.kind())},
                                             {"message", error.message()}}));
    const bool go_on = co_await agents::loop::retry_wait(wait, run);
    if (!go_on) co_return RequestOutcome{Abandoned{}};
  }
}

// Works one task until it is done, fails or the run stops. Each pass derives its state from the
// stored task rather than from the pass before, so a `continue` is enough after any change: the
// next look finds the new replies, status or cancellation.
boost::asio::awaitable<void> Agent::run_task(Task task, std::shared_ptr<Tessary> tessary) const {
  using agents::loop::AfterReply;
  using agents::loop::Step;
  if (!provider_ || !model_) {
    // Without a model client nothing can be worked; the task stays for an agent that can.
    co_await tessary->run()->until_draining();
    co_return;
  }
  Turn turn;
  turn.tessary = tessary;
  turn.task_id = task.id();
  turn.tools = task_tools(task);
  turn.policy = tessary->get_policy();
  // A prompt stored by an earlier turn is used again, so the task does not collect a second system
  // reply.
  turn.system_prompt = agents::loop::stored_system_prompt(task);
  const bool has_schema = task.schema() != nullptr;
  const std::string& me = get_id();

  tessary->emit_event(Event::turn_started().task_id(turn.task_id).agent_id(me));
  const std::shared_ptr<agents::Run> run = tessary->run();
  bool just_compacted = false;
  while (true) {
    // One look at the task per step: its state, read in place without a copy.
    agents::loop::TurnState state;
    state.running = run->phase().is_running();
    state.limit_reached = tasks::policy_violated(turn.policy, tessary->stats()).has_value();
    state.interactive = interactive_;
    state.has_system_prompt = turn.system_prompt.has_value();
    state.just_compacted = just_compacted;
    // Only a model with a known window is ever near it: the rest pay for no counting.
    const bool watches_window = model_ && model_->context_window;
    // Left empty without a known window, which also skips the byte count below and makes
    // `near_window` answer false at once.
    std::vector<TokenUsage> usage;
    if (watches_window) usage = tessary->stats().usage_for_task(turn.task_id);
    std::vector<ReplyContent::ToolUse> dangling;
    std::uint64_t conversation = 0;
    const bool found = tessary->view_task(turn.task_id, [&](const Task& t) {
      state.workable = !t.cancelled() && !is_final(t.status());
      dangling = agents::loop::dangling_calls(t);
      state.dangling_calls = !dangling.empty();
      // Depends on `dangling` being filled just above: an assistant reply whose calls lack results
      // is not an answer.
      state.ends_in_answer = !t.replies().empty() && t.replies().back().author == Author::Assistant &&
                             dangling.empty();
      // Counted on the replies: building the messages would copy the whole conversation.
      if (!usage.empty()) conversation = agents::compaction::conversation_bytes(t.replies());
    });
    // The lambda does not run for a task that is gone, so `found` has to be part of the answer.
    state.workable = state.workable && found;
    state.near_window = near_window(turn, usage, conversation);

    switch (agents::loop::next_step(state)) {
      case Step::Stop:
        co_return;
      case Step::CloseInterrupted:
        close_interrupted(turn, me, dangling);
        continue;
      case Step::SilenceRetry: {
        const bool again = co_await silence_retry(turn);
        if (!again) co_return;
        continue;
      }
      case Step::WritePrompt: {
        // The first facts of the process run "uname -r", a child process, waited for off the
        // executor's threads; later ones reuse its answer.
        prompts::ContextFacts facts;
        if (prompts::known_os_release()) {
          facts = prompts::ContextFacts::gather(tessary->stats());
        } else {
          auto gather = [tessary] { return prompts::ContextFacts::gather(tessary->stats()); };
          facts = co_await runtime::blocking(std::move(gather));
        }
        // The task is read again because gathering the facts may have suspended this coroutine,
        // and it can have been cancelled or ended since. `create_system_prompt` also needs its
        // present replies to decide on a first user reply.
        auto current = tessary->get_task(turn.task_id);
        if (!current || current->cancelled() || is_final(current->status())) co_return;
        auto prompt = create_system_prompt(turn, *current, facts);
        if (!prompt) {
          co_await fail_render(turn, std::move(prompt.error()));
          co_return;
        }
        turn.system_prompt = std::move(*prompt);
        continue;
      }
      case Step::Compact: {
        const bool compacted = co_await compact(turn, agents::CompactReason::Proactive);
        if (!compacted) co_return;
        // Tells `next_step` that a compaction has just run. It is cleared before every request, so
        // it lasts from a proactive compaction to the next request.
        just_compacted = true;
        continue;
      }
      case Step::Request:
        break;
    }

    just_compacted = false;
    tessary->emit_event(Event(std::string(event_names::kRequestStarted))
                            .task_id(turn.task_id)
                            .agent_id(me)
                            .data(Json{{"model", model_->name}}));
    ModelRequest request;
    request.model = model_->name;
    // Dereferenced without a test, so `next_step` may choose a request only when
    // `has_system_prompt` is set.
    request.system = *turn.system_prompt;
    (void)tessary->view_task(turn.task_id, [&](const Task& t) {
      // The messages are built from the stored replies for each request, so tool results, retry
      // prompts and summaries added by earlier passes are included.
      request.messages = agents::loop::conversation(t);
    });
    request.tools = *turn.tools;
    request.max_tokens = turn.policy.max_request_tokens;
    request.effort = model_->effort;
    // What led to the request is written before it leaves (the claim, the replies, every
    // event so far): one wait covers them all. On a disk that fails, it waits for the
    // writer's retries, or for the run to end.
    if (!co_await tessary->stored_before_request()) co_return;
    RequestOutcome outcome = co_await this->request(turn, std::move(request));

    if (std::holds_alternative<Abandoned>(outcome.value)) co_return;
    if (const auto* error = std::get_if<ProviderError>(&outcome.value)) {
      // For other errors `request` has already emitted the failure and finalized the task; nothing
      // is left to do here.
      if (error->kind() != RequestErrorKind::ContextWindowExceeded) co_return;
      const bool compacted = co_await compact(turn, agents::CompactReason::Reactive);
      if (!compacted) co_return;
      // The next pass builds its request from the replies as the compaction left them.
      continue;
    }
    const ModelResponse& response = std::get<ModelResponse>(outcome.value);
    auto calls = agents::loop::tool_calls(response);
    // Taken before a cut call is removed: a reply whose single call was cut leaves `calls` empty
    // but must still be handled as a tool turn, so that the call gets its answer.
    const bool any_call = !calls.empty();
    // A call the output limit cut is answered, never run.
    std::optional<ContentBlock::ToolUse> cut;
    if (truncated_call(response)) {
      // The cut can only hit the end of the output, so it is the last call that is set apart;
      // those before it are complete and still run.
      cut = std::move(calls.back());
      calls.pop_back();
    }
    auto text = agents::loop::plain_text_result(response);
    switch (agents::loop::after_reply(any_call, interactive_, has_schema, text.has_value())) {
      case AfterReply::ToolTurn: {
        const bool go_on = co_await call_tools(turn, std::move(calls), std::move(cut));
        if (!go_on) co_return;
        continue;
      }
      // `text` is dereferenced here, so `after_reply` may choose this case only when told there is
      // text. The result is set before the task is finalized, so a finished task already carries
      // it.
      case AfterReply::Result:
        (void)tessary->set_result(turn.task_id, Json(std::move(*text)));
        (void)co_await tessary->finalize(turn.task_id, Status::Finished, me);
        co_return;
      // Nothing is appended here. `request` has stored the assistant reply, so the next pass sees
      // a conversation that ends in an answer and `next_step` decides from that.
      case AfterReply::Again:
        continue;
    }
  }
}

}  // namespace tarnwick
