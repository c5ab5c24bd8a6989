// Method tables: each entry is the docstring the interpreter shows, its function and one
// converter per parameter; the argument parsing and `__text_signature__` are derived from it.
//
//   PyObject* set_template(PyObject* self, std::string key, std::string value);
//
//   PyMethodDef kMethods[] = {
//       method<"set_template($self, key, value)\n--\n\nInsert or replace a shared value.",
//              set_template, Str, Str>(),
//       ...,
//       kMethodsEnd,
//   };
//
// The docstring starts with the text signature, then "\n--\n\n" and the prose (possibly
// empty): the interpreter splits it into `__text_signature__` and `__doc__`, which is what
// `inspect.signature` and `help()` show. The signature is read at compile time for the
// method's name, whether it takes `$self`, and its parameters: `name`, `name=default` (its
// converter must then take a left-out argument, see py/args.hpp), and `*` before the
// keyword-only ones. Defaults are shown as written and must not contain ", ". A signature that
// does not fit its converters does not compile.
//
// The function receives `self` (the instance; null for a static method or a module
// function) and the converted values in parameter order; the converters run in that order
// and the first failure is raised. A function of the interpreter's own no-argument form
// `PyObject* f(PyObject* self, PyObject*)`, listed without converters, becomes a METH_NOARGS
// method (the interpreter then checks that no argument is given, in its own words).
//
//   method<Doc, F, C...>()       a class member: instance method with `$self`, static without
//   function<Doc, F, C...>()     a module function
//   constructor<Doc, F, C...>()  a class's `__new__`: F(PyTypeObject* type, values...), and
//                                the class docstring (`.spec(methods, repr)` makes its ClassSpec)
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "py/args.hpp"
#include "py/class.hpp"
#include "py/python.hpp"

