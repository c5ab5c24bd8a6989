// The interpreter lock and the process's shutdown rule.
//
//   Gil     takes the interpreter lock on any thread, re-entrantly. `ok()` is false once the
//           interpreter is finalising: the scope then holds nothing and the caller must not
//           touch Python (it drops its call and leaks what it held).
//   NoGil   releases the lock this thread holds, for the length of a scope: around every core
//           call that may block or take a core lock.
//
// Thread states. The first Gil on a native thread (an executor worker, a blocking-pool
// thread) creates the thread's Python state and keeps it for the thread's life, so a worker
// that calls handlers all day creates one state, and `threading.local` values set in a
// handler are still there at the next call. A blocking-pool thread that exits releases its
// state; executor workers never exit.
//
// Finalising. Importing the module registers an `atexit` hook; once it ran no Gil succeeds,
// so no native thread enters Python while the interpreter tears down. The hook releases the
// lock for a short while so that native threads already inside, or waiting to get in, can
// leave first.
//
// The rule every binding follows (lock order): a core lock first, then the interpreter lock,
// never the reverse. A Python-facing method therefore converts its arguments, releases the
// interpreter lock (NoGil) for the core call and takes it back for the result; native code
// that calls Python (handlers, predicates, editors) takes it with Gil while it may hold a
// core lock. No borrow flag (class.hpp) is held across a NoGil.
#pragma once

#include "py/python.hpp"

namespace tarnwick::py {

class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_ = false;
  bool first_ = false;  // this scope created the thread's kept state
  PyGILState_STATE state_{};
};

class NoGil {
 public:
  NoGil() : saved_(PyEval_SaveThread()) {}
  // Not noexcept: a thread the finalising interpreter ends leaves through this call (a forced
  // unwind), which must pass through.
  ~NoGil() noexcept(false) { PyEval_RestoreThread(saved_); }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* saved_;
};

// True once the interpreter began finalising (the atexit hook ran).
bool finalising();

// Registers the atexit hook (once per process). Needs the interpreter lock.
bool install_shutdown_hook();

}  // namespace tarnwick::py
