// Argument parsing for fastcall methods and constructors, by the text signature.
//
//   static const Signature sig{"tool_result", {"tool_use_id", "content", "succeeded", "path"}, 2};
//   Args a;
//   if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
//   auto id = str_arg(sig, a, 0);   // TypeError naming `tool_use_id` when not a str
//
// Parameters can be passed by position or keyword, except those from `keyword_only` on
// (keyword only). Errors use the interpreter's wording and name the parameter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/python.hpp"

namespace tarnwick::py {

struct Signature {
  std::string_view function;  // as messages name it: "{function}()"
  std::vector<std::string_view> params;
  std::size_t required = SIZE_MAX;      // the first `required` have no default (all by default)
  std::size_t keyword_only = SIZE_MAX;  // index of the first keyword-only parameter

  std::size_t required_count() const { return required < params.size() ? required : params.size(); }
  std::size_t positional_count() const {
    return keyword_only < params.size() ? keyword_only : params.size();
  }
};

inline constexpr std::size_t kMaxParams = 12;  // Policy has nine

// Borrowed arguments by parameter index; nullptr where an optional one was left out.
struct Args {
  std::array<PyObject*, kMaxParams> values{};
  PyObject* operator[](std::size_t i) const { return values[i]; }
  bool given(std::size_t i) const { return values[i] != nullptr; }
};

// A fastcall call (`args` holds the positional values then the keyword values named by the
// tuple `kwnames`).
bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           Args& out);
// A tuple-and-dict call (constructors).
bool parse(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out);

// Typed reads of one parsed argument; on failure the exception is set and nothing returned.
// A `str` (or subclass), as UTF-8.
std::optional<std::string> str_arg(const Signature& sig, const Args& a, std::size_t i);
// A `str` or None (or left out): the outer optional is the failure channel.
// A `str` without NUL, which would end the text early in a system call or a spawn:
// ValueError "embedded null character in {what}" otherwise.
std::optional<std::string> nul_free_str_arg(const Signature& sig, const Args& a, std::size_t i,
                                            std::string_view what);
// A path: a `str` without NUL ("embedded null character in path").
std::optional<std::string> path_arg(const Signature& sig, const Args& a, std::size_t i);
std::optional<std::optional<std::string>> optional_str_arg(const Signature& sig, const Args& a,
                                                           std::size_t i);
// An `int` (bool included) in range: TypeError for a non-integer, OverflowError outside.
std::optional<std::uint32_t> u32_arg(const Signature& sig, const Args& a, std::size_t i);
std::optional<std::uint64_t> u64_arg(const Signature& sig, const Args& a, std::size_t i);
// Exactly `True` or `False`; `fallback` when left out.
std::optional<bool> bool_arg(const Signature& sig, const Args& a, std::size_t i, bool fallback);

// The UTF-8 text of a `str`; none with the interpreter's error set (a lone surrogate).
std::optional<std::string> utf8(PyObject* str);
// A new `str` from UTF-8 text (ill-formed bytes become U+FFFD).
PyObject* new_str(std::string_view text);
// The type's name for messages ("int", "NoneType").
std::string type_name(PyObject* o);

// Raises the interpreter's wrong-type text for argument `i`: "{function}() argument
// '{param}' must be {expected}, not {type}".
PyObject* raise_argument_type(const Signature& sig, std::size_t i, std::string_view expected,
                              PyObject* got);

}  // namespace tarnwick::py

namespace tarnwick::py {

// An integer through `__index__` (int, bool, or any object that defines it) from 0 to
// 2^64-1: TypeError naming the parameter for another type, OverflowError outside the range.
std::optional<std::uint64_t> index_u64_arg(const Signature& sig, const Args& a, std::size_t i);

// A real number as a float: an int, a float, or an object with `__float__` (a str never).
// TypeError naming the parameter for anything else; an int too large for a float is taken as
// the largest float, so the caller's range check refuses it in its own words.
std::optional<double> real_arg(const Signature& sig, const Args& a, std::size_t i);
// The same for any object, with `what` naming it in the TypeError ("... must be a real
// number, not {type}").
std::optional<double> real_value(PyObject* o, std::string_view what);

// A float as Python's repr writes it ("7.0", "1e-09"), for representations.
std::string float_text(double value);

}  // namespace tarnwick::py
