// The bridge between the core's threads and Python: plain handler calls, coroutine handlers
// run on the awaiting caller's asyncio loop, and the awaitables of the finish calls.
//
// Plain handlers are called on the emitting thread under the interpreter lock (taken with
// Gil, re-entrantly); what they raise is printed and dropped. Coroutine handlers are called
// (under the lock) by a draining finish call on an executor thread; the object they return is
// scheduled on the loop of that finish call's caller, in the caller's context, and awaited
// before the next one. Awaitables are asyncio futures of the caller's running loop; the
// waiting runs as one native task spawned at the call.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/tasks/tessary.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace tarnwick::py::bridge {

// Plain handler calls; nothing is raised (exceptions are printed).
void call_with_event(const SharedRef& handler, const std::shared_ptr<Tessary>& tessary,
                     const Event& event);
void call_with_task(const SharedRef& handler, const std::shared_ptr<Tessary>& tessary,
                    const Event& event, const Task& task);
void call_with_result(const SharedRef& handler, const std::shared_ptr<Tessary>& tessary,
                      const Task& task, const Json& result);

// The work of one coroutine-handler call: calls the handler with (tessary, event), (tessary,
// event, task) or (tessary, task, result), schedules what it returns on the scope's loop and
// waits until it is done. Every failure is printed and dropped; a call that cannot be
// scheduled, or whose loop goes away, counts as cancelled.
struct CoroutineCall {
  std::shared_ptr<Tessary> tessary;
  std::optional<Event> event;
  std::optional<Task> task;
  std::optional<Json> result;
};
Tessary::AwaitedWork await_coroutine(SharedRef handler, CoroutineCall call, CallScope scope);

// The awaitable of a finish call: an asyncio future of the running loop (RuntimeError when
// none runs, nothing spawned), resolved with the list of results, or with the first result or
// None when `first`. `query` none: every task. A new reference, or nullptr with the error set.
PyObject* finish_awaitable(std::shared_ptr<Tessary> tessary, std::optional<query::Query> query,
                           bool first);

// The awaitable of one native operation that ends in nothing or an error text: an asyncio
// future of the running loop (RuntimeError when none runs, nothing spawned) resolved with
// None, or failed with RuntimeError carrying the text. Cancelling the future abandons it.
PyObject* native_awaitable(boost::asio::awaitable<std::optional<std::string>> work);

// The Tessary a waiting call works on, found when the wait starts on the executor (an
// agent's registration); an error text fails the awaitable with RuntimeError.
using PrepareWait = std::function<std::expected<std::shared_ptr<Tessary>, std::string>()>;
// `finish_awaitable` whose Tessary comes from `prepare`, run on the executor first.
PyObject* finish_awaitable(PrepareWait prepare, std::optional<query::Query> query, bool first);

}  // namespace tarnwick::py::bridge
