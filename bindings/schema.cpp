// The Schema class: one shared compiled schema; `validate` for Python code.
#include <fmt/format.h>

#include "classes.hpp"
#include "json/json.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"Schema", {"document"}};
  Args a;
  if (!parse(sig, args, kwargs, a)) return nullptr;
  auto document = to_value(a[0]);
  if (!document) return nullptr;
  auto schema = Schema::create(*document);
  if (!schema) return raise_error(schema.error());
  return wrap(type, SchemaPtr(std::move(*schema)));
}

PyObject* validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"validate", {"value"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  const SchemaPtr schema = value_of<SchemaPtr>(self);
  auto value = to_value(a[0]);
  if (!value) return nullptr;
  auto validated = schema->validate(*value);
  if (!validated) return raise_error(validated.error());
  Ref kept = Ref::steal(to_py(validated->value_or(*value)));
  if (!kept) return nullptr;
  Ref repairs = Ref::steal(PyList_New(0));
  if (!repairs) return nullptr;
  for (const std::string& pointer : validated->repairs) {
    Ref s = Ref::steal(new_str(pointer));
    if (!s || PyList_Append(repairs.get(), s.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(2, kept.get(), repairs.get());
}

// Shows the start of the source document, enough to tell schemas apart.
PyObject* repr(PyObject* self) {
  constexpr std::size_t kShown = 80;
  std::string source = json::compact(value_of<SchemaPtr>(self)->source());
  if (source.size() > kShown) source = std::string(text::cut_bytes(source, kShown)) + "…";
  return new_str("Schema(" + text::debug_quote(source) + ")");
}

PyMethodDef kMethods[] = {
    fast_method("validate", validate,
                "validate($self, value)\n--\n\nValidate content and give back the value to "
                "keep, plus the JSON pointer\nof every nested value it repaired. Quoted JSON "
                "values come back retyped;\nstring enums may be corrected for case or outer "
                "whitespace, but never\nconverted to another JSON type. Raises on a violation."),
    kMethodsEnd,
};

}  // namespace

PyTypeObject* schema_type() {
  static const ClassSpec spec{
      "Schema",
      "Schema(document)\n--\n\nA `Schema` constrains the result an agent produces for a task. "
      "Copying it\nis cheap, so tasks can share one.",
      kMethods, repr, construct};
  return class_type<SchemaPtr>(spec);
}

PyObject* wrap_schema(SchemaPtr schema) {
  return wrap(schema_type(), std::move(schema));
}

}  // namespace tarnwick::py
