/*
 * Turns the arguments of a Python call into C++ values and reports bad ones as Python exceptions.
 * A call passes two stages: a `parse` overload sorts the arguments into one slot per parameter,
 * then a `read_` function converts a slot to its C++ type. Slots hold borrowed pointers, valid
 * while the caller keeps the arguments alive, and a slot left null means that an argument with a
 * default was omitted. Failure is signalled by false, null or an empty optional with the exception
 * already set, so callers just return.
 */
#include "py/args.hpp"

#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tarnwick::py {

namespace {

// 1 gives "1 positional argument"; 0 and 2 give "arguments".
std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Counts the leading parameters without a default. `keyword_only` is the index of the first
// keyword-only parameter and so also the number of positional ones: for `f(a, b=None, *, c)` it is
// 2, and the result is 1.
std::size_t required_positional(const Signature& sig) {
  std::size_t n = 0;
  while (n < sig.keyword_only && !sig.params[n].has_default) ++n;
  return n;
}

// Words the error as Python does. With `f(a, b=None, *, c)` and three positional arguments: "f()
// takes from 1 to 2 positional arguments but 3 were given".
PyObject* raise_count(const Signature& sig, std::size_t given) {
  const std::size_t most = sig.keyword_only;
  const std::size_t least = required_positional(sig);
  if (most == 0)
    return raise_type_error(
        fmt::format("{}() takes no positional arguments ({} given)", sig.function, given));
  std::string takes = least == most
                          ? plural(most, "positional argument")
                          : fmt::format("from {} to {} positional arguments", least, most);
  return raise_type_error(fmt::format("{}() takes {} but {} {} given", sig.function, takes, given,
                                      given == 1 ? "was" : "were"));
}

// Places one keyword argument; false with the exception set.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  // A string that cannot be encoded as UTF-8 leaves an error behind, which is cleared so that the
  // `TypeError` below takes its place.
  auto name = PyUnicode_Check(key) ? utf8(key) : std::nullopt;
  if (!name) {
    PyErr_Clear();
    raise_type_error(fmt::format("{}() keywords must be strings", sig.function));
    return false;
  }
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].name != *name) continue;
    // Positional arguments are placed before keywords, so a filled slot means this parameter
    // already has its value. The position in the message counts from 1.
    if (out[i]) {
      raise_type_error(fmt::format("argument for {}() given by name ('{}') and position ({})",
                                   sig.function, *name, i + 1));
      return false;
    }
    out[i] = value;
    return true;
  }
  raise_type_error(
      fmt::format("{}() got an unexpected keyword argument '{}'", sig.function, *name));
  return false;
}

// Runs after all arguments are placed and reports the first gap only. Omitted parameters with a
// default keep their null slot for the reader to interpret.
bool check_required(const Signature& sig, std::span<PyObject*> out) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (out[i] || sig.params[i].has_default) continue;
    if (i >= sig.keyword_only)
      raise_type_error(fmt::format("{}() missing required keyword-only argument '{}'", sig.function,
                                   sig.params[i].name));
    else
      raise_type_error(fmt::format("{}() missing required argument '{}' (pos {})", sig.function,
                                   sig.params[i].name, i + 1));
    return false;
  }
  return true;
}

// The positional part of a call, common to both forms.
bool place_positional(const Signature& sig, std::size_t given, std::span<PyObject*> out) {
  // The caller's array may hold leftovers, and every later test reads null as "not given".
  for (PyObject*& o : out) o = nullptr;
  // A mistake in the C++ binding, not in the Python call, hence `SystemError`. The loops that
  // follow index `out` by parameter number and depend on equal sizes.
  if (out.size() != sig.params.size()) {
    PyErr_SetString(PyExc_SystemError, "an argument array does not fit its signature");
    return false;
  }
  // Also keeps the callers' copy loops within the positional slots.
  if (given > sig.keyword_only) {
    raise_count(sig, given);
    return false;
  }
  return true;
}

}  // namespace

// The form for calls that pass a plain array: `args` holds the positional values first, then the
// keyword values in the order of `kwnames`. With `nargs` 1 and `kwnames` ("timeout",), the timeout
// is `args[1]`.
bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::span<PyObject*> out) {
  const auto given = static_cast<std::size_t>(nargs);
  if (!place_positional(sig, given, out)) return false;
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t n = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
      if (!place_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_required(sig, out);
}

// The form for calls that pass a tuple and a dict; either may be null, which counts as empty.
bool parse(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  const auto given = static_cast<std::size_t>(nargs);
  if (!place_positional(sig, given, out)) return false;
  for (std::size_t i = 0; i < given; ++i)
    out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // `PyDict_Next` lends its references and needs the dict unchanged during the loop;
    // `place_keyword` only stores the value pointer.
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(sig, key, value, out)) return false;
  }
  return check_required(sig, out);
}

// For use inside error messages, so it has no failure result: whatever goes wrong is cleared and
// "object" is returned.
std::string type_name(PyObject* o) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (name && PyUnicode_Check(name.get()))
    if (auto text = utf8(name.get())) return *text;
  PyErr_Clear();
  return "object";
}

// A null `got`, an argument left out, is described as `NoneType`.
PyObject* raise_argument_type(const Arg& arg, std::string_view expected, PyObject* got) {
  return raise_type_error(fmt::format("{}() argument '{}' must be {}, not {}", arg.function,
                                      arg.name, expected, type_name(got ? got : Py_None)));
}

// Copies the text, as the buffer belongs to `str`. The explicit length keeps embedded nulls. A
// lone surrogate has no UTF-8 form and gives an empty result with Python's exception set.
std::optional<std::string> utf8(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(n));
}

