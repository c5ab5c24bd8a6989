/*
 * Failures cross here between C++ text and Python's per-thread pending exception. The raising
 * functions share one helper that sets the exception and returns nullptr. Reading or printing a
 * pending exception goes the other way: it is fetched, which clears it, then normalised before
 * use. The interpreter lock must be held throughout.
 */
#include "py/errors.hpp"

#include "agents/query/query.hpp"
#include "py/ref.hpp"

namespace tarnwick::py {

namespace {

PyObject* raise_with(PyObject* type, std::string_view message) {
  // Malformed UTF-8 becomes U+FFFD; strict decoding would raise UnicodeDecodeError in place of the
  // intended exception.
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_type_error(std::string_view message) {
  return raise_with(PyExc_TypeError, message);
}
PyObject* raise_value_error(std::string_view message) {
  return raise_with(PyExc_ValueError, message);
}
PyObject* raise_runtime_error(std::string_view message) {
  return raise_with(PyExc_RuntimeError, message);
}
PyObject* raise_overflow_error(std::string_view message) {
  return raise_with(PyExc_OverflowError, message);
}

PyObject* raise_error(const ConversionError& e) {
  return raise_value_error(e.text);
}

PyObject* raise_error(const query::QueryError& e) {
  return raise_value_error(e.message());
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value may be null or a bare argument; normalising builds the instance whose text is
  // read below.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (!v) return "unknown error";
  Ref s = Ref::steal(PyObject_Str(v.get()));
  // `str()` runs the exception's own `__str__`, which can raise; that second error must not stay
  // pending.
  if (!s) {
    PyErr_Clear();
    return "unknown error";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!p) {
    PyErr_Clear();
    return "unknown error";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

void print_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  // Fetching hands the traceback over separately, so it is attached again as `__traceback__`.
  if (tb && value) PyException_SetTraceback(value, tb);
  // PyErr_Display, unlike PyErr_Print, never acts on SystemExit.
  PyErr_Display(type, value, tb);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
}

}  // namespace tarnwick::py

namespace tarnwick::py {

void print_exception_value(PyObject* exception) {
  Ref tb = Ref::steal(PyException_GetTraceback(exception));
  PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception, tb.get());
}

}  // namespace tarnwick::py
