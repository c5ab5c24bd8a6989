// The full template renderer of task inputs and role prompts: `{{ name }}` values, result
// expressions that select other tasks' results by a TQL query (optionally narrowed by a JSON
// path), `readable( … )` for results a model reads as indented lines, and `{{{{ … }}}}` for a
// literal `{{ … }}`.
//
//   {{ topic }}                                   a template value
//   {{ results: task.label = proposal | summary }} results of the selected tasks, then a path
//   {{ readable(result: task.label = research) }}  a result as plain-text lines
//   {{ result_path: t-4 }}                         the absolute path of a result file
//   {{ result: task.label = {{ phase }} }}         one level of values inside the selector
//
// Rendering yields the text or fails at the first offending expression with a RenderError;
// nothing partial is returned. An unknown name is no error: the expression stays as written.
//
// The session seam. The renderer reads a session only through `ResultSource`: the tasks a
// query selects that have a result, and the session directory. The Tessary wires its
// `render_prompt` in a few lines:
//
//   struct TessaryResults final : prompt::ResultSource {
//     explicit TessaryResults(const Tessary& t) : t(t) {}
//     const Tessary& t;
//     std::vector<Task> result_tasks(const query::Query& q) const override {
//       return t.result_tasks(q);  // has a result, status defaulting to finished, query order
//     }
//     std::filesystem::path get_dir() const override { return t.get_dir(); }
//   };
//   std::expected<std::string, prompt::RenderError> Tessary::render_prompt(
//       std::string_view tmpl, const prompt::Values& values) const {
//     return prompt::render_prompt(tmpl, values, template_values(), TessaryResults(*this));
//   }
//
// `render_prompt` takes the shared values as a copy made by the caller once per render, so
// values set during a render are not seen by it; each result expression asks the source once.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/query/query.hpp"
#include "agents/tasks/task.hpp"
#include "json/value.hpp"
#include "prompts/prompt.hpp"

namespace tarnwick::prompts::prompt {

// A failed render: the offending expression (or, when the scan itself failed, the rest of the
// template after the opening braces) and the message. Callers show `message()` and report
// `expression()`; the "prompt_render_failed" event carries both.
class RenderError {
 public:
  RenderError(std::string expression, std::string message)
      : expression_(std::move(expression)), message_(std::move(message)) {}

  const std::string& expression() const { return expression_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const RenderError&, const RenderError&) = default;

 private:
  std::string expression_;
  std::string message_;
};

// A failure of one step of a result expression; becomes a RenderError's message.
struct ExpressionError {
  std::string text;
  const std::string& message() const { return text; }
};

// Ordered (name, value) pairs given by a caller; a later pair of a name replaces an earlier.
using Values = std::vector<std::pair<std::string, std::string>>;
// A session's shared template values.
using TemplateValues = std::map<std::string, std::string, std::less<>>;

// What a render needs of a session (see the header comment for the Tessary's adapter).
class ResultSource {
 public:
  virtual ~ResultSource() = default;
  // Copies of the tasks `query` selects that have a result, their status defaulting to
  // finished, in the query's order.
  virtual std::vector<Task> result_tasks(const query::Query& query) const = 0;
  // The session directory.
  virtual std::filesystem::path get_dir() const = 0;
};

enum class ResultKind { Result, Results, ResultPath, ResultPaths };

// "result", "results", "result_path", "result_paths".
std::string_view to_string(ResultKind kind);
inline bool is_path_kind(ResultKind kind) {
  return kind == ResultKind::ResultPath || kind == ResultKind::ResultPaths;
}
inline bool is_plural(ResultKind kind) {
  return kind == ResultKind::Results || kind == ResultKind::ResultPaths;
}

// `kind: selector | path`, pieces trimmed; the selector may hold nested `{{ name }}` values.
struct ResultExpression {
  ResultKind kind = ResultKind::Result;
  std::string selector;
  std::optional<std::string> path;  // present but possibly empty after a separator

  friend bool operator==(const ResultExpression&, const ResultExpression&) = default;
};

// Recognises a (trimmed) result expression: one of the four keywords before the first `:`,
// then the selector and an optional path after the first `|` that stands between white
// space (or white space and the end), outside quotes, parentheses and nested `{{ … }}`.
std::optional<ResultExpression> result_expression(std::string_view text);

struct Expanded {
  std::string text;
  bool had_nested = false;
};

// Replaces each nested `{{ name }}` of `text` by its value; a nested expression must be a
// plain known name.
std::expected<Expanded, ExpressionError> expand_nested(std::string_view text, const Lookup& lookup);

// The value of one selected task: its result, or for the path kinds its result file's
// absolute, symlink-free path as a JSON string.
std::expected<Json, ExpressionError> result_value(const ResultSource& tessary, const Task& task,
                                                  ResultKind kind);

// The values of the selected tasks: the first one's for singular kinds ("no matching result"
// without any), an array of all of them for plural kinds. The first failing task stops it.
std::expected<Json, ExpressionError> select_result(const ResultSource& tessary,
                                                   const std::vector<Task>& tasks, ResultKind kind);

// Expands, parses the path and the query, asks the source, selects and applies the path.
std::expected<Json, ExpressionError> resolve_result(const ResultSource& tessary,
                                                    const ResultExpression& expression,
                                                    const Lookup& lookup);

// A JSON value as indented plain-text lines for a model to read (each line starts with
// `indent` spaces): scalars as their JSON text, strings line by line, array elements after
// "- ", object members as "key: value" or "key:" and their lines; null and empty containers
// give no lines.
std::vector<std::string> readable_lines(const Json& value, std::size_t indent);

// The full renderer over an untrimmed template.
std::expected<std::string, RenderError> render_template(std::string_view template_text,
                                                        const ResultSource& tessary,
                                                        const Lookup& lookup);

// Trims the template (Unicode White_Space) and renders it, looking names up in `values`
// (the last pair of a name) and then in `shared`.
std::expected<std::string, RenderError> render_prompt(std::string_view template_text,
                                                      const Values& values,
                                                      const TemplateValues& shared,
                                                      const ResultSource& tessary);

}  // namespace tarnwick::prompts::prompt
