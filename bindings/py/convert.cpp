/*
 * Converts between Python objects and Json values, in both directions, by recursive walks that
 * count container depth from 0 at the root. One walk picks a conversion from the object's type and
 * writes into a Json slot owned by its caller; the other switches on the Json type and returns new
 * Python references. Both record a failure as text in a ConversionError and unwind at once,
 * dropping what was built so far. The functions at the end either hand that error back as a value
 * or raise it as a Python exception. The walk over Python objects can run Python code in the
 * middle of a container, which decides how items are held and read.
 */
#include "py/convert.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/ref.hpp"

namespace tarnwick::py {

namespace {

// Shared by both directions, so a value that is too deep is reported in the same words whichever
// way it goes.
std::string depth_message() {
  return fmt::format(
      "value nests more than {} levels deep (a container that holds itself nests without end)",
      json::kMaxDepth);
}

// Process-wide lookups, made once under the interpreter lock.
struct Lookups {
  // The five pointers are owned references that are kept for the life of the process.
  PyObject* sequence = nullptr;          // collections.abc.Sequence
  PyObject* mapping = nullptr;           // collections.abc.Mapping
  PyObject* fields = nullptr;            // dataclasses.fields
  PyObject* name = nullptr;              // "name"
  PyObject* dataclass_fields = nullptr;  // "__dataclass_fields__"
  // Set last, once all five pointers are known to be good; a failed attempt leaves it false, so
  // the next call tries again.
  bool loaded = false;
};

// Reached only for objects that are none of the built-in types tested first, so plain documents
// never import these modules. Returns nullptr with `error` filled when an import or an attribute
// lookup fails.
Lookups* lookups(ConversionError& error) {
  static Lookups l;
  if (l.loaded) return &l;
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref dc = abc ? Ref::steal(PyImport_ImportModule("dataclasses")) : Ref();
  if (!abc || !dc) {
    error.text = take_error_text();
    return nullptr;
  }
  l.sequence = PyObject_GetAttrString(abc.get(), "Sequence");
  l.mapping = PyObject_GetAttrString(abc.get(), "Mapping");
  l.fields = PyObject_GetAttrString(dc.get(), "fields");
  l.name = PyUnicode_InternFromString("name");
  l.dataclass_fields = PyUnicode_InternFromString("__dataclass_fields__");
  if (!l.sequence || !l.mapping || !l.fields || !l.name || !l.dataclass_fields) {
    error.text = take_error_text();
    return nullptr;
  }
  l.loaded = true;
  return &l;
}

// One instance serves one conversion. Each converting method returns true with `out` written, or
// false with `error_` filled, and callers pass a false straight up without touching the error
// again.
class ToValue {
 public:
  std::expected<Json, ConversionError> run(PyObject* o) {
    // On failure this may hold half a document; it is dropped here and the error returned in its
    // place.
    Json out;
    if (!convert(o, out, 0)) return std::unexpected(std::move(error_));
    return out;
  }

 private:
  // Returns false so that a caller can record the error and leave in one statement.
  bool fail(std::string text) {
    error_.text = std::move(text);
    return false;
  }
  bool fail_python() { return fail(take_error_text()); }

  // Called by containers before they read any item; scalars skip it. With a limit of 3, [[[1]]]
  // passes because its lists sit at depths 0, 1 and 2, while [[[[]]]] fails at depth 3. This is
  // also what ends the walk for a list that contains itself.
  bool enter(std::size_t depth) {
    if (depth >= json::kMaxDepth) return fail(depth_message());
    return true;
  }

