// Tool and ToolContext: one capability offered to a model, and what its handler receives.
//
// A `Tool` is a plain value: its name, an optional description, the compiled argument schema,
// an optional handler, a timeout rule and the `concurrent` flag. Copies share the compiled
// schema and the handler, so tool lists are cheap to copy for every task.
//
// A handler is a shared asynchronous function of (argument value, context) yielding exactly one
// outcome `Event`. Handlers take both by value and keep everything they touch in their own
// frame (shared handles of the session, the run and the directive store), so a call that is
// abandoned halfway (its time limit passed, the run drained) leaves nothing dangling: the work
// that still runs owns what it uses.
//
// The session is reached through `ToolHost` (tools/tool_host.hpp): `ToolContext::emit_event`
// and output offloading use only its three operations. The context also keeps the typed
// `Tessary` handle for the tools that need more of the session; `set_tessary` sets both at
// once from the session's own shared handle, `set_host` only the seam (tests, embedders).
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "agents/run.hpp"
#include "event/event.hpp"
#include "json/value.hpp"
#include "prompts/directives.hpp"
#include "schemas/schema.hpp"
#include "tools/tool_host.hpp"

namespace tarnwick::tools {

namespace asio = boost::asio;

// The failure of a tool builder or of a registration check; `message()` is the display text.
struct ToolError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const ToolError&) const = default;
};

// The timeout rule of a tool.
class ToolTimeout {
 public:
  using Duration = std::chrono::nanoseconds;

  struct None {
    bool operator==(const None&) const = default;
  };
  struct Fixed {
    Duration duration;
    bool operator==(const Fixed&) const = default;
  };
  // The limit is read, in milliseconds, from the argument member `key`.
  struct FromArgument {
    std::string key;
    Duration default_limit;
    Duration max;
    bool operator==(const FromArgument&) const = default;
  };
  using Rule = std::variant<None, Fixed, FromArgument>;

  ToolTimeout() = default;  // None
  static ToolTimeout none() { return ToolTimeout(); }
  // A zero (or negative) duration is stored as None: it means no limit.
  static ToolTimeout fixed(Duration duration);
  static ToolTimeout from_argument(std::string key, Duration default_limit, Duration max);

  const Rule& rule() const { return rule_; }

  // The limit of one call, evaluated on the validated argument value; none means no limit.
  // FromArgument takes the member when it is a non-negative JSON integer (any size: huge
  // values are capped, never overflowed), otherwise the default, then at most `max`; a zero
  // result means no limit.
  std::optional<Duration> limit(const Json& arguments) const;

  bool operator==(const ToolTimeout&) const = default;

 private:
  explicit ToolTimeout(Rule rule) : rule_(std::move(rule)) {}
  Rule rule_;
};

// What a handler receives besides its arguments. Copies are field-wise; the directive store
// is a copy-on-write value handle, the run and the session are shared.
class ToolContext {
 public:
  explicit ToolContext(std::filesystem::path working_dir = {})
      : working_dir(std::move(working_dir)) {}
  // Agent id, task id, run and session absent; an empty directive store.
  static ToolContext create(std::filesystem::path working_dir) {
    return ToolContext(std::move(working_dir));
  }

  std::filesystem::path working_dir;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  prompts::DirectiveStore directives;
  std::shared_ptr<agents::Run> run;
  // Set by an agent's turn, which writes the calls' results into the conversation before it
  // makes a task final: a call that finishes the task stores the result and leaves the id
  // here, so the conversation never ends in an unanswered call once the status is final.
  // Unset (a call outside a turn), the call makes the task final itself.
  std::shared_ptr<std::optional<std::string>> finish_after_results;

  // Sets the session from its own shared handle: the seam, and the typed handle when `T` is
  // the `Tessary` itself. Instantiated where the session type is complete.
  template <class T>
  requires std::derived_from<T, ToolHost> ToolContext& set_tessary(std::shared_ptr<T> session) & {
    if constexpr (std::is_same_v<T, Tessary>) tessary_ = session;
    host_ = std::move(session);
    return *this;
  }
  // Sets only the seam (a host that is not a `Tessary`); clears the typed handle.
  ToolContext& set_host(std::shared_ptr<ToolHost> host) & {
    tessary_.reset();
    host_ = std::move(host);
    return *this;
  }

