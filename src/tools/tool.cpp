#include "tools/tool.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/executor.hpp"
#include "runtime/time.hpp"
#include "text/text.hpp"
#include "tools/outcome.hpp"

namespace tarnwick::tools {

using Duration = ToolTimeout::Duration;

// ---- ToolTimeout ----

ToolTimeout ToolTimeout::fixed(Duration duration) {
  if (duration <= Duration::zero()) return none();
  return ToolTimeout(Fixed{duration});
}

ToolTimeout ToolTimeout::from_argument(std::string key, Duration default_limit, Duration max) {
  return ToolTimeout(FromArgument{std::move(key), default_limit, max});
}

namespace {

// The member as a count of milliseconds when it is a non-negative JSON integer.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Duration> ToolTimeout::limit(const Json& arguments) const {
  if (const auto* fixed = std::get_if<Fixed>(&rule_)) {
    if (fixed->duration <= Duration::zero()) return std::nullopt;
    return fixed->duration;
  }
  const auto* rule = std::get_if<FromArgument>(&rule_);
  if (rule == nullptr) return std::nullopt;

  Duration chosen = rule->default_limit;
  if (arguments.is_object()) {
    auto it = arguments.find(rule->key);
    if (it != arguments.end()) {
      if (auto ms = non_negative_integer(*it)) {
        // Compare in milliseconds before converting, so huge counts never overflow.
        auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rule->max).count();
        if (max_ms < 0 || *ms > static_cast<std::uint64_t>(max_ms)) {
          chosen = rule->max;
        } else {
          chosen = std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
        }
      }
    }
  }
  chosen = std::min(chosen, rule->max);
  if (chosen <= Duration::zero()) return std::nullopt;
  return chosen;
}

// ---- ToolContext ----

void ToolContext::emit_event(Event event) const {
  if (!host_) return;
  event.task_id(task_id.value_or(std::string())).agent_id(agent_id.value_or(std::string()));
  (void)host_->emit_event(std::move(event));
}

namespace {

// Never completes on its own; ends early only when cancelled.
asio::awaitable<void> forever() {
  for (;;) co_await runtime::sleep_until(runtime::Clock::time_point::max());
}

asio::awaitable<void> wait_drain(std::shared_ptr<agents::Run> run) {
  if (!run) {
    co_await forever();
    co_return;
  }
  co_await run->until_draining();
}

}  // namespace

asio::awaitable<void> ToolContext::cancelled() const {
  return wait_drain(run);
}

bool ToolContext::is_draining() const {
  return run && !run->phase().is_running();
}

// ---- handler glue ----

namespace tool {

Event arguments_unreadable(std::string_view tool_name, std::string_view reason) {
  return Event::tool_call_failed(
      fmt::format("`{}` could not read its arguments: {}", tool_name, reason));
}

}  // namespace tool

// ---- Tool ----