PyObject* new_str(std::string_view text) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  if (PyObject* s = PyUnicode_FromStringAndSize(text.data(), n)) return s;
  // Ill-formed UTF-8 (rare: texts read from files): shown with U+FFFD.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
  // The strict attempt left its error set; it is cleared before the second one, in which a stray
  // byte such as 0xFF becomes U+FFFD.
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(text.data(), n, "replace");
}

std::optional<std::string> read_str(const Arg& arg, PyObject* o) {
  if (!o || !PyUnicode_Check(o)) {
    raise_argument_type(arg, "str", o);
    return std::nullopt;
  }
  return utf8(o);
}

namespace {

// `what` is the wording for the message: the argument's own name, or "path" from `read_path`.
std::optional<std::string> nul_free(const Arg& arg, PyObject* o, std::string_view what) {
  auto text = read_str(arg, o);
  if (!text) return std::nullopt;
  if (text->find('\0') != std::string::npos) {
    raise_value_error(fmt::format("embedded null character in {}", what));
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> read_nul_free_str(const Arg& arg, PyObject* o) {
  return nul_free(arg, o, arg.name);
}

std::optional<std::string> read_path(const Arg& arg, PyObject* o) {
  return nul_free(arg, o, "path");
}

// The outer optional tells success from failure, the inner one text from `None`. An omitted
// argument counts as `None`.
std::optional<std::optional<std::string>> read_optional_str(const Arg& arg, PyObject* o) {
  if (!o || o == Py_None) return std::optional<std::string>{};
  if (!PyUnicode_Check(o)) {
    raise_argument_type(arg, "str or None", o);
    return std::nullopt;
  }
  auto text = utf8(o);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

namespace {

// `bits` only words the message; `max` is the real limit. `True` passes as 1, because `bool` is a
// subclass of `int`.
std::optional<std::uint64_t> unsigned_value(const Arg& arg, PyObject* o, std::uint64_t max,
                                            std::string_view bits) {
  if (!o || !PyLong_Check(o)) {
    raise_argument_type(arg, "int", o);
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // The error mark has the same bits as the largest 64-bit value, so the pending exception
  // decides: 18446744073709551615 is accepted by `read_u64`, while -1 is not.
  const bool failed = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  if (failed) PyErr_Clear();
  // Covers values Python could not convert, negative ones included, and those above `max`:
  // 4294967296 fits 64 bits but fails `read_u32`.
  if (failed || v > max) {
    raise_overflow_error(
        fmt::format("{}() argument '{}' is out of range for an unsigned {}-bit integer",
                    arg.function, arg.name, bits));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<std::uint32_t> read_u32(const Arg& arg, PyObject* o) {
  auto v = unsigned_value(arg, o, UINT32_MAX, "32");
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> read_u64(const Arg& arg, PyObject* o) {
  return unsigned_value(arg, o, UINT64_MAX, "64");
}

// Wider than `read_u64`: any object with `__index__` is accepted. A `TypeError` is reworded to
// name the argument; other exceptions raised by `__index__` pass through unchanged.
std::optional<std::uint64_t> read_index(const Arg& arg, PyObject* o) {
  if (!o) {
    raise_argument_type(arg, "int", o);
    return std::nullopt;
  }
  Ref number = Ref::steal(PyNumber_Index(o));
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
    PyErr_Clear();
    raise_argument_type(arg, "int", o);
    return std::nullopt;
  }
  return read_u64(arg, number.get());
}

// Compares with the two singletons, so 1, 0 and other truthy or falsy objects are refused.
std::optional<bool> read_bool(const Arg& arg, PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  raise_argument_type(arg, "bool", o);
  return std::nullopt;
}

// Accepts floats, ints and objects whose type has `__float__`. NaN and infinity pass through, so a
// caller that needs a finite value must check for itself.
std::optional<double> real_value(PyObject* o, std::string_view what) {
  const bool number =
      o && !PyUnicode_Check(o) && !PyBytes_Check(o) &&
      (PyFloat_Check(o) || PyLong_Check(o) ||
       PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__float__"));
  if (!number) {
    raise_type_error(
        fmt::format("{} must be a real number, not {}", what, type_name(o ? o : Py_None)));
    return std::nullopt;
  }
  const double v = PyFloat_AsDouble(o);
  // -1.0 is a valid number as well as the error mark, so the pending exception decides.
  if (v == -1.0 && PyErr_Occurred()) {
    // An int beyond the float range: as large as it gets.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    PyErr_Clear();
    // The sign picks the end of the range: 10**400 becomes `DBL_MAX`, and its negative becomes
    // `-DBL_MAX`.
    return PyObject_RichCompareBool(o, Ref::steal(PyLong_FromLong(0)).get(), Py_LT) == 1 ? -DBL_MAX
                                                                                         : DBL_MAX;
  }
  return v;
}

std::optional<double> read_real(const Arg& arg, PyObject* o) {
  return real_value(o, fmt::format("{}() argument '{}'", arg.function, arg.name));
}

// Uses Python's own repr, so 0.5 reads "0.5" just as a Python user would see it. If Python cannot
// produce it, the error is cleared and fmt writes the number.
std::string float_text(double value) {
  Ref number = Ref::steal(PyFloat_FromDouble(value));
  Ref text = Ref::steal(number ? PyObject_Repr(number.get()) : nullptr);
  auto out = text ? utf8(text.get()) : std::nullopt;
  if (!out) {
    PyErr_Clear();
    return fmt::format("{}", value);
  }
  return *out;
}

}  // namespace tarnwick::py
