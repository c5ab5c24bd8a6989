#include "py/class.hpp"

#include <string>
#include <vector>

#include "py/ref.hpp"

namespace tarnwick::py {

namespace {

// Creating a class whose name has no module part makes the interpreter warn that it has no
// `__module__`; the warning is silenced for the creation only, and `__module__` set after
// (to the module's name, so `help()` names where the class lives).
PyObject* from_spec_quietly(PyType_Spec* spec) {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  Ref guard = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  Ref entered = Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Ref filtered = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                PyExc_DeprecationWarning));
  PyObject* type = filtered ? PyType_FromSpec(spec) : nullptr;
  // Leave the guard whatever happened, keeping the creation's error if there was one.
  PyObject *et = nullptr, *ev = nullptr, *tb = nullptr;
  PyErr_Fetch(&et, &ev, &tb);
  Ref left =
      Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!left) {
    Py_XDECREF(type);
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(tb);
    return nullptr;
  }
  PyErr_Restore(et, ev, tb);
  return type;
}

}  // namespace

PyTypeObject* build_class(const ClassSpec& spec, int basicsize, destructor dealloc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!spec.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec = {spec.name, basicsize, 0, flags, slots.data()};
  Ref type = Ref::steal(from_spec_quietly(&type_spec));
  if (!type) return nullptr;
  Ref module = Ref::steal(PyUnicode_FromString("_tarnwick"));
  if (!module || PyObject_SetAttrString(type.get(), "__module__", module.get()) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.release());
}

std::optional<PyObject*> instance_of(PyTypeObject* type, const Arg& arg, PyObject* o,
                                     bool or_none) {
  if (!type) return std::nullopt;
  if (is_a(o, type)) return o;
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  auto text = name && PyUnicode_Check(name.get()) ? utf8(name.get()) : std::nullopt;
  if (!text) return std::nullopt;
  raise_argument_type(arg, or_none ? *text + " or None" : *text, o);
  return std::nullopt;
}

}  // namespace tarnwick::py
