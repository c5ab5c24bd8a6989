// The Tessary class: one shared handle on a core Tessary. Each method converts its
// arguments, releases the interpreter lock for the core call (the lock order of
// docs/architecture.md) and converts the result; the waiting calls and the handlers go
// through the bridge.
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/run.hpp"
#include "agents/tasks/tessary.hpp"
#include "bridge.hpp"
#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

using Handle = std::shared_ptr<Tessary>;

// Returns a reference to the shared pointer stored inside the Python object, so no owner is added;
// it holds as long as self is alive. Most methods call this inside the lambda given to `unlocked`,
// with the interpreter lock released, so it has to stay a plain read that touches no Python
// reference count or error state.
const Handle& handle(PyObject* self) {
  return value_of<Handle>(self);
}

// Runs `f` with the interpreter lock released. False, with RuntimeError set to the core's
// re-entry text, when the call or a callback it ran on this thread was refused for calling
// back into a Tessary that holds its task table.
template <class F>
bool unlocked(F&& f) {
  // Refusals are told by a rise in a count, not by a flag, so an older refusal on this thread is
  // not blamed on this call: 3 before and 3 after is success, 3 before and 4 after is a refusal in
  // between.
  const std::uint64_t before = Tessary::refusals_on_this_thread().count;
  {
    // The editor in `edit_replies` takes the interpreter lock while the core holds its task table.
    // A thread that waited for that table with the interpreter lock still held would deadlock with
    // it, so the lock goes first. The inner block ends before the error below is raised, because
    // raising needs the lock back.
    NoGil released;
    f();
  }
  const auto after = Tessary::refusals_on_this_thread();
  if (after.count == before) return true;
  // The core call has already run here and nothing undoes it; callers only drop its result. The
  // error names the operation recorded with the latest refusal.
  raise_runtime_error(TessaryError::reentered(after.operation).message());
  return false;
}

// Compile-time tests that let `answer` choose its conversion. The general case is false and the
// partial specialisation below it matches any `std::vector`; the pair after it does the same for
// `std::optional`.
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The result of the core call `call`, made by `unlocked`, handed to `convert`: item by item
// for a vector (a list), None for an empty optional.
template <class Call, class Convert>
PyObject* answer(Call call, Convert convert) {
  // Filled from inside the lambda, because `unlocked` itself only reports whether a refusal
  // happened. This needs a result type that can be made empty and then assigned; calls that return
  // an `expected` are written out by hand in their own methods instead.
  std::invoke_result_t<Call> result{};
  // The lambda only stores the C++ value. Conversion waits until `unlocked` has returned, since
  // making Python objects needs the interpreter lock.
  if (!unlocked([&] { result = call(); })) return nullptr;
  using Result = decltype(result);
  // The branches must be `if constexpr`: `convert` accepts the item type, so the branches not
  // taken would not compile for the other shapes. A vector of three tasks becomes a list of three
  // wrapped tasks, an empty vector an empty list, and a plain value is converted as it is.
  if constexpr (kIsVector<Result>) {
    // Items are moved out one by one, which is fine because `result` is a local that nobody reads
    // afterwards.
    return list_of(result, [&](auto& item) { return convert(std::move(item)); });
  } else if constexpr (kIsOptional<Result>) {
    // An empty optional is an ordinary answer, not an error, so None is returned with no exception
    // set. This is how a lookup such as `get_task` reports that nothing was found.
    if (!result) Py_RETURN_NONE;
    return convert(std::move(*result));
  } else {
    return convert(std::move(result));
  }
}

// ---- construction, directory, templates ----

PyObject* construct(PyTypeObject* type) {
  // Wraps into the type Python asked for, whereas `load` goes through `wrap_tessary` and so gives
  // a plain `tessary_type()` object.
  return wrap(type, Tessary::create());
}

// Needs no existing Tessary, so the first argument is ignored. There are two separate ways to
// fail: a refused re-entry, reported by `unlocked`, and an I/O error carried in the `expected`.
PyObject* load(PyObject*, std::string dir) {
  // Starts out as an error because a default-made `expected` would hold a null handle as a
  // success. The lambda overwrites it before it is read, as the refusal path returns without
  // looking at it.
  std::expected<Handle, IoError> loaded = std::unexpected(IoError::other(""));
  if (!unlocked([&] { loaded = Tessary::load(std::move(dir)); })) return nullptr;
  if (!loaded) return raise_error(loaded.error());
  return wrap_tessary(std::move(*loaded));
}

PyObject* set_dir(PyObject* self, std::string dir) {
  // `dir` was converted to a C++ string before the body ran, so it can be moved into the core with
  // no Python object touched while the lock is released.
  if (!unlocked([&] { handle(self)->set_dir(std::move(dir)); })) return nullptr;
  // Returning the object itself lets Python code chain setters, as in
  // `t.set_dir(a).set_template(k, v)`. The other methods that end in `self_ref` follow the same
  // convention.
  return self_ref(self);
}

PyObject* get_dir(PyObject* self, PyObject*) {
  return answer([&] { return handle(self)->get_dir(); },
                [](const std::filesystem::path& dir) { return new_str(dir.string()); });
}

