/*
 * Exercises a tool from construction to the end of a call: defaults, registration checks, name
 * lookup, time limits, argument reading, and what the caller receives when a handler throws, times
 * out or meets a draining run. Handlers are coroutines, and run_sync drives each call until it
 * yields an Event. A call may answer while its handler is still working, so the later tests share
 * state with the handler through a shared_ptr and atomics. In those tests order matters: a drain
 * is held back until the handler reports that it started, since a run that is already draining may
 * never start it.
 */
#include "json/json.hpp"
#include "tools/tool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/test_support.hpp"
#include "runtime/time.hpp"
#include "tools/fake_host.hpp"

namespace tarnwick::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::run_sync;

// Returns the arguments as compact text, so a test can read from `output` what reached the
// handler.
asio::awaitable<Event> echo(Json arguments) {
  co_return Event::tool_call_finished(json::compact(arguments));
}

TEST(ToolTest, NewToolDefaults) {
  Tool tool = Tool::create(" spaced ");
  EXPECT_EQ(tool.name, " spaced ");  // stored unchanged
  EXPECT_FALSE(tool.description().has_value());
  EXPECT_EQ(tool.handler(), nullptr);
  EXPECT_EQ(tool.timeout, ToolTimeout::none());
  EXPECT_FALSE(tool.concurrent);
  ASSERT_NE(tool.schema(), nullptr);
  // The default schema takes any object, empty or not, but still refuses a top-level array.
  EXPECT_TRUE(tool.schema()->validate(Json::object()).has_value());
  EXPECT_TRUE(tool.schema()->validate(Json{{"anything", {1, 2}}}).has_value());
  EXPECT_FALSE(tool.schema()->validate(Json::array()).has_value());
}

// Both ends are trimmed, newline included, whereas a name is kept as given.
TEST(ToolTest, DescriptionIsTrimmed) {
  Tool tool = Tool::create("t").description("  Reads files.\n");
  EXPECT_EQ(tool.description(), "Reads files.");
}

// schema() returns an expected rather than a Tool, because compiling can fail. A top-level type of
// string is refused here.
TEST(ToolTest, SchemaThatDoesNotCompileNamesTheTool) {
  auto built = Tool::create("bad").schema(Json{{"type", "string"}});
  ASSERT_FALSE(built.has_value());
  // Only the start is compared, which leaves the detail after `Invalid schema: ` free to change.
  EXPECT_TRUE(built.error().message().starts_with(
      "tool `bad` declares a schema that does not compile: Invalid schema: "))
      << built.error().message();

  // `path` is required but not declared under `properties`; the requirement alone is enough to
  // refuse an empty object.
  auto good = Tool::create("good").schema(
      Json{{"type", "object"}, {"required", {"path"}}, {"properties", Json::object()}});
  ASSERT_TRUE(good.has_value());
  EXPECT_FALSE(good->schema()->validate(Json::object()).has_value());
}

// The comparisons are between pointers: a copied Tool refers to the same compiled schema and
// handler and does not build its own.
TEST(ToolTest, CopiesShareSchemaAndHandler) {
  Tool tool = Tool::create("t").description("d").handler(echo);
  Tool copy = tool;
  EXPECT_EQ(copy.schema(), tool.schema());
  EXPECT_EQ(copy.handler(), tool.handler());
}

// The first tool lacks both parts and gets the description error, which fixes the order of the
// checks. The messages name the tool and the setter to call.
TEST(ToolTest, RegistrationNeedsDescriptionThenHandler) {
  auto none = Tool::require_description_and_handler(Tool::create("grep"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "description required for tool `grep`: call Tool::description(..)");
  auto no_handler = Tool::require_description_and_handler(Tool::create("grep").description("d"));
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().message(),
            "handler required for tool `grep`: call Tool::handler(..)");
  EXPECT_TRUE(
      Tool::require_description_and_handler(Tool::create("grep").description("d").handler(echo)));
}