namespace {

const SchemaPtr& any_object_schema() {
  static const SchemaPtr schema = [] {
    auto compiled = Schema::create(Json{{"type", "object"}, {"properties", Json::object()}});
    // A fixed document that always compiles.
    return compiled ? *compiled : SchemaPtr();
  }();
  return schema;
}

std::string handler_required(std::string_view name) {
  return fmt::format("handler required for tool `{}`: call Tool::handler(..)", name);
}

Event cancelled_event() {
  return Event::tool_call_failed("tool call cancelled");
}

Event panicked_event(std::string_view tool_name, const prompts::DirectiveStore& directives) {
  return Event::tool_call_failed(directives.render("tool_panicked", {{"tool", tool_name}}))
      .directive("tool_panicked");
}

asio::awaitable<Event> call_handler(ToolHandler handler, std::string name, Json arguments,
                                    ToolContext context) {
  if (!handler) co_return Event::tool_call_failed(handler_required(name));
  auto work = (*handler)(std::move(arguments), std::move(context));
  co_return co_await std::move(work);
}

// The handler's work as a value: a failure becomes none. A failing side does not end a race
// (only a finished one does), and a spawned task needs a default-constructible value.
asio::awaitable<std::optional<Event>> guarded(ToolHandler handler, Json arguments,
                                              ToolContext context) {
  try {
    auto work = (*handler)(std::move(arguments), std::move(context));
    co_return co_await std::move(work);
  } catch (...) {
    co_return std::nullopt;
  }
}

// What ended a call's race first.
enum class Side { Work, Drain, Deadline };

template <class T>
struct Raced {
  Side first = Side::Work;
  T work{};  // the work's value when it came first
};

// The sides of a race as one parallel group, in order (the losers are cancelled and waited
// for, as with `||`): which one ended first, and the value of `work` when it did. None of the
// sides fails: the work is guarded, and the waits end normally.
template <class T, class... Waits>
asio::awaitable<std::pair<std::size_t, T>> first_of(asio::awaitable<T> work,
                                                    asio::awaitable<Waits>... waits) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(work), asio::deferred),
      asio::co_spawn(ex, std::move(waits), asio::deferred)...);
  auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::pair<std::size_t, T> out(std::get<0>(done)[0], T{});
  if (out.first == 0) out.second = std::move(std::get<2>(done));
  co_return out;
}

// Races `work` against the run's draining (when `run` is set) and the deadline (when set), in
// one group; with neither, it just waits for the work.
template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> work, std::shared_ptr<agents::Run> run,
                               std::optional<runtime::Clock::time_point> deadline) {
  Raced<T> out;
  if (run && deadline) {
    auto drained = run->until_draining();
    auto timer = runtime::nap_until(*deadline);
    auto [first, value] = co_await first_of(std::move(work), std::move(drained), std::move(timer));
    static constexpr Side kSides[] = {Side::Work, Side::Drain, Side::Deadline};
    out.first = kSides[first];
    out.work = std::move(value);
  } else if (run) {
    auto drained = run->until_draining();
    auto [first, value] = co_await first_of(std::move(work), std::move(drained));
    out.first = first == 0 ? Side::Work : Side::Drain;
    out.work = std::move(value);
  } else if (deadline) {
    auto timer = runtime::nap_until(*deadline);
    auto [first, value] = co_await first_of(std::move(work), std::move(timer));
    out.first = first == 0 ? Side::Work : Side::Deadline;
    out.work = std::move(value);
  } else {
    out.work = co_await std::move(work);
  }
  co_return out;
}

std::optional<Event> joined_event(std::expected<std::optional<Event>, runtime::JoinError> joined) {
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

// One call under the tool's abandonment rule and its limit (counted from here). Nothing that
// can end the call early: the handler runs in this coroutine. Otherwise one race of the work
// against what can end it: the work itself when it stops at once on cancellation, else a task
// of its own, so that a handler ignoring cancellation is left to finish by itself.
asio::awaitable<Event> run_call(ToolHandler handler, std::string name, Abandonment abandonment,
                                Json arguments, ToolContext context,
                                std::optional<Duration> limit) {
  if (!handler) co_return Event::tool_call_failed(handler_required(name));
  std::shared_ptr<agents::Run> run;
  if (abandonment.on_drain) run = context.run;
  if (run && !run->phase().is_running()) co_return cancelled_event();
  std::optional<runtime::Clock::time_point> deadline;
  if (limit) {
    auto now = runtime::Clock::now();
    // A deadline the clock cannot hold never comes.
    if (*limit <= runtime::Clock::time_point::max() - now) deadline = now + *limit;
  }
  prompts::DirectiveStore directives = context.directives;

  Raced<std::optional<Event>> raced;
  if (!run && !deadline) {
    try {
      auto work = (*handler)(std::move(arguments), std::move(context));
      raced.work = co_await std::move(work);
    } catch (...) {
      raced.work.reset();
    }
  } else if (abandonment.prompt) {
    auto work = guarded(std::move(handler), std::move(arguments), std::move(context));
    raced = co_await race(std::move(work), run, deadline);
  } else {
    // The task owns its handler, arguments and context.
    auto task =
        runtime::spawn(guarded(std::move(handler), std::move(arguments), std::move(context)));
    auto aborter = task.aborter();
    auto joined = task.join();
    auto ended = co_await race(std::move(joined), run, deadline);
    if (ended.first != Side::Work) aborter.abort();
    raced.first = ended.first;
    raced.work = joined_event(std::move(ended.work));
  }

  // A drain wins ties: a run draining by now answers cancelled even when the work finished.
  if (raced.first == Side::Drain || (run && !run->phase().is_running()))
    co_return cancelled_event();
  if (raced.first == Side::Deadline) co_return tool_timed_out(name, *limit, directives);
  if (!raced.work) co_return panicked_event(name, directives);
  co_return std::move(*raced.work);
}

}  // namespace

