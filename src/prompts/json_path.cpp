/*
 * Parses a path expression into a list of steps and applies such a list to a JSON value.
 * JsonPath::parse trims the text and hands it to Parser, whose methods share the cursor pos_: each
 * starts at the first character of its piece and, on success, leaves the cursor just past the
 * last. Syntax errors come back as messages from parsing. Evaluation has no error result: evaluate
 * takes one step and recurses with the rest, giving null where a step does not fit the value, and
 * evaluate_each does this for steps that select several values.
 */
#include "prompts/json_path.hpp"

#include <fmt/format.h>

#include <limits>

#include "json/json.hpp"
#include "text/text.hpp"

namespace tarnwick::prompts {

namespace json_path {
namespace {

JsonPathError fail(std::string text) {
  return JsonPathError{std::move(text)};
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
// Plain field names are ASCII, and other names need quotes. Unquoted, a-b reads as the field a and
// then fails at byte 1 on the hyphen.
bool starts_identifier(char c) {
  return is_ascii_letter(c) || c == '_';
}

}  // namespace

// Takes digits with an optional leading minus, so "+1" and " 1" are refused while "007" is 7. The
// label says in the error which part of the path was wrong.
std::expected<std::int64_t, JsonPathError> parse_integer(std::string_view text,
                                                         std::string_view label) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected(fail(fmt::format("invalid JSON path {}", label)));
  for (char c : digits)
    if (!is_ascii_digit(c))
      return std::unexpected(fail(fmt::format("invalid JSON path {}", label)));
  // Accumulate the magnitude as unsigned so the most negative value fits too.
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    // The range test below runs before the multiplication, so the magnitude cannot wrap. For a
    // positive number at 922337203685477580, a next digit of 7 still fits and 8 is refused.
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10)
      return std::unexpected(
          fail(fmt::format("JSON path {} is outside the supported range", label)));
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // This magnitude does not fit a positive std::int64_t, so it cannot be cast and negated like the
  // others.
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// Accepts a digit in first place and may return empty text; parse calls it only after checking
// that the first character can start a name.
std::string Parser::identifier() {
  const std::size_t start = pos_;
  while (pos_ < text_.size() && (starts_identifier(text_[pos_]) || is_ascii_digit(text_[pos_])))
    ++pos_;
  return std::string(text_.substr(start, pos_ - start));
}

std::expected<Step, JsonPathError> Parser::quoted_field() {
  const std::size_t start = pos_;  // at the opening quote
  // A backslash skips the character after it, so an escaped quote does not end the field. A
  // backslash at the very end moves the index past the size, which the check below also covers.
  std::size_t i = start + 1;
  while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
  if (i >= text_.size()) return std::unexpected(fail("unclosed quoted JSON path field"));
  pos_ = i + 1;
  // The slice includes both quotes, which makes it a complete JSON string, so the JSON parser
  // handles the escapes and rejects malformed ones.
  const auto decoded = json::parse(text_.substr(start, pos_ - start));
  if (!decoded || !decoded->is_string())
    return std::unexpected(fail("invalid quoted JSON path field"));
  std::string name = decoded->get<std::string>();
  if (name.empty()) return std::unexpected(fail("quoted JSON path fields cannot be empty"));
  return Field{std::move(name)};
}

std::expected<Step, JsonPathError> Parser::bracket_step() {
  // The first closing bracket ends the step whatever stands before it, so the content cannot
  // contain one.
  const std::size_t close = text_.find(']', pos_ + 1);
  if (close == std::string_view::npos) return std::unexpected(fail("unclosed JSON path bracket"));
  const std::string_view content = text_.substr(pos_ + 1, close - pos_ - 1);
  pos_ = close + 1;
  if (content.empty()) return Flatten{};
  if (content == "*") return AllElements{};
  // Without a colon the content has to be an integer, so a quoted name in brackets is refused as
  // an invalid array index.
  if (content.find(':') == std::string_view::npos) {
    auto index = parse_integer(content, "array index");
    if (!index) return std::unexpected(std::move(index.error()));
    return Index{*index};
  }
  // Empty parts are kept because their place has meaning: "1:" gives "1" and "", and "::2" gives
  // "", "" and "2". At least one colon was found, so there are always two parts or more for the
  // loop below.
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = content.find(':', from);
    if (colon == std::string_view::npos) {
      parts.push_back(content.substr(from));
      break;
    }
    parts.push_back(content.substr(from, colon - from));
    from = colon + 1;
  }
  if (parts.size() > 3) return std::unexpected(fail("invalid JSON path slice"));
  Slice slice;
  for (std::size_t k = 0; k < 2; ++k) {
    // An omitted bound stays unset, because its default depends on the sign of the step and
    // slice_indices chooses it.
    if (parts[k].empty()) continue;
    auto bound = parse_integer(parts[k], "slice bound");
    if (!bound) return std::unexpected(std::move(bound.error()));
    (k == 0 ? slice.start : slice.end) = *bound;
  }
  // An empty third part, as in "1:4:", leaves the step at its default.
  if (parts.size() == 3 && !parts[2].empty()) {
    auto step = parse_integer(parts[2], "slice step");
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == 0) return std::unexpected(fail("JSON path slice step cannot be zero"));
    slice.step = *step;
  }
  return slice;
}

