#include "bridge.hpp"

#include <cxxabi.h>

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "classes.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"

#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace tarnwick::py::bridge {

namespace {

// How often a drain waiting for a coroutine handler checks that its loop still runs.
constexpr std::chrono::milliseconds kLoopCheck{100};

// ---- process-wide lookups (interpreter lock held) ----

PyObject* module_attr(const char* module, const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

PyObject* asyncio_attr(const char* name) {
  return module_attr("asyncio", name);
}

// Calls `fn(*args, context=context)`: the loop's thread-safe scheduling in the captured
// context. A new reference or nullptr with the error set.
PyObject* call_soon_threadsafe(PyObject* loop, PyObject* context,
                               std::initializer_list<PyObject*> args) {
  Ref method = Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  if (!method) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (PyObject* a : args) PyTuple_SetItem(tuple.get(), i++, Py_NewRef(a));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", context) < 0) return nullptr;
  return PyObject_Call(method.get(), tuple.get(), kwargs.get());
}

// Prints an asyncio cancellation for a handler call that was cancelled or never ran.
void print_cancelled() {
  Ref cancelled = Ref::steal(asyncio_attr("CancelledError"));
  if (!cancelled) {
    PyErr_Clear();
    return;
  }
  PyErr_SetNone(cancelled.get());
  print_exception();
}

// A callable that must be called once, with its native state in a capsule as `self`.
template <class State>
PyObject* bound_function(PyMethodDef* def, std::unique_ptr<State> state) {
  auto destroy = [](PyObject* capsule) {
    delete static_cast<State*>(PyCapsule_GetPointer(capsule, "tarnwick.bridge"));
  };
  Ref capsule = Ref::steal(PyCapsule_New(state.get(), "tarnwick.bridge", destroy));
  if (!capsule) return nullptr;
  state.release();
  return PyCFunction_New(def, capsule.get());
}

template <class State>
State* state_of(PyObject* capsule) {
  return static_cast<State*>(PyCapsule_GetPointer(capsule, "tarnwick.bridge"));
}

// Catches what a call into Python may throw on a native thread: a forced unwind (the
// interpreter ending this thread) goes on; anything else is dropped.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// ---- plain handlers ----

template <class MakeArgs>
void call_handler(const SharedRef& handler, MakeArgs make_args) {
  guarded([&] {
    Gil gil;
    if (!gil.ok()) return;  // finalising: the call is dropped
    Ref args = Ref::steal(make_args());
    Ref result = args ? Ref::steal(PyObject_CallObject(handler.get(), args.get())) : Ref();
    if (!result) print_exception();
  });
}

// Builds the items in order, stopping at the first that fails (later ones not built).
template <class... F>
PyObject* pack_lazily(F... make) {
  std::array<Ref, sizeof...(F)> items;
  std::size_t n = 0;
  const bool ok = ((items[n] = Ref::steal(make()), static_cast<bool>(items[n++])) && ...);
  if (!ok) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < n; ++i)
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return tuple.release();
}

// ---- coroutine handlers ----

struct LoopScope {
  SharedRef loop;
  SharedRef context;
};

// The completion of one coroutine call. Reported once with the outcome (None, or the
// exception to print); a delivery dropped unreported (its loop closed before running it)
// counts as cancelled, printed. Either frees the drain.
struct Delivery {
  std::shared_ptr<WorkCompletion> done;
  bool reported = false;
  ~Delivery() {
    if (reported || done->is_complete()) return;  // reported, or given up on a closed loop
    if (!finalising()) print_cancelled();
    done->complete();
  }
};

PyObject* report_outcome(PyObject* self, PyObject* outcome) {
  Delivery* d = state_of<Delivery>(self);
  if (!d || d->reported) Py_RETURN_NONE;
  if (outcome != Py_None) print_exception_value(outcome);
  d->reported = true;
  d->done->complete();
  Py_RETURN_NONE;
}

PyMethodDef g_report = {"_tarnwick_handler_done", report_outcome, METH_O, nullptr};

// Runs on the caller's loop, in the caller's context (scheduled thread-safely). A guard
// coroutine awaits the handler's object and reports how it ended, so nothing it raises
// (KeyboardInterrupt and SystemExit included) reaches the loop; an object that cannot be
// awaited is reported by the loop's own exception handler and counts as cancelled.
constexpr const char* kScheduleSource = R"(
import asyncio, inspect

def schedule(loop, awaitable, report):
    if not inspect.isawaitable(awaitable):
        loop.call_exception_handler({
            "message": "a coroutine handler returned an object that cannot be awaited",
            "exception": TypeError(
                f"expected an awaitable, got {type(awaitable).__qualname__}"),
        })
        report(asyncio.CancelledError())
        return
    async def guard():
        try:
            await awaitable
        except BaseException as error:
            report(error)
        else:
            report(None)
    asyncio.ensure_future(guard())
)";

