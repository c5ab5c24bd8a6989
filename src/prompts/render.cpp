/*
 * Turns a prompt template into text by replacing each expression with a supplied value or with
 * data taken from task results. render_prompt builds the name lookup and trims the template, and
 * render_template walks it, handing every expression to render_expression. Result expressions are
 * split by result_expression and then carried through nested-name expansion, path parsing, the
 * task query and value selection in resolve_result. The JSON that comes back is written raw,
 * compact or as indented readable lines. The first error ends the walk, and the text built so far
 * is dropped.
 */
#include "prompts/render.hpp"

#include <fmt/format.h>

#include <system_error>

#include "json/json.hpp"
#include "persistence/persistence.hpp"
#include "prompts/json_path.hpp"
#include "text/text.hpp"

namespace tarnwick::prompts::prompt {

namespace {

// The parenthesis is part of the prefix, so a value simply named `readable` is still looked up as
// an ordinary name.
constexpr std::string_view kReadable = "readable(";

// The bare std::unexpected converts to std::expected of whatever value type the caller returns, so
// one helper serves all the functions below.
std::unexpected<ExpressionError> fail(std::string text) {
  return std::unexpected(ExpressionError{std::move(text)});
}

std::string path_text(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

// The lines of a string: split at line feeds, a carriage return before a line feed dropped,
// no empty last line after a final line feed.
std::vector<std::string_view> string_lines(std::string_view s) {
  // The views point into `s`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Stopping once `start` reaches the size is what suppresses an empty last line: "a\r\n\nb\n"
  // gives "a", "", "b", and an empty string gives no lines at all.
  while (start < s.size()) {
    const std::size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

}  // namespace

std::string_view to_string(ResultKind kind) {
  switch (kind) {
    case ResultKind::Result:
      return "result";
    case ResultKind::Results:
      return "results";
    case ResultKind::ResultPath:
      return "result_path";
    case ResultKind::ResultPaths:
      return "result_paths";
  }
  return "result";
}

// Splits an expression at its first colon and accepts it only when the trimmed text before it is
// one of four keywords; anything else, such as `a:b`, answers none so that the caller can treat it
// as a name. Neither the selector nor the path is validated here. `results: tag | [0].name` gives
// selector `tag` and path `[0].name`.
std::optional<ResultExpression> result_expression(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view keyword = text::trim(text.substr(0, colon));
  ResultExpression out;
  if (keyword == "result") {
    out.kind = ResultKind::Result;
  } else if (keyword == "results") {
    out.kind = ResultKind::Results;
  } else if (keyword == "result_path") {
    out.kind = ResultKind::ResultPath;
  } else if (keyword == "result_paths") {
    out.kind = ResultKind::ResultPaths;
  } else {
    return std::nullopt;
  }

  const std::string_view rest = text.substr(colon + 1);
  // A `|` separates selector from path only outside quotes, parentheses and nested expressions,
  // with white space before it and white space or the end after it. The first such bar wins, while
  // `a|b` stays whole in the selector.
  std::optional<std::size_t> separator;
  std::size_t depth = 0;
  char quote = 0;
  bool nested = false;
  bool white_before = false;  // the character before the current one is white space
  std::size_t i = 0;
  while (i < rest.size() && !separator) {
    const char c = rest[i];
    const std::size_t at = i;
    if (nested) {
      if (rest.substr(i).starts_with("}}")) {
        nested = false;
        i += 2;
      } else {
        text::decode_at(rest, i);
      }
      white_before = false;
      continue;
    }
    // Tested before the quote state, in the same order as expression_end, so both agree on where a
    // nested expression begins. `quote` is left untouched meanwhile, so a quoted value continues
    // after the closing braces.
    if (rest.substr(i).starts_with("{{")) {
      nested = true;
      i += 2;
      white_before = false;
      continue;
    }
    if (quote != 0) {
      // Skips the backslash and the whole character after it, so an escaped quote does not end the
      // value; the bound check covers a backslash at the very end.
      if (c == '\\') {
        ++i;
        if (i < rest.size()) text::decode_at(rest, i);
      } else {
        if (c == quote) quote = 0;
        text::decode_at(rest, i);
      }
      white_before = false;
      continue;
    }
    const char32_t scalar = text::decode_at(rest, i);
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray `)` is ignored, since decrementing the unsigned depth at 0 would wrap to a huge
      // value and hide every later separator.
      if (depth > 0) --depth;
    } else if (c == '|' && depth == 0 && white_before) {
      // Looks ahead on a copy, so the following character is still scanned normally when this bar
      // is not a separator.
      std::size_t next = i;
      if (next >= rest.size() || text::is_white_space(text::decode_at(rest, next))) {
        separator = at;
      }
    }
    white_before = text::is_white_space(scalar);
  }

  // A bar at the very end sets `path` to an empty string, which is not the same as no path:
  // resolve_result still passes it to the path parser.
  if (separator) {
    out.selector = std::string(text::trim(rest.substr(0, *separator)));
    out.path = std::string(text::trim(rest.substr(*separator + 1)));
  } else {
    out.selector = std::string(text::trim(rest));
  }
  return out;
}

// Replaces each `{{ name }}` inside an expression by its value. Scanning moves on through the
// input only, so braces inside an inserted value are not expanded. An unknown name is an error
// here, whereas render_expression leaves an unknown outer name as written.
std::expected<Expanded, ExpressionError> expand_nested(std::string_view text,
                                                       const Lookup& lookup) {
  Expanded out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.text += text.substr(i);
      break;
    }
    out.text += text.substr(i, open - i);
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(std::string(kUnclosedNested));
    const std::string_view name = text::trim(text.substr(open + 2, close - open - 2));
    // Only plain names may be nested. The close is the first `}}`, so a second level shows up as
    // `{{` within the name: `{{ a {{ b }}` yields `a {{ b` and is refused.
    if (name.empty() || name.find("{{") != std::string_view::npos || result_expression(name) ||
        name.starts_with(kReadable)) {
      return fail("nested expressions must name a template value");
    }
    const auto value = lookup(name);
    if (!value) return fail(fmt::format("unknown nested template value `{}`", name));
    out.text += *value;
    out.had_nested = true;
    i = close + 2;
  }
  return out;
}

// A task without a result gives JSON null, not an error. The path kinds are stricter: the file
// must exist and be a regular file once links are resolved.
std::expected<Json, ExpressionError> result_value(const ResultSource& tessary, const Task& task,
                                                  ResultKind kind) {
  if (!is_path_kind(kind)) return task.result() ? *task.result() : Json(nullptr);
  const std::filesystem::path built = task::result_path(tessary.get_dir(), task.id());
  // The error_code overloads report a missing file through `ec` instead of throwing, so it becomes
  // an ordinary expression error.
  std::error_code ec;
  // canonical makes the path absolute (against the current directory) and resolves links.
  const std::filesystem::path resolved = std::filesystem::canonical(built, ec);
  if (ec) {
    return fail(fmt::format("cannot access result file `{}`: {}", path_text(built),
                            os::error_text(ec.message(), ec.value())));
  }
  if (!std::filesystem::is_regular_file(resolved, ec)) {
    return fail(fmt::format("result path `{}` is not a file", path_text(resolved)));
  }
  return Json(path_text(resolved));
}

// The singular kinds take the first task in query order, ignore the rest and fail when there is
// none. The plural kinds accept no match and give an empty array; results missing from tasks stay
// in it as nulls, so positions match the tasks, but one failing path fails the whole array.
std::expected<Json, ExpressionError> select_result(const ResultSource& tessary,
                                                   const std::vector<Task>& tasks,
                                                   ResultKind kind) {
  if (!is_plural(kind)) {
    if (tasks.empty()) return fail("no matching result");
    return result_value(tessary, tasks.front(), kind);
  }
  Json values = Json::array();
  for (const Task& task : tasks) {
    auto value = result_value(tessary, task, kind);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

// The path and the query are both checked before any tasks are fetched. Nested names are expanded
// in the selector only; the path text reaches its parser as written.
std::expected<Json, ExpressionError> resolve_result(const ResultSource& tessary,
                                                    const ResultExpression& expression,
                                                    const Lookup& lookup) {
  auto selector = expand_nested(expression.selector, lookup);
  if (!selector) return std::unexpected(std::move(selector.error()));

  std::optional<JsonPath> path;
  if (expression.path) {
    if (is_path_kind(expression.kind)) return fail("JSON paths require result: or results:");
    auto parsed = JsonPath::parse(*expression.path);
    if (!parsed) return fail(parsed.error().message());
    path = std::move(*parsed);
  }

  // Trimmed again because an inserted value can bring its own white space to either end.
  auto query = query::Query::create(text::trim(selector->text));
  if (!query) return fail(query.error().message());

  const std::vector<Task> tasks = tessary.result_tasks(*query);
  auto value = select_result(tessary, tasks, expression.kind);
  if (!value) return value;
  // For `results:` the path starts at the array of results, so `[0].name` reads the first task and
  // `[*].name` reads each; for `result:` it starts inside the single result.
  if (path) return json_path::evaluate(*value, *path);
  return value;
}

// Returns separate lines so that a parent can rewrite the first one and drop entries that have
// nothing to show. An empty vector is that signal: it comes from null and from arrays or objects
// with no visible content.
std::vector<std::string> readable_lines(const Json& value, std::size_t indent) {
  const std::string pad(indent, ' ');
  std::vector<std::string> lines;
  if (value.is_null()) return lines;
  if (value.is_boolean() || value.is_number()) {
    lines.push_back(pad + json::compact(value));
    return lines;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // string_lines gives nothing for an empty string, so a line of padding is added to keep it
    // distinct from null; as an array element it shows as "- ".
    if (s.empty()) {
      lines.push_back(pad);
      return lines;
    }
    for (std::string_view line : string_lines(s)) lines.push_back(pad + std::string(line));
    return lines;
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      std::vector<std::string> inner = readable_lines(element, indent + 2);
      if (inner.empty()) continue;
      // A nested array gets a dash on its own line and keeps its deeper indent: [[1,2]] becomes
      // "-", "  - 1", "  - 2".
      if (element.is_array()) {
        lines.push_back(pad + "-");
        for (std::string& line : inner) lines.push_back(std::move(line));
        continue;
      }
      // The first line loses the indent its own lines were computed at; "- " takes its place.
      lines.push_back(pad + "- " +
                      inner.front().substr(std::min(indent + 2, inner.front().size())));
      // Later lines already sit under the text after the dash: {"a":1,"b":2} in an array gives "-
      // a: 1" and then "  b: 2".
      for (std::size_t k = 1; k < inner.size(); ++k) lines.push_back(std::move(inner[k]));
    }
    return lines;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Strings are handled before the recursive call because their first line shares the key's
      // line, and an empty string must still show its key.
      if (member.is_string()) {
        const std::string& s = member.get_ref<const std::string&>();
        const std::vector<std::string_view> parts = string_lines(s);
        std::string first = pad + key + ": ";
        if (!parts.empty()) first += parts.front();
        lines.push_back(std::move(first));
        // Continuation lines line up under the value's first character.
        const std::string under(indent + text::count_scalars(key) + 2, ' ');
        // With key `note` at indent 0, "a\nb" gives "note: a" and then six spaces and "b". The key
        // is measured in scalars, not bytes, so a non-ASCII letter does not widen the indent.
        for (std::size_t k = 1; k < parts.size(); ++k) {
          lines.push_back(under + std::string(parts[k]));
        }
        continue;
      }
      std::vector<std::string> inner = readable_lines(member, indent + 2);
      // A member that is null or has no visible content disappears together with its key.
      if (inner.empty()) continue;
      if (member.is_boolean() || member.is_number()) {
        lines.push_back(pad + key + ": " + json::compact(member));
        continue;
      }
      lines.push_back(pad + key + ":");
      for (std::string& line : inner) lines.push_back(std::move(line));
    }
    return lines;
  }
  // Binary values never come from parsed JSON; show them as their JSON text.
  lines.push_back(pad + json::compact(value));
  return lines;
}

namespace {

// One expression (trimmed text): the text it renders to.
std::expected<std::string, RenderError> render_expression(std::string_view expression,
                                                          std::string_view whole,
                                                          const ResultSource& tessary,
                                                          const Lookup& lookup) {
  // Adds the expression's own text to the message, since an ExpressionError carries only the
  // message.
  auto error = [&](std::string message) {
    return std::unexpected(RenderError(std::string(expression), std::move(message)));
  };
  if (expression.starts_with(kReadable)) {
    // Guarantees at least one character beyond the prefix, so the length subtraction below cannot
    // wrap. `readable()` passes with empty inner text and is refused by the next check.
    if (expression.size() <= kReadable.size() || !expression.ends_with(')')) {
      return error("unclosed readable call");
    }
    const std::string_view inner =
        text::trim(expression.substr(kReadable.size(), expression.size() - kReadable.size() - 1));
    const auto parsed = result_expression(inner);
    if (!parsed || is_path_kind(parsed->kind)) {
      return error("readable expects a result: or results: expression");
    }
    auto value = resolve_result(tessary, *parsed, lookup);
    if (!value) return error(std::move(value.error().text));
    std::string out;
    bool first = true;
    // Line feeds go between lines only, so there is no trailing one, and a null value renders as
    // empty text.
    for (const std::string& line : readable_lines(*value, 0)) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    return out;
  }
  if (const auto parsed = result_expression(expression)) {
    auto value = resolve_result(tessary, *parsed, lookup);
    if (!value) return error(std::move(value.error().text));
    // A string is written without JSON quotes or escapes, so `result_path:` gives a bare path
    // while `result_paths:` gives a JSON array.
    if (value->is_string()) return value->get<std::string>();
    return json::compact(*value);
  }
  // Serves only as a check here: the expanded text is not used, and the lookup below takes the
  // original expression.
  auto expanded = expand_nested(expression, lookup);
  if (!expanded) return error(std::move(expanded.error().text));
  if (expanded->had_nested) {
    return error("nested values are only supported inside result expressions");
  }
  if (const auto value = lookup(expression)) return std::string(*value);
  return std::string(whole);
}

}  // namespace

std::expected<std::string, RenderError> render_template(std::string_view template_text,
                                                        const ResultSource& tessary,
                                                        const Lookup& lookup) {
  std::string out;
  out.reserve(template_text.size());
  // The callback can only answer true or false, so its error leaves through this variable. A
  // stopped walk still holds a value, which is why `failed` needs its own test after the scan
  // failure.
  std::optional<RenderError> failed;
  const auto walked = walk_template(
      template_text, out, [&](std::string_view expression, std::string_view whole, std::string& o) {
        auto rendered = render_expression(expression, whole, tessary, lookup);
        if (!rendered) {
          failed = std::move(rendered.error());
          return false;
        }
        o += *rendered;
        return true;
      });
  if (!walked)
    return std::unexpected(
        RenderError(std::string(walked.error().rest), std::move(walked.error().message)));
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

std::expected<std::string, RenderError> render_prompt(std::string_view template_text,
                                                      const Values& values,
                                                      const TemplateValues& shared,
                                                      const ResultSource& tessary) {
  // Searching from the back lets the last of several equal names win, and `shared` is consulted
  // only when `values` has no match. The answers are views into both containers, which outlive the
  // rendering.
  const Lookup lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      if (it->first == name) return std::string_view(it->second);
    }
    if (const auto it = shared.find(name); it != shared.end()) return std::string_view(it->second);
    return std::nullopt;
  };
  // Only the template is trimmed, before substitution, so white space at the edges of an inserted
  // value survives.
  return render_template(text::trim(template_text), tessary, lookup);
}

}  // namespace tarnwick::prompts::prompt
