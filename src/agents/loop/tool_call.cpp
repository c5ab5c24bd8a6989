/*
 * Runs the tool calls of one model reply and writes their results back into the conversation.
 * `Agent::call_tools` drives it: names are resolved, the calls run, outputs are capped, each event
 * is read into an outcome, and one user reply with the results is appended before the queued
 * events go out. A single call passes through `call_task`, `Agent::call_tool`, `invoke` and
 * `invoke_unguarded`, each layer turning failures into values. Calls and events are matched by
 * index throughout, so their order must not change between steps.
 */
#include "agents/loop/tool_call.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agents/loop/turn.hpp"
#include "agents/tasks/tessary.hpp"
#include "prompts/context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/executor.hpp"
#include "runtime/semaphore.hpp"
#include "tools/outcome.hpp"

namespace tarnwick {

namespace agents::loop {

namespace {

Event panicked(std::string_view tool_name, const prompts::DirectiveStore& directives) {
  return Event::tool_call_failed(directives.render("tool_panicked", {{"tool", tool_name}}))
      .directive("tool_panicked");
}

Event not_found(std::string_view name, std::span<const Tool> tools,
                const prompts::DirectiveStore& directives) {
  // With no tools there are no names to suggest, so this case has its own directive; both cases
  // report the kind "not_found".
  if (tools.empty()) {
    return tools::tool_failure(directives.render("no_tools_registered", {{"name", name}}),
                               "not_found")
        .directive("no_tools_registered");
  }
  const std::string available = available_names(tools);
  return tools::tool_failure(
             directives.render("tool_not_found", {{"name", name}, {"available", available}}),
             "not_found")
      .directive("tool_not_found");
}

// Looks up the tool, checks the arguments, runs the call and checks its event. Exceptions pass
// through to `invoke`. The parameters are taken by value because the coroutine may suspend after
// its caller's arguments are gone.
asio::awaitable<Event> invoke_unguarded(ContentBlock::ToolUse call,
                                        std::shared_ptr<const std::vector<Tool>> tools,
                                        ToolContext context) {
  const Tool* found = Tool::find_tool(*tools, call.name);
  if (found == nullptr) co_return not_found(call.name, *tools, context.directives);
  const Tool& tool = *found;  // kept alive by `tools`, which this frame holds

  // A tool without a schema gets the input as the model sent it, with no repairs.
  Validated arguments{std::move(call.input), {}};
  if (tool.schema()) {
    auto checked = tool.schema()->validate(arguments.value);
    if (!checked) {
      // The message carries the validation error and the schema's source, so the model can correct
      // its arguments on the next reply; the tool itself is not run.
      const std::string message = prompts::arguments_retry_detail(
          tool.name, checked.error().message(), tool.schema()->source(), context.directives);
      co_return tools::tool_failure(message, "schema_failed").directive("arguments_rejected");
    }
    arguments = std::move(*checked).keep(std::move(arguments.value));
  }
  Event outcome = co_await tool.call_limited(std::move(arguments.value), std::move(context));
  outcome = tools::tool::validate_tool_event(tool.name, std::move(outcome));
  // Repair notes are added last, so they land on whatever event the validation handed back.
  tools::prepend_repair_paths(outcome, arguments.repairs);
  co_return outcome;
}

// A call as a spawned task; a call whose code fails gives none (spawning needs a
// default-constructible value).
asio::awaitable<std::optional<Event>> call_task(ContentBlock::ToolUse call,
                                                std::shared_ptr<const std::vector<Tool>> tools,
                                                ToolContext context,
                                                std::shared_ptr<runtime::Semaphore> permits) {
  try {
    // Declared outside the `if` so that the permit is held until the awaited call has finished.
    // Null `permits` means no limit applies.
    runtime::Semaphore::Permit permit;
    if (permits) permit = co_await permits->acquire();
    co_return co_await Agent::call_tool(std::move(call), std::move(tools), std::move(context));
  } catch (...) {
    co_return std::nullopt;
  }
}

// An unknown name counts as not concurrent, so such a call runs alone and ends the batch before
// it.
bool is_concurrent(std::span<const Tool> tools, std::string_view name) {
  const Tool* tool = Tool::find_tool(tools, name);
  return tool != nullptr && tool->concurrent;
}

Event call_event(std::string_view name, std::string_view tool_name, std::string_view call_id,
                 Json data) {
  // Both keys are written over anything `data` already holds under them.
  data["tool_name"] = tool_name;
  data["call_id"] = call_id;
  return Event(std::string(name)).data(std::move(data));
}

}  // namespace

std::string available_names(std::span<const Tool> tools) {
  std::vector<std::string_view> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  // Sorting makes the message independent of the order in which the tools were registered. The
  // views point into `tools` and are used up before returning.
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

asio::awaitable<Event> invoke(ContentBlock::ToolUse call,
                              std::shared_ptr<const std::vector<Tool>> tools, ToolContext context) {
  // Copied before the moves below: once the call has failed, `call` and `context` are moved from
  // and could no longer supply the name or the directives.
  const std::string name = call.name;
  const prompts::DirectiveStore directives = context.directives;
  try {
    co_return co_await invoke_unguarded(std::move(call), std::move(tools), std::move(context));
  } catch (...) {
    // Nothing escapes a call: whatever failed becomes a failed call the model sees.
  }
  co_return panicked(name, directives);
}

}  // namespace agents::loop

using agents::loop::Turn;

// Not a coroutine itself: the arguments are moved straight into the frame of `invoke`, so nothing
// refers to this function's parameters after it returns.
asio::awaitable<Event> Agent::call_tool(ContentBlock::ToolUse call,
                                        std::shared_ptr<const std::vector<Tool>> tools,
                                        ToolContext context) {
  return agents::loop::invoke(std::move(call), std::move(tools), std::move(context));
}

// Leaves `finish_after_results` alone; `call_tools` sets it for the calls of a turn.
ToolContext Agent::tool_context(const std::shared_ptr<Tessary>& tessary,
                                const std::string& task_id) const {
  ToolContext context(dir_);
  context.run = tessary->run();
  context.set_tessary(tessary);
  context.agent_id = get_id();
  context.task_id = task_id;
  context.directives = directives_;
  return context;
}

namespace agents::loop {

namespace {

// Names resolved only after normalising take the tool's own name from here on; each such
// call is reported as repaired.
void resolve_names(std::vector<ContentBlock::ToolUse>& calls, std::span<const Tool> tools,
                   const ToolContext& context) {
  for (auto& call : calls) {
    const Tool* tool = Tool::find_tool(tools, call.name);
    // An unknown name stays as the model wrote it, and the call later fails as not found under
    // that name.
    if (tool == nullptr || tool->name == call.name) continue;
    // Emitted before the rename, because the message quotes the name the model used.
    context.emit_event(Event(std::string(event_names::kToolCallRepaired))
                           .data(Json{{"tool_name", tool->name},
                                      {"call_id", call.id},
                                      {"kind", "call_malformed"},
                                      {"message", fmt::format("resolved from `{}`", call.name)}}));
    call.name = tool->name;
  }
}

// Runs the calls: a batch of consecutive concurrent calls together under the permits, every
// other call alone, in order. Answers one event per call; a call whose code failed is
// "tool_panicked".
asio::awaitable<std::vector<Event>> run_calls(const std::vector<ContentBlock::ToolUse>& calls,
                                              std::shared_ptr<const std::vector<Tool>> tools,
                                              const ToolContext& context,
                                              const prompts::DirectiveStore& directives) {
  // Shared ownership, as each spawned call holds the semaphore and may outlive this frame if the
  // wait is cancelled.
  auto permits = std::make_shared<runtime::Semaphore>(kToolPermits);
  std::vector<std::optional<Event>> slots(calls.size());
  std::size_t i = 0;
  // Each pass takes the range [i, end) and finishes it before the next starts. With A and B
  // concurrent, C not, and D concurrent, A and B run together, then C alone, then D alone.
  while (i < calls.size()) {
    std::size_t end = i + 1;
    const bool batch = is_concurrent(*tools, calls[i].name);
    if (batch)
      while (end < calls.size() && is_concurrent(*tools, calls[end].name)) ++end;
    if (end - i == 1) {
      // A call alone runs in this coroutine: no strand of its own to hand over to.
      slots[i] = co_await call_task(calls[i], tools, context, nullptr);
    } else {
      std::vector<runtime::JoinHandle<std::optional<Event>>> running;
      running.reserve(end - i);
      // The whole batch is spawned before the first join; joining inside this loop would run the
      // calls one after another. Each task gets a copy of its call, so `calls` still has the names
      // needed below.
      for (std::size_t k = i; k < end; ++k)
        running.push_back(runtime::spawn(call_task(calls[k], tools, context, permits)));
      // Joined in call order, whichever finishes first, so slot k belongs to call k.
      for (std::size_t k = i; k < end; ++k) {
        auto joined = co_await running[k - i].join();
        // Two layers can be empty: the join itself, or the value of a call that threw. Either
        // leaves the slot empty, to be filled with a panicked event below.
        if (joined && *joined) slots[k] = std::move(**joined);
      }
    }
    i = end;
  }
  std::vector<Event> events;
  events.reserve(calls.size());
  for (std::size_t k = 0; k < calls.size(); ++k)
    events.push_back(slots[k] ? std::move(*slots[k]) : panicked(calls[k].name, directives));
  co_return events;
}

std::vector<tools::tool::CallRef> refs_of(const std::vector<ContentBlock::ToolUse>& calls) {
  std::vector<tools::tool::CallRef> refs;
  refs.reserve(calls.size());
  for (const auto& call : calls) refs.push_back({call.id, call.name});
  return refs;
}

// Caps the outputs (`tools::tool::cap_results`); when some go to files they are written on
// the blocking pool, so the executor's thread is not held.
asio::awaitable<std::vector<Event>> capped(const std::vector<ContentBlock::ToolUse>& calls,
                                           std::vector<Event> events, const ToolContext& context) {
  const auto refs = refs_of(calls);
  // The texts that stand for empty outputs count towards the reply's budget.
  tools::tool::fill_empty_outputs(refs, events, context);
  if (!tools::tool::may_offload(events)) {
    tools::tool::cap_results(refs, events, context);
    co_return events;
  }
  // A cancelled wait leaves the job running, so it holds its own copy of the calls.
  auto work = [calls, events = std::move(events), context]() mutable {
    // The refs are built anew from the job's own calls, so they do not depend on the caller's
    // vector still being there.
    tools::tool::cap_results(refs_of(calls), events, context);
    // `events` is a captured member, not a local, so without the move it would be copied; this is
    // also why the lambda is mutable.
    return std::move(events);
  };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace

// Splits an event into what the model is told and what is emitted. A missing field, or one of
// another type, reads as an empty string, so a malformed event still gives an outcome.
CallOutcome read_outcome(Event event, const ContentBlock::ToolUse& call) {
  CallOutcome out;
  Json& data = event.data();
  auto text = [&](std::string_view key) -> std::string {
    if (!data.is_object()) return {};
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (data.is_object()) {
    if (auto repairs = data.find("repairs"); repairs != data.end() && repairs->is_array())
      for (const auto& note : *repairs)
        if (note.is_string()) out.repairs.push_back(note.get<std::string>());
  }
  // Success is decided by the event's name alone; every other name is a failure, with
  // "execution_failed" when it gives no kind.
  out.succeeded = event.name() == event_names::kToolCallFinished;
  if (out.succeeded) {
    out.content = text("output");
    out.output_path = text("output_path");
  } else {
    out.content = text("message");
    out.kind = text("kind");
    if (out.kind.empty()) out.kind = "execution_failed";
  }
  // The event is stamped with the call it answers, replacing what the tool may have put there.
  // Data that is not an object is left as it is.
  if (data.is_object()) {
    data["tool_name"] = call.name;
    data["call_id"] = call.id;
    if (!out.succeeded) data["kind"] = out.kind;
  }
  // Moved last, since `data` refers into the event and is read and written up to here.
  out.event = std::move(event);
  return out;
}

}  // namespace agents::loop

// Answers true when the turn may go on, false once the setbacks have reached the limit and the
// task has been finalized as failed. `cut` is never run and gets no started event, only a failed
// result.
asio::awaitable<bool> Agent::call_tools(Turn& turn, std::vector<ContentBlock::ToolUse> calls,
                                        std::optional<ContentBlock::ToolUse> cut) const {
  ToolContext context = tool_context(turn.tessary, turn.task_id);
  // One slot shared by all copies of the context, so a value set by a call running on its own copy
  // is seen here afterwards. It must be in place before the calls run.
  context.finish_after_results = std::make_shared<std::optional<std::string>>();
  agents::loop::resolve_names(calls, *turn.tools, context);
  // All calls are announced before any runs, under their resolved names.
  for (const auto& call : calls)
    context.emit_event(
        Event(std::string(event_names::kToolCallStarted))
            .data(Json{{"tool_name", call.name}, {"call_id", call.id}, {"input", call.input}}));

  auto ran = co_await agents::loop::run_calls(calls, turn.tools, context, directives_);
  std::vector<Event> events = co_await agents::loop::capped(calls, std::move(ran), context);

  // Outcomes, in call order: the results for the model, and the events to emit after them.
  const std::uint32_t limit = agents::loop::schema_retry_limit(turn.policy);
  std::vector<Event> queue;
  std::vector<ContentBlock> results;
  results.reserve(calls.size());
  OutputPaths paths;
  std::optional<std::string> first_schema_failure;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const auto& call = calls[k];
    agents::loop::CallOutcome outcome = agents::loop::read_outcome(std::move(events[k]), call);
    // Repairs are queued ahead of the outcome event of the same call.
    for (auto& note : outcome.repairs)
      queue.push_back(
          agents::loop::call_event(event_names::kToolCallRepaired, call.name, call.id,
                                   Json{{"kind", "value_mistyped"}, {"message", note}}));
    if (outcome.succeeded) {
      // A success clears the count, so setbacks from earlier calls in the same reply are
      // forgotten: after fail, success, fail, only the last failure counts.
      turn.setbacks = 0;
      if (!outcome.output_path.empty()) paths[call.id] = outcome.output_path;
    } else {
      agents::loop::add_setback(turn);
      // Copied rather than moved, because the content still goes into the tool result below.
      if (outcome.kind == "schema_failed" && !first_schema_failure)
        first_schema_failure = outcome.content;
    }
    queue.push_back(std::move(outcome.event));
    results.push_back(
        ContentBlock::ToolResult{call.id, std::move(outcome.content), outcome.succeeded});
  }
  // The call the output limit cut was declined as the reply arrived; the model learns why
  // from its result, which answers it in the conversation.
  if (cut) {
    // The cut call did not go through `resolve_names`, so its name is looked up here, falling back
    // to the one the model wrote.
    const Tool* tool = Tool::find_tool(*turn.tools, cut->name);
    std::string message =
        directives_.render("tool_call_truncated", {{"tool", tool ? tool->name : cut->name}});
    // Counted after the loop, so a success among the other calls does not clear it.
    agents::loop::add_setback(turn);
    results.push_back(ContentBlock::ToolResult{cut->id, std::move(message), false});
  }
  // At most one such event per reply, however many calls broke their schema; its attempt number is
  // the count after the whole reply, the cut call included.
  if (first_schema_failure)
    queue.push_back(Event(std::string(event_names::kSchemaRetried))
                        .data(Json{{"attempt", turn.setbacks},
                                   {"max_attempts", limit},
                                   {"kind", "schema_failed"},
                                   {"message", *first_schema_failure}}));

  // Every call, the cut one included, has its result in this single reply, so none is left
  // dangling for `next_step` to close.
  turn.tessary->append_reply(turn.task_id, Reply::user(results, paths));
  // A finishing call's result is in the conversation first: then the final status.
  if (*context.finish_after_results) {
    auto finished = co_await turn.tessary->finalize(**context.finish_after_results,
                                                    Status::Finished, get_id());
    (void)finished;  // the task was made final meanwhile (cancelled, failed): it stays so
  }
  // Emitted only now, so whoever reacts to an outcome event finds the results already in the
  // conversation.
  for (auto& event : queue) context.emit_event(std::move(event));

  // This is true after a finishing call as well; the next step then sees a final task and stops.
  if (turn.setbacks < limit) co_return true;
  context.emit_event(Event(std::string(event_names::kPolicyViolated))
                         .data(Json{{"policy", "max_schema_retries"}, {"limit", limit}}));
  (void)co_await turn.tessary->finalize(turn.task_id, Status::Failed, get_id());
  co_return false;
}

}  // namespace tarnwick
