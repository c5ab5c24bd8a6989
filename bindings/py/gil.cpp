#include "py/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "py/ref.hpp"

namespace tarnwick::py {

namespace {

std::atomic<bool> g_finalising{false};
// Gil scopes entered (or being entered) on any thread; the shutdown hook waits for zero.
std::atomic<int> g_inside{0};

// How long the shutdown hook lets native threads finish the Python call they are in.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// The kept thread state of a native thread; released when the thread exits.
struct KeptState {
  bool owned = false;
  ~KeptState() {
    if (!owned) return;
    g_inside.fetch_add(1);
    if (!g_finalising.load() && Py_IsInitialized()) {
      if (PyThreadState* ts = PyGILState_GetThisThreadState()) {
        PyEval_RestoreThread(ts);
        // The kept count drops to zero: the state is cleared and deleted, the lock released.
        PyGILState_Release(PyGILState_UNLOCKED);
      }
    }
    g_inside.fetch_sub(1);
  }
};
thread_local KeptState t_kept;

PyObject* shutdown_hook(PyObject*, PyObject*) {
  g_finalising.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  Py_BEGIN_ALLOW_THREADS;
  while (g_inside.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef g_hook_def = {"_tarnwick_shutdown", shutdown_hook, METH_NOARGS, nullptr};

}  // namespace

Gil::Gil() {
  g_inside.fetch_add(1);
  if (g_finalising.load()) {
    g_inside.fetch_sub(1);
    return;
  }
  if (!t_kept.owned && PyGILState_GetThisThreadState() == nullptr) {
    // A native thread's first entry: the state made here stays until the thread exits.
    state_ = PyGILState_Ensure();
    t_kept.owned = true;
    first_ = true;
  } else {
    state_ = PyGILState_Ensure();
  }
  held_ = true;
}

Gil::~Gil() {
  if (!held_) return;
  if (first_)
    (void)PyEval_SaveThread();  // keeps the state, releases the lock
  else
    PyGILState_Release(state_);
  g_inside.fetch_sub(1);
}

bool finalising() {
  return g_finalising.load();
}

bool install_shutdown_hook() {
  static bool installed = false;
  if (installed) return true;
  Ref hook = Ref::steal(PyCFunction_New(&g_hook_def, nullptr));
  if (!hook) return false;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  installed = true;
  return true;
}

SharedRef SharedRef::borrow(PyObject* p) {
  SharedRef r;
  if (!p) return r;
  Py_INCREF(p);
  r.holder_ = std::make_shared<Holder>();
  r.holder_->object = p;
  return r;
}

SharedRef::Holder::~Holder() {
  if (!object) return;
  Gil gil;
  if (!gil.ok()) return;  // finalising: leaked on purpose
  Py_DECREF(object);
}

}  // namespace tarnwick::py
