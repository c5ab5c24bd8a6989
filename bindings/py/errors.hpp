// The module's exceptions, mapped once.
//
// The module defines no exception classes: every failure is a built-in TypeError,
// ValueError, RuntimeError or OverflowError whose single argument is the message. Core
// failures go through `raise_error`: RuntimeError with the failure's display text, except
// the ones listed below as ValueError. Each function sets the exception and returns nullptr,
// so a method ends with `return raise_error(e);`.
#pragma once

#include <string>
#include <string_view>

#include "py/python.hpp"

namespace tarnwick::query {
class QueryError;
}

namespace tarnwick::py {

PyObject* raise_type_error(std::string_view message);
PyObject* raise_value_error(std::string_view message);
PyObject* raise_runtime_error(std::string_view message);
PyObject* raise_overflow_error(std::string_view message);

// A value that could not cross between Python and JSON (convert.hpp): ValueError.
struct ConversionError {
  std::string text;
  const std::string& message() const { return text; }
};

PyObject* raise_error(const ConversionError& e);
// A TQL text that does not parse: ValueError with its one-sentence text.
PyObject* raise_error(const query::QueryError& e);
// Every other core failure (TaskError, SchemaParseError, SchemaViolations, IoError, JSON
// errors, TessaryError, and the later providers' and knowledge errors): RuntimeError.
template <class E>
PyObject* raise_error(const E& e) {
  return raise_runtime_error(e.message());
}

// The pending exception's text (`str(exception)`), and the exception cleared.
std::string take_error_text();

// Prints the pending exception with its traceback to standard error, as the interpreter
// prints an unhandled one, and clears it. Never exits the process (SystemExit included).
void print_exception();
// Prints an exception object (with its own traceback) the same way.
void print_exception_value(PyObject* exception);

}  // namespace tarnwick::py