std::expected<std::vector<Step>, JsonPathError> Parser::parse() {
  if (text_.empty()) return std::unexpected(fail("JSON path cannot be empty"));
  std::vector<Step> steps;
  // The step that starts at the position: a field, all values, or (with `bracket`) a bracket
  // step; anything else is the error `refuse` gives for the position.
  auto field_like = [&](bool bracket, auto refuse) -> std::expected<Step, JsonPathError> {
    // The zero is a placeholder for the end of the text. The size check on the next line decides,
    // as the text itself could hold a zero byte.
    const char c = pos_ < text_.size() ? text_[pos_] : '\0';
    if (pos_ < text_.size()) {
      if (c == '"') return quoted_field();
      if (c == '*') {
        ++pos_;
        return AllValues{};
      }
      if (starts_identifier(c)) return Field{identifier()};
      if (bracket && c == '[') return bracket_step();
    }
    return std::unexpected(refuse(pos_));
  };
  auto unsupported = [](std::size_t at) {
    return fail(fmt::format("unsupported JSON path syntax at byte {}", at));
  };
  auto field_expected = [](std::size_t at) {
    return fail(fmt::format("expected a JSON path field at byte {}", at));
  };

  // The first step has no dot before it and may be a bracket, so a path can start with [0].
  auto first = field_like(true, unsupported);
  if (!first) return std::unexpected(std::move(first.error()));
  steps.push_back(std::move(*first));
  while (pos_ < text_.size()) {
    std::expected<Step, JsonPathError> step;
    if (text_[pos_] == '.') {
      ++pos_;
      // A bracket may not follow a dot: "a.[0]" and "a." both fail with a field expected at byte
      // 2.
      step = field_like(false, field_expected);
    } else if (text_[pos_] == '[') {
      step = bracket_step();
    } else {
      // Two steps need a dot or a bracket between them; a name cannot directly follow a closing
      // bracket or quote.
      return std::unexpected(unsupported(pos_));
    }
    if (!step) return std::unexpected(std::move(step.error()));
    steps.push_back(std::move(*step));
  }
  return steps;
}

// Lists the selected positions in the order the step visits them; the end bound is excluded. Of
// five elements, [-2:] gives start 3 and end 5, so 3 and 4. Of three, [::-1] gives start 2 and end
// -1, so 2, 1 and 0.
std::vector<std::size_t> slice_indices(const Slice& slice, std::size_t n) {
  // 128-bit arithmetic: no bound, length or step can overflow it.
  using Wide = __int128;
  const Wide len = static_cast<Wide>(n);
  const Wide step = slice.step;
  std::vector<std::size_t> out;
  if (step == 0) return out;  // never parsed; guards hand-built slices
  if (step > 0) {
    auto normalise = [&](std::optional<std::int64_t> bound, Wide fallback) {
      if (!bound) return fallback;
      Wide v = *bound;
      // A negative bound counts from the end. One that is still negative afterwards lies before
      // the array and becomes 0, so [-10:2] starts at the first element.
      if (v < 0) v += len;
      if (v < 0) v = 0;
      if (v > len) v = len;
      return v;
    };
    const Wide start = normalise(slice.start, 0);
    const Wide end = normalise(slice.end, len);
    for (Wide i = start; i < end; i += step) out.push_back(static_cast<std::size_t>(i));
  } else {
    auto normalise = [&](std::optional<std::int64_t> bound, Wide fallback) {
      Wide v = fallback;
      if (bound) {
        v = *bound;
        if (v < 0) v += len;
        // Going backwards the excluded end must be able to lie before element 0, so the lower
        // clamp is -1; with 0 the first element could never be reached.
        if (v < 0) v = -1;
      }
      // Applies to the default start as well; for an empty array both ends become -1 and nothing
      // is selected.
      if (v > len - 1) v = len - 1;
      return v;
    };
    const Wide start = normalise(slice.start, len - 1);
    const Wide end = normalise(slice.end, -1);
    for (Wide i = start; i > end; i += step)
      if (i >= 0 && i < len) out.push_back(static_cast<std::size_t>(i));
  }
  return out;
}