PyObject* add_agent(PyObject* self, PyObject* agent) {
  // The whole job, with its own handling of errors, is left to `add_agent_to`. A false result has
  // to come with a Python exception set, since nullptr is returned without raising anything here.
  if (!add_agent_to(handle(self), agent)) return nullptr;
  return self_ref(self);
}

PyObject* set_policy(PyObject* self, PyObject* policy_object) {
  // The copy is made while the interpreter lock is still held, so another Python thread that
  // changes the policy object during the core call cannot race with it. The type is not checked
  // here; the entry in `kMethods` declares the argument as `Instance<policy_type>`.
  Policy policy = value_of<Policy>(policy_object);
  if (!unlocked([&] { handle(self)->set_policy(std::move(policy)); })) return nullptr;
  return self_ref(self);
}

PyObject* get_policy(PyObject* self, PyObject*) {
  return answer([&] { return handle(self)->get_policy(); }, wrap_policy);
}

PyObject* set_template(PyObject* self, std::string key, std::string value) {
  if (!unlocked([&] { handle(self)->set_template(std::move(key), std::move(value)); }))
    return nullptr;
  return self_ref(self);
}

PyObject* set_templates(PyObject* self, Templates pairs) {
  // The dict has become a complete set of pairs before this runs, so a key or value of the wrong
  // type raises before the core is called, and no part of the dict is applied.
  if (!unlocked([&] { handle(self)->set_templates(std::move(pairs)); })) return nullptr;
  return self_ref(self);
}

// ---- tasks ----

PyObject* add_task(PyObject* self, Task task) {
  // Begins as an error for the same reason as in `load`: a default-made value would be an empty id
  // that counts as success.
  std::expected<std::string, TaskError> id = std::unexpected(TaskError::message_text(""));
  // Handlers of the "task_created" event run on this thread before `dispatch` returns, so the
  // interpreter lock must be free for them to take. A refusal that one of them meets on this
  // thread shows up in the count that `unlocked` compares.
  if (!unlocked([&] { id = handle(self)->dispatch(task); })) return nullptr;
  if (!id) return raise_error(id.error());
  return new_str(*id);
}

PyObject* get_task(PyObject* self, std::string id) {
  return answer([&] { return handle(self)->get_task(id); }, wrap_task);
}

PyObject* get_tasks(PyObject* self, PyObject*) {
  return answer([&] { return handle(self)->get_tasks(); }, wrap_task);
}

PyObject* add_reply(PyObject* self, std::string id, std::string content) {
  // Unlike the `expected` with a string in `add_task`, this one may start as a success: it has no
  // value that could be mistaken for a real one, and the core's answer replaces it before it is
  // tested.
  std::expected<void, TaskError> done;
  if (!unlocked([&] { done = handle(self)->add_reply(id, Reply::user_text(std::move(content))); }))
    return nullptr;
  // A TaskError is raised only here, after the lock has been taken back; a refused re-entry has
  // already returned with its own exception.
  if (!done) return raise_error(done.error());
  return self_ref(self);
}

// The editor runs on this thread under the core's task table lock, with the interpreter lock
// taken back for it. What it raises is held and raised after the core returns; so is a
// refused call back into the Tessary, and then the replies stay as they were.
PyObject* edit_replies(PyObject* self, std::string id, PyObject* editor) {
  // The three references that `PyErr_Fetch` hands over, owned by this struct until `PyErr_Restore`
  // takes them back. They must start as null, because a set `type` is the only sign that an
  // exception is being held.
  struct Held {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
  } held;
  // Set inside the editor callback, apart from the check after the core call, because the callback
  // has to know about a refusal before it decides whether to replace the replies.
  bool reentered = false;
  auto edit = [&](std::vector<Reply>& replies) {
    // Declared before the `Ref` objects below so that it is destroyed after them: locals go in
    // reverse order, and dropping a Python reference needs the interpreter lock.
    Gil gil;
    // Without the lock no Python call may be made, so the editor is not run and the replies are
    // left untouched.
    if (!gil.ok()) return;
    // A snapshot of its own, taken just before the editor runs, so that only refusals met while
    // the editor is at work set `reentered`.
    const std::uint64_t before = Tessary::refusals_on_this_thread().count;
    Ref list = Ref::steal(replies_to_py(replies));
    // When the list could not be built, the editor is skipped and `result` stays empty. The
    // conversion error still pending then takes the same path as an exception raised by the
    // editor.
    Ref result =
        list ? Ref::steal(PyObject_CallFunctionObjArgs(editor, list.get(), nullptr)) : Ref();
    // The count is used because the exception is not enough: an editor may call `get_task`, have
    // it refused, and swallow the RuntimeError in an `except`. The edit is then still rejected,
    // even though the editor returned normally.
    if (Tessary::refusals_on_this_thread().count != before) reentered = true;
    if (!result) {
      // Fetching also clears the pending exception, so the core goes on and the lock is given up
      // with no Python error left set. The vector has not been touched at this point.
      PyErr_Fetch(&held.type, &held.value, &held.tb);
      return;
    }
    // None is the editor's way to ask for no change and is not an error. After a refusal a
    // returned list is ignored as well, even a valid one.
    if (reentered || result.get() == Py_None) return;
    // Empty for anything that is not a list of Reply. The conversion finishes before the vector is
    // assigned, so a list with one bad item changes nothing.
    auto edited = py_to_replies(result.get());
    if (!edited) {
      // Raised and fetched at once, so a wrong return value reaches the caller by the same route
      // as an exception from the editor. It also takes the place of any error the conversion may
      // have left.
      raise_runtime_error(kReplyEditorError);
      PyErr_Fetch(&held.type, &held.value, &held.tb);
      return;
    }
    // Assigning through the reference is how the new replies reach the core. Every earlier return
    // leaves the vector as the core passed it in.
    replies = std::move(*edited);
  };
  std::expected<void, TessaryError> done;
  // Taken by value before the core call, so it can be compared with the state afterwards.
  const auto before = Tessary::refusals_on_this_thread();
  {
    // The lock is released by hand instead of through `unlocked`, which would raise the refusal
    // text itself. Here an exception held from the editor has to come first, and only this order
    // of checks keeps its type and traceback.
    NoGil released;
    done = handle(self)->edit_host_replies(id, edit);
  }
  // The order of the three checks decides what the caller sees: the editor's own exception, then
  // the core's error, then a refused call. Each one returns, so no later error replaces an earlier
  // one.
  if (held.type) {
    // Gives the three references back to the interpreter, which owns them from here on; they must
    // not be released again.
    PyErr_Restore(held.type, held.value, held.tb);
    return nullptr;
  }
  if (!done) return raise_error(done.error());
  const auto after = Tessary::refusals_on_this_thread();
  // `reentered` speaks for the editor alone. Comparing the counts around the whole core call also
  // catches a refusal counted on this thread while the editor was not running.
  if (reentered || after.count != before.count)
    return raise_runtime_error(TessaryError::reentered(after.operation).message());
  return self_ref(self);
}