TEST(ToolTest, NormalizeName) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" Read-File ", "read_file"},
      {"Fetch_Tool", "fetch"},
      {"GREP-TOOL", "grep"},
      {"_tool", "_tool"},
      {"tool", "tool"},
      {"x_tool", "x"},
      {"\u00a0ÄB-c\u2003", "äb_c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tool::normalize_name(c.in), c.out) << "input: " << c.in;
}

// Lookup first tries the trimmed request against the stored names, then compares normalized names
// and accepts only a single match.
TEST(ToolTest, FindTool) {
  // Lookup needs names only, so these tools have no description or handler.
  auto list = [](std::initializer_list<const char*> names) {
    std::vector<Tool> tools;
    for (const char* n : names) tools.push_back(Tool::create(n));
    return tools;
  };
  struct Case {
    const char* label;
    std::vector<Tool> tools;
    std::string_view request;
    int expected;  // index, or -1 for none
  };
  // `a-b` and `a_b` both normalize to `a_b`. A request for `a_b` equals the second name exactly
  // and gets index 1, while `A-B` equals neither and fits both, so nothing is returned. Stored `
  // grep` differs from the trimmed request `grep` and is found only through its normalized form.
  std::vector<Case> cases = {
      {"trimmed exact", list({"grep", "read_file"}), " read_file ", 1},
      {"kebab case", list({"grep", "read_file"}), "Read-File", 1},
      {"tool suffix", list({"grep", "read_file"}), "read_file_tool", 1},
      {"exact beats ambiguity", list({"a-b", "a_b"}), "a_b", 1},
      {"ambiguous never resolves", list({"a-b", "a_b"}), "A-B", -1},
      {"only _tool", list({"_tool"}), "_TOOL", 0},
      {"empty list", list({}), "grep", -1},
      {"no match", list({"grep"}), "glob", -1},
      {"first exact of duplicates", list({"grep", "grep"}), "grep", 0},
      {"stored name not trimmed", list({" grep"}), "grep", 0},
  };
  for (const auto& c : cases) {
    const Tool* found = Tool::find_tool(c.tools, c.request);
    // The result points into the vector that was passed in, so addresses are compared. That also
    // tells equal names apart, and it means the vector must outlive the result.
    const Tool* want = c.expected < 0 ? nullptr : &c.tools[static_cast<std::size_t>(c.expected)];
    EXPECT_EQ(found, want) << c.label;
  }
}

// The named argument counts as a limit only when it is a whole number of milliseconds that is not
// negative. Zero removes the limit, a value above the maximum becomes the maximum, and anything
// else falls back to the default.
TEST(ToolTimeoutTest, FromArgument) {
  // The arguments are the key to read, the default and the maximum: 5000 gives 5s, 900000 is cut
  // to 600s, and -1, 2.5 or "5000" give 120s. The largest 64-bit values must be capped without
  // wrapping to a negative duration. A number too long for 64 bits parses as a float, so it gets
  // the default and not the cap.
  auto rule = ToolTimeout::from_argument("timeout_ms", 120s, 600s);
  struct Case {
    const char* label;
    Json arguments;
    std::optional<ToolTimeout::Duration> expected;
  } cases[] = {
      {"5000", Json{{"timeout_ms", 5000}}, 5s},
      {"unsigned 5000", Json::parse("{\"timeout_ms\": 5000}"), 5s},
      {"zero means no limit", Json{{"timeout_ms", 0}}, std::nullopt},
      {"capped", Json{{"timeout_ms", 900000}}, 600s},
      {"largest u64", Json{{"timeout_ms", std::numeric_limits<std::uint64_t>::max()}}, 600s},
      {"largest i64", Json{{"timeout_ms", std::numeric_limits<std::int64_t>::max()}}, 600s},
      {"beyond 64 bits is a float", Json::parse("{\"timeout_ms\": 123456789012345678901234}"),
       120s},
      {"negative", Json{{"timeout_ms", -1}}, 120s},
      {"fraction", Json{{"timeout_ms", 2.5}}, 120s},
      {"text", Json{{"timeout_ms", "5000"}}, 120s},
      {"missing", Json::object(), 120s},
      {"not an object", Json::array(), 120s},
      {"other key", Json{{"timeout", 5}}, 120s},
  };
  for (const auto& c : cases) EXPECT_EQ(rule.limit(c.arguments), c.expected) << c.label;

  // The maximum applies to the default as well: 10s is cut to 5s.
  EXPECT_EQ(ToolTimeout::from_argument("t", 10s, 5s).limit(Json::object()), 5s)
      << "default above the maximum";
  // A zero default means no limit, just like a zero argument.
  EXPECT_EQ(ToolTimeout::from_argument("t", 0s, 5s).limit(Json::object()), std::nullopt);
  // With no useful cap, the largest unsigned value must still stop at Duration::max().
  auto unbounded = ToolTimeout::from_argument("t", 1s, ToolTimeout::Duration::max());
  EXPECT_EQ(unbounded.limit(Json{{"t", std::numeric_limits<std::uint64_t>::max()}}),
            ToolTimeout::Duration::max());
}

