// The JSON document and its exact writers and readers.
//
// `Json` is nlohmann::json: objects keep their keys sorted by bytes. The writers are our own
// so the bytes are stable: compact (no white space) and pretty (two spaces per level, ": ",
// every member and element on its own line, `[]` and `{}` for empty containers, no trailing
// newline). Strings escape only `"`, `\` and U+0000 to U+001F; ill-formed UTF-8 is written
// with U+FFFD in its place rather than throwing. Integers keep their kind.
//
// Every reader goes through one parser with one nesting limit (`kMaxDepth`): deeper input is
// an ordinary error, never a stack overflow. Errors carry the position where reading stopped
// and display as "{message} at line {line} column {column}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace tarnwick {
namespace json {

// Whether `value` has more than `limit` levels of arrays and objects, one inside another (a
// scalar has none, `[]` and `{"a": 1}` one each). Walks without recursion and stops at the
// first level too many, so a value built in code, however deep, can be asked. Entry points
// that take values from host code refuse those deeper than `kMaxDepth`: everything they keep
// can then be written, copied, compared and read back.
bool nests_deeper_than(const Json& value, std::size_t limit = kMaxDepth);
// "{what} nests deeper than 128 levels of arrays and objects"
std::string too_deep_message(std::string_view what);

// ---- writers ----
// The writers and `equal` below walk values without recursion: any value, however deep, is
// written without exhausting the stack.

void write_string(std::string& out, std::string_view text);
void write_compact(std::string& out, const Json& value);
void write_pretty(std::string& out, const Json& value, std::size_t indent = 0);
std::string compact(const Json& value);
std::string pretty(const Json& value);

// One member of a record written in declared order (records are not sorted).
struct Field {
  std::string_view key;
  Json value;
};
std::string compact_record(std::span<const Field> fields);
std::string pretty_record(std::span<const Field> fields);
inline std::string compact_record(std::initializer_list<Field> fields) {
  return compact_record(std::span<const Field>(fields.begin(), fields.size()));
}
inline std::string pretty_record(std::initializer_list<Field> fields) {
  return pretty_record(std::span<const Field>(fields.begin(), fields.size()));
}

// Writes one object into `out` member by member, in the order the caller gives them: for the
// bytes `compact` (or `write_pretty`) writes for a document, give the keys in ascending byte
// order (as `Json` keeps them); a record gives them in its declared order. Nothing is copied
// into a document first.
class ObjectText {
 public:
  // Compact.
  explicit ObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
  // Indented as `write_pretty(out, value, indent)` writes an object (`pretty_record` at 0).
  static ObjectText pretty(std::string& out, std::size_t indent) {
    return ObjectText(out, indent);
  }
  // Starts a member (the comma before it, the key); the caller writes its value to the text
  // answered.
  std::string& key(std::string_view key);
  void string(std::string_view key, std::string_view value) { write_string(this->key(key), value); }
  void boolean(std::string_view key, bool value) { this->key(key) += value ? "true" : "false"; }
  void count(std::string_view key, std::uint64_t value);
  void value(std::string_view key, const Json& value);
  // A member whose value is JSON text written already as `value` would write it here (compact,
  // or indented two more than the object).
  void text(std::string_view key, std::string_view json_text) { this->key(key) += json_text; }
  // The closing brace; nothing may be written through this object after it.
  void close();

 private:
  ObjectText(std::string& out, std::size_t indent) : out_(out), indent_(indent) {
    out_.push_back('{');
  }

  std::string& out_;
  std::optional<std::size_t> indent_;  // none: compact
  bool first_ = true;
};

// ---- reading ----

struct ReadError {
  std::string text;  // the message without its position
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message() const;
};

// Parses one JSON value (white space around it allowed, nothing else after it). Non-negative
// integers become unsigned, negative ones signed, integers beyond 64 bits and numbers with a
// fraction or exponent floats. A key given twice keeps its last value. `max_depth` levels of
// arrays and objects are read; a reader of a record that holds a value of up to `kMaxDepth`
// levels inside its own levels passes `kMaxDepth` plus those.
std::expected<Json, ReadError> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// A short description of a value's kind, as wrong-kind errors name it: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "map", "sequence".
std::string describe(const Json& value);

// Pull reader for typed records: walks the text once, keeps positions, and latches the first
// error (every later call is a no-op returning a default). Record readers call the typed
// reads for the members they know and `skip()` the rest.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text);

  // Reads an object: calls `member(key)` for each member in text order; `member` must read
  // the value with exactly one read call. A key given twice fails with
  // "duplicate field `{}`" before `member` sees it the second time.
  void object(const std::function<void(std::string_view key)>& member);
  // Reads an array: calls `element()` for each element; `element` must read the element with
  // exactly one read call.
  void array(const std::function<void()>& element);

  std::string read_string();
  std::optional<std::string> read_optional_string();  // null gives none
  std::uint64_t read_u64();
  std::optional<std::uint64_t> read_optional_u64();
  std::int64_t read_i64();
  bool read_bool();
  Json read_value();  // any JSON value, duplicate keys refused
  // `read_value`, also giving the exact text the value was read from.
  Json read_value_text(std::string_view& text);
  // When the unread text (past white space) starts with `known`, the text of an object read
  // before, takes it as the value read and answers true: it reads as that object again.
  bool take_known(std::string_view known);
  void skip() { (void)read_value(); }
  bool peek_null();  // true when the next value is null (not consumed)

  // Errors positioned where reading stopped.
  void fail(std::string message);
  void missing_field(std::string_view name);
  void unknown_variant(std::string_view found, std::span<const std::string_view> expected);
  void invalid_type(const Json& found, std::string_view expected);

  bool ok() const { return !error_.has_value(); }
  // Checks that only white space follows; returns the latched error if any.
  std::expected<void, ReadError> finish();
  const std::optional<ReadError>& error() const { return error_; }

 private:
  friend std::expected<Json, ReadError> parse(std::string_view text, std::size_t max_depth);
  Json parse_value(std::size_t depth);
  Json parse_string_value();
  bool parse_string(std::string& out);
  Json parse_number();
  void skip_ws();
  bool eof_error(std::string_view what);
  ReadError positioned(std::string message) const;

  std::string_view text_;
  bool reject_duplicates_ = true;
  std::size_t max_depth_ = kMaxDepth;
  std::size_t pos_ = 0;
  std::optional<ReadError> error_;
};

// Formats the accepted words of an unknown-variant error: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> words);

}  // namespace json
}  // namespace tarnwick
