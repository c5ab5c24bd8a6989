/*
 * Flattens a tree of plain Python objects into index-linked arrays, so that it can be inspected as
 * JSON without building a document. Reading appends one cell per value; a container's cell holds
 * the start and count of its run in the element or member array, and object members lie in byte
 * order of their keys. The views then answer type, number, membership and equality questions from
 * those cells. Text is viewed in the Python strings' own buffers, so the objects must outlive the
 * cells and stay unchanged while they are used.
 */
#include "py/plain.hpp"

#include <algorithm>
#include <cmath>

#include "py/convert.hpp"
#include "schemas/node.hpp"

namespace tarnwick::py {

namespace {

using schemas::JsonType;

constexpr std::uint8_t bit(JsonType t) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(t));
}

// The view points into the UTF-8 form cached in the string object and lives as long as that
// object. A string with a lone surrogate has no such form: the error is cleared and false
// returned.
bool utf8_of(PyObject* str, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// False means the value is not plain enough for this form, with no Python exception left pending;
// the cells are then incomplete and must not be viewed.
bool PlainValue::read(PyObject* object) {
  cells_.clear();
  elements_.clear();
  members_.clear();
  // Keys are later compared by address, and a string freed since the last read may have given its
  // address to another one.
  last_keys_.clear();
  std::uint32_t root = 0;
  return read(object, 0, root);
}

void PlainValue::trim() {
  constexpr std::size_t kKept = 1 << 14;
  if (cells_.capacity() > kKept) cells_ = {};
  if (elements_.capacity() > kKept) elements_ = {};
  if (members_.capacity() > kKept) members_ = {};
}

// Types are matched exactly, so tuples, dataclass instances and subclasses of str, dict or int are
// refused here even where `py_to_value` accepts them.
bool PlainValue::read(PyObject* o, std::size_t depth, std::uint32_t& at) {
  at = static_cast<std::uint32_t>(cells_.size());
  cells_.emplace_back();
  // This reference dies when a nested read grows `cells_`, so the list branch fills the cell
  // before it reads any element.
  Cell& c = cells_.back();
  c.object = o;
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyUnicode_Type) {
    c.kind = Kind::String;
    return utf8_of(o, c.text);
  }
  if (t == &PyDict_Type) return read_dict(o, depth, at);
  if (t == &PyList_Type) {
    // The root has depth 0, so 128 nested containers pass and the next is refused; this also ends
    // a list that contains itself.
    if (depth >= json::kMaxDepth) return false;
    const Py_ssize_t n = PyList_Size(o);
    const auto first = static_cast<std::uint32_t>(elements_.size());
    c.kind = Kind::Array;
    c.first = first;
    c.count = static_cast<std::uint32_t>(n);
    // The whole run is reserved before the elements are read, because nested lists append their
    // own runs behind it. For [[1], 2] the outer list takes slots 0 and 1 and the inner one slot
    // 2, leaving `elements_` as 1, 3, 2.
    elements_.resize(first + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::uint32_t element = 0;
      // Reading runs no Python code: the list cannot change meanwhile.
      if (!read(PyList_GetItem(o, i), depth + 1, element)) return false;
      elements_[first + static_cast<std::size_t>(i)] = element;
    }
    return true;
  }
  if (o == Py_None) return true;
  if (t == &PyBool_Type) {
    c.kind = Kind::Boolean;
    c.truth = o == Py_True;
    return true;
  }
  if (t == &PyFloat_Type) {
    c.kind = Kind::Float;
    c.number.d = PyFloat_AsDouble(o);
    // A non-finite float converts to null, so it is not taken as given.
    return std::isfinite(c.number.d);
  }
  if (t == &PyLong_Type) {
    // As the converter holds it: non-negative unsigned, negative signed.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a valid result and the error mark, so only a pending exception tells them apart.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      if (v < 0) {
        c.kind = Kind::Signed;
        c.number.s = v;
      } else {
        c.kind = Kind::Unsigned;
        c.number.u = static_cast<std::uint64_t>(v);
      }
      return true;
    }
    // 2^63 to 2^64-1 overflow the signed read but fit here. 2^64 fails this second read, and
    // anything below -2^63 skips it; both are refused.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        c.kind = Kind::Unsigned;
        c.number.u = u;
        return true;
      }
    }
    PyErr_Clear();
    return false;
  }
  return false;
}

