// Owned references to Python objects.
//
//   Ref        one strong reference, touched only while this thread holds the interpreter lock
//              (created, copied and dropped under it). The everyday handle inside methods.
//   SharedRef  a reference that native code may copy and drop on any thread, with or without
//              the interpreter lock: the last copy takes the lock to release the object, and
//              leaks it instead once the interpreter is finalising (see gil.hpp). Handlers,
//              predicates and editors that the core keeps hold their callable this way.
#pragma once

#include <memory>
#include <utility>

#include "py/python.hpp"

namespace tarnwick::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (nullptr allowed: an empty Ref, the usual "error set" value).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (for returning from a method).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

class SharedRef {
 public:
  SharedRef() = default;
  // Adds a reference to `p`; the interpreter lock must be held.
  static SharedRef borrow(PyObject* p);

  // The object, or nullptr when empty. Using it needs the interpreter lock.
  PyObject* get() const { return holder_ ? holder_->object : nullptr; }
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  struct Holder {
    PyObject* object = nullptr;
    ~Holder();  // takes the interpreter lock to release, or leaks when finalising
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace tarnwick::py
