// Plain values: Python objects that `py_to_value` (convert.hpp) takes as they are, read into
// a light index over the objects themselves so they can be checked without a document.
//
// A value is plain when it is made of exact dicts with exact str keys, exact lists, str, int
// within 64 bits, finite floats, bool and None, nested less deep than json::kMaxDepth, every
// str readable as UTF-8 (no lone surrogate). Such a value converts without a refusal and
// back to an equal one. For anything else the caller converts as usual, which also words
// every refusal.
//
// `PlainValue::read` indexes a plain value: one cell per value, the elements of each list
// and the members of each dict (in byte order of their UTF-8 keys, as a document holds them)
// side by side. Texts are borrowed from the str objects: the value must outlive the index and
// not change meanwhile. `PlainView` is the value view of schemas/check.hpp over it. The
// interpreter lock must be held while reading and while comparing containers with `equals`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "py/python.hpp"

namespace tarnwick::py {

class PlainValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
  struct Cell {
    Kind kind = Kind::Null;
    bool truth = false;
    std::uint32_t first = 0;  // lists and dicts: where their elements or members start
    std::uint32_t count = 0;
    union {
      std::uint64_t u;
      std::int64_t s;
      double d;
    } number{0};
    std::string_view text;
    PyObject* object = nullptr;  // borrowed
  };
  struct Member {
    std::string_view key;
    std::uint32_t cell;
  };

  // False when the value is not plain (no error left set).
  bool read(PyObject* object);
  // Lets go of the storage of a large value, so a kept index stays small.
  void trim();

  const Cell& cell(std::uint32_t i) const { return cells_[i]; }
  std::uint32_t element(const Cell& list, std::size_t i) const {
    return elements_[list.first + i];
  }
  const Member* members(const Cell& dict) const { return members_.data() + dict.first; }

 private:
  bool read(PyObject* o, std::size_t depth, std::uint32_t& at);
  bool read_dict(PyObject* o, std::size_t depth, std::uint32_t at);

  std::vector<Cell> cells_;
  std::vector<std::uint32_t> elements_;
  std::vector<Member> members_;
  // The keys of the last dict read, their byte order (the place of each) and their texts in
  // that order: the dicts of one document mostly share their key objects, in one order.
  std::vector<PyObject*> last_keys_;
  std::vector<std::uint32_t> last_order_;
  std::vector<std::string_view> last_texts_;
};

class PlainView {
 public:
  PlainView(const PlainValue& value, std::uint32_t cell) : value_(&value), cell_(&value.cell(cell)) {}

  std::uint8_t type_bits() const;
  std::string_view kind_name() const;
  bool is_boolean() const { return cell_->kind == Kind::Boolean; }
  bool is_number() const {
    return cell_->kind == Kind::Unsigned || cell_->kind == Kind::Signed || cell_->kind == Kind::Float;
  }
  bool is_string() const { return cell_->kind == Kind::String; }
  bool is_array() const { return cell_->kind == Kind::Array; }
  bool is_object() const { return cell_->kind == Kind::Object; }
  double number() const;
  std::string_view text() const { return cell_->text; }
  std::size_t size() const { return cell_->count; }
  PlainView at(std::size_t i) const { return PlainView(*value_, value_->element(*cell_, i)); }
  template <class F>
  void for_each_member(F&& f) const {
    const PlainValue::Member* m = value_->members(*cell_);
    for (std::uint32_t i = 0; i < cell_->count; ++i) f(m[i].key, PlainView(*value_, m[i].cell));
  }
  bool contains(const std::string& name) const;
  bool equals(const Json& other) const;

 private:
  using Kind = PlainValue::Kind;
  const PlainValue* value_;
  const PlainValue::Cell* cell_;
};

}  // namespace tarnwick::py
