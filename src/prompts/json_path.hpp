// A small JSON path dialect for picking values out of task results: `items[0].name`,
// `"a.b"`, `*`, `[*].id`, `[]`, `[::-1]`, `[1:5:2]`, `[-1]`.
//
// Parsing refuses a path with a one-line message (byte positions count from the start of
// the trimmed path). Evaluation never fails: a path that leads nowhere yields null, and
// steps that select several elements yield an array of what the remaining steps give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace tarnwick::prompts {

// A refused path; `message()` is the one-line display text.
struct JsonPathError {
  std::string text;
  const std::string& message() const { return text; }
};

namespace json_path {

// `name` or `"name"` first, `.name` or `."name"` later: the member of an object.
struct Field {
  std::string name;
  bool operator==(const Field&) const = default;
};
// `*` first, `.*` later: every member value of an object, in key order.
struct AllValues {
  bool operator==(const AllValues&) const = default;
};
// `[n]`: one element of an array; negative counts from the end.
struct Index {
  std::int64_t index = 0;
  bool operator==(const Index&) const = default;
};
// `[start:end]` or `[start:end:step]`, with Python's slice rules; the step is never 0.
struct Slice {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t step = 1;
  bool operator==(const Slice&) const = default;
};
// `[*]`: every element of an array.
struct AllElements {
  bool operator==(const AllElements&) const = default;
};
// `[]`: every element of an array, nested arrays opened one level.
struct Flatten {
  bool operator==(const Flatten&) const = default;
};

using Step = std::variant<Field, AllValues, Index, Slice, AllElements, Flatten>;

}  // namespace json_path

class JsonPath {
 public:
  static std::expected<JsonPath, JsonPathError> parse(std::string_view text);

  const std::vector<json_path::Step>& steps() const { return steps_; }

 private:
  std::vector<json_path::Step> steps_;
};

namespace json_path {

// Applies `steps` to `value`; a copy of the value when there are none.
Json evaluate(const Json& value, std::span<const Step> steps);
inline Json evaluate(const Json& value, const JsonPath& path) {
  return evaluate(value, std::span<const Step>(path.steps()));
}

// The array of `evaluate(element, rest)` for each selected element in order. With steps
// left, null results are dropped (an element lacking the field simply drops out); with none
// left, the elements are kept as they are, nulls included.
Json evaluate_each(std::span<const Json* const> elements, std::span<const Step> rest);

// The indices a slice selects from an array of length `n`, in slice order.
std::vector<std::size_t> slice_indices(const Slice& slice, std::size_t n);

// An optional `-` and one or more ASCII digits, nothing else, as a signed 64-bit integer;
// `label` names the number in messages ("array index", "slice bound", "slice step").
std::expected<std::int64_t, JsonPathError> parse_integer(std::string_view text,
                                                         std::string_view label);

// The parser over the trimmed path text and a byte position.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<std::vector<Step>, JsonPathError> parse();

  // The longest run of ASCII letters, digits and `_` from the position.
  std::string identifier();
  // From `[` to the first `]`: flatten, all elements, a slice or an index.
  std::expected<Step, JsonPathError> bracket_step();
  // From an opening `"` to the next unescaped `"`, decoded as a JSON string.
  std::expected<Step, JsonPathError> quoted_field();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace json_path
}  // namespace tarnwick::prompts