// Returns None on success, as does `set_task_failed`, so these two cannot be chained the way the
// setters can.
PyObject* set_task_finished(PyObject* self, std::string id, Json result) {
  std::expected<void, TaskError> done;
  // `result` has already been converted to Json, so a value that is not JSON-compatible raises
  // before the core is asked. What the core itself rejects comes back in `done`.
  if (!unlocked([&] { done = handle(self)->set_task_finished(id, std::move(result)); }))
    return nullptr;
  if (!done) return raise_error(done.error());
  Py_RETURN_NONE;
}

PyObject* set_task_failed(PyObject* self, std::string id) {
  std::expected<void, TaskError> done;
  if (!unlocked([&] { done = handle(self)->set_task_failed(id); })) return nullptr;
  if (!done) return raise_error(done.error());
  Py_RETURN_NONE;
}

// ---- queries ----

PyObject* find_task(PyObject* self, query::Query q) {
  // The query is only lent to the core call and is destroyed when this function returns, with the
  // interpreter lock held again. That matters because a query may be built from a Python function.
  // The other query methods lend `q` in the same way, while `finish_tasks` and `finish_task` move
  // it on.
  return answer([&] { return handle(self)->find_task(q); }, wrap_task);
}

PyObject* find_tasks(PyObject* self, query::Query q) {
  // The same argument as `find_task` but a different shape of answer: when nothing matches, this
  // gives an empty list where `find_task` gives None.
  return answer([&] { return handle(self)->tasks_selected_by(q); }, wrap_task);
}

PyObject* find_event(PyObject* self, query::Query q) {
  return answer([&] { return handle(self)->find_event(q); }, wrap_event);
}

PyObject* find_events(PyObject* self, query::Query q) {
  return answer([&] { return handle(self)->events_selected_by(q); }, wrap_event);
}

PyObject* find_result(PyObject* self, query::Query q) {
  // Results are Json and not one of the wrapped classes, so `to_py` turns them into ordinary
  // Python values.
  return answer([&] { return handle(self)->find_result(q); }, to_py);
}

PyObject* find_results(PyObject* self, query::Query q) {
  return answer([&] { return handle(self)->find_results(q); }, to_py);
}

PyObject* get_results(PyObject* self, PyObject*) {
  return answer([&] { return handle(self)->get_results(); }, to_py);
}

// ---- events, cancellation, runs ----

PyObject* emit_event(PyObject* self, Event event) {
  // The optional around the `expected` lets the variable start empty, with neither an Event nor an
  // error made up just to fill it.
  std::optional<std::expected<Event, TessaryError>> emitted;
  if (!unlocked([&] { emitted = handle(self)->emit_host_event(std::move(event)); }))
    return nullptr;
  // The first dereference opens the optional, which is always filled once `unlocked` has returned
  // true. The `expected` inside it then tells whether the core could emit the event.
  if (!*emitted) return raise_error(emitted->error());
  // One star for the optional and one for the `expected`. The object returned wraps the core's
  // version of the event, not the argument the caller passed.
  return wrap_event(std::move(**emitted));
}

PyObject* cancel_tasks(PyObject* self, query::Query q) {
  // Reports no error of its own from the core, and an empty match is not told apart from a full
  // one: the caller gets self back either way. A text that does not parse fails earlier, while the
  // argument is converted.
  if (!unlocked([&] { handle(self)->cancel_tasks(q); })) return nullptr;
  return self_ref(self);
}

PyObject* cancel_all_tasks(PyObject* self, PyObject*) {
  if (!unlocked([&] { handle(self)->cancel_all_tasks(); })) return nullptr;
  return self_ref(self);
}

PyObject* start(PyObject* self, PyObject*) {
  if (!unlocked([&] { handle(self)->start(); })) return nullptr;
  return self_ref(self);
}