// Zero and negative durations collapse to none(), so they compare equal to it. A fixed limit
// ignores the arguments: `timeout_ms` of 1 still gives 60s.
TEST(ToolTimeoutTest, NoneAndFixed) {
  EXPECT_EQ(ToolTimeout::none().limit(Json::object()), std::nullopt);
  EXPECT_EQ(ToolTimeout::fixed(0s), ToolTimeout::none());
  EXPECT_EQ(ToolTimeout::fixed(-1s), ToolTimeout::none());
  EXPECT_EQ(ToolTimeout::fixed(60s).limit(Json{{"timeout_ms", 1}}), 60s);
}

// A record with its own reader, as argument records have.
struct PathArgs {
  std::string path;
  // message() supplies the text that follows `could not read its arguments: ` in the failure
  // event.
  struct Error {
    std::string text;
    const std::string& message() const { return text; }
  };
  // Reports a bad value through the expected and not by throwing. Keys other than `path` are not
  // looked at.
  static std::expected<PathArgs, Error> from_json(const Json& value) {
    auto it = value.find("path");
    if (it == value.end()) return std::unexpected(Error{"missing field `path`"});
    if (!it->is_string())
      return std::unexpected(
          Error{fmt::format("invalid type: {}, expected a string", json::describe(*it))});
    return PathArgs{it->get<std::string>()};
  }
};

// Puts the parsed path and the working directory into one string, so a single comparison proves
// that both arrived.
asio::awaitable<Event> read_path(PathArgs args, ToolContext context) {
  co_return Event::tool_call_finished(
      fmt::format("{} in {}", args.path, context.working_dir.string()));
}

// read_arguments_then wraps a function taking a typed record into a handler taking raw JSON. When
// the record cannot be read, the caller gets a failure event that names the tool.
TEST(ToolTest, ReadArgumentsThen) {
  auto handler = tool::read_arguments_then<PathArgs>("read_file", read_path);
  ToolContext context = ToolContext::create("/work");
  // The handler is held by pointer, hence the dereference before the call. `extra` shows that an
  // unknown key does no harm.
  Event ok = run_sync((*handler)(Json{{"path", "a.txt"}, {"extra", 1}}, context));
  EXPECT_EQ(ok.data(), (Json{{"output", "a.txt in /work"}}));

  Event missing = run_sync((*handler)(Json::object(), context));
  EXPECT_EQ(missing.name(), "tool_call_failed");
  EXPECT_EQ(missing.data(),
            (Json{{"kind", "execution_failed"},
                  {"message", "`read_file` could not read its arguments: missing field `path`"}}));

  Event wrong = run_sync((*handler)(Json{{"path", 3}}, context));
  EXPECT_EQ(
      wrong.data()["message"],
      "`read_file` could not read its arguments: invalid type: integer `3`, expected a string");
}

