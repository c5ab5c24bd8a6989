/*
 * Checks the low-level template scanner: where an expression or a four-brace escape ends, and how
 * names in double braces are replaced by values. The scanning tests expect offsets counted from
 * just after the opening braces, so the opener is not part of the text passed in. The rendering
 * tests supply values as a list of pairs and as a lookup callback, and expect whatever cannot be
 * resolved to come back as written.
 */
#include "prompts/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::prompts::prompt {
namespace {

TEST(PromptExpressionEnd, FindsTheClosingBracesOrSaysWhyNot) {
  struct Case {
    const char* text;
    std::optional<std::size_t> end;  // meaningful when `error` is empty
    const char* error;
  };
  // In " {{ b }} }}" the inner pair closes at 6 and the outer braces start at 9, which is the
  // answer.
  const Case cases[] = {
      {" a }} rest", 3, ""},
      {"}}", 0, ""},
      {" {{ b }} }}", 9, ""},
      {R"( result: task.label = "x}}y" }})", 29, ""},
      {" result: task.input ~ {a} }}", 26, ""},
      {R"( 'it\'s }}' }})", 12, ""},
      {" } x }}", 5, ""},           // a single `}` at depth 0 is skipped
      {" \"{{ n }}\" }}", 11, ""},  // `{{` inside quotes still nests
      {" 'x}}' ", std::nullopt, ""},
      {" a } b", std::nullopt, ""},
      {" {a}} ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {" {{ {{ c }} }} }}", std::nullopt, "nested expressions may only be one level deep"},
      {" {{ b ", std::nullopt, "unclosed nested expression"},
  };
  for (const Case& c : cases) {
    const auto got = expression_end(c.text);
    // Running out of text is a successful result holding nullopt; only the nesting faults are
    // errors.
    if (*c.error != '\0') {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.end) << c.text;
    }
  }
}

TEST(PromptRenderValues, ReplacesNamesAndLeavesTheRestAsWritten) {
  // Of the two pairs called name the first wins, so Ada is expected.
  const std::vector<Pair> pairs = {
      {"name", "Ada"}, {"x", "{{ name }}"}, {"name", "Bea"}, {"empty", ""}};
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"Hi {{ name }}", "Hi Ada"},
      {"{{name}}", "Ada"},
      {"  {{\u00a0name\u3000}}  ", "  Ada  "},  // Unicode white space trimmed; template not
      {"Hi {{ who }}", "Hi {{ who }}"},
      {"{{who}} and {{  name  }}", "{{who}} and Ada"},
      {"{{ x }}", "{{ name }}"},  // values are not rendered again
      {"[{{ empty }}]", "[]"},
      {"{{{{ name }}}}", "{{ name }}"},
      {"{{{{a}}}} {{ name }}", "{{a}} Ada"},
      {"{{{{ name", "{{{{ name"},
      {"{{ name }} and {{ b", "{{ name }} and {{ b"},  // unclosed: template unchanged
      {"{{ {{ a }} {{ b }} }}", "{{ {{ a }} {{ b }} }}"},
      {"{{ 'name' }}", "{{ 'name' }}"},  // quoted forms are simply not found
      {"{{ {{ name }} }}", "{{ {{ name }} }}"},
      {"a } b }} { c", "a } b }} { c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(render_values(c.tmpl, pairs), c.want) << c.tmpl;
}

TEST(PromptRenderValues, LookupCanNoteWhatItSupplied) {
  bool any_non_empty = false;
  // An empty value still counts as found: a vanishes from the output, while c gets nullopt and
  // keeps its braces.
  const Lookup lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    if (name != "a" && name != "b") return std::nullopt;
    const std::string_view value = name == "a" ? "" : "B";
    any_non_empty = any_non_empty || !value.empty();
    return value;
  };
  EXPECT_EQ(render_values("{{ a }}{{ c }}", lookup), "{{ c }}");
  EXPECT_FALSE(any_non_empty);
  EXPECT_EQ(render_values("{{ a }}{{ b }}", lookup), "B");
  EXPECT_TRUE(any_non_empty);
}

TEST(PromptEscapeEnd, FirstFourClosingBraces) {
  // Of the six braces the first four form the closer, so the offset is 3; three braces alone are
  // not enough.
  EXPECT_EQ(escape_end(" a }}}}}}"), 3u);
  EXPECT_EQ(escape_end(" a }}} "), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::prompts::prompt
