// Schema: an immutable compiled JSON Schema of the supported subset, shared through
// `std::shared_ptr<const Schema>` and usable from any number of threads at once.
//
// Compiling refuses every keyword outside the supported 22 (seven annotations are accepted
// and ignored) with a message naming the schema path, and keeps the source document so the
// schema can be shown to a model, stored and read back. `validate` checks a value, repairs
// what is safely repairable (strings holding a value of the wanted kind, enum strings that
// differ only in case or surrounding white space) and checks again; it never fails in any
// other way. Paths are JSON Pointers.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace tarnwick::schemas {

struct Node;

// A schema that does not compile. `detail()` is the bare message ("at {path}: {what}" or
// "document is not JSON: {}"); `message()` is the display text.
class SchemaParseError {
 public:
  explicit SchemaParseError(std::string detail) : detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }
  std::string message() const { return "Invalid schema: " + detail_; }
  bool operator==(const SchemaParseError&) const = default;

 private:
  std::string detail_;
};

// One finding: where in the checked value (empty for the value itself) and what.
struct SchemaViolation {
  std::string instance_path;
  std::string message;
  // "{path}: {message}", or the message alone for the empty path.
  std::string display() const;
  bool operator==(const SchemaViolation&) const = default;
};

// The non-empty, ordered findings of one failed validation.
struct SchemaViolations {
  std::vector<SchemaViolation> violations;
  // "Schema validation failed:" then "\n- {display}" per finding.
  std::string message() const;
};

// A value that passed, possibly repaired, with the instance paths of the values replaced, in
// the order the replacements were made (empty when the value passed as given).
struct Validated {
  Json value;
  std::vector<std::string> repairs;
};

// What `Schema::validate` found for a value that passed. The value is copied only when a
// repair changed it: `repaired` then holds the new value, else it is empty and the value
// passed as given.
struct Validation {
  std::optional<Json> repaired;
  // Instance paths of the values replaced, in order; empty when none was.
  std::vector<std::string> repairs;

  // The value to keep: the repaired one, else `given` (the value that was validated).
  const Json& value_or(const Json& given) const { return repaired ? *repaired : given; }
  // The same, taking over `given` when it passed unchanged.
  Validated keep(Json given) && {
    return Validated{repaired ? std::move(*repaired) : std::move(given), std::move(repairs)};
  }
};

class Schema {
 public:
  // Compiles `document`, which must be an object whose `type` is exactly "object".
  static std::expected<std::shared_ptr<const Schema>, SchemaParseError> create(
      const Json& document);
  // Reads `text` as one JSON document, then `create`.
  static std::expected<std::shared_ptr<const Schema>, SchemaParseError> try_from(
      std::string_view text);
  // The same as `create`. Only an actual `Json` selects it (a `Json` converts from text, so
  // an unconstrained overload would make every text call ambiguous).
  template <class J>
  requires std::same_as<J, Json>
  static std::expected<std::shared_ptr<const Schema>, SchemaParseError> try_from(
      const J& document) {
    return create(document);
  }

  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // The document the schema was compiled from, unchanged.
  const Json& source() const { return source_; }
  // The document indented as `json::pretty` writes it, and as a member of an indented
  // top-level object (at indent 2), each written once: every task's first prompt shows its
  // schema, and its record, written at every change of the task, holds it.
  std::string_view pretty_text() const { return pretty_text_; }
  std::string_view member_text() const { return member_text_; }

  // Checks `value`; on failure repairs a copy and checks that again. Returns the repairs
  // (with the repaired copy when there are any), or the violations of the repaired copy. The
  // value is walked only as deep as the schema goes; one nested deeper than
  // `json::kMaxDepth` is never copied, so its first violations stand unrepaired.
  std::expected<Validation, SchemaViolations> validate(const Json& value) const;

  // The compiled root, for checking values held outside a document (schemas/check.hpp).
  const Node& root() const { return *root_; }

 private:
  Schema(std::unique_ptr<const Node> root, Json source);

  std::unique_ptr<const Node> root_;
  Json source_;
  std::string pretty_text_;
  std::string member_text_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

}  // namespace tarnwick::schemas

namespace tarnwick {
using schemas::Schema;
using schemas::SchemaParseError;
using schemas::SchemaPtr;
using schemas::SchemaViolation;
using schemas::SchemaViolations;
using schemas::Validated;
using schemas::Validation;
}  // namespace tarnwick