// The task ID is set after the context is created, so `t-3` in the output, and not the `-`
// fallback, proves that this context reached the handler.
TEST(ToolTest, CallPassesValueAndContextThrough) {
  Tool tool = Tool::create("ctx").description("d").handler_with_context(
      [](Json arguments, ToolContext context) -> asio::awaitable<Event> {
        // Captureless: a coroutine lambda must not rely on its own captures.
        co_return Event::tool_call_finished(
            fmt::format("{} {}", json::compact(arguments), context.task_id.value_or("-")));
      });
  ToolContext context = ToolContext::create("/w");
  context.task_id = "t-3";
  Event event = run_sync(tool.call(Json{{"a", 1}}, context));
  EXPECT_EQ(event.data()["output"], "{\"a\":1} t-3");
}

// A call that bypasses the registration check still answers with an event, using the same message
// as that check.
TEST(ToolTest, CallWithoutHandlerIsAFailureEvent) {
  Event event = run_sync(Tool::create("bare").call(Json::object(), ToolContext::create(".")));
  EXPECT_EQ(event.data()["message"], "handler required for tool `bare`: call Tool::handler(..)");
}

// An emitted event takes its task and agent IDs from the context, whatever it carried before.
// While the context has none, `t-9` and `other` are blanked; later `t-9` becomes `t-1`.
TEST(ToolContextTest, EmitEvent) {
  ToolContext context = ToolContext::create(".");
  context.emit_event(Event("progress"));  // no session: nothing happens

  auto host = std::make_shared<FakeHost>(".");
  context.set_host(host);
  // With this host, has_tessary() is true while tessary() is null, so the first is no proof of a
  // usable pointer.
  EXPECT_TRUE(context.has_tessary());
  EXPECT_EQ(context.tessary(), nullptr);
  context.emit_event(Event("progress").task_id("t-9").agent_id("other"));
  context.task_id = "t-1";
  context.agent_id = "agent-7";
  context.emit_event(Event("progress").task_id("t-9"));
  auto events = host->events();
  // Two and not three: the event emitted before the host was set is dropped, not kept for later.
  // The check is fatal because the lines below index the list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].task_id(), "");
  EXPECT_EQ(events[0].agent_id(), "");
  EXPECT_EQ(events[1].task_id(), "t-1");
  EXPECT_EQ(events[1].agent_id(), "agent-7");
}

// Answers 0 when cancellation comes first and 1 when the 20ms sleep does. The context is taken by
// value so that the coroutine owns it while suspended.
asio::awaitable<int> first_of_cancel_or_sleep(ToolContext context) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto cancelled = context.cancelled();
  auto sleep = runtime::sleep_for(20ms);
  // The `||` operator finishes with the first side to succeed and cancels the other; the index of
  // the resulting variant names the winner.
  auto raced = co_await (std::move(cancelled) || std::move(sleep));
  co_return static_cast<int>(raced.index());
}

TEST(ToolContextTest, CancelledFollowsTheRun) {
  ToolContext context = ToolContext::create(".");
  EXPECT_EQ(run_sync(first_of_cancel_or_sleep(context)), 1) << "no run: never cancelled";
  context.run = std::make_shared<agents::Run>();
  EXPECT_EQ(run_sync(first_of_cancel_or_sleep(context)), 1) << "running";
  context.run->set_draining(agents::FinishReason::cancelled());
  EXPECT_EQ(run_sync(first_of_cancel_or_sleep(context)), 0) << "draining";
}

// echo finishes without waiting, so the same call succeeds with no run and is cancelled once the
// run drains. The reason here is drained() where other tests use cancelled(); both end the call.
TEST(ToolTest, HandlerCancelledWhenTheRunDrains) {
  Tool tool = Tool::create("py").description("d").handler(echo);
  ToolContext context = ToolContext::create(".");
  EXPECT_EQ(run_sync(tool.call(Json{{"x", 1}}, context)).data()["output"], "{\"x\":1}");

  context.run = std::make_shared<agents::Run>();
  context.run->set_draining(agents::FinishReason::drained());
  Event event = run_sync(tool.call(Json{{"x", 1}}, context));
  EXPECT_EQ(event.data(), (Json{{"kind", "execution_failed"}, {"message", "tool call cancelled"}}))
      << "a draining run wins even when the function would finish";
}

