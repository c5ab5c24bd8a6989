// The Schema class: one shared compiled schema; `validate` for Python code.
#include <fmt/format.h>

#include "classes.hpp"
#include "json/json.hpp"
#include "schemas/check.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/method.hpp"
#include "py/plain.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

PyObject* construct(PyTypeObject* type, Json document) {
  auto schema = Schema::create(document);
  if (!schema) return raise_error(schema.error());
  return wrap(type, SchemaPtr(std::move(*schema)));
}

PyObject* validate(PyObject* self, PyObject* given) {
  const SchemaPtr schema = value_of<SchemaPtr>(self);
  // A plain value is checked where it is and, when it passes, is the value to keep as it was
  // given; any other, and one that fails, goes through a document, which also words
  // refusals, repairs and findings.
  // One index per thread, kept between calls so its storage is reused.
  thread_local PlainValue plain;
  const bool passed = plain.read(given) && schemas::passes_value(schema->root(), PlainView(plain, 0),
                                                                 schemas::InstancePath());
  plain.trim();
  if (passed) {
    Ref repairs = Ref::steal(PyList_New(0));
    if (!repairs) return nullptr;
    return PyTuple_Pack(2, given, repairs.get());
  }
  std::optional<Json> converted = to_value(given);
  if (!converted) return nullptr;
  const Json& value = *converted;
  auto validated = schema->validate(value);
  if (!validated) return raise_error(validated.error());
  Ref kept = Ref::steal(to_py(validated->value_or(value)));
  if (!kept) return nullptr;
  Ref repairs = Ref::steal(
      list_of(validated->repairs, [](const std::string& pointer) { return new_str(pointer); }));
  if (!repairs) return nullptr;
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
    method<"validate($self, value)\n--\n\nValidate content and give back the value to "
           "keep, plus the JSON pointer\nof every nested value it repaired. Quoted JSON "
           "values come back retyped;\nstring enums may be corrected for case or outer "
           "whitespace, but never\nconverted to another JSON type. Raises on a violation."
           "\n\nArgs:\n"
           "    value: the value to check, any JSON-compatible value.\n"
           "\n"
           "Returns:\n"
           "    The value to keep and the list of JSON Pointers it repaired. A value\n"
           "    of plain dicts, lists and scalars that passes unrepaired comes back as\n"
           "    the same object, not a copy; a repaired value is a new one.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: \"Schema validation failed:\" and one line per\n"
           "        violation.\n"
           "    ValueError: the value is not JSON-compatible.",
           validate, Any>(),
    kMethodsEnd,
};

constexpr Constructor kSchemaConstructor = constructor<
    "Schema(document)\n--\n\nA `Schema` constrains the result an agent produces "
    "for a task. Copying it\nis cheap, so tasks can share one."
    "\n\nArgs:\n"
    "    document: a JSON Schema as a dict whose \"type\" is \"object\".\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: \"Invalid schema: ...\" with the reason.\n"
    "    ValueError: the document is not JSON-compatible.",
    construct, JsonValue>();

}  // namespace

PyTypeObject* schema_type() {
  return class_type<SchemaPtr>(kSchemaConstructor.spec(kMethods, repr));
}

PyObject* wrap_schema(SchemaPtr schema) {
  return wrap(schema_type(), std::move(schema));
}

}  // namespace tarnwick::py