PyObject* finish(PyObject* self, PyObject*) {
  // Returns an awaitable without waiting here. An empty query stands for the run as a whole;
  // `finish_tasks` passes its query in that place, with the same false at the end.
  return bridge::finish_awaitable(handle(self), std::nullopt, false);
}

PyObject* finish_tasks(PyObject* self, query::Query q) {
  return bridge::finish_awaitable(handle(self), std::move(q), false);
}

PyObject* finish_task(PyObject* self, query::Query q) {
  // Differs from `finish_tasks` only in the last argument, so a swapped flag would compile and
  // show up only in what the awaitable gives back.
  return bridge::finish_awaitable(handle(self), std::move(q), true);
}

// ---- handlers ----

template <class Register>
PyObject* register_handler(PyObject* self, PyObject* handler, Register reg) {
  // Takes a reference of its own while the interpreter lock is still held. The `reg` functions
  // then copy it into their lambdas with the lock released, so this has to be a SharedRef, whose
  // copies must not need the lock, and not a plain Ref.
  SharedRef h = SharedRef::borrow(handler);
  if (!unlocked([&] { reg(*handle(self), std::move(h)); })) return nullptr;
  return self_ref(self);
}

PyObject* on_event(PyObject* self, PyObject* handler) {
  // The stored lambda captures only the handler and receives the Tessary as an argument on each
  // call. Capturing the handle instead would make the Tessary own a lambda that owns the Tessary,
  // and it would never be freed.
  return register_handler(self, handler, [](Tessary& t, SharedRef h) {
    t.on_event(
        [h](const Handle& tessary, const Event& e) { bridge::call_with_event(h, tessary, e); });
  });
}

// A plain handler of the events `filter` passes, called with the event and its task.
PyObject* register_task_handler(PyObject* self, PyObject* handler, Tessary::EventFilter filter) {
  // Capturing by reference and moving `filter` out both rely on `register_handler` running this
  // function once, before it returns. The inner lambda is the part that outlives the call, and it
  // captures `h` by value.
  return register_handler(self, handler, [&](Tessary& t, SharedRef h) {
    t.on_task_event(std::move(filter),
                    [h](const Handle& tessary, const Event& e, const Task& task) {
                      bridge::call_with_task(h, tessary, e, task);
                    });
  });
}

PyObject* on_task(PyObject* self, PyObject* handler) {
  // `on_task` and `on_failure` share one registration and differ only in the filter, so a change
  // to how such handlers are called belongs in `register_task_handler`.
  return register_task_handler(self, handler, tessary::is_task_event);
}

PyObject* on_result(PyObject* self, PyObject* handler) {
  // Registered on its own rather than through the event filter, because the handler is given the
  // result in place of the event.
  return register_handler(self, handler, [](Tessary& t, SharedRef h) {
    t.on_result([h](const Handle& tessary, const Task& task, const Json& result) {
      bridge::call_with_result(h, tessary, task, result);
    });
  });
}

PyObject* on_failure(PyObject* self, PyObject* handler) {
  return register_task_handler(self, handler, tessary::is_failure);
}

PyObject* on_event_async(PyObject* self, PyObject* handler) {
  // The arguments come by value and are moved on, unlike the references of `on_event`: the
  // coroutine runs later, on the loop that awaits a finish call, when the emitting call may be
  // long over. `h` is copied each time, since the same lambda serves the next event too.
  return register_handler(self, handler, [](Tessary& t, SharedRef h) {
    t.on_event_async([h](Handle tessary, Event e, CallScope scope) {
      // The braces fill four places in a fixed order: Tessary, event, task, result. Empty braces
      // mark what this kind of handler does not get, so here the task and the result are left out.
      return bridge::await_coroutine(h, {std::move(tessary), std::move(e), {}, {}},
                                     std::move(scope));
    });
  });
}

PyObject* on_task_async(PyObject* self, PyObject* handler) {
  return register_handler(self, handler, [](Tessary& t, SharedRef h) {
    t.on_task_async([h](Handle tessary, Event e, Task task, CallScope scope) {
      return bridge::await_coroutine(h, {std::move(tessary), std::move(e), std::move(task), {}},
                                     std::move(scope));
    });
  });
}

PyObject* on_result_async(PyObject* self, PyObject* handler) {
  return register_handler(self, handler, [](Tessary& t, SharedRef h) {
    t.on_result_async([h](Handle tessary, Task task, Json result, CallScope scope) {
      // The event is the empty place this time, with the task and the result filled, which matches
      // a handler called as `handler(tessary, task, result)`. The scope is moved along with the
      // call instead of ending in this lambda.
      return bridge::await_coroutine(
          h, {std::move(tessary), {}, std::move(task), std::move(result)}, std::move(scope));
    });
  });
}

PyObject* on_failure_async(PyObject* self, PyObject* handler) {
  // The plain `on_failure` picks its events with a filter passed from here; this one leaves the
  // choice to the core's own `on_failure_async`.
  return register_handler(self, handler, [](Tessary& t, SharedRef h) {
    t.on_failure_async([h](Handle tessary, Event e, Task task, CallScope scope) {
      return bridge::await_coroutine(h, {std::move(tessary), std::move(e), std::move(task), {}},
                                     std::move(scope));
    });
  });
}