PyObject* schedule_function() {
  static PyObject* fn = nullptr;
  if (fn) return fn;
  Ref code = Ref::steal(Py_CompileString(kScheduleSource, "<tarnwick bridge>", Py_file_input));
  if (!code) return nullptr;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
    return nullptr;
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return nullptr;
  fn = PyDict_GetItemString(globals.get(), "schedule");
  Py_XINCREF(fn);
  return fn;
}

// Calls the handler and hands its object to the loop; the completion to wait for, or none.
std::shared_ptr<WorkCompletion> start_coroutine(const SharedRef& handler, const CoroutineCall& c,
                                                const LoopScope* scope) {
  Ref args;
  if (c.result)
    args = Ref::steal(pack_lazily([&] { return wrap_tessary(c.tessary); },
                                  [&] { return wrap_task(*c.task); },
                                  [&] { return to_py(*c.result); }));
  else if (c.task)
    args = Ref::steal(pack_lazily([&] { return wrap_tessary(c.tessary); },
                                  [&] { return wrap_event(*c.event); },
                                  [&] { return wrap_task(*c.task); }));
  else
    args = Ref::steal(
        pack_lazily([&] { return wrap_tessary(c.tessary); }, [&] { return wrap_event(*c.event); }));
  Ref awaitable = args ? Ref::steal(PyObject_CallObject(handler.get(), args.get())) : Ref();
  if (!awaitable) {
    print_exception();
    return nullptr;
  }
  if (!scope) return nullptr;  // no loop to run it on
  auto done = WorkCompletion::create();
  auto delivery = std::make_unique<Delivery>();
  delivery->done = done;
  PyObject* schedule = schedule_function();
  Ref report = schedule ? Ref::steal(bound_function(&g_report, std::move(delivery))) : Ref();
  if (!report) {
    print_exception();
    done->complete();
    return done;
  }
  Ref queued = Ref::steal(
      call_soon_threadsafe(scope->loop.get(), scope->context.get(),
                           {schedule, scope->loop.get(), awaitable.get(), report.get()}));
  if (!queued) PyErr_Clear();  // the loop is closed: dropping `report` counts it cancelled
  return done;
}

// ---- awaitables ----

// The native side of one awaitable.
struct Pending {
  SharedRef loop;
  SharedRef future;
  SharedRef context;
  bool first = false;
};

PyObject* resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) Py_RETURN_NONE;
  PyObject* future = args[0];
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;  // cancelled meanwhile: dropped
  const char* method = PyObject_IsTrue(args[2]) ? "set_exception" : "set_result";
  return PyObject_CallMethod(future, method, "O", args[1]);
}

PyMethodDef g_resolve = {"_tarnwick_resolve",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolve)),
                         METH_FASTCALL, nullptr};

// Hands `value` (or, when `failed`, the exception `value`) to the caller's loop.
void hand_over(const Pending& p, PyObject* value, bool failed) {
  Ref fn = Ref::steal(PyCFunction_New(&g_resolve, nullptr));
  Ref queued = fn ? Ref::steal(call_soon_threadsafe(
                        p.loop.get(), p.context.get(),
                        {fn.get(), p.future.get(), value, failed ? Py_True : Py_False}))
                  : Ref();
  if (!queued) PyErr_Clear();  // the loop is closed: nobody waits any more
}