Tool Tool::create(std::string name) {
  Tool tool;
  tool.name = std::move(name);
  tool.schema_ = any_object_schema();
  return tool;
}

Tool& Tool::description(std::string_view text) & {
  description_ = std::string(text::trim(text));
  return *this;
}

namespace {

std::expected<SchemaPtr, ToolError> compile_for(std::string_view name, const Json& document) {
  auto compiled = Schema::create(document);
  if (!compiled)
    return std::unexpected(
        ToolError{fmt::format("tool `{}` declares a schema that does not compile: {}", name,
                              compiled.error().message())});
  return *std::move(compiled);
}

}  // namespace

std::expected<Tool, ToolError> Tool::schema(const Json& document) const& {
  Tool copy = *this;
  return std::move(copy).schema(document);
}

std::expected<Tool, ToolError> Tool::schema(const Json& document) && {
  auto compiled = compile_for(name, document);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  schema_ = std::move(*compiled);
  return std::move(*this);
}

Tool& Tool::schema(SchemaPtr compiled) & {
  if (compiled) schema_ = std::move(compiled);
  return *this;
}

asio::awaitable<Event> Tool::call(Json arguments, ToolContext context) const {
  if (!abandonment_.on_drain)
    return call_handler(handler_, name, std::move(arguments), std::move(context));
  return run_call(handler_, name, abandonment_, std::move(arguments), std::move(context),
                  std::nullopt);
}

asio::awaitable<Event> Tool::call_limited(Json arguments, ToolContext context) const {
  auto limit = timeout.limit(arguments);
  return run_call(handler_, name, abandonment_, std::move(arguments), std::move(context), limit);
}

std::string Tool::normalize_name(std::string_view name) {
  std::string out = text::to_lower(text::trim(name));
  std::replace(out.begin(), out.end(), '-', '_');
  constexpr std::string_view kSuffix = "_tool";
  if (out.size() > kSuffix.size() && out.ends_with(kSuffix))
    out.resize(out.size() - kSuffix.size());
  return out;
}

const Tool* Tool::find_tool(std::span<const Tool> tools, std::string_view requested) {
  std::string_view wanted = text::trim(requested);
  if (tools.empty()) return nullptr;
  for (const Tool& tool : tools)
    if (tool.name == wanted) return &tool;
  std::string normalized = normalize_name(wanted);
  const Tool* found = nullptr;
  for (const Tool& tool : tools) {
    if (normalize_name(tool.name) != normalized) continue;
    if (found != nullptr) return nullptr;  // ambiguous: never resolves
    found = &tool;
  }
  return found;
}

std::expected<Tool, ToolError> Tool::require_description_and_handler(Tool tool) {
  if (!tool.description_)
    return std::unexpected(ToolError{
        fmt::format("description required for tool `{}`: call Tool::description(..)", tool.name)});
  if (!tool.handler_) return std::unexpected(ToolError{handler_required(tool.name)});
  return tool;
}

}  // namespace tarnwick::tools