// Takes the cell's index rather than a reference, since reading the values can move `cells_`.
bool PlainValue::read_dict(PyObject* o, std::size_t depth, std::uint32_t at) {
  if (depth >= json::kMaxDepth) return false;
  const auto n = static_cast<std::size_t>(PyDict_Size(o));
  const auto first = static_cast<std::uint32_t>(members_.size());
  cells_[at].kind = Kind::Object;
  cells_[at].first = first;
  cells_[at].count = static_cast<std::uint32_t>(n);
  members_.resize(first + n);
  // The members in dict order, on the stack when there are few (the usual case).
  struct Given {
    PyObject* key;
    PyObject* value;
  };
  Given small[32];
  std::vector<Given> large;
  Given* given = small;
  if (n > 32) {
    large.resize(n);
    given = large.data();
  }
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  std::size_t count = 0;
  // Are these the keys of the last dict, in the same order? Then each member's place in byte
  // order is known.
  bool same_keys = n == last_keys_.size();
  while (count < n && PyDict_Next(o, &pos, &k, &v)) {
    // Compared by identity, which is cheap and enough for rows sharing key objects; equal keys
    // held in different objects merely take the sorting path again.
    same_keys = same_keys && last_keys_[count] == k;
    given[count++] = Given{k, v};
  }
  if (!same_keys) {
    std::vector<std::string_view> texts(n);
    last_keys_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // One key that is not exactly a str refuses the entire read.
      if (!Py_IS_TYPE(given[i].key, &PyUnicode_Type) || !utf8_of(given[i].key, texts[i]))
        return false;
      last_keys_[i] = given[i].key;
    }
    std::vector<std::uint32_t> by_key(n);
    for (std::uint32_t j = 0; j < n; ++j) by_key[j] = j;
    // Sorts positions, not members. For keys c, a, b `by_key` becomes 1, 2, 0, and its inverse
    // `last_order_` 2, 0, 1: the first member given, c, belongs in place 2.
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
    last_order_.assign(n, 0);
    last_texts_.assign(n, {});
    for (std::uint32_t place = 0; place < n; ++place) {
      last_order_[by_key[place]] = place;
      last_texts_[place] = texts[by_key[place]];
    }
  }
  // Taken whole now: reading the values below replaces the order of the last dict.
  std::uint32_t small_order[32];
  std::vector<std::uint32_t> large_order;
  std::uint32_t* order = small_order;
  if (n > 32) {
    large_order = last_order_;
    order = large_order.data();
  } else {
    std::copy(last_order_.begin(), last_order_.end(), small_order);
  }
  // Keys are written before any value is read, because a nested dict replaces `last_texts_`.
  for (std::size_t place = 0; place < n; ++place) members_[first + place].key = last_texts_[place];
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t cell = 0;
    if (!read(given[i].value, depth + 1, cell)) return false;
    // Indexed afresh each time, as nested dicts may have moved `members_`.
    members_[first + order[i]].cell = cell;
  }
  return true;
}

std::uint8_t PlainView::type_bits() const {
  switch (cell_->kind) {
    case Kind::Object:
      return bit(JsonType::Object);
    case Kind::Array:
      return bit(JsonType::Array);
    case Kind::String:
      return bit(JsonType::String);
    case Kind::Boolean:
      return bit(JsonType::Boolean);
    case Kind::Unsigned:
    case Kind::Signed:
      return bit(JsonType::Number) | bit(JsonType::Integer);
    case Kind::Float: {
      const double d = cell_->number.d;
      // A float without a fraction counts as an integer too: 2.0 sets both bits, 2.5 only the
      // number bit.
      const bool integral = std::isfinite(d) && std::trunc(d) == d;
      return integral ? bit(JsonType::Number) | bit(JsonType::Integer) : bit(JsonType::Number);
    }
    case Kind::Null:
      break;
  }
  return bit(JsonType::Null);
}

std::string_view PlainView::kind_name() const {
  switch (cell_->kind) {
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
    case Kind::String:
      return "string";
    case Kind::Boolean:
      return "boolean";
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float:
      return "number";
    case Kind::Null:
      break;
  }
  return "null";
}

// Integers beyond 2^53 may be rounded: 2^53+1 comes back as 2^53. Kinds that are not numbers give
// 0.
double PlainView::number() const {
  switch (cell_->kind) {
    case Kind::Unsigned:
      return static_cast<double>(cell_->number.u);
    case Kind::Signed:
      return static_cast<double>(cell_->number.s);
    case Kind::Float:
      return cell_->number.d;
    default:
      return 0;
  }
}

// A binary search that relies on the byte order set up by `read_dict`; the cell must be an
// object's, as the kind is not checked.
bool PlainView::contains(const std::string& name) const {
  const PlainValue::Member* m = value_->members(*cell_);
  const PlainValue::Member* end = m + cell_->count;
  const auto* it = std::lower_bound(
      m, end, std::string_view(name),
      [](const PlainValue::Member& a, std::string_view b) { return a.key < b; });
  return it != end && it->key == name;
}

bool PlainView::equals(const Json& other) const {
  switch (cell_->kind) {
    case Kind::String:
      return other.is_string() && cell_->text == other.get_ref<const std::string&>();
    case Kind::Null:
      return other.is_null();
    case Kind::Boolean:
      return other.is_boolean() && other.get<bool>() == cell_->truth;
    case Kind::Unsigned:
      return json::equal(other, Json(cell_->number.u));
    case Kind::Signed:
      return json::equal(other, Json(cell_->number.s));
    case Kind::Float:
      return json::equal(other, Json(cell_->number.d));
    case Kind::Array:
    case Kind::Object:
      break;
  }
  // Containers, met only by `const` and `enum` of structured values: as a document.
  auto doc = py_to_value(cell_->object);
  // This converts the original Python object again, so it needs the interpreter lock; a failed
  // conversion counts as unequal.
  return doc && json::equal(other, *doc);
}

}  // namespace tarnwick::py
