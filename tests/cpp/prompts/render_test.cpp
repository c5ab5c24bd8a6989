/*
 * Exercises prompt rendering as a whole and then its helpers, with an in-memory result source in
 * place of a real session. A template is trimmed, plain names are filled from caller and shared
 * values, and result expressions become queries that FakeResults answers from its task list. What
 * it selects is narrowed by an optional JSON path and inserted as text, compact JSON, file paths
 * or readable lines. The fixture ties the fake to a temporary directory because path expressions
 * look at files on disk. The last tests call the formatting and parsing helpers directly to pin
 * down their rules.
 */
#include "json/json.hpp"
#include "prompts/render.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/query/rows.hpp"
#include "persistence/persistence.hpp"
#include "persistence/temp_dir.hpp"
#include "prompts/json_path.hpp"

namespace tarnwick::prompts::prompt {
namespace {

// A session of given tasks: selects like the Tessary does (status defaulting to finished,
// a result required) and keeps the insertion order.
class FakeResults final : public ResultSource {
 public:
  std::vector<Task> tasks;
  std::filesystem::path dir = "/nonexistent-session";
  // Counts the queries received, so a test can prove that the source was not consulted; mutable
  // because result_tasks is const.
  mutable int asked = 0;

  std::vector<Task> result_tasks(const query::Query& q) const override {
    ++asked;
    const query::Query widened =
        query::Query::and_task_result(query::Query::default_task_status(q, Status::Finished));
    std::vector<Task> out;
    for (const Task& t : tasks)
      if (query::Query::matches_task(widened, t)) out.push_back(t);
    // Sorting uses the widened query's own sort. Tests without one rely on equal tasks staying in
    // insertion order, as with t-3 before t-4.
    query::sort_tasks(widened.sort, out);
    return out;
  }
  std::filesystem::path get_dir() const override { return dir; }

