// Template expressions shared by every template user: where an expression opened by `{{`
// ends, and the names-only renderer that replaces `{{ name }}` by values and never fails.
//
// `{{{{ … }}}}` writes a literal `{{ … }}` (the escape rule). Expression text is trimmed of
// Unicode White_Space and matched against names byte for byte. Values are written as they
// are, never rendered again.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace tarnwick::prompts::prompt {

// A failure of the expression scanner; `message()` is its display text.
struct ScanError {
  std::string text;
  const std::string& message() const { return text; }
};

inline constexpr std::string_view kNestedTooDeep = "nested expressions may only be one level deep";
inline constexpr std::string_view kUnclosedNested = "unclosed nested expression";
inline constexpr std::string_view kUnclosedEscape = "unclosed escaped expression";

// `text` is what follows an opening `{{`. Answers the byte offset of the `}}` that closes the
// expression, none when the text ends first (an unterminated quoted value included), or a
// ScanError for a second level of nesting or an unclosed nested expression. Single braces
// balance, quoted values (`"` or `'`, backslash escapes) hide braces, and one level of
// `{{ … }}` may be nested, even inside quotes.
std::expected<std::optional<std::size_t>, ScanError> expression_end(std::string_view text);

// `text` is what follows an opening `{{{{`: the byte offset of the first `}}}}`, or none.
std::optional<std::size_t> escape_end(std::string_view text);

// Why a template does not scan: the text after the opening braces of the offending escape or
// expression, and the message.
struct TemplateScanFailure {
  std::string_view rest;
  std::string message;
};

// Walks `template_text` once, appending literal text and escapes (`{{{{ x }}}}` as `{{ x }}`)
// to `out` and handing each expression to `on_expression(trimmed, whole, out)`, where `whole`
// is the expression as written, braces included. `on_expression` answers false to stop the
// walk. Answers true when the whole template was walked, false when stopped, or the failure.
template <class OnExpression>
std::expected<bool, TemplateScanFailure> walk_template(std::string_view template_text,
                                                       std::string& out,
                                                       OnExpression&& on_expression);

// One (name, value) pair of a lookup list.
struct Pair {
  std::string_view name;
  std::string_view value;
};

// Answers the value of a name, or none when it has none. Callers wrap it to note, for
// example, whether any value supplied was non-empty.
using Lookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The first pair of `pairs` with exactly `name`.
std::optional<std::string_view> find_pair(std::span<const Pair> pairs, std::string_view name);

// Replaces each `{{ name }}` of `template_text` by the looked-up value; an unknown name (or
// any nested or quoted form) leaves the expression exactly as written. When the template
// does not scan (an unclosed escape or expression, a nesting error) the answer is the
// template unchanged. The template is not trimmed.
std::string render_values(std::string_view template_text, const Lookup& lookup);
std::string render_values(std::string_view template_text, std::span<const Pair> pairs);
inline std::string render_values(std::string_view template_text,
                                 std::initializer_list<Pair> pairs) {
  return render_values(template_text, std::span<const Pair>(pairs.begin(), pairs.size()));
}

template <class OnExpression>
std::expected<bool, TemplateScanFailure> walk_template(std::string_view template_text,
                                                       std::string& out,
                                                       OnExpression&& on_expression) {
  std::size_t i = 0;
  while (i < template_text.size()) {
    const std::string_view rest = template_text.substr(i);
    if (rest.starts_with("{{{{")) {
      const std::string_view inner = rest.substr(4);
      const auto end = escape_end(inner);
      if (!end) return std::unexpected(TemplateScanFailure{inner, std::string(kUnclosedEscape)});
      out += "{{";
      out += inner.substr(0, *end);
      out += "}}";
      i += 4 + *end + 4;
      continue;
    }
    if (rest.starts_with("{{")) {
      const std::string_view after = rest.substr(2);
      const auto end = expression_end(after);
      if (!end) return std::unexpected(TemplateScanFailure{after, end.error().text});
      if (!end->has_value())
        return std::unexpected(TemplateScanFailure{after, "unclosed expression or quoted value"});
      const std::size_t close = **end;
      const std::size_t whole = 2 + close + 2;
      if (!on_expression(text::trim(after.substr(0, close)), rest.substr(0, whole), out))
        return false;
      i += whole;
      continue;
    }
    // Only `{{` starts a rule; copy everything up to the next one at once.
    const std::size_t next = template_text.find("{{", i);
    const std::size_t stop = next == std::string_view::npos ? template_text.size() : next;
    out += template_text.substr(i, stop - i);
    i = stop;
  }
  return true;
}

}  // namespace tarnwick::prompts::prompt
