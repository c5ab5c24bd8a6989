#include "tools/grep/args.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::tools::grep {

namespace {

constexpr std::array<std::string_view, 3> kModes = {"content", "files_with_matches", "count"};
constexpr std::array<std::string_view, 2> kSyntaxes = {"regex", "code"};

// The fields in positional order.
constexpr std::array<std::string_view, 16> kFields = {
    "pattern", "path", "glob", "output_mode", "-B",     "-A",        "-C",     "context",
    "-n",      "-i",   "type", "head_limit",  "offset", "multiline", "syntax", "constraints"};
constexpr std::size_t kRequiredElements = 11;

using Result = std::expected<void, ArgsError>;

ArgsError field_error(std::string_view field, std::string detail) {
  return ArgsError{fmt::format("`{}`: {}", field, detail)};
}

std::expected<std::string, ArgsError> read_string(std::string_view field, const Json& v) {
  if (!v.is_string())
    return std::unexpected(
        field_error(field, fmt::format("invalid type: {}, expected a string", json::describe(v))));
  return v.get<std::string>();
}

std::expected<std::uint64_t, ArgsError> read_u64(std::string_view field, const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return std::unexpected(
        field_error(field, fmt::format("invalid value: {}, expected u64", json::describe(v))));
  return std::unexpected(
      field_error(field, fmt::format("invalid type: {}, expected u64", json::describe(v))));
}

std::expected<bool, ArgsError> read_bool(std::string_view field, const Json& v) {
  if (!v.is_boolean())
    return std::unexpected(
        field_error(field, fmt::format("invalid type: {}, expected a boolean", json::describe(v))));
  return v.get<bool>();
}

template <class E, std::size_t N>
std::expected<E, ArgsError> read_variant(std::string_view field, const Json& v,
                                         const std::array<std::string_view, N>& words,
                                         const std::array<E, N>& values) {
  auto text = read_string(field, v);
  if (!text) return std::unexpected(std::move(text.error()));
  for (std::size_t i = 0; i < N; ++i)
    if (*text == words[i]) return values[i];
  return std::unexpected(field_error(
      field, fmt::format("unknown variant `{}`, expected {}", *text,
                         json::expected_variants(std::span<const std::string_view>(words)))));
}

// Stores the value of field `index` into `args`. A null optional value stays absent.
Result set_field(GrepArgs& args, std::size_t index, const Json& v) {
  std::string_view field = kFields[index];
  auto optional_u64 = [&](std::optional<std::uint64_t>& slot) -> Result {
    if (v.is_null()) return {};
    auto n = read_u64(field, v);
    if (!n) return std::unexpected(std::move(n.error()));
    slot = *n;
    return {};
  };
  auto optional_string = [&](std::optional<std::string>& slot) -> Result {
    if (v.is_null()) return {};
    auto s = read_string(field, v);
    if (!s) return std::unexpected(std::move(s.error()));
    slot = std::move(*s);
    return {};
  };
  auto boolean = [&](bool& slot) -> Result {
    auto b = read_bool(field, v);
    if (!b) return std::unexpected(std::move(b.error()));
    slot = *b;
    return {};
  };
  auto count = [&](std::uint64_t& slot) -> Result {
    auto n = read_u64(field, v);
    if (!n) return std::unexpected(std::move(n.error()));
    slot = *n;
    return {};
  };
  switch (index) {
    case 0: {
      auto s = read_string(field, v);
      if (!s) return std::unexpected(std::move(s.error()));
      args.pattern = std::move(*s);
      return {};
    }
    case 1:
      return optional_string(args.path);
    case 2:
      return optional_string(args.glob);
    case 3: {
      auto mode = read_variant<OutputMode, 3>(
          field, v, kModes, {OutputMode::Content, OutputMode::FilesWithMatches, OutputMode::Count});
      if (!mode) return std::unexpected(std::move(mode.error()));
      args.output_mode = *mode;
      return {};
    }
    case 4:
      return optional_u64(args.before);
    case 5:
      return optional_u64(args.after);
    case 6:
      return optional_u64(args.context_c);
    case 7:
      return optional_u64(args.context);
    case 8:
      return boolean(args.line_numbers);
    case 9:
      return boolean(args.case_insensitive);
    case 10:
      return optional_string(args.file_type);
    case 11:
      return count(args.head_limit);
    case 12:
      return count(args.offset);
    case 13:
      return boolean(args.multiline);
    case 14: {
      auto syntax = read_variant<Syntax, 2>(field, v, kSyntaxes, {Syntax::Regex, Syntax::Code});
      if (!syntax) return std::unexpected(std::move(syntax.error()));
      args.syntax = *syntax;
      return {};
    }
    default:
      args.constraints = v;
      return {};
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
      auto set = set_field(args, i, value[i]);
      if (!set) return std::unexpected(std::move(set.error()));
    }
    return args;
  }
  if (!value.is_object())
    return std::unexpected(ArgsError{
        fmt::format("invalid type: {}, expected a map or a sequence", json::describe(value))});
  if (!value.contains("pattern")) return std::unexpected(ArgsError{"missing field `pattern`"});
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end()) continue;
    auto set = set_field(args, i, *it);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  return args;
}

Query Query::from_args(GrepArgs args) {
  Query q;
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