  // The session's seam, or null.
  const std::shared_ptr<ToolHost>& host() const { return host_; }
  // The typed session, or null (also when only a host was set).
  const std::shared_ptr<Tessary>& tessary() const { return tessary_; }
  bool has_tessary() const { return host_ != nullptr; }

  // With a session: stamps the context's task id and agent id on the event (empty text for an
  // absent one, replacing what it carried) and records it. Without one: nothing happens.
  void emit_event(Event event) const;

  // Completes when the run leaves its running phase; without a run it never completes (but
  // can be cancelled, as the loser of a race is).
  asio::awaitable<void> cancelled() const;
  // True when the run has already left its running phase.
  bool is_draining() const;

 private:
  std::shared_ptr<ToolHost> host_;
  std::shared_ptr<Tessary> tessary_;
};

using ToolFunction = std::function<asio::awaitable<Event>(Json, ToolContext)>;

// Shared by every copy of a tool and callable from several threads at once.
using ToolHandler = std::shared_ptr<const ToolFunction>;

// How a call of a tool may be given up on before its handler ends, besides its time limit.
struct Abandonment {
  // The run's draining abandons the call: "tool call cancelled" at once, and without running
  // the handler when the run is already draining as the call begins.
  bool on_drain = false;
  // The handler stops as soon as its wait is cancelled (it awaits work that runs elsewhere,
  // such as a job of the blocking pool), so giving up on it needs no task of its own.
  bool prompt = false;
  bool operator==(const Abandonment&) const = default;
};

// How a tool's argument record is read from the argument value. The primary template uses
// `T::from_json(value)`, which answers `std::expected<T, E>` with `E::message()` the reader's
// one-line description of the first problem. Records with another reader specialise it.
template <class T>
struct ArgumentReader {
  static auto read(const Json& value) { return T::from_json(value); }
};
// The JSON value itself: taken unchanged, never fails.
template <>
struct ArgumentReader<Json> {
  static std::expected<Json, ToolError> read(const Json& value) { return value; }
};

namespace tool {

// The "could not read its arguments" failure.
Event arguments_unreadable(std::string_view tool_name, std::string_view reason);

namespace detail {

template <class Args, class F>
asio::awaitable<Event> read_then(std::string tool_name, std::shared_ptr<const F> f, Json arguments,
                                 ToolContext context) {
  auto decoded = ArgumentReader<Args>::read(arguments);
  if (!decoded) co_return arguments_unreadable(tool_name, decoded.error().message());
  auto work = std::invoke(*f, std::move(*decoded), std::move(context));
  co_return co_await std::move(work);
}

}  // namespace detail

// A handler that decodes each call's argument value into `Args` and runs `f(record, context
// copy)`; a value that does not decode yields "`{}` could not read its arguments: {}" without
// running `f`. `f` is kept shared by the handler and by every call in flight.
template <class Args, class F>
ToolHandler read_arguments_then(std::string tool_name, F f) {
  auto shared = std::make_shared<const F>(std::move(f));
  return std::make_shared<const ToolFunction>([tool_name = std::move(tool_name), shared](
                                                  Json arguments, ToolContext context) {
    return detail::read_then<Args, F>(tool_name, shared, std::move(arguments), std::move(context));
  });
}

}  // namespace tool

class Tool {
 public:
  // Name as given; no description, no handler; a schema accepting any JSON object; no time
  // limit; not concurrent.
  static Tool create(std::string name);

  std::string name;
  ToolTimeout timeout;
  bool concurrent = false;

  const std::optional<std::string>& description() const { return description_; }
  const SchemaPtr& schema() const { return schema_; }
  const ToolHandler& handler() const { return handler_; }
  const Abandonment& abandonment() const { return abandonment_; }