// Converts the results and hands them to the caller's loop (on an executor thread).
void deliver(const Pending& p, const std::vector<Json>& results) {
  guarded([&] {
    Gil gil;
    if (!gil.ok()) return;
    Ref value;
    if (p.first) {
      value = results.empty() ? Ref::borrow(Py_None) : Ref::steal(to_py(results.front()));
    } else {
      value = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
      for (std::size_t i = 0; value && i < results.size(); ++i) {
        PyObject* item = to_py(results[i]);
        if (!item) {
          value = Ref();
          break;
        }
        PyList_SetItem(value.get(), static_cast<Py_ssize_t>(i), item);
      }
    }
    PyObject* failed = Py_False;
    if (!value) {
      PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &exc, &tb);
      PyErr_NormalizeException(&type, &exc, &tb);
      Py_XDECREF(type);
      Py_XDECREF(tb);
      value = Ref::steal(exc);
      failed = Py_True;
      if (!value) return;
    }
    hand_over(p, value.get(), failed == Py_True);
  });
}

// Fails the caller's future with RuntimeError `text` (on an executor thread).
void deliver_error(const Pending& p, const std::string& text) {
  guarded([&] {
    Gil gil;
    if (!gil.ok()) return;
    Ref exception = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s#", text.data(),
                                                     static_cast<Py_ssize_t>(text.size())));
    if (!exception) {
      PyErr_Clear();
      return;
    }
    hand_over(p, exception.get(), true);
  });
}

// Resolves the caller's future with None.
void deliver_none(const Pending& p) {
  guarded([&] {
    Gil gil;
    if (!gil.ok()) return;
    hand_over(p, Py_None, false);
  });
}

asio::awaitable<void> wait_and_deliver(std::shared_ptr<Tessary> tessary,
                                       std::optional<query::Query> query, CallScope scope,
                                       std::shared_ptr<Pending> pending) {
  std::vector<Json> results;
  try {
    if (query) {
      auto wait = tessary->finish_tasks(std::move(*query), std::move(scope));
      results = co_await std::move(wait);
    } else {
      auto wait = tessary->finish(std::move(scope));
      results = co_await std::move(wait);
    }
  } catch (const FlushFailed& e) {
    deliver_error(*pending, e.what());
    co_return;
  }
  deliver(*pending, results);
}

asio::awaitable<void> prepare_wait_and_deliver(PrepareWait prepare,
                                               std::optional<query::Query> query, CallScope scope,
                                               std::shared_ptr<Pending> pending) {
  auto tessary = prepare();
  if (!tessary) {
    deliver_error(*pending, tessary.error());
    co_return;
  }
  auto wait =
      wait_and_deliver(std::move(*tessary), std::move(query), std::move(scope), std::move(pending));
  co_await std::move(wait);
}

asio::awaitable<void> run_and_deliver(asio::awaitable<std::optional<std::string>> work,
                                      std::shared_ptr<Pending> pending) {
  auto failure = co_await std::move(work);
  if (failure)
    deliver_error(*pending, *failure);
  else
    deliver_none(*pending);
}

// Done callback of the future: a cancelled future aborts its native wait.
struct Abort {
  runtime::JoinHandle<void> handle;
};

PyObject* future_done(PyObject* self, PyObject* future) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()))
    if (Abort* a = state_of<Abort>(self)) a->handle.abort();
  Py_RETURN_NONE;
}

PyMethodDef g_future_done = {"_tarnwick_future_done", future_done, METH_O, nullptr};

}  // namespace

void call_with_event(const SharedRef& handler, const std::shared_ptr<Tessary>& tessary,
                     const Event& event) {
  call_handler(handler, [&] {
    return pack_lazily([&] { return wrap_tessary(tessary); }, [&] { return wrap_event(event); });
  });
}

void call_with_task(const SharedRef& handler, const std::shared_ptr<Tessary>& tessary,
                    const Event& event, const Task& task) {
  call_handler(handler, [&] {
    return pack_lazily([&] { return wrap_tessary(tessary); }, [&] { return wrap_event(event); },
                       [&] { return wrap_task(task); });
  });
}

void call_with_result(const SharedRef& handler, const std::shared_ptr<Tessary>& tessary,
                      const Task& task, const Json& result) {
  call_handler(handler, [&] {
    return pack_lazily([&] { return wrap_tessary(tessary); }, [&] { return wrap_task(task); },
                       [&] { return to_py(result); });
  });
}