// State a stubborn handler keeps touching after its caller gave up on it.
struct Stubborn {
  // Lets the draining thread wait until the handler is really running.
  std::atomic<bool> started{false};
  // Set by the test only after it has its answer, which keeps the handler alive past the end of
  // the call.
  std::atomic<bool> release{false};
  // Hands the handler's last words to the test thread. Waiting on its future also keeps the test
  // from ending before the handler has read its copies.
  std::promise<std::string> seen;
};

// Swallows cancellation and keeps running until released, then reads its own copies of the
// arguments and the context: they must still be alive.
asio::awaitable<Event> stubborn(std::shared_ptr<Stubborn> state, Json arguments,
                                ToolContext context) {
  state->started = true;
  while (!state->release) {
    try {
      co_await runtime::sleep_for(2ms);
    } catch (...) {
    }
  }
  // Reached only after release, when the caller's own arguments and context may be gone; the
  // values read here live in the coroutine frame.
  state->seen.set_value(fmt::format("{} {} {}", json::compact(arguments),
                                    context.working_dir.string(), context.task_id.value_or("")));
  co_return Event::tool_call_finished("late");
}

TEST(ToolTest, DrainAbandonsWorkThatIgnoresCancellation) {
  auto state = std::make_shared<Stubborn>();
  auto seen = state->seen.get_future();
  // This handler takes no context, so it makes one with its own directory and no task ID. That is
  // why the text expected at the end closes with a space.
  Tool tool = Tool::create("slow").description("d").handler([state](Json arguments) {
    return stubborn(state, std::move(arguments), ToolContext::create("/from-handler"));
  });
  // Held by pointer so it can be destroyed between making the call and running it. The call has to
  // own a copy of the context, since a reference would dangle by then.
  auto context = std::make_unique<ToolContext>(ToolContext::create("/w"));
  context->run = std::make_shared<agents::Run>();
  auto run = context->run;
  auto call = tool.call(Json{{"n", 1}}, *context);
  context.reset();
  // The drain comes once the work runs: a run already draining when the call begins never
  // starts the work at all, which is not the case this test is about.
  std::thread drainer([run, state] {
    runtime::testing::eventually([&] { return state->started.load(); });
    std::this_thread::sleep_for(20ms);
    run->set_draining(agents::FinishReason::cancelled());
  });
  Event event = run_sync(std::move(call));
  drainer.join();
  EXPECT_EQ(event.data()["message"], "tool call cancelled");
  // The answer was checked before this line, which proves that the call did not wait for the
  // handler. Without the release, seen.get() would block forever.
  state->release = true;
  EXPECT_EQ(seen.get(), "{\"n\":1} /from-handler ");
}

// The time limit comes from the arguments, here 30ms, and call_limited answers when it passes even
// though the handler goes on.
TEST(ToolTest, TimeoutAbandonsTheHandler) {
  auto state = std::make_shared<Stubborn>();
  auto seen = state->seen.get_future();
  Tool tool = Tool::create("slow").description("d").handler_with_context(
      [state](Json arguments, ToolContext context) {
        return stubborn(state, std::move(arguments), std::move(context));
      });
  tool.timeout = ToolTimeout::from_argument("timeout_ms", 120s, 600s);
  ToolContext context = ToolContext::create("/w");
  context.task_id = "t-2";
  // Replaces the timeout wording for this context. The placeholders are filled with the tool name
  // and the limit, giving `slow gave up at 30`.
  context.directives.set("tool_timed_out", "{{ tool }} gave up at {{ milliseconds }}");
  Event event = run_sync(tool.call_limited(Json{{"timeout_ms", 30}}, context));
  EXPECT_EQ(event.data(), (Json{{"kind", "execution_failed"}, {"message", "slow gave up at 30"}}));
  EXPECT_EQ(event.directive(), "tool_timed_out");

  context = ToolContext::create("/other");  // the caller's copies are gone
  state->release = true;
  EXPECT_EQ(seen.get(), "{\"timeout_ms\":30} /w t-2");
}