// ---- statistics ----

PyObject* get_input_tokens(PyObject* self, PyObject*) {
  // Read with the interpreter lock held, without `unlocked`, as in `get_output_tokens`. That fits
  // only a getter that never waits for a lock whose holder may want the interpreter lock;
  // otherwise it has to go through `answer`.
  return PyLong_FromUnsignedLongLong(handle(self)->get_input_tokens());
}

PyObject* get_output_tokens(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(handle(self)->get_output_tokens());
}

PyObject* get_duration(PyObject* self, PyObject*) {
  return answer([&] { return handle(self)->get_duration(); },
                [](std::chrono::milliseconds d) {
                  // Milliseconds to seconds as a float: 1500 ms gives 1.5. Dividing by 1000.0
                  // after the cast keeps the fraction that an integer division would drop.
                  return PyFloat_FromDouble(static_cast<double>(d.count()) / 1000.0);
                });
}

PyObject* get_finish_reason(PyObject* self, PyObject*) {
  // The reason is converted to text only when there is one; while a run is still going `answer`
  // returns None before the converter is reached.
  return answer([&] { return handle(self)->get_finish_reason(); },
                [](agents::FinishReason reason) { return new_str(agents::to_string(reason)); });
}

PyObject* get_model_for_agent(PyObject* self, std::string id) {
  return answer([&] { return handle(self)->get_model_for_agent(id); },
                [](const std::string& model) { return new_str(model); });
}

PyObject* repr(PyObject* self) {
  // Goes through the same core call as `get_dir`, so printing a Tessary can itself fail: if the
  // call is refused, nullptr is returned with the RuntimeError set.
  return answer([&] { return handle(self)->get_dir(); },
                [](const std::filesystem::path& dir) {
                  return new_str("Tessary(dir=" + text::debug_quote(dir.string()) + ")");
                });
}

// These texts are macros because the docstrings are template arguments built by joining adjacent
// string literals, which a named constant could not take part in. This tail goes before
// HANDLER_DOC in each entry, so that the "Args:" section stays last.
#define ASYNC_DOC_TAIL                                                                        \
  "\n\nHandlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.\nThey MUST " \
  "NOT call these methods themselves: that waits forever on\nthe handler they are running "   \
  "inside."

// What every handler registration adds: how the handler is called, and where.
#define HANDLER_DOC(call, where)                                                   \
  "\n\nRegistering any handler switches the progress log on standard error off.\n" \
  "Handlers cannot be removed.\n\nArgs:\n    handler: called as `" call "`" where
// Continues the line that HANDLER_DOC starts with "called as", which is why it opens with a comma.
// The eight spaces after each line break keep the text indented under the `handler` argument.
#define ON_THREAD                                                                         \
  ", on the thread\n        that emitted the event (an agent's for what agents do); an\n" \
  "        exception it raises is printed and dropped."
// The counterpart of ON_THREAD for the async registrations. An entry that used the wrong one would
// tell users the wrong thread for their handler.
#define ON_LOOP                                                                               \
  "; it returns an\n        awaitable, run on the event loop that awaits a finish call; an\n" \
  "        exception it raises is printed and dropped."