  // Replaces the description with `text` trimmed of white space at both ends.
  Tool& description(std::string_view text) &;
  Tool&& description(std::string_view text) && { return std::move(description(text)); }

  // Compiles `document` as the argument schema; a document that does not compile gives
  // "tool `{}` declares a schema that does not compile: {}".
  std::expected<Tool, ToolError> schema(const Json& document) const&;
  std::expected<Tool, ToolError> schema(const Json& document) &&;
  // Uses an already compiled schema.
  Tool& schema(SchemaPtr compiled) &;
  Tool&& schema(SchemaPtr compiled) && { return std::move(schema(std::move(compiled))); }

  // Installs a ready handler under the abandonment rule `rule` (by default: only the time
  // limit ends a call early), replacing any earlier one.
  Tool& set_handler(ToolHandler h, Abandonment rule = {}) & {
    handler_ = std::move(h);
    abandonment_ = rule;
    return *this;
  }
  Tool&& set_handler(ToolHandler h, Abandonment rule = {}) && {
    return std::move(set_handler(std::move(h), rule));
  }

  // `f(Args) -> awaitable<Event>` behind `read_arguments_then`; the run's draining abandons
  // each call, even one whose work ignores cancellation, and wins ties with "tool call
  // cancelled".
  template <class Args = Json, class F>
  Tool& handler(F f) & {
    // `f` lives in the handler, which each call keeps alive until its work ends.
    return set_handler(
        tool::read_arguments_then<Args>(name,
                                        [f = std::move(f)](Args arguments, ToolContext) {
                                          return std::invoke(f, std::move(arguments));
                                        }),
        Abandonment{.on_drain = true});
  }
  template <class Args = Json, class F>
  Tool&& handler(F f) && {
    return std::move(handler<Args>(std::move(f)));
  }

  // `f(Args, ToolContext) -> awaitable<Event>` behind `read_arguments_then`, without a race.
  template <class Args = Json, class F>
  Tool& handler_with_context(F f) & {
    return set_handler(tool::read_arguments_then<Args>(name, std::move(f)));
  }
  template <class Args = Json, class F>
  Tool&& handler_with_context(F f) && {
    return std::move(handler_with_context<Args>(std::move(f)));
  }

  // Runs the handler and yields its event unchanged; a tool abandoned on drain races it
  // against the draining (as `call_limited` does, without a limit). A tool without a handler
  // answers "tool_call_failed" with the "handler required" text.
  asio::awaitable<Event> call(Json arguments, ToolContext context) const;

  // `call` under the limit `timeout` gives for these (validated) arguments, counted from the
  // call, and under the tool's abandonment rule. When the limit passes first the work is
  // abandoned and the outcome is `tool_timed_out`; a deadline beyond the clock's range means
  // no limit. A handler that fails gives the "tool_panicked" failure. At most one task is
  // spawned and one race run per call: none of either when nothing can end the call early.
  asio::awaitable<Event> call_limited(Json arguments, ToolContext context) const;

  // Trim, full lower-casing, "-" to "_", then a trailing "_tool" dropped when more remains.
  static std::string normalize_name(std::string_view name);

  // The tool a requested name means: the first exact match (after trimming the request),
  // else the one tool whose normalized name equals the normalized request; none when several
  // do or none does. Points into `tools`.
  static const Tool* find_tool(std::span<const Tool> tools, std::string_view requested);

  // The tool when it has a description and a handler; else the registration error.
  static std::expected<Tool, ToolError> require_description_and_handler(Tool tool);

 private:
  std::optional<std::string> description_;
  SchemaPtr schema_;
  ToolHandler handler_;
  Abandonment abandonment_;
};

}  // namespace tarnwick::tools

namespace tarnwick {
using tools::Tool;
using tools::ToolContext;
using tools::ToolError;
using tools::ToolHandler;
using tools::ToolHost;
using tools::ToolTimeout;
}  // namespace tarnwick