  bool convert(PyObject* o, Json& out, std::size_t depth) {
    PyTypeObject* t = Py_TYPE(o);
    // Exact types first: the common documents never reach the slower tests below.
    if (t == &PyUnicode_Type) return string(o, out);
    if (t == &PyDict_Type) return dict(o, out, depth);
    if (t == &PyList_Type) return list(o, out, depth);
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    // Must come before the integer test: bool is a subclass of int, so True would otherwise become
    // 1.
    if (t == &PyBool_Type) {
      out = (o == Py_True);
      return true;
    }
    if (PyLong_Check(o)) return integer(o, out);
    if (t == &PyFloat_Type) return real(o, out);
    if (PyList_Check(o)) return list(o, out, depth);
    if (PyTuple_Check(o)) return tuple(o, out, depth);
    if (PyDict_Check(o)) return dict(o, out, depth);
    if (PyUnicode_Check(o)) return string(o, out);
    // Bytes and bytearray count as `Sequence`, so without this refusal they would reach the test
    // below and become arrays of numbers. The str test above has to precede it for the same
    // reason, or a str subclass would be split into characters.
    if (PyBytes_Check(o) || PyByteArray_Check(o))
      return fail("invalid type: byte array, expected any valid JSON value");
    if (PyFloat_Check(o)) return real(o, out);
    if (PyAnySet_Check(o)) return iterate(o, out, depth);
    Lookups* l = lookups(error_);
    if (!l) return false;
    // An abstract class check can run Python code and raise, hence the separate test for a
    // negative result. An object that is both a sequence and a dataclass converts as an array,
    // because this test comes first.
    const int is_sequence = PyObject_IsInstance(o, l->sequence);
    if (is_sequence < 0) return fail_python();
    if (is_sequence) return sequence(o, out, depth);
    const int is_mapping = PyObject_IsInstance(o, l->mapping);
    if (is_mapping < 0) return fail_python();
    if (is_mapping) return mapping(o, out, depth);
    // Looks at the type, not the object: a dataclass instance is accepted, but a dataclass passed
    // as the class itself is not, since its own type is a metaclass without the attribute.
    const int is_dataclass = PyObject_HasAttr(reinterpret_cast<PyObject*>(t), l->dataclass_fields);
    if (is_dataclass) return dataclass(o, out, depth, *l);
    return fail(fmt::format("unsupported type {}", qualified_name(t)));
  }

  static std::string qualified_name(PyTypeObject* t) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__qualname__"));
    if (name && PyUnicode_Check(name.get()))
      if (auto text = utf8(name.get())) return *text;
    // A failed lookup or encoding must not leave an exception pending, because the caller reports
    // its own error text.
    PyErr_Clear();
    return "unknown";
  }

  bool string(PyObject* o, Json& out) {
    Py_ssize_t n = 0;
    // The explicit length keeps embedded NUL characters. The buffer belongs to the str object, so
    // the text is copied out. A lone surrogate has no UTF-8 form and fails here.
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return fail_python();
    out = std::string(p, static_cast<std::size_t>(n));
    return true;
  }