// A limit of Duration::max() has to act as no deadline. Adding it to the current time would
// overflow and could make the call time out at once.
TEST(ToolTest, CallLimitedWithoutReachableDeadline) {
  Tool tool = Tool::create("quick").description("d").handler(echo);
  tool.timeout = ToolTimeout::from_argument("timeout_ms", 1s, ToolTimeout::Duration::max());
  Json arguments{{"timeout_ms", std::numeric_limits<std::uint64_t>::max()}};
  Event event = run_sync(tool.call_limited(arguments, ToolContext::create(".")));
  EXPECT_EQ(event.name(), "tool_call_finished");

  tool.timeout = ToolTimeout::fixed(ToolTimeout::Duration::max());
  EXPECT_EQ(run_sync(tool.call_limited(Json::object(), ToolContext::create("."))).name(),
            "tool_call_finished");
}

// An exception from the handler becomes a failure event and does not reach the caller. Its own
// text, `broken`, is not part of the message.
TEST(ToolTest, CallLimitedTurnsAFailedHandlerIntoAnEvent) {
  Tool tool = Tool::create("boom").description("d").handler([](Json) -> asio::awaitable<Event> {
    throw std::runtime_error("broken");
    // Never reached, but a co_return in the body makes the lambda a coroutine, so the exception is
    // raised while the call is awaited.
    co_return Event::tool_call_finished("never");
  });
  Event event = run_sync(tool.call_limited(Json::object(), ToolContext::create(".")));
  EXPECT_EQ(event.data()["message"],
            "`boom` did not finish: it panicked. Its work did not happen; call it again or take "
            "another route.");
  EXPECT_EQ(event.directive(), "tool_panicked");
}

// Waits until its wait is cancelled and records that; it never ends otherwise.
struct Waiting {
  std::atomic<bool> started{false};
  // Set only when the sleep throws, so it tells whether the abandoned work was told to stop.
  std::atomic<bool> cancelled{false};
};

// Unlike stubborn, this handler obeys: it notes the cancellation and returns. The hour is far
// longer than any limit that a test waits out.
asio::awaitable<Event> wait_until_cancelled(std::shared_ptr<Waiting> state) {
  state->started = true;
  try {
    co_await runtime::sleep_for(std::chrono::hours(1));
  } catch (...) {
    state->cancelled = true;
  }
  co_return Event::tool_call_finished("late");
}

// With on_drain set, a drain ends the caller's wait. A default Abandonment leaves it unset, and
// such a handler runs even under a draining run.
constexpr Abandonment kSpawned{.on_drain = true};
constexpr Abandonment kPrompt{.on_drain = true, .prompt = true};

// One way through the call machinery: the tool's rule and its time limit.
struct CallPath {
  const char* name;
  Abandonment rule;
  // Left empty, the tool keeps its default of no time limit.
  std::optional<std::chrono::milliseconds> limit;

  // Uses set_handler directly because that is where the abandonment rule is passed along with the
  // function.
  Tool tool(ToolFunction f) const {
    Tool tool = Tool::create("t").description("d");
    tool.set_handler(std::make_shared<const ToolFunction>(std::move(f)), rule);
    if (limit) tool.timeout = ToolTimeout::fixed(*limit);
    return tool;
  }
};

// Each call makes a new run, so draining one case cannot affect the next.
ToolContext running_context() {
  ToolContext context = ToolContext::create(".");
  context.run = std::make_shared<agents::Run>();
  return context;
}