  // The returned reference points into the vector, so the next add may invalidate it when the
  // storage grows.
  Task& add(std::string id, std::optional<std::string> label, std::optional<Json> result,
            Status status = Status::Finished) {
    Task t(Json("input"));
    t.set_id(std::move(id));
    t.set_label(std::move(label));
    t.set_result(std::move(result));
    t.set_status(status);
    tasks.push_back(std::move(t));
    return tasks.back();
  }
};

// Puts the source second so that both value sets can be left out; render_prompt takes it last.
std::expected<std::string, RenderError> render(std::string_view tmpl, const FakeResults& source,
                                               const Values& values = {},
                                               const TemplateValues& shared = {}) {
  return render_prompt(tmpl, values, shared, source);
}

TEST(RenderPrompt, ValuesTable) {
  struct Case {
    std::string_view name;
    std::string_view tmpl;
    Values values;
    TemplateValues shared;
    std::string_view want;
  };
  // Trimming happens before substitution. With " Ada " as the value, "  Hello {{ name }}  " first
  // loses its outer blanks and then becomes "Hello  Ada ", keeping the blanks that belong to the
  // value. Where a name is repeated, the later caller pair wins, unlike the pair list given to
  // render_values, where the first does; a shared value is used only when the caller has none.
  const Case cases[] = {
      {"trimmed template, values as they are",
       "  Hello {{ name }}  ",
       {{"name", " Ada "}},
       {},
       "Hello  Ada "},
      {"no spaces", "{{name}}!", {{"name", "Ada"}}, {}, "Ada!"},
      {"unknown kept", "{{ unknown }}", {}, {}, "{{ unknown }}"},
      {"unknown kept tight", "{{unknown}}", {}, {}, "{{unknown}}"},
      {"unknown kept with odd spacing", "a {{  x\t}} b", {}, {}, "a {{  x\t}} b"},
      {"shared value", "{{ topic }}", {}, {{"topic", "cats"}}, "cats"},
      {"caller wins over shared", "{{ topic }}", {{"topic", "dogs"}}, {{"topic", "cats"}}, "dogs"},
      {"later caller pair wins", "{{ a }}", {{"a", "1"}, {"a", "2"}}, {}, "2"},
      {"names are case-sensitive", "{{ Name }}", {{"name", "x"}}, {}, "{{ Name }}"},
      {"escape", "{{{{ name }}}}", {{"name", "Ada"}}, {}, "{{ name }}"},
      {"escape keeps inner text", "Write {{{{ a }} b }}}} now", {}, {}, "Write {{ a }} b }} now"},
      {"values not rendered again", "{{ a }}", {{"a", "{{ b }}"}, {"b", "no"}}, {}, "{{ b }}"},
      {"single braces and stray closers", "{ a } }} {x}", {}, {}, "{ a } }} {x}"},
      {"quoted closer inside expression", "[{{ \"x}}y\" }}]", {}, {}, "[{{ \"x}}y\" }}]"},
      {"empty value", "<{{ e }}>", {{"e", ""}}, {}, "<>"},
      {"multibyte text around", "é{{ a }}ü", {{"a", "ß"}}, {}, "éßü"},
  };
  FakeResults source;
  for (const Case& c : cases) {
    const auto got = render(c.tmpl, source, c.values, c.shared);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // One source serves the whole table, so a zero here covers every case: templates without result
  // expressions must not cause a query.
  EXPECT_EQ(source.asked, 0);
}

// Supplies a fixed set of tasks whose labels and results each set up a particular case, with the
// fake's session directory placed in the temporary one.
class RenderResults : public tarnwick::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base setup has to come first, since the next statement copies the inherited dir_.
    TempDirTest::SetUp();
    source_.dir = dir_;
    source_.add("t-1", "x", Json("done"));
    source_.add("t-2", "doc", Json::parse(R"({"a": [1, 2], "items": ["first", "second"]})"));
    // Two tasks share this label on purpose: result takes only the first, p1, while results
    // returns both in this order.
    source_.add("t-3", "proposal", Json::parse(R"({"summary": "p1", "id": 3})"));
    source_.add("t-4", "proposal", Json::parse(R"({"summary": "p2", "id": 4})"));
    source_.add("t-5", "research", Json::parse(R"({"notes": "one\ntwo"})"));
    // This label and the one of t-8 contain characters that also have a meaning in templates. They
    // can be selected only if quoted braces do not end the expression and a pipe without blanks
    // does not start a path.
    source_.add("t-6", "x}}y", Json("quoted"));
    source_.add("t-7", "todo-only", Json("unfinished"), Status::Todo);
    source_.add("t-8", "x|items", Json("piped label"));
  }
  FakeResults source_;
};

TEST_F(RenderResults, ExpressionsTable) {
  struct Case {
    std::string_view name;
    std::string_view tmpl;
    std::string_view want;
  };
  // A string result is inserted as its bare text, anything else as compact JSON. For task.label =
  // doc | items[0] the selector finds t-2, the path picks "first", and the quotes are dropped; the
  // path a on the same task gives [1,2]. A path that leads nowhere yields null and an empty
  // results yields [], so neither is an error.
  const Case cases[] = {
      {"string result as its text", "{{ result: t-1 }}", "done"},
      {"other result as compact JSON", "{{ result: t-2 | a }}", "[1,2]"},
      {"whole object compact, sorted keys", "{{ result: task.label = proposal }}",
       R"({"id":3,"summary":"p1"})"},
      {"results in selection order", "{{ results: task.label = proposal }}",
       R"([{"id":3,"summary":"p1"},{"id":4,"summary":"p2"}])"},
      {"results narrowed by a path", "{{ results: task.label = proposal | [*].summary }}",
       R"(["p1","p2"])"},
      {"path picks a string", "{{ result: task.label = doc | items[0] }}", "first"},
      {"pipe without white space is part of the selector", "{{ result: task.label = x|items }}",
       "piped label"},
      {"path leading nowhere", "{{ result: t-2 | nope }}", "null"},
      {"empty results", "{{ results: task.label = none }}", "[]"},
      {"status defaults to finished", "{{ results: task.label = todo-only }}", "[]"},
      {"explicit status widens", "{{ result: task.label = todo-only AND task.status = todo }}",
       "unfinished"},
      {"quoted closer in the selector", R"({{ result: task.label = "x}}y" }})", "quoted"},
      {"nested value in the selector", "{{ result: task.label = {{ phase }} }}",
       R"({"notes":"one\ntwo"})"},
      {"text around expressions", "A {{ result: t-1 }} B {{ results: task.label = none }} C",
       "A done B [] C"},
      {"result inserted as is", "{{ result: task.label = {{ phase }} | notes }}", "one\ntwo"},
  };
  for (const Case& c : cases) {
    // The phase value feeds the nested cases: {{ phase }} turns the selector into task.label =
    // research, which finds t-5. Cases that do not mention it are unaffected.
    const auto got = render(c.tmpl, source_, {{"phase", "research"}});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(RenderResults, ResultPaths) {
  // Path expressions require the result file to exist, so one is created for each task selected
  // below. Its content does not matter here, because the path is inserted and not the result.
  for (const char* id : {"t-1", "t-3", "t-4"}) {
    ASSERT_TRUE(persistence::write_atomic(task::result_path(dir_, id), "{}").has_value());
  }
  // The session directory reached through a symbolic link: the path is resolved.
  const std::filesystem::path link = dir_ / "link";
  std::filesystem::create_directory_symlink(dir_, link);
  source_.dir = link;
  // The expected paths start from the canonical directory, which also covers a temporary directory
  // that itself lies behind a link.
  const std::string real = std::filesystem::canonical(dir_).string();

  const auto one = render("{{ result_path: t-1 }}", source_);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(*one, real + "/tasks/t-1/result.json");

  // Several paths come out as a compact JSON array in selection order, t-3 before t-4, where the
  // singular form gives a bare string.
  const auto many = render("{{ result_paths: task.label = proposal }}", source_);
  ASSERT_TRUE(many.has_value()) << many.error().message();
  EXPECT_EQ(*many, json::compact(Json::array(
                       {real + "/tasks/t-3/result.json", real + "/tasks/t-4/result.json"})));
}

TEST_F(RenderResults, ErrorsTable) {
  // The result file of t-2 is a folder; t-1 has none.
  std::filesystem::create_directories(task::result_path(dir_, "t-2"));
  // A missing file cannot be made canonical, so its error names the path as built from dir_. The
  // folder of t-2 does exist, and its error names the resolved path.
  const std::string missing = (dir_ / "tasks" / "t-1" / "result.json").string();
  const std::string folder = std::filesystem::canonical(task::result_path(dir_, "t-2")).string();
  // The expected texts are taken from the path and query parsers themselves. The table thus checks
  // that render_prompt passes their messages on unchanged, without fixing their wording here.
  const std::string path_error = JsonPath::parse("[").error().message();
  const std::string query_error = query::Query::create("task.nope = 1").error().message();
  const std::string blank_error = query::Query::create("").error().message();

  struct Case {
    std::string_view tmpl;
    std::string expression;
    std::string message;
  };
  // The reported expression depends on how far scanning got. If no end was found, it is everything
  // after the opening braces, untrimmed: "a {{ name" reports " name". Once the end is known it is
  // the trimmed inside, so "{{ results:   }}" reports "results:". Unlike render_values, which
  // returns an unclosed template unchanged, render_prompt fails on it. The phase value is
  // supplied, so {{ {{ phase }} }} fails for its position and not for an unknown name.
  const Case cases[] = {
      {"a {{{{ name }}", " name }}", "unclosed escaped expression"},
      {"a {{ name", " name", "unclosed expression or quoted value"},
      {"{{ 'x}} ", " 'x}}", "unclosed expression or quoted value"},
      {"{{ result: {{ {{ a }} }} }}", " result: {{ {{ a }} }} }}",
       "nested expressions may only be one level deep"},
      {"{{ a {{ b", " a {{ b", "unclosed nested expression"},
      {"{{ readable(result: t-1 }}", "readable(result: t-1", "unclosed readable call"},
      {"{{ readable( }}", "readable(", "unclosed readable call"},
      {"{{ readable(name) }}", "readable(name)",
       "readable expects a result: or results: expression"},
      {"{{ readable(result_path: t-1) }}", "readable(result_path: t-1)",
       "readable expects a result: or results: expression"},
      {"{{ {{ phase }} }}", "{{ phase }}",
       "nested values are only supported inside result expressions"},
      {"{{ result: task.label = {{ }} }}", "result: task.label = {{ }}",
       "nested expressions must name a template value"},
      {"{{ result: task.label = {{ result: t-1 }} }}", "result: task.label = {{ result: t-1 }}",
       "nested expressions must name a template value"},
      {"{{ result: task.label = {{ readable(x) }} }}", "result: task.label = {{ readable(x) }}",
       "nested expressions must name a template value"},
      {"{{ result: task.label = {{ other }} }}", "result: task.label = {{ other }}",
       "unknown nested template value `other`"},
      {"{{ result_path: t-1 | a }}", "result_path: t-1 | a",
       "JSON paths require result: or results:"},
      {"{{ result_paths: t-1 | a }}", "result_paths: t-1 | a",
       "JSON paths require result: or results:"},
      {"{{ result: t-1 | [ }}", "result: t-1 | [", path_error},
      {"{{ result: task.nope = 1 }}", "result: task.nope = 1", query_error},
      {"{{ results:   }}", "results:", blank_error},
      {"{{ result: task.label = none }}", "result: task.label = none", "no matching result"},
      {"{{ readable(result: task.label = none) }}", "readable(result: task.label = none)",
       "no matching result"},
      {"{{ result_path: t-1 }}", "result_path: t-1",
       "cannot access result file `" + missing + "`: No such file or directory (os error 2)"},
      {"{{ result_paths: t-1 }}", "result_paths: t-1",
       "cannot access result file `" + missing + "`: No such file or directory (os error 2)"},
      {"{{ result_path: t-2 }}", "result_path: t-2", "result path `" + folder + "` is not a file"},
      // The first failure stops the render, even after good output.
      {"ok {{ result: t-1 }} {{ result: task.label = none }}", "result: task.label = none",
       "no matching result"},
  };
  for (const Case& c : cases) {
    const auto got = render(c.tmpl, source_, {{"phase", "research"}});
    // Dereferencing got in the message is valid, because the message is built only when a value is
    // present.
    ASSERT_FALSE(got.has_value()) << c.tmpl << " rendered " << *got;
    EXPECT_EQ(got.error().message(), c.message) << c.tmpl;
    EXPECT_EQ(got.error().expression(), c.expression) << c.tmpl;
  }
}

TEST_F(RenderResults, ReadableOutput) {
  // These tasks add to the ones from SetUp, so the table can also select t-1 and the two
  // proposals.
  source_.add("t-10", "empty-array", Json::array());
  source_.add("t-11", "empty-object", Json::object());
  source_.add("t-12", "example", Json::parse(R"({"items": [{"id": 1, "tags": ["a", "b"]},
      "two\nlines"], "note": "x\ny", "skip": null})"));
  struct Case {
    std::string_view tmpl;
    std::string_view want;
  };
  // In the first two cases the square brackets belong to the template: an empty array or object
  // renders as nothing, leaving "[]". In the larger example the null member is left out, and
  // continuation lines align with the text above them, so y is indented by six blanks, the width
  // of "note: ".
  const Case cases[] = {
      {"[{{ readable(result: task.label = empty-array) }}]", "[]"},
      {"[{{ readable(result: task.label = empty-object) }}]", "[]"},
      {"{{ readable(result: t-1) }}", "done"},
      {"{{ readable( result: task.label = example ) }}",
       "items:\n  - id: 1\n    tags:\n      - a\n      - b\n  - two\n    lines\nnote: x\n      y"},
      {"{{ readable(results: task.label = proposal | [*].summary) }}", "- p1\n- p2"},
      {"{{ readable(results: task.label = none) }}", ""},
  };
  for (const Case& c : cases) {
    const auto got = render(c.tmpl, source_);
    ASSERT_TRUE(got.has_value()) << c.tmpl << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST(ReadableLines, Table) {
  struct Case {
    std::string_view name;
    std::string_view json;
    // Number of blanks placed before every line, including lines that are otherwise empty.
    std::size_t indent;
    std::vector<std::string> want;
  };
  // Nulls, empty arrays and empty objects give no line, and an array or object leaves out such
  // members; an empty string does give one, so indent 3 yields three blanks. CR LF counts as one
  // break and a final line feed adds no line. Nested values go two columns deeper: [[1, [2, 3]],
  // 4] gives a lone "-", then "  - 1", "  -" and the inner items at four. An object inside an
  // array starts on the dash line itself. Continuation lines are padded by characters and not
  // bytes: "ßé" is four bytes, yet "b" gets 2 + 2 blanks.
  const Case cases[] = {
      {"null", "null", 0, {}},
      {"empty array", "[]", 0, {}},
      {"empty object", "{}", 4, {}},
      {"true", "true", 0, {"true"}},
      {"integer indented", "42", 2, {"  42"}},
      {"float", "1.5", 0, {"1.5"}},
      {"empty string", R"("")", 3, {"   "}},
      {"string", R"("hi")", 0, {"hi"}},
      {"lines, CR LF, final LF", "\"a\\r\\nb\\n\\nc\\n\"", 1, {" a", " b", " ", " c"}},
      {"lone CR kept", "\"a\\rb\"", 0, {"a\rb"}},
      {"only a line feed", "\"\\n\"", 0, {""}},
      {"array of scalars", R"([1, "s", false])", 0, {"- 1", "- s", "- false"}},
      {"array skips empties", R"([null, [], {}, 1])", 0, {"- 1"}},
      {"array with empty string", R"(["", "x"])", 0, {"- ", "- x"}},
      {"nested arrays",
       R"([[1, [2, 3]], 4])",
       0,
       {"-", "  - 1", "  -", "    - 2", "    - 3", "- 4"}},
      {"array of multi-line string", R"(["a\nb"])", 2, {"  - a", "    b"}},
      {"array of objects",
       R"([{"a": 1, "b": "x"}, {"c": [true]}])",
       0,
       {"- a: 1", "  b: x", "- c:", "    - true"}},
      {"object members", R"({"b": 2, "a": "x", "c": null, "d": [], "e": {}})", 0, {"a: x", "b: 2"}},
      {"object empty string keeps the blank", R"({"k": ""})", 0, {"k: "}},
      {"object multi-line string lines up",
       R"({"key": "one\ntwo\nthree"})",
       2,
       {"  key: one", "       two", "       three"}},
      {"key width counts characters", R"({"ßé": "a\nb"})", 0, {"ßé: a", "    b"}},
      {"nested object",
       R"({"o": {"p": {"q": 1}, "r": "s"}})",
       0,
       {"o:", "  p:", "    q: 1", "  r: s"}},
      {"object with array member",
       R"({"list": [1, [2]]})",
       0,
       {"list:", "  - 1", "  -", "    - 2"}},
      {"keys as they are", R"({"a \"q\"": 1})", 0, {"a \"q\": 1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readable_lines(Json::parse(c.json), c.indent), c.want) << c.name;
  }
}

TEST(ResultExpression, Table) {
  using K = ResultKind;
  struct Case {
    std::string_view text;
    // Empty when the text is not a result expression at all, as with an unknown or wrongly cased
    // keyword or no colon.
    std::optional<ResultExpression> want;
  };
  // A pipe separates the path only with white space before it, and white space or the end of the
  // text after it, outside quotes, parentheses and nested braces. The first such pipe splits, so
  // "a | b | c" gives selector a and path "b | c". A trailing pipe gives an empty path, which
  // differs from nullopt, meaning no path was written. A stray closing parenthesis does not hide a
  // later pipe.
  const Case cases[] = {
      {"result: t-1", ResultExpression{K::Result, "t-1", std::nullopt}},
      {"results :  a = b  ", ResultExpression{K::Results, "a = b", std::nullopt}},
      {"result_path: t-1", ResultExpression{K::ResultPath, "t-1", std::nullopt}},
      {"result_paths: x", ResultExpression{K::ResultPaths, "x", std::nullopt}},
      {"result: a | b.c", ResultExpression{K::Result, "a", "b.c"}},
      {"result: a |", ResultExpression{K::Result, "a", ""}},
      {"result: a|b", ResultExpression{K::Result, "a|b", std::nullopt}},
      {"result: a |b", ResultExpression{K::Result, "a |b", std::nullopt}},
      {"result: a| b", ResultExpression{K::Result, "a| b", std::nullopt}},
      {"result: |a", ResultExpression{K::Result, "|a", std::nullopt}},
      {"result: a\u00a0|\u00a0b", ResultExpression{K::Result, "a", "b"}},
      {"result: a = \"x | y\" | p", ResultExpression{K::Result, "a = \"x | y\"", "p"}},
      {"result: a = 'it\\' | s' | p", ResultExpression{K::Result, "a = 'it\\' | s'", "p"}},
      {"result: a IN (x | y) | p", ResultExpression{K::Result, "a IN (x | y)", "p"}},
      {"result: a = {{ v | w }} | p", ResultExpression{K::Result, "a = {{ v | w }}", "p"}},
      {"result: a | b | c", ResultExpression{K::Result, "a", "b | c"}},
      {"result: a ) | p", ResultExpression{K::Result, "a )", "p"}},
      {"Result: t-1", std::nullopt},
      {"resultz: t-1", std::nullopt},
      {"result t-1", std::nullopt},
      {"name", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_expression(c.text), c.want) << c.text;
  }
}

TEST(ExpandNested, ReplacesAndReports) {
  // The name b is known but empty, which must be told apart from an unknown name, for which the
  // lookup returns nullopt.
  const Lookup lookup = [](std::string_view name) -> std::optional<std::string_view> {
    if (name == "a") return "1";
    if (name == "b") return "";
    return std::nullopt;
  };
  auto plain = expand_nested("x = y", lookup);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text, "x = y");
  EXPECT_FALSE(plain->had_nested);

  // The middle value is empty, so only the two dashes remain between the ones: "1" + "-" + "" +
  // "-" + "1".
  auto two = expand_nested("{{a}}-{{ b }}-{{  a }}", lookup);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->text, "1--1");
  EXPECT_TRUE(two->had_nested);

  EXPECT_EQ(expand_nested("x {{ a", lookup).error().message(), "unclosed nested expression");
  // The unbalanced text is reported as a bad name and not as unclosed, although only one of its
  // two openers has a closer.
  EXPECT_EQ(expand_nested("{{ {{ a }}", lookup).error().message(),
            "nested expressions must name a template value");
}

}  // namespace
}  // namespace tarnwick::prompts::prompt
