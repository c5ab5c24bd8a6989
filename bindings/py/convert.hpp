// Values between Python objects and JSON documents.
//
// `py_to_value` accepts None, bool (before int), int (0..2^64-1 unsigned, down to -2^63
// signed), list and tuple, dict (str keys), str, float (NaN and the infinities become null),
// set and frozenset, any other Sequence or Mapping, and dataclass instances (by
// `dataclasses.fields`, in order, values read as attributes). Bytes are refused. Objects come
// out with sorted keys. `value_to_py` builds new plain objects (dicts in sorted key order).
//
// Both directions refuse values nested deeper than json::kMaxDepth (128) containers, the
// limit of the JSON reader, so nothing accepted here can make a stored file unreadable, and a
// container that holds itself ends as a clear ValueError instead of a stack overflow.
//
// The interpreter lock must be held. Failures set nothing: they come back as a
// `ConversionError` (ValueError, errors.hpp) whose text says what was refused.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace tarnwick::py {

std::expected<Json, ConversionError> py_to_value(PyObject* object);

// A new reference, or the error.
std::expected<PyObject*, ConversionError> value_to_py(const Json& value);

// `value_to_py` that raises on failure: a new reference or nullptr with ValueError set.
PyObject* to_py(const Json& value);
// `py_to_value` that raises: none with ValueError set.
std::optional<Json> to_value(PyObject* object);

using Templates = std::vector<std::pair<std::string, std::string>>;

// Converters (py/args.hpp). `JsonValue`: any value `py_to_value` takes (ValueError
// otherwise). `StrDict`: a dict of str to str, in dict order; TypeError for anything else.
using JsonValue = From<to_value>;
std::optional<Templates> read_str_dict(const Arg& arg, PyObject* o);
using StrDict = Reads<read_str_dict>;

// A new list of `convert(item)` (a new reference or nullptr with the exception set) for each
// item of `items`; nullptr with the exception set when one fails.
template <class Items, class Convert>
PyObject* list_of(Items&& items, Convert convert) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (auto&& item : items) {
    PyObject* o = convert(std::forward<decltype(item)>(item));
    if (!o) return nullptr;
    PyList_SetItem(list.get(), i++, o);  // steals o
  }
  return list.release();
}

}  // namespace tarnwick::py