Tessary::AwaitedWork await_coroutine(SharedRef handler, CoroutineCall call, CallScope scope) {
  std::shared_ptr<WorkCompletion> done;
  guarded([&] {
    Gil gil;
    if (!gil.ok()) return;
    done = start_coroutine(handler, call, static_cast<const LoopScope*>(scope.data.get()));
  });
  if (!done) co_return;
  // Also watch the loop: one closed before running the guard never reports (its pending
  // task may live on until a garbage collection), and the drain must not hang on it.
  using namespace asio::experimental::awaitable_operators;
  const auto* loop_scope = static_cast<const LoopScope*>(scope.data.get());
  while (!done->is_complete()) {
    auto wait = done->wait();
    auto tick = runtime::sleep_for(kLoopCheck);
    co_await (std::move(wait) || std::move(tick));
    if (done->is_complete()) break;
    bool closed = false;
    guarded([&] {
      Gil gil;
      if (!gil.ok()) {
        closed = true;
        return;
      }
      Ref is_closed = Ref::steal(PyObject_CallMethod(loop_scope->loop.get(), "is_closed", nullptr));
      closed = !is_closed || PyObject_IsTrue(is_closed.get()) == 1;
      if (!is_closed) PyErr_Clear();
      if (!closed) return;
      print_cancelled();
      done->complete();
    });
    if (closed) break;
  }
}

namespace {

// The caller's loop, a new future on it and the caller's context; false with the error set.
struct NewFuture {
  Ref loop, future, context;
};
std::optional<NewFuture> new_future() {
  Ref get_loop = Ref::steal(asyncio_attr("get_running_loop"));
  if (!get_loop) return std::nullopt;
  NewFuture f;
  f.loop = Ref::steal(PyObject_CallNoArgs(get_loop.get()));
  if (!f.loop) return std::nullopt;  // asyncio's RuntimeError: no running event loop
  f.future = Ref::steal(PyObject_CallMethod(f.loop.get(), "create_future", nullptr));
  if (!f.future) return std::nullopt;
  Ref copy_context = Ref::steal(module_attr("contextvars", "copy_context"));
  f.context = copy_context ? Ref::steal(PyObject_CallNoArgs(copy_context.get())) : Ref();
  if (!f.context) return std::nullopt;
  return f;
}

std::shared_ptr<Pending> pending_of(const NewFuture& f, bool first) {
  auto pending = std::make_shared<Pending>();
  pending->loop = SharedRef::borrow(f.loop.get());
  pending->future = SharedRef::borrow(f.future.get());
  pending->context = SharedRef::borrow(f.context.get());
  pending->first = first;
  return pending;
}

CallScope scope_of(const Pending& pending) {
  auto scope_data = std::make_shared<LoopScope>();
  scope_data->loop = pending.loop;
  scope_data->context = pending.context;
  return CallScope{std::move(scope_data)};
}

// Spawns `work` and ties it to the future: cancelling the future aborts the work. Spawning
// takes no core lock and never waits, so the interpreter lock stays held: giving it up here
// would hand it to the executor threads delivering earlier results.
PyObject* spawn_for(NewFuture& f, asio::awaitable<void> work) {
  auto abort = std::make_unique<Abort>();
  abort->handle = runtime::spawn(std::move(work));
  Ref on_done = Ref::steal(bound_function(&g_future_done, std::move(abort)));
  if (!on_done) return nullptr;
  Ref added =
      Ref::steal(PyObject_CallMethod(f.future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return nullptr;
  return f.future.release();
}

}  // namespace

PyObject* finish_awaitable(std::shared_ptr<Tessary> tessary, std::optional<query::Query> query,
                           bool first) {
  auto f = new_future();
  if (!f) return nullptr;
  auto pending = pending_of(*f, first);
  CallScope scope = scope_of(*pending);
  return spawn_for(*f, wait_and_deliver(std::move(tessary), std::move(query), std::move(scope),
                                        std::move(pending)));
}

PyObject* finish_awaitable(PrepareWait prepare, std::optional<query::Query> query, bool first) {
  auto f = new_future();
  if (!f) return nullptr;
  auto pending = pending_of(*f, first);
  CallScope scope = scope_of(*pending);
  return spawn_for(*f, prepare_wait_and_deliver(std::move(prepare), std::move(query),
                                                std::move(scope), std::move(pending)));
}

PyObject* native_awaitable(asio::awaitable<std::optional<std::string>> work) {
  auto f = new_future();
  if (!f) return nullptr;
  auto pending = pending_of(*f, false);
  return spawn_for(*f, run_and_deliver(std::move(work), std::move(pending)));
}

}  // namespace tarnwick::py::bridge