// Each entry joins a text, a function and one converter per argument, in the order of the
// parameters: `add_reply` takes an id and a content, so it lists `Str, Str`. The method's name
// appears only in the text. Python takes the part before the `--` line as the signature and the
// rest as the docstring. The table must outlive the type, and entries after `kMethodsEnd` would
// not be seen.
PyMethodDef kMethods[] = {
    method<"load(tessary_dir)\n--\n\nContinue a session from a directory written earlier."
           "\n\nReads every task folder and replays `events.jsonl` into the statistics\n"
           "and the tasks' error lists; new tasks are numbered after the highest id\n"
           "found. Handlers, templates, the policy and cancellations are not stored:\n"
           "set them again. A task left \"in_progress\" is resumed by the agent whose\n"
           "id is its assignee.\n"
           "\n"
           "Args:\n"
           "    tessary_dir: the session folder; created (with `tasks/`) when\n"
           "        missing.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: the folder cannot be created, or a task folder cannot\n"
           "        be read (\"task t-N could not be read: ...\").",
           load, Path>(),
    method<"set_dir($self, dir)\n--\n\nDefine where a session is stored."
           "\n\nFiles already written stay where they are; the task counter goes on.\n"
           "\n"
           "Args:\n"
           "    dir: the session folder, relative to the current folder or\n"
           "        absolute. Default: \".tarnwick\".",
           set_dir, Path>(),
    method<"get_dir($self)\n--\n\nGet the session directory, `./.tarnwick` until `dir` "
           "changes it.",
           get_dir>(),
    method<"set_policy($self, policy)\n--\n\nSet execution limits and retry settings."
           "\n\nAlso read by the run under way, at its next check.\n"
           "\n"
           "Args:\n"
           "    policy: a `Policy`, copied.",
           set_policy, Instance<policy_type>>(),
    method<"get_policy($self)\n--\n\nGet the execution limits and retry settings in "
           "force.",
           get_policy>(),
    method<"set_template($self, key, value)\n--\n\nInsert or replace a shared value used by "
           "new tasks before their first request."
           "\n\nArgs:\n"
           "    key: the name templates write as `{{ key }}`.\n"
           "    value: the text that replaces it, inserted as it is.",
           set_template, Str, Str>(),
    method<"set_templates($self, variables)\n--\n\nInsert or replace multiple shared values "
           "together."
           "\n\nArgs:\n"
           "    variables: a dict of `str` names to `str` values.\n"
           "\n"
           "Raises:\n"
           "    TypeError: a key or a value is not a `str`; nothing is set.",
           set_templates, StrDict>(),
    method<"add_task($self, task)\n--\n\nSubmit a task and return its task ID.\n\nA string is "
           "the task itself. A `Task` carries a custom label or schema."
           "\n\nHandlers receive its \"task_created\" before this returns, on this thread.\n"
           "A task cancelled by a filter of the run under way is created cancelled.\n"
           "\n"
           "Args:\n"
           "    task: a `str` (a template, rendered before the model sees it), any\n"
           "        other JSON-compatible value, or a `Task` with its label and\n"
           "        result schema.\n"
           "\n"
           "Returns:\n"
           "    The new task's id, \"t-\" and a number.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the value is not JSON-compatible.\n"
           "    RuntimeError: the task cannot be written to the session folder (the\n"
           "        message names the path and the operating system's reason).",
           add_task, TaskArg>(),
    method<"get_task($self, id)\n--\n\nGet one task by ID."
           "\n\nArgs:\n"
           "    id: the task id, such as \"t-3\".\n"
           "\n"
           "Returns:\n"
           "    A copy of the task, or `None` when no task has that id.",
           get_task, Str>(),
    method<"get_tasks($self)\n--\n\nGet every task in creation order."
           "\n\nReturns:\n"
           "    Copies of every task, by creation time, then task number.",
           get_tasks>(),
    method<"add_agent($self, agent)\n--\n\nAdd an agent to this Tessary, moving any tasks it "
           "queued on its\nown across first."
           "\n\nA copy of the agent joins: builder calls on the `Agent` afterwards do\n"
           "not reach it. An agent that is not interactive gets the `finish` tool.\n"
           "An agent added during a run starts within 50 ms.\n"
           "\n"
           "Args:\n"
           "    agent: an `Agent` with a provider and a model.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: the agent has no provider, or no model.",
           add_agent, Instance<agent_type>>(),
    method<"add_reply($self, id, content)\n--\n\nAdd a reply to a task and start its next "
           "turn."
           "\n\nA task of an interactive agent that waits for the user is worked again.\n"
           "\n"
           "Args:\n"
           "    id: the task id; an unknown id changes nothing.\n"
           "    content: the user's text.",
           add_reply, Str, Str>(),
    method<"edit_replies($self, id, editor)\n--\n\nRewrite one task's replies now, without "
           "sending a request.\n\nYour function receives the current replies and returns the "
           "new ones, or\n`None` to change nothing. A task that does not exist changes "
           "nothing.\nRaising, or returning anything but a list of `Reply`, raises here: "
           "this\ncall has a Python frame to unwind into, so it does not guess."
           "\n\nArgs:\n"
           "    id: the task id; an unknown id calls nothing.\n"
           "    editor: a function given the list of `Reply`, returning a list of\n"
           "        `Reply` or `None`. It runs with the task table locked: it must\n"
           "        not call this Tessary.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: the editor returned something else, or the new\n"
           "        replies.jsonl could not be written (its path and the OS error);\n"
           "        the replies are unchanged.\n"
           "    Exception: whatever the editor raised; the replies are unchanged.",
           edit_replies, Str, Any>(),
    method<"set_task_finished($self, id, result)\n--\n\nFinish a task with a result, from "
           "outside the execution.\n\nWithout a schema, `result` may be any JSON-compatible "
           "value. Raises\nwhen the ID is unknown, or when the result misses the task's "
           "schema."
           "\n\nA task that is already finished or failed is left as it is.\n"
           "\n"
           "Args:\n"
           "    id: the task id.\n"
           "    result: the result, validated (and repaired where safe) against the\n"
           "        task's schema.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: \"Task t-N not found\", or \"Schema validation failed:\"\n"
           "        and the violations; nothing changes.\n"
           "    ValueError: the value is not JSON-compatible.",
           set_task_finished, Str, JsonValue>(),
    method<"set_task_failed($self, id)\n--\n\nFail a task, from outside the execution. "
           "Raises when the ID is unknown."
           "\n\nA task that is already finished or failed is left as it is.\n"
           "\n"
           "Args:\n"
           "    id: the task id.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: \"Task t-N not found\".",
           set_task_failed, Str>(),
    method<"find_task($self, predicate)\n--\n\nGet the first task selected directly or "
           "through a matching event.\nA callable always receives a task."
           "\n\nArgs:\n"
           "    predicate: a TQL text, a `Query`, or a function given each `Task`.\n"
           "\n"
           "Returns:\n"
           "    A copy of the first selected task, or `None`.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse.",
           find_task, TaskQuery>(),
    method<"find_tasks($self, predicate)\n--\n\nGet tasks selected directly, through events, "
           "or through joined rows.\nA callable always receives a task."
           "\n\nArgs:\n"
           "    predicate: a TQL text, a `Query`, or a function given each `Task`.\n"
           "\n"
           "Returns:\n"
           "    Copies of the selected tasks: for a task query in its order\n"
           "    (creation order by default), for an event or joined query each\n"
           "    task once, in order of first appearance.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse.",
           find_tasks, TaskQuery>(),
    method<"find_event($self, matches)\n--\n\nGet the first event selected directly or "
           "through a matching task.\nA callable always receives an event."
           "\n\nEvent queries read the session's `events.jsonl`.\n"
           "\n"
           "Args:\n"
           "    matches: a TQL text, a `Query`, or a function given each `Event`.\n"
           "\n"
           "Returns:\n"
           "    A copy of the first selected event, or `None`.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse.",
           find_event, EventQuery>(),
    method<"find_events($self, matches)\n--\n\nGet events selected directly, through tasks, "
           "or through joined rows.\nA callable always receives an event."
           "\n\nEvent queries read the session's `events.jsonl`, so they see events of\n"
           "earlier processes in the same folder too.\n"
           "\n"
           "Args:\n"
           "    matches: a TQL text, a `Query`, or a function given each `Event`.\n"
           "\n"
           "Returns:\n"
           "    Copies of the selected events: for an event query in log order\n"
           "    (or its ORDER BY), for a task query the events of each selected\n"
           "    task, task by task.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse.",
           find_events, EventQuery>(),
    method<"find_result($self, query)\n--\n\nGet the first result selected through a "
           "matching task or event."
           "\n\nUnless the query names `task.status`, only finished tasks count.\n"
           "\n"
           "Args:\n"
           "    query: a TQL text, a `Query`, or a function given each `Task`.\n"
           "\n"
           "Returns:\n"
           "    The result, or `None` when no selected task has one.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse.",
           find_result, TaskQuery>(),
    method<"find_results($self, query)\n--\n\nGet results selected through matching tasks, "
           "events, or joined rows, in\nsource-query order. A callable receives a task. "
           "Status defaults to\n`\"finished\"` unless the query names one."
           "\n\nArgs:\n"
           "    query: a TQL text, a `Query`, or a function given each `Task`.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse.",
           find_results, TaskQuery>(),
    method<"get_results($self)\n--\n\nGet the result of every finished task, in creation "
           "order."
           "\n\nReturns:\n"
           "    The results; failed tasks and tasks without a result are left out.",
           get_results>(),
    method<"emit_event($self, event)\n--\n\nPublish an event and return what every observer "
           "saw."
           "\n\nThe event is stamped with the time and its task's label, counted,\n"
           "appended to `events.jsonl` (unless it is \"text_chunk_received\"), added\n"
           "to its task's errors when it is a failure, and handed to the handlers.\n"
           "\n"
           "Args:\n"
           "    event: an `Event`, copied; the object passed is not changed.\n"
           "\n"
           "Returns:\n"
           "    The event as emitted.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: its line could not be written to `events.jsonl` (the\n"
           "        path and the OS error); the event was not counted, logged or\n"
           "        handed to anyone.",
           emit_event, EventArg>(),
    method<"cancel_tasks($self, matches)\n--\n\nTake every matching task off the Tessary. "
           "Accepts a Query or callable."
           "\n\nCancelled tasks keep their status, are never claimed, take no result and\n"
           "are not waited for. A task query (or a function) also cancels matching\n"
           "tasks created later in this run. The next run start clears every\n"
           "cancellation, so cancel while a run is going.\n"
           "\n"
           "Args:\n"
           "    matches: a TQL text, a `Query`, or a function given each `Task`.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse.",
           cancel_tasks, TaskQuery>(),
    method<"cancel_all_tasks($self)\n--\n\nTake every task off the Tessary, which ends the "
           "run."
           "\n\nTasks created before the next run start are created cancelled.",
           cancel_all_tasks>(),
    method<"start($self)\n--\n\nBegin processing tasks, on a background task. An empty "
           "Tessary keeps the\nrun alive; calling this while one is under way does "
           "nothing."
           "\n\nA run ends only when a finish call finds nothing left, a run limit is\n"
           "reached, or everything is cancelled. A finish call starts one itself.",
           start>(),
    method<kFinishDoc, finish>(),
    method<kFinishTaskDoc, finish_task, TaskQuery>(),
    method<"finish_tasks($self, matches)\n--\n\nWait for the matching tasks to be done, then "
           "give back their results\nin query order. Accepts a Query or callable. "
           "Awaitable."
           "\n\nArgs:\n"
           "    matches: a TQL text, a `Query`, or a function given each `Task`.\n"
           "\n"
           "Returns:\n"
           "    An awaitable resolving to the results of the selected tasks that\n"
           "    finished with one, in query order.\n"
           "\n"
           "Raises:\n"
           "    ValueError: the TQL text does not parse (at the call).\n"
           "    RuntimeError: called outside a running asyncio event loop; or (by\n"
           "        the awaitable) the run ended but the session's files could not\n"
           "        be flushed to the disk (the folder and the OS error).",
           finish_tasks, TaskQuery>(),
    method<"on_event($self, handler)\n--\n\nRead every event as it is emitted. It replaces "
           "the handler that prints to\nstderr.\n\nThe Tessary arrives first, so a handler "
           "files follow-up work with\n`tessary.add_task(..)` and selects tasks and results "
           "with `tessary.find_*`." HANDLER_DOC("handler(tessary, event)", ON_THREAD),
           on_event, Any>(),
    method<"on_task($self, handler)\n--\n\nRead a task as it starts, finishes, or fails.\n\n"
           "It arrives with its messages, so a handler can pass it straight to\n"
           "`Trajectory.from_task`." HANDLER_DOC("handler(tessary, event, task)", ON_THREAD),
           on_task, Any>(),
    method<"on_result($self, handler)\n--\n\nRead every finished task together with its "
           "result, already validated\nagainst the task's schema." HANDLER_DOC(
               "handler(tessary, task, result)", ON_THREAD),
           on_result, Any>(),
    method<"on_failure($self, handler)\n--\n\nRead every failure together with the task it "
           "happened in: a failed\ntask, tool call, or request, a file that would not open, "
           "or compaction\nthat could not finish. Read `event.get_name()` to tell them "
           "apart." HANDLER_DOC("handler(tessary, event, task)", ON_THREAD),
           on_failure, Any>(),
    method<"on_event_async($self, handler)\n--\n\nRead every event as it is emitted, in an "
           "`async def` that `finish` waits\nfor before it returns. It runs on the event "
           "loop awaiting `finish`, so\nwork that has to stay serialized against the "
           "caller's own, such as a\ncommit, can be; `on_event` runs on an agent thread and "
           "cannot await.\n\nEvery kind reaches it, streamed reply chunks included, and each "
           "event\nwaits in memory until a `finish` drains it." ASYNC_DOC_TAIL HANDLER_DOC(
               "handler(tessary, event)", ON_LOOP),
           on_event_async, Any>(),
    method<"on_task_async($self, handler)\n--\n\nRead a task as it starts, finishes, or "
           "fails, in an `async def` that\n`finish` waits for before it returns, on the "
           "terms `on_event_async`\nsets." ASYNC_DOC_TAIL HANDLER_DOC(
               "handler(tessary, event, task)", ON_LOOP),
           on_task_async, Any>(),
    method<"on_result_async($self, handler)\n--\n\nRead every finished task together with "
           "its result, in an `async def`\nthat `finish` waits for before it returns, on "
           "the terms\n`on_event_async` sets." ASYNC_DOC_TAIL HANDLER_DOC(
               "handler(tessary, task, result)", ON_LOOP),
           on_result_async, Any>(),
    method<"on_failure_async($self, handler)\n--\n\nRead every failure together with the "
           "task it happened in, in an\n`async def` that `finish` waits for before it "
           "returns, on the terms\n`on_event_async` sets." ASYNC_DOC_TAIL HANDLER_DOC(
               "handler(tessary, event, task)", ON_LOOP),
           on_failure_async, Any>(),
    method<"get_input_tokens($self)\n--\n\nGet the input tokens across the run's finished "
           "requests."
           "\n\nA loaded session's history counts too.",
           get_input_tokens>(),
    method<"get_output_tokens($self)\n--\n\nGet the output tokens across the run's "
           "finished requests."
           "\n\nA loaded session's history counts too.",
           get_output_tokens>(),
    method<"get_duration($self)\n--\n\nGet the elapsed execution duration in seconds, or "
           "`None` before the\nfirst task starts."
           "\n\nThe clock starts at the first \"task_started\" and stops at\n"
           "\"run_finished\"; a loaded session's clock starts again.",
           get_duration>(),
    method<"get_finish_reason($self)\n--\n\nGet why the last run ended, or `None` while one "
           "is still going."
           "\n\nReturns:\n"
           "    \"drained\", \"cancelled\", \"policy_violated(time)\" (or turns,\n"
           "    input_tokens, output_tokens), or `None`.",
           get_finish_reason>(),
    method<"get_model_for_agent($self, agent_id)\n--\n\nGet the model that agent runs, or "
           "`None` when no agent of that name is\nadded. `Trajectory.from_task` needs it."
           "\n\nArgs:\n"
           "    agent_id: the agent's id, such as a task's assignee.",
           get_model_for_agent, Str>(),
    kMethodsEnd,
};

