/*
 * Turns the JSON value of a grep call into `GrepArgs`, then into the `Query` that the search uses.
 * `GrepArgs::from_json` takes an object or an array, and both shapes go through `read_field`,
 * which picks the reader and the slot by a field's index in `kFields`. An array element is first
 * wrapped in a one-key object, so that it meets the same readers and error texts as a named field.
 * The first failure ends the reading and is returned. `Query::from_args` then settles the context
 * counts and moves the rest across.
 */
#include "tools/grep/args.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"
#include "tools/workspace/args.hpp"

namespace tarnwick::tools::grep {

namespace {

// The order is tied to the value list in `read_field`: word i stands for value i, so "count" at
// index 2 yields `OutputMode::Count`. Reordering one without the other would silently swap modes.
constexpr std::array<std::string_view, 3> kModes = {"content", "files_with_matches", "count"};
constexpr std::array<std::string_view, 2> kSyntaxes = {"regex", "code"};

// The fields in positional order.
constexpr std::array<std::string_view, 16> kFields = {
    "pattern", "path", "glob", "output_mode", "-B",     "-A",        "-C",     "context",
    "-n",      "-i",   "type", "head_limit",  "offset", "multiline", "syntax", "constraints"};
// Covers indices 0 to 10, ending at "type". An array of 10 or of 17 elements is refused.
constexpr std::size_t kRequiredElements = 11;

using workspace::ArgsError;
using Result = std::expected<void, ArgsError>;

// For a slot that is itself optional: an absent value leaves it empty, and a failed read passes
// its error on without touching it.
template <class T>
Result assign(std::expected<std::optional<T>, ArgsError> read, std::optional<T>& slot) {
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read) slot = std::move(**read);
  return {};
}
// For a plain slot: an absent value keeps the member's initializer, so `head_limit` stays 250 when
// not given.
template <class T>
Result assign(std::expected<std::optional<T>, ArgsError> read, T& slot) {
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read) slot = std::move(**read);
  return {};
}

// An enumeration read from its JSON string; absent leaves the default.
template <class E, std::size_t N>
Result assign_variant(const Json& object, std::string_view field,
                      const std::array<std::string_view, N>& words, const std::array<E, N>& values,
                      E& slot) {
  auto text = workspace::defaulted_string(object, field);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  for (std::size_t i = 0; i < N; ++i) {
    // Compared byte for byte, so "Count" does not match "count" and ends in the error below.
    if (**text == words[i]) {
      slot = values[i];
      return {};
    }
  }
  return std::unexpected(
      ArgsError{fmt::format("`{}`: unknown variant `{}`, expected {}", field, **text,
                            json::expected_variants(std::span<const std::string_view>(words)))});
}

// Reads field `index` of `object` (the call's object, or one element wrapped in an object of
// its own) into `args`.
Result read_field(const Json& object, std::size_t index, GrepArgs& args) {
  std::string_view field = kFields[index];
  // The case numbers are positions in `kFields`, so moving a name there means moving its case here
  // too.
  switch (index) {
    case 0: {
      auto pattern = workspace::required_string(object, field);
      if (!pattern) return std::unexpected(std::move(pattern.error()));
      args.pattern = std::move(*pattern);
      return {};
    }
    case 1:
      return assign(workspace::optional_string(object, field), args.path);
    case 2:
      return assign(workspace::optional_string(object, field), args.glob);
    case 3:
      return assign_variant<OutputMode, 3>(
          object, field, kModes,
          {OutputMode::Content, OutputMode::FilesWithMatches, OutputMode::Count}, args.output_mode);
    case 4:
      return assign(workspace::optional_u64(object, field), args.before);
    case 5:
      return assign(workspace::optional_u64(object, field), args.after);
    case 6:
      return assign(workspace::optional_u64(object, field), args.context_c);
    case 7:
      return assign(workspace::optional_u64(object, field), args.context);
    case 8:
      return assign(workspace::defaulted_bool(object, field), args.line_numbers);
    case 9:
      return assign(workspace::defaulted_bool(object, field), args.case_insensitive);
    case 10:
      return assign(workspace::optional_string(object, field), args.file_type);
    case 11:
      return assign(workspace::defaulted_u64(object, field), args.head_limit);
    case 12:
      return assign(workspace::defaulted_u64(object, field), args.offset);
    case 13:
      return assign(workspace::defaulted_bool(object, field), args.multiline);
    case 14:
      return assign_variant<Syntax, 2>(object, field, kSyntaxes, {Syntax::Regex, Syntax::Code},
                                       args.syntax);
    // Index 15, "constraints", lands here. It is stored as raw JSON with no type check, and a
    // missing key leaves the member as it was.
    default: {
      auto it = object.find(field);
      if (it != object.end()) args.constraints = *it;
      return {};
    }
  }
}

}  // namespace

std::string_view to_string(OutputMode mode) {
  switch (mode) {
    case OutputMode::Content:
      return "content";
    case OutputMode::Count:
      return "count";
    case OutputMode::FilesWithMatches:
      // Shares the return after the switch, which also gives a value outside the enumerators a
      // word.
      break;
  }
  return "files_with_matches";
}

std::expected<GrepArgs, ArgsError> GrepArgs::from_json(const Json& value) {
  GrepArgs args;
  if (value.is_array()) {
    std::size_t n = value.size();
    if (n < kRequiredElements || n > kFields.size())
      return std::unexpected(ArgsError{fmt::format("invalid length {}, expected {} to {} elements",
                                                   n, kRequiredElements, kFields.size())});
    for (std::size_t i = 0; i < n; ++i) {
      // A fresh object for each element, holding just the key that `read_field` will look up.
      Json one = Json::object();
      one[std::string(kFields[i])] = value[i];
      auto read = read_field(one, i, args);
      if (!read) return std::unexpected(std::move(read.error()));
    }
    // Fields past the end of the array keep their defaults: with 11 elements, `offset` stays 0 and
    // `syntax` stays `Regex`.
    return args;
  }
  if (!value.is_object())
    return std::unexpected(ArgsError{
        fmt::format("invalid type: {}, expected a map or a sequence", json::describe(value))});
  // Walks the known fields and not the object's keys, so an unknown key is ignored, and of several
  // bad fields the earliest in `kFields` is reported.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto read = read_field(value, i, args);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return args;
}

Query Query::from_args(GrepArgs args) {
  Query q;
  // An explicit 0 counts as given: `-C` 0 with `context` 5 makes the common count 0. With `-C` 3
  // and `-B` 1, `before` becomes 1 and `after` 3.
  std::uint64_t common = args.context_c.value_or(args.context.value_or(0));
  q.pattern = std::move(args.pattern);
  q.path = std::move(args.path);
  q.glob = std::move(args.glob);
  q.file_type = std::move(args.file_type);
  q.mode = args.output_mode;
  q.before = args.before.value_or(common);
  q.after = args.after.value_or(common);
  q.line_numbers = args.line_numbers;
  q.case_insensitive = args.case_insensitive;
  q.multiline = args.multiline;
  q.syntax = args.syntax;
  q.head_limit = args.head_limit;
  q.offset = args.offset;
  q.constraints = std::move(args.constraints);
  return q;
}

}  // namespace tarnwick::tools::grep