// Two things are checked for each path: the caller gets the right answer, and the handler left
// behind is cancelled.
TEST(ToolTest, AbandonedCallsAnswerAtOnceAndTheirWorkIsToldToStop) {
  // Each case has one possible ending. The 20ms limits have no drain to compete with, and the
  // 3600s limit is too long to be reached before the drain.
  const std::pair<CallPath, bool> cases[] = {
      // the path, and whether a drain ends it
      {{"own task, time limit", {}, 20ms}, false},
      {{"own task, drain", kSpawned, std::nullopt}, true},
      {{"own task, drain before the limit", kSpawned, 3600s}, true},
      {{"prompt, drain", kPrompt, std::nullopt}, true},
      {{"prompt, limit before the drain", kPrompt, 20ms}, false},
  };
  for (const auto& [path, drain] : cases) {
    auto state = std::make_shared<Waiting>();
    Tool tool = path.tool([state](Json, ToolContext) { return wait_until_cancelled(state); });
    ToolContext context = running_context();
    // Stays empty in the time-limit cases, so it must be tested with joinable() before the join.
    std::thread drainer;
    if (drain) {
      drainer = std::thread([run = context.run, state] {
        // Draining before the handler starts would keep it from running, and `cancelled` would
        // then never be set.
        runtime::testing::eventually([&] { return state->started.load(); });
        run->set_draining(agents::FinishReason::cancelled());
      });
    }
    Event event = run_sync(tool.call_limited(Json::object(), context));
    if (drainer.joinable()) drainer.join();
    if (drain) {
      EXPECT_EQ(event.data()["message"], "tool call cancelled") << path.name;
    } else {
      EXPECT_EQ(event.directive(), "tool_timed_out") << path.name;
    }
    // The answer does not wait for the handler, so the flag may be set a little later and has to
    // be polled.
    EXPECT_TRUE(runtime::testing::eventually([&] { return state->cancelled.load(); })) << path.name;
  }
}

// The drain is set before the call, the opposite order to the test above. Paths that abandon work
// on a drain must answer without running any of the handler, with or without a limit.
TEST(ToolTest, ARunAlreadyDrainingStartsNoHandlerThatDrainAbandons) {
  const std::pair<CallPath, bool> cases[] = {
      // the path, and whether its handler runs
      {{"own task", kSpawned, std::nullopt}, false},
      {{"own task, limited", kSpawned, 3600s}, false},
      {{"prompt", kPrompt, std::nullopt}, false},
      {{"prompt, limited", kPrompt, 3600s}, false},
      {{"not abandoned on drain", {}, std::nullopt}, true},
  };
  for (const auto& [path, runs] : cases) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Tool tool = path.tool([ran](Json, ToolContext) -> asio::awaitable<Event> {
      *ran = true;
      co_return Event::tool_call_finished("ran");
    });
    ToolContext context = running_context();
    context.run->set_draining(agents::FinishReason::drained());
    Event event = run_sync(tool.call_limited(Json::object(), context));
    // Checks the side effect as well as the answer: a cancelled message alone would not show that
    // the handler stayed untouched.
    EXPECT_EQ(ran->load(), runs) << path.name;
    if (runs) {
      EXPECT_EQ(event.data()["output"], "ran") << path.name;
    } else {
      EXPECT_EQ(event.data()["message"], "tool call cancelled") << path.name;
    }
  }
}

// Covers each way a handler can be run here, from neither rule nor limit to both together, because
// each must turn an exception into the same directive.
TEST(ToolTest, AFailedHandlerPanicsOnEveryPath) {
  const CallPath paths[] = {
      {"in the caller", {}, std::nullopt},         {"own task", {}, 3600s},
      {"own task, drain", kSpawned, std::nullopt}, {"prompt", kPrompt, std::nullopt},
      {"prompt, limited", kPrompt, 3600s},
  };
  for (const CallPath& path : paths) {
    Tool tool = path.tool([](Json, ToolContext) -> asio::awaitable<Event> {
      throw std::runtime_error("broken");
      co_return Event::tool_call_finished("never");
    });
    Event event = run_sync(tool.call_limited(Json::object(), running_context()));
    EXPECT_EQ(event.directive(), "tool_panicked") << path.name;
  }
}

}  // namespace
}  // namespace tarnwick::tools