  bool integer(PyObject* o, Json& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is also a valid result, so the pending exception tells the two apart. An out-of-range int
    // sets `overflow` instead and raises nothing.
    if (v == -1 && PyErr_Occurred()) return fail_python();
    if (overflow == 0) {
      // The sign picks the Json number type: 5 is stored as unsigned, -5 as signed.
      if (v >= 0)
        out = static_cast<std::uint64_t>(v);
      else
        out = static_cast<std::int64_t>(v);
      return true;
    }
    // Covers 2^63 to 2^64-1, which fit unsigned but not signed. For 2^64 the call raises, and the
    // error is cleared so that the 128-bit test below can choose the message.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(u);
        return true;
      }
      PyErr_Clear();
    }
    // Out of 64 bits: within 128 bits (unsigned above zero, signed below) it is a JSON range
    // error, beyond them the interpreter's own overflow error for 16 bytes.
    Ref to_bytes =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "to_bytes"));
    // The bytes are thrown away; what matters is whether the call succeeds. 2^64 fits in 16 bytes
    // and gives the range error, whereas 2^128 makes `to_bytes` raise. Below zero the signed form
    // reaches down to -2^127.
    Ref args = Ref::steal(Py_BuildValue("(Ois)", o, 16, "little"));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "signed", overflow < 0 ? Py_True : Py_False));
    if (!to_bytes || !args || !kwargs) return fail_python();
    Ref bytes = Ref::steal(PyObject_Call(to_bytes.get(), args.get(), kwargs.get()));
    if (!bytes) return fail_python();
    return fail("JSON number out of range");
  }

  bool real(PyObject* o, Json& out) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return fail_python();
    // JSON has no spelling for NaN or the infinities, so they become null.
    if (std::isfinite(d))
      out = d;
    else
      out = nullptr;
    return true;
  }

  bool list(PyObject* o, Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    // The slot must already be an array when `get_ref` is called, since asking for another type
    // than the one held throws.
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    const Py_ssize_t n = PyList_Size(o);
    arr.reserve(static_cast<std::size_t>(n));
    // Python code run by a nested conversion may change the list: read by index each time
    // and hold each item while it converts.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(o, i));
      if (!item) return fail_python();
      // The new element's reference stays valid during the nested call, because `arr` does not
      // grow again until that call returns. The reserved size is just a hint, as the list may have
      // grown since.
      if (!convert(item.get(), arr.emplace_back(), depth + 1)) return false;
    }
    return true;
  }

  bool tuple(PyObject* o, Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    const Py_ssize_t n = PyTuple_Size(o);
    arr.reserve(static_cast<std::size_t>(n));
    // A tuple's length is fixed, so unlike a list it is read once, and the tuple keeps its items
    // alive while they convert.
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!convert(PyTuple_GetItem(o, i), arr.emplace_back(), depth + 1)) return false;
    return true;
  }

  // Keys are not coerced: {1: "a"} fails instead of producing the key "1". `out` is overwritten,
  // which lets callers reuse one string for a whole container.
  bool key_text(PyObject* key, std::string& out) {
    if (!PyUnicode_Check(key))
      return fail(
          fmt::format("unexpected type: '{}' object cannot be converted to 'str'", type_name(key)));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (!p) return fail_python();
    out.assign(p, static_cast<std::size_t>(n));
    return true;
  }

  bool dict(PyObject* o, Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    std::string key;
    while (PyDict_Next(o, &pos, &k, &v)) {
      // `PyDict_Next` lends its references, and Python code run by the nested conversion could
      // drop the dict's own, so both are held until the value is done.
      Ref hold_key = Ref::borrow(k), hold_value = Ref::borrow(v);
      if (!key_text(k, key)) return false;
      Json& slot = obj[key];
      if (!convert(v, slot, depth + 1)) return false;
    }
    return true;
  }

  // Used for sets, which have no index; the array follows the set's iteration order.
  bool iterate(PyObject* o, Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::array();
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return fail_python();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      out.push_back(Json());
      if (!convert(item.get(), out.back(), depth + 1)) return false;
    }
    // `PyIter_Next` returns nullptr both at the end and on an error, such as a set resized during
    // the loop; the pending exception distinguishes them.
    if (PyErr_Occurred()) return fail_python();
    return true;
  }

  bool sequence(PyObject* o, Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::array();
    // The length is asked for once. If the object shrinks meanwhile, fetching a missing index
    // raises and the conversion fails; items added later are not read.
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return fail_python();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(o, i));
      if (!item) return fail_python();
      out.push_back(Json());
      if (!convert(item.get(), out.back(), depth + 1)) return false;
    }
    return true;
  }

  bool mapping(PyObject* o, Json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Json::object();
    // The pairs are collected into a list before any value converts, so changes made to the
    // mapping by nested conversions do not affect which keys are visited. That list also keeps the
    // borrowed pairs alive.
    Ref items = Ref::steal(PyMapping_Items(o));
    if (!items) return fail_python();
    const Py_ssize_t n = PyList_Size(items.get());
    std::string key;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      // `items()` may be user code, so the shape of each pair is checked before its two halves are
      // read.
      if (!pair || !PyTuple_Check(pair) || PyTuple_Size(pair) != 2)
        return fail("mapping items must be (key, value) pairs");
      if (!key_text(PyTuple_GetItem(pair, 0), key)) return false;
      Json value;  // a key given twice keeps its last value
      if (!convert(PyTuple_GetItem(pair, 1), value, depth + 1)) return false;
      out[key] = std::move(value);
    }
    return true;
  }

  bool dataclass(PyObject* o, Json& out, std::size_t depth, const Lookups& l) {
    if (!enter(depth)) return false;
    out = Json::object();
    // `dataclasses.fields` leaves out class variables and init-only pseudo-fields, so these never
    // appear in the object.
    Ref fields = Ref::steal(PyObject_CallFunctionObjArgs(l.fields, o, nullptr));
    if (!fields) return fail_python();
    Ref it = Ref::steal(PyObject_GetIter(fields.get()));
    if (!it) return fail_python();
    std::string key;
    while (Ref field = Ref::steal(PyIter_Next(it.get()))) {
      Ref name = Ref::steal(PyObject_GetAttr(field.get(), l.name));
      if (!name) return fail_python();
      if (!key_text(name.get(), key)) return false;
      // Read from the instance as an ordinary attribute, so a property or descriptor may run
      // Python code, and a field that was never assigned fails the conversion.
      Ref value = Ref::steal(PyObject_GetAttr(o, name.get()));
      if (!value) return fail_python();
      Json converted;
      if (!convert(value.get(), converted, depth + 1)) return false;
      out[key] = std::move(converted);
    }
    if (PyErr_Occurred()) return fail_python();
    return true;
  }

  ConversionError error_;
};

