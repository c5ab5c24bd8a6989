// Arguments: the parser of fastcall and constructor calls, and the converters that turn one
// parsed argument into a C++ value.
//
// The method tables of py/method.hpp hold a text signature and one converter per parameter;
// they parse a call with `parse` and run the converters in parameter order. Parameters can be
// passed by position or keyword, except those after `*` (keyword only). Errors use the
// interpreter's wording and name the parameter.
//
// A converter is a type with
//   using type = ...;                                        // what the method receives
//   static std::optional<type> read(const Arg&, PyObject*);  // none: the exception is set
//   static constexpr bool omittable = true;                  // only when it takes a left-out
//                                                            // argument (nullptr): a default
// Converters that cannot be left out are handed a present object only. Most are a read
// function made into a converter by `Reads<f>` (or `From<f>` for a function of the object
// alone); `Maybe`, `NoneOr` and `Later` wrap another converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "py/python.hpp"

namespace tarnwick::py {

// One parameter of a text signature.
struct Param {
  std::string_view name;
  bool has_default = false;
};

// A parsed text signature, as the parser and the messages see it.
struct Signature {
  std::string_view function;  // as messages name it: "{function}()"
  std::span<const Param> params;
  std::size_t keyword_only = 0;  // index of the first keyword-only parameter (params.size(): none)
};

// A fastcall call (`args` holds the positional values then the keyword values named by the
// tuple `kwnames`) into `out`, one borrowed object per parameter, nullptr where a parameter with
// a default was left out. False with the exception set.
bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::span<PyObject*> out);
// A tuple-and-dict call (constructors).
bool parse(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// The parameter a converter reads, for its messages.
struct Arg {
  std::string_view function;
  std::string_view name;
};

// Raises the interpreter's wrong-type text: "{function}() argument '{name}' must be
// {expected}, not {type}".
PyObject* raise_argument_type(const Arg& arg, std::string_view expected, PyObject* got);

// ---- converters ----

// A converter made of a read function `std::optional<T> read(const Arg&, PyObject*)`;
// `Omittable` when it takes a left-out argument (nullptr).
template <auto Read, bool Omittable = false>
struct Reads {
  using type = typename decltype(Read(std::declval<const Arg&>(), nullptr))::value_type;
  static constexpr bool omittable = Omittable;
  static std::optional<type> read(const Arg& arg, PyObject* o) { return Read(arg, o); }
};
// A converter made of a function of the object alone (its errors do not name the parameter).
template <auto Convert>
struct From {
  using type = typename decltype(Convert(nullptr))::value_type;
  static std::optional<type> read(const Arg&, PyObject* o) { return Convert(o); }
};

// The read functions of the converters below (args.cpp).
std::optional<std::string> read_str(const Arg& arg, PyObject* o);
std::optional<std::string> read_nul_free_str(const Arg& arg, PyObject* o);
std::optional<std::string> read_path(const Arg& arg, PyObject* o);
std::optional<std::optional<std::string>> read_optional_str(const Arg& arg, PyObject* o);
std::optional<std::uint32_t> read_u32(const Arg& arg, PyObject* o);
std::optional<std::uint64_t> read_u64(const Arg& arg, PyObject* o);
std::optional<std::uint64_t> read_index(const Arg& arg, PyObject* o);
std::optional<double> read_real(const Arg& arg, PyObject* o);
std::optional<bool> read_bool(const Arg& arg, PyObject* o);
inline std::optional<PyObject*> read_any(const Arg&, PyObject* o) {
  return o;
}

// A `str` (or subclass), as UTF-8.
using Str = Reads<read_str>;
// A `str` without NUL, which would end the text early in a system call or a spawn:
// ValueError "embedded null character in {name}" otherwise.
using NulFreeStr = Reads<read_nul_free_str>;
// A path: a `str` without NUL ("embedded null character in path").
using Path = Reads<read_path>;
// A `str`, or None (or left out) for none: "must be str or None".
using OptStr = Reads<read_optional_str, true>;
// An `int` (bool included) in range: TypeError for a non-integer, OverflowError outside.
using U32 = Reads<read_u32>;
using U64 = Reads<read_u64>;
// An integer through `__index__` (int, bool, or any object that defines it) from 0 to
// 2^64-1: TypeError naming the parameter for another type, OverflowError outside the range.
using Index = Reads<read_index>;
// A real number as a float: an int, a float, or an object with `__float__` (a str never).
// TypeError naming the parameter for anything else; an int too large for a float is taken as
// the largest float, so the caller's range check refuses it in its own words.
using Real = Reads<read_real>;
// Exactly `True` or `False`.
using Bool = Reads<read_bool>;
// Any object, borrowed for the length of the call.
using Any = Reads<read_any>;

template <class C>
inline constexpr bool kOmittable = requires {
  requires C::omittable;
};

// C's value, or none when the argument was left out (None is C's to judge).
template <class C>
struct Maybe {
  using type = std::optional<typename C::type>;
  static constexpr bool omittable = true;
  // C's value when `present`, none otherwise. Filled in place: g++ 12 takes a moved nested
  // optional for uninitialised.
  static std::optional<type> given(const Arg& arg, PyObject* o, bool present) {
    std::optional<type> out(std::in_place);
    if (!present) return out;
    auto v = C::read(arg, o);
    if (!v) return std::nullopt;
    out->emplace(std::move(*v));
    return out;
  }
  static std::optional<type> read(const Arg& arg, PyObject* o) { return given(arg, o, o); }
};
// C's value, or none when the argument is None or left out; C's own errors otherwise.
template <class C>
struct NoneOr {
  using type = std::optional<typename C::type>;
  static constexpr bool omittable = true;
  static std::optional<type> read(const Arg& arg, PyObject* o) {
    return Maybe<C>::given(arg, o, o && o != Py_None);
  }
};
// The argument, converted by C when the method calls it: for methods that must do something
// first (take a borrow the conversion runs under, check the object) or convert in another
// order than the parameters'.
template <class C>
struct Later {
  using type = Later;
  static constexpr bool omittable = kOmittable<C>;
  static std::optional<type> read(const Arg& arg, PyObject* o) { return Later{arg, o}; }
  std::optional<typename C::type> operator()() const { return C::read(arg, object); }

  Arg arg;
  PyObject* object;
};

// ---- texts ----

// The UTF-8 text of a `str`; none with the interpreter's error set (a lone surrogate).
std::optional<std::string> utf8(PyObject* str);
// A new `str` from UTF-8 text (ill-formed bytes become U+FFFD).
PyObject* new_str(std::string_view text);
// The type's name for messages ("int", "NoneType").
std::string type_name(PyObject* o);

// A real number as `Real` reads it, for any object, with `what` naming it in the TypeError
// ("... must be a real number, not {type}").
std::optional<double> real_value(PyObject* o, std::string_view what);

// A float as Python's repr writes it ("7.0", "1e-09"), for representations.
std::string float_text(double value);

}  // namespace tarnwick::py