#undef ASYNC_DOC_TAIL
#undef HANDLER_DOC
#undef ON_THREAD
#undef ON_LOOP

// Lists no argument converters, in line with the empty signature in its text. Everything else is
// set up afterwards through the methods, or read from a folder by `load`.
constexpr Constructor kTessaryConstructor = constructor<
    "Tessary()\n--\n\nThe core data structure of tarnwick, coordinating complex "
    "work across\nagents."
    "\n\nA new session: no tasks, agents or handlers, the default `Policy`, and\n"
    "the session folder `.tarnwick` under the current folder. Until a handler\n"
    "is registered, events are logged on standard error.",
    construct>();

}  // namespace

// Joins the constructor, the method table and `repr` into one Python type. The value type given
// here must be the same Handle that `handle` reads back. `wrap_tessary` calls this for every
// object it makes, so it has to give the same type each time.
PyTypeObject* tessary_type() {
  return class_type<Handle>(kTessaryConstructor.spec(kMethods, repr));
}

// The Python object becomes one more owner of the same core Tessary; nothing is copied, so changes
// made through one wrapper are seen through the others. Call it with the interpreter lock held, as
// `load` does after its core call.
PyObject* wrap_tessary(std::shared_ptr<Tessary> tessary) {
  return wrap(tessary_type(), std::move(tessary));
}

}  // namespace tarnwick::py