// `convert` returns a new reference, or nullptr with `error` filled. A caller that gets nullptr
// from a nested call returns it as is, because calling `fail_python` there would replace the text
// already recorded.
class ToPy {
 public:
  PyObject* run(const Json& v) { return convert(v, 0); }
  ConversionError error;

 private:
  PyObject* fail_python() {
    error.text = take_error_text();
    return nullptr;
  }

  PyObject* convert(const Json& v, std::size_t depth) {
    switch (v.type()) {
      case Json::value_t::null:
        return Py_NewRef(Py_None);
      case Json::value_t::boolean:
        return Py_NewRef(v.get<bool>() ? Py_True : Py_False);
      case Json::value_t::number_unsigned:
        return checked(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
      case Json::value_t::number_integer:
        return checked(PyLong_FromLongLong(v.get<std::int64_t>()));
      case Json::value_t::number_float:
        return checked(PyFloat_FromDouble(v.get<double>()));
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        return checked(new_str(s));
      }
      case Json::value_t::array: {
        if (depth >= json::kMaxDepth) return too_deep();
        const auto& arr = v.get_ref<const Json::array_t&>();
        // The list starts with empty slots, filled in order. If an item fails, the `Ref` releases
        // the list together with the items placed so far.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
        if (!list) return fail_python();
        for (std::size_t i = 0; i < arr.size(); ++i) {
          PyObject* item = convert(arr[i], depth + 1);
          if (!item) return nullptr;
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
        }
        return list.release();
      }
      case Json::value_t::object: {
        if (depth >= json::kMaxDepth) return too_deep();
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return fail_python();
        for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
          Ref k = Ref::steal(new_str(key));
          if (!k) return fail_python();
          // Unlike `PyList_SetItem`, `PyDict_SetItem` takes its own references, so the key and the
          // item are held in `Ref`s and released after each round.
          Ref item = Ref::steal(convert(value, depth + 1));
          if (!item) return nullptr;
          if (PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return fail_python();
        }
        return dict.release();
      }
      // The remaining Json types, binary and discarded, have no counterpart here and become None.
      default:
        return Py_NewRef(Py_None);
    }
  }

  PyObject* checked(PyObject* o) { return o ? o : fail_python(); }
  PyObject* too_deep() {
    error.text = depth_message();
    return nullptr;
  }
};

}  // namespace

std::expected<Json, ConversionError> py_to_value(PyObject* object) {
  return ToValue().run(object);
}

// The caller owns the returned reference.
std::expected<PyObject*, ConversionError> value_to_py(const Json& value) {
  ToPy c;
  PyObject* out = c.run(value);
  if (!out) return std::unexpected(std::move(c.error));
  return out;
}

// For callers that return straight to the interpreter: the error becomes the pending exception
// instead of a value.
PyObject* to_py(const Json& value) {
  auto out = value_to_py(value);
  if (!out) return raise_error(out.error());
  return *out;
}

std::optional<Json> to_value(PyObject* object) {
  auto out = py_to_value(object);
  if (!out) {
    raise_error(out.error());
    return std::nullopt;
  }
  return std::move(*out);
}

// Has no branch for a left-out argument, so `object` must not be nullptr. The pairs keep the
// dict's order. One bad entry rejects the whole dict, and the pairs collected before it are
// dropped.
std::optional<Templates> read_str_dict(const Arg& arg, PyObject* object) {
  if (!PyDict_Check(object)) {
    raise_argument_type(arg, "dict", object);
    return std::nullopt;
  }
  Templates pairs;
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(object, &pos, &k, &v)) {
    // The key is tested before the value, so {1: 2} is reported for its key. For {"a": 1} the
    // message is "'int' object cannot be converted to 'str'", which does not name the parameter.
    for (PyObject* part : {k, v}) {
      if (!PyUnicode_Check(part)) {
        raise_type_error(fmt::format("'{}' object cannot be converted to 'str'", type_name(part)));
        return std::nullopt;
      }
    }
    auto key = utf8(k);
    if (!key) return std::nullopt;
    auto value = utf8(v);
    if (!value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

}  // namespace tarnwick::py