// Applies the remaining steps to each element by itself, not to the collected list: [*][0] on
// [[1,2],[3]] gives [1,3].
Json evaluate_each(std::span<const Json* const> elements, std::span<const Step> rest) {
  Json out = Json::array();
  for (const Json* element : elements) {
    if (rest.empty()) {
      // At the end of the path elements are copied as they are, nulls included.
      out.push_back(*element);
      continue;
    }
    Json result = evaluate(*element, rest);
    // With steps left, a null result is dropped, so the output can be shorter than the input:
    // [*].name on [{"name":"a"},{}] gives ["a"]. A member that is present but null is dropped too.
    if (!result.is_null()) out.push_back(std::move(result));
  }
  return out;
}

Json evaluate(const Json& value, std::span<const Step> steps) {
  if (steps.empty()) return value;
  const std::span<const Step> rest = steps.subspan(1);
  // Holds pointers into the value, which the caller keeps alive during the whole recursion, so
  // large elements are not copied until they reach the output.
  std::vector<const Json*> selected;
  return std::visit(
      [&](const auto& step) -> Json {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, Field>) {
          if (!value.is_object()) return nullptr;
          const auto it = value.find(step.name);
          if (it == value.end()) return nullptr;
          return evaluate(*it, rest);
        } else if constexpr (std::is_same_v<T, Index>) {
          if (!value.is_array()) return nullptr;
          // Wide arithmetic lets any parsed index be shifted by the length without overflow. With
          // three elements -1 becomes 2, while -4 becomes -1 and gives null.
          const auto len = static_cast<__int128>(value.size());
          __int128 i = step.index;
          if (i < 0) i += len;
          if (i < 0 || i >= len) return nullptr;
          return evaluate(value[static_cast<std::size_t>(i)], rest);
        } else if constexpr (std::is_same_v<T, AllValues>) {
          if (!value.is_object()) return nullptr;
          for (const Json& member : value) selected.push_back(&member);
          return evaluate_each(selected, rest);
        } else if constexpr (std::is_same_v<T, AllElements>) {
          if (!value.is_array()) return nullptr;
          for (const Json& element : value) selected.push_back(&element);
          return evaluate_each(selected, rest);
        } else if constexpr (std::is_same_v<T, Flatten>) {
          // Opens one level and keeps elements that are not arrays: [[1,2],3,[[4]]] selects 1, 2,
          // 3 and [4].
          if (!value.is_array()) return nullptr;
          for (const Json& element : value) {
            if (element.is_array()) {
              for (const Json& inner : element) selected.push_back(&inner);
            } else {
              selected.push_back(&element);
            }
          }
          return evaluate_each(selected, rest);
        } else {
          // The remaining kind of step is a slice. Its positions lie inside the array, so the
          // elements are taken without a further check.
          if (!value.is_array()) return nullptr;
          for (std::size_t i : slice_indices(step, value.size())) selected.push_back(&value[i]);
          return evaluate_each(selected, rest);
        }
      },
      steps.front());
}

}  // namespace json_path

std::expected<JsonPath, JsonPathError> JsonPath::parse(std::string_view text) {
  // Trimmed before parsing, so byte positions in error messages count from the first character
  // that is not white space.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::unexpected(JsonPathError{"JSON path cannot be empty"});
  auto steps = json_path::Parser(trimmed).parse();
  if (!steps) return std::unexpected(std::move(steps.error()));
  // Created after parsing succeeded, so a failed parse never yields a path holding part of the
  // steps.
  JsonPath path;
  path.steps_ = std::move(*steps);
  return path;
}

}  // namespace tarnwick::prompts
