// Classes: instances that hold one native value, built from type specifications.
//
// Adding a class (see docs/architecture.md, "Bindings"):
//   1. a native value type T (a core value, or a small struct around a shared handle);
//   2. its methods as plain functions over `Shared<T>` / `Exclusive<T>` borrows, listed in a
//      method table (py/method.hpp): docstring with the text signature, function, converters;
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
#include <optional>
#include <utility>

#include "py/args.hpp"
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

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

// Converters (py/args.hpp) for instances of a class, borrowed for the call. `Instance`: an
// instance of `Type()`, TypeError "must be {class name}" for any other object. `OptInstance`:
// the same or None (or left out), nullptr then; "must be {class name} or None".
std::optional<PyObject*> instance_of(PyTypeObject* type, const Arg& arg, PyObject* o, bool or_none);

template <PyTypeObject* (*Type)()>
struct Instance {
  using type = PyObject*;
  static std::optional<type> read(const Arg& arg, PyObject* o) {
    return instance_of(Type(), arg, o, false);
  }
};

template <PyTypeObject* (*Type)()>
struct OptInstance {
  using type = PyObject*;
  static constexpr bool omittable = true;
  static std::optional<type> read(const Arg& arg, PyObject* o) {
    if (!o || o == Py_None) return nullptr;
    return instance_of(Type(), arg, o, true);
  }
};

// `self` with a new reference, for setters that return the object they were called on.
inline PyObject* self_ref(PyObject* self) {
  return Py_NewRef(self);
}

}  // namespace tarnwick::py
