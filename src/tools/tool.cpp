#include "tools/tool.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/executor.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "text/text.hpp"
#include "tools/outcome.hpp"

namespace tarnwick::tools {

using namespace boost::asio::experimental::awaitable_operators;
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

namespace {

Event cancelled_event() {
  return Event::tool_call_failed("tool call cancelled");
}

Event panicked_event(std::string_view tool_name, const prompts::DirectiveStore& directives) {
  return Event::tool_call_failed(directives.render("tool_panicked", {{"tool", tool_name}}))
      .directive("tool_panicked");
}

// A handler's work running as a task of its own, so that a caller can give up on it even when
// it ignores cancellation. The task owns everything it touches; `stop` cancels its current
// wait (a drop can't be done through the join handle, which joining consumes).
class Detached {
 public:
  explicit Detached(asio::awaitable<Event> work)
      : stop_(std::make_shared<runtime::Watch<bool>>(false)),
        handle_(runtime::spawn(run(std::move(work), stop_))) {}

  // The task's end; none when it failed or was stopped.
  asio::awaitable<std::expected<std::optional<Event>, runtime::JoinError>> join() {
    return handle_.join();
  }
  // Abandons the task: its current wait is cancelled and nobody waits for it any more.
  void stop() { stop_->set(true); }

 private:
  static asio::awaitable<void> stopped(std::shared_ptr<runtime::Watch<bool>> stop) {
    co_await stop->wait_until_or_cancelled([](bool b) { return b; });
  }
  // Spawned work yields an optional: spawning needs a default-constructible value.
  static asio::awaitable<std::optional<Event>> run(asio::awaitable<Event> work,
                                                   std::shared_ptr<runtime::Watch<bool>> stop) {
    auto until_stopped = stopped(stop);
    auto guarded_work = guarded(std::move(work));
    auto raced = co_await (std::move(guarded_work) || std::move(until_stopped));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
  }
  // A failing branch does not end a race of `||` (only a successful one does), so a failure
  // of the work becomes a value here: none.
  static asio::awaitable<std::optional<Event>> guarded(asio::awaitable<Event> work) {
    try {
      co_return co_await std::move(work);
    } catch (...) {
      co_return std::nullopt;
    }
  }

  std::shared_ptr<runtime::Watch<bool>> stop_;
  runtime::JoinHandle<std::optional<Event>> handle_;
};

// The event of a joined task, or the "tool_panicked" failure for one that failed.
Event joined_event(std::expected<std::optional<Event>, runtime::JoinError> result,
                   std::string_view tool_name, const prompts::DirectiveStore& directives) {
  if (!result || !*result) return panicked_event(tool_name, directives);
  return std::move(**result);
}

}  // namespace

namespace detail {

asio::awaitable<Event> race_against_drain(std::string tool_name, asio::awaitable<Event> work,
                                          ToolContext context) {
  if (context.is_draining()) co_return cancelled_event();
  // The work runs as its own task, so a drain abandons it even when it ignores cancellation;
  // it owns its arguments, its function and its copy of the context.
  Detached task(std::move(work));
  auto drained = context.cancelled();
  auto joined = task.join();
  auto raced = co_await (std::move(drained) || std::move(joined));
  if (raced.index() == 0 || context.is_draining()) {
    task.stop();
    co_return cancelled_event();
  }
  co_return joined_event(std::move(std::get<1>(raced)), tool_name, context.directives);
}

}  // namespace detail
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

asio::awaitable<Event> call_handler(ToolHandler handler, std::string name, Json arguments,
                                    ToolContext context) {
  if (!handler) co_return Event::tool_call_failed(handler_required(name));
  auto work = (*handler)(std::move(arguments), std::move(context));
  co_return co_await std::move(work);
}

asio::awaitable<Event> call_under_limit(ToolHandler handler, std::string name, Json arguments,
                                        ToolContext context, std::optional<Duration> limit) {
  prompts::DirectiveStore directives = context.directives;
  std::optional<runtime::Clock::time_point> deadline;
  if (limit) {
    auto now = runtime::Clock::now();
    // A deadline the clock cannot hold never comes.
    if (*limit <= runtime::Clock::time_point::max() - now) deadline = now + *limit;
  }
  auto work = call_handler(std::move(handler), name, std::move(arguments), std::move(context));
  tool::Detached task(std::move(work));
  if (!deadline) {
    auto result = co_await task.join();
    co_return tool::joined_event(std::move(result), name, directives);
  }
  auto joined = task.join();
  auto sleeper = runtime::nap_until(*deadline);
  auto raced = co_await (std::move(joined) || std::move(sleeper));
  if (raced.index() == 1) {
    task.stop();
    co_return tool_timed_out(name, *limit, directives);
  }
  co_return tool::joined_event(std::move(std::get<0>(raced)), name, directives);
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
  return call_handler(handler_, name, std::move(arguments), std::move(context));
}

asio::awaitable<Event> Tool::call_limited(Json arguments, ToolContext context) const {
  auto limit = timeout.limit(arguments);
  return call_under_limit(handler_, name, std::move(arguments), std::move(context), limit);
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