namespace tarnwick::py {

// A string literal as a template argument.
template <std::size_t N>
struct Text {
  char chars[N]{};
  consteval Text(const char (&s)[N]) { std::copy_n(s, N, chars); }
  consteval explicit Text(std::string_view s) { std::copy_n(s.data(), N - 1, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

namespace method_detail {

inline constexpr std::string_view kSeparator = "\n--\n\n";
inline constexpr std::size_t kNone = std::string_view::npos;

constexpr bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// What a text signature "name($self, a, b=1, *, c=None)" declares.
struct Layout {
  bool valid = false;
  std::string_view name;
  bool self = false;
  std::size_t count = 0;         // parameters (`$self` and `*` not counted)
  std::size_t keyword_only = 0;  // index of the first keyword-only parameter; count if none
};

// Reads a signature, calling `each(index, name, has_default)` per parameter.
template <class Each>
constexpr Layout walk(std::string_view signature, Each each) {
  Layout out;
  const std::size_t open = signature.find('(');
  if (open == kNone || signature.back() != ')') return out;
  out.name = signature.substr(0, open);
  if (!is_identifier(out.name)) return out;
  std::string_view rest = signature.substr(open + 1, signature.size() - open - 2);
  std::size_t keyword_only = kNone;
  bool first = true, defaulted = false;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    const std::string_view item = rest.substr(0, comma);
    rest = comma == kNone ? std::string_view() : rest.substr(comma + 2);
    if (comma != kNone && rest.empty()) return out;
    const bool was_first = std::exchange(first, false);
    if (item == "$self") {
      if (!was_first) return out;
      out.self = true;
      continue;
    }
    if (item == "*") {
      if (keyword_only != kNone || rest.empty()) return out;
      keyword_only = out.count;
      continue;
    }
    const std::size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const bool has_default = eq != kNone;
    if (!is_identifier(name) || (has_default && eq + 1 == item.size())) return out;
    // As in Python: no positional parameter without a default after one with.
    if (keyword_only == kNone && defaulted && !has_default) return out;
    defaulted = defaulted || has_default;
    each(out.count, name, has_default);
    ++out.count;
  }
  out.keyword_only = keyword_only == kNone ? out.count : keyword_only;
  out.valid = true;
  return out;
}

template <std::size_t N>
constexpr bool distinct(const std::array<Param, N>& params) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (params[i].name == params[j].name) return false;
  return true;
}

// The text signature of a docstring, as a template argument of its own, so the functions
// made for a method are named after it and not after the whole prose.
template <Text Doc>
struct SignatureOf {
  static constexpr std::size_t end = Doc.view().find(kSeparator);
  static_assert(end != kNone,
                "a method's docstring starts with its text signature and \\n--\\n\\n");
  static constexpr Text<end + 1> text{Doc.view().substr(0, end)};
};

// What the signature `Sig` declares, read at compile time.
template <Text Sig>
struct Declared {
  static constexpr Layout layout = walk(Sig.view(), [](std::size_t, std::string_view, bool) {});
  static_assert(layout.valid,
                "a text signature is name(params) with params `$self` (first), `name`, "
                "`name=default` (no positional one without a default after one with) and `*`, "
                "separated by \", \"");
  static constexpr std::array<Param, layout.count> params = [] {
    std::array<Param, layout.count> out{};
    walk(Sig.view(), [&](std::size_t i, std::string_view name, bool has_default) {
      out[i] = Param{name, has_default};
    });
    return out;
  }();
  static_assert(distinct(params), "a text signature names a parameter twice");
  static constexpr Signature signature{layout.name, params, layout.keyword_only};
  static constexpr auto c_name = [] {
    std::array<char, layout.name.size() + 1> out{};
    std::copy_n(layout.name.data(), layout.name.size(), out.data());
    return out;
  }();
};

template <class T>
bool place(std::optional<T>& slot, std::optional<T> value) {
  slot = std::move(value);
  return slot.has_value();
}

// The calls of one signature, function and converter list.
template <Text Sig, auto F, class... Cs>
struct Bound {
  using D = Declared<Sig>;
  static_assert(D::layout.count == sizeof...(Cs),
                "a method lists one converter per parameter of its text signature");
  static_assert(
      [] {
        std::size_t i = 0;
        return ((!D::params[i++].has_default || kOmittable<Cs>)&&...);
      }(),
      "a parameter with a default (`name=...`) needs a converter that takes a left-out argument "
      "(Maybe, NoneOr, OptStr, ...)");

  template <class Self, std::size_t... I>
  static PyObject* run(Self self, const std::array<PyObject*, sizeof...(Cs)>& a,
                       std::index_sequence<I...>) {
    std::tuple<std::optional<typename Cs::type>...> values;
    const bool converted =
        (place(std::get<I>(values), Cs::read(Arg{D::layout.name, D::params[I].name}, a[I])) && ...);
    if (!converted) return nullptr;
    return F(self, std::move(*std::get<I>(values))...);
  }

  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    std::array<PyObject*, sizeof...(Cs)> a{};
    if (!parse(D::signature, args, nargs, kwnames, a)) return nullptr;
    return run(self, a, std::index_sequence_for<Cs...>{});
  }

  static PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, sizeof...(Cs)> a{};
    if (!parse(D::signature, args, kwargs, a)) return nullptr;
    return run(type, a, std::index_sequence_for<Cs...>{});
  }
};

template <Text Doc, auto F, bool Member, class... Cs>
PyMethodDef def() {
  using D = Declared<SignatureOf<Doc>::text>;
  static_assert(Member || !D::layout.self, "a module function takes no `$self`");
  const int scope = D::layout.self || !Member ? 0 : METH_STATIC;
  constexpr bool noargs =
      sizeof...(Cs) == 0 && std::is_convertible_v<decltype(F), PyObject* (*)(PyObject*, PyObject*)>;
  if constexpr (noargs) {
    static_assert(D::layout.count == 0,
                  "a METH_NOARGS function's text signature has no parameters");
    return {D::c_name.data(), F, METH_NOARGS | scope, Doc.chars};
  } else {
    FastMethod fast = Bound<SignatureOf<Doc>::text, F, Cs...>::fast;
    return {D::c_name.data(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast)),
            METH_FASTCALL | METH_KEYWORDS | scope, Doc.chars};
  }
}

}  // namespace method_detail

template <Text Doc, auto F, class... Cs>
PyMethodDef method() {
  return method_detail::def<Doc, F, true, Cs...>();
}

template <Text Doc, auto F, class... Cs>
PyMethodDef function() {
  return method_detail::def<Doc, F, false, Cs...>();
}

// The parsed text signature of a docstring, for functions that read their own parameter names.
template <Text Doc>
constexpr const Signature& signature_of() {
  return method_detail::Declared<method_detail::SignatureOf<Doc>::text>::signature;
}

// A class's constructor and docstring.
struct Constructor {
  const char* name;
  const char* doc;
  newfunc call;

  ClassSpec spec(PyMethodDef* methods, reprfunc repr, PyGetSetDef* getset = nullptr) const {
    return ClassSpec{name, doc, methods, repr, call, getset};
  }
};

template <Text Doc, auto F, class... Cs>
constexpr Constructor constructor() {
  using D = method_detail::Declared<method_detail::SignatureOf<Doc>::text>;
  static_assert(!D::layout.self, "a constructor's signature takes no `$self`");
  return {D::c_name.data(), Doc.chars,
          method_detail::Bound<method_detail::SignatureOf<Doc>::text, F, Cs...>::make};
}

}  // namespace tarnwick::py
