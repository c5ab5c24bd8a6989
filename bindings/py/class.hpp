// Classes: instances that hold one native value, built from type specifications.
//
// Adding a class (see docs/architecture.md, "Bindings"):
//   1. a native value type T (a core value, or a small struct around a shared handle);
//   2. its methods as plain functions over `Shared<T>` / `Exclusive<T>` borrows, listed in a
//      PyMethodDef table with their text signatures copied into the docstrings;
//   3. `PyTypeObject* x_type()` returning `class_type<T>(spec)` (created once, cached);
//   4. its line in the registration table of module.cpp.
//
// Every class is final (no Py_TPFLAGS_BASETYPE), has no instance dictionary, no weak
// references, no comparison or hashing, and no GC support: a wrapper never traverses into
// the shared core, where several wrappers share one native object. A class without a
// constructor is created with Py_TPFLAGS_DISALLOW_INSTANTIATION, so calling it raises
// TypeError and no instance ever lacks its native value. Type names are bare ("Event");
// `__module__` is "_tarnwick" (the `tarnwick` package re-exports the classes), so `help()`
// names the module and a class's repr reads "<class '_tarnwick.Event'>".
//
// Borrow flags: each call borrows the value for its length, shared for readers, exclusive
// for setters. Python code that runs during a setter's conversion and reaches the same
// object gets RuntimeError "Already mutably borrowed" (a reader) or "Already borrowed" (a
// setter) instead of seeing a half-changed value. Never hold a borrow across NoGil.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "py/errors.hpp"
#include "py/python.hpp"

namespace tarnwick::py {

template <class T>
struct Object {
  PyObject ob_base;
  std::int32_t borrows;  // > 0: shared borrows; -1: one exclusive borrow
  bool ready;            // the value is constructed
  alignas(T) std::byte storage[sizeof(T)];

  T* value() { return std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
Object<T>* object_of(PyObject* self) {
  return reinterpret_cast<Object<T>*>(self);
}

struct ClassSpec {
  const char* name;               // bare name, also the attribute name in the module
  const char* doc;                // text signature (if any) and docstring
  PyMethodDef* methods;           // null-terminated, or nullptr
  reprfunc repr;                  // every class has one
  newfunc constructor;            // nullptr: the class cannot be called
  PyGetSetDef* getset = nullptr;  // read-only properties, null-terminated, or nullptr
};

// Creates a class (nullptr with the exception set). Used by `class_type`.
PyTypeObject* build_class(const ClassSpec& spec, int basicsize, destructor dealloc);

template <class T>
void dealloc_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* o = object_of<T>(self);
  if (o->ready) {
    o->ready = false;
    o->value()->~T();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The class for T, created on first use and cached for the process (interpreter lock held).
template <class T>
PyTypeObject* class_type(const ClassSpec& spec) {
  static PyTypeObject* cached = nullptr;
  if (!cached) cached = build_class(spec, sizeof(Object<T>), dealloc_object<T>);
  return cached;
}

// A new instance of `type` holding `value`; nullptr with the exception set.
template <class T>
PyObject* wrap(PyTypeObject* type, T value) {
  if (!type) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto* o = object_of<T>(self);
  o->borrows = 0;
  new (o->storage) T(std::move(value));
  o->ready = true;
  return self;
}

// Whether `o` is an instance of the (final) class `type` holding its value.
inline bool is_a(PyObject* o, PyTypeObject* type) {
  return type && o && Py_TYPE(o) == type;
}

// The value of an instance known to be of T's class (no borrow; for copying it out).
template <class T>
const T& value_of(PyObject* self) {
  return *object_of<T>(self)->value();
}

// A shared borrow for the length of a call; false (RuntimeError set) while a setter runs.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* self) : o_(object_of<T>(self)) {
    if (!o_->ready) {
      raise_type_error("object is not initialised");
      o_ = nullptr;
    } else if (o_->borrows < 0) {
      raise_runtime_error("Already mutably borrowed");
      o_ = nullptr;
    } else {
      ++o_->borrows;
    }
  }
  ~Shared() {
    if (o_) --o_->borrows;
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  explicit operator bool() const { return o_ != nullptr; }
  const T& operator*() const { return *o_->value(); }
  const T* operator->() const { return o_->value(); }

 private:
  Object<T>* o_;
};

// An exclusive borrow; false (RuntimeError "Already borrowed" set) while any other runs.
template <class T>
class Exclusive {
 public:
  explicit Exclusive(PyObject* self) : o_(object_of<T>(self)) {
    if (!o_->ready) {
      raise_type_error("object is not initialised");
      o_ = nullptr;
    } else if (o_->borrows != 0) {
      raise_runtime_error("Already borrowed");
      o_ = nullptr;
    } else {
      o_->borrows = -1;
    }
  }
  ~Exclusive() {
    if (o_) o_->borrows = 0;
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  explicit operator bool() const { return o_ != nullptr; }
  T& operator*() const { return *o_->value(); }
  T* operator->() const { return o_->value(); }

 private:
  Object<T>* o_;
};

// PyMethodDef entries for the three calling forms, without function-cast warnings.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoArgsMethod = PyObject* (*)(PyObject*, PyObject*);

inline PyMethodDef fast_method(const char* name, FastMethod f, const char* doc, int extra = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
          METH_FASTCALL | METH_KEYWORDS | extra, doc};
}
inline PyMethodDef noargs_method(const char* name, NoArgsMethod f, const char* doc) {
  return {name, f, METH_NOARGS, doc};
}
inline PyMethodDef static_method(const char* name, FastMethod f, const char* doc) {
  return fast_method(name, f, doc, METH_STATIC);
}
inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

// `self` with a new reference, for setters that return the object they were called on.
inline PyObject* self_ref(PyObject* self) {
  return Py_NewRef(self);
}

}  // namespace tarnwick::py
