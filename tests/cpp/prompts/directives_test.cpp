/*
 * Checks the built-in directive texts and the store that lets a caller override them. The texts
 * come from nine documents, which entries() splits into named sections and which together hold the
 * hundred names of one table shared by all threads. DirectiveStore looks in its own overrides
 * first and falls back to the built-in text, and a copied store shares those overrides until one
 * side is changed. A handful of texts are compared byte for byte, so a change of wording there
 * needs a change here.
 */
#include "prompts/directives.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tarnwick::prompts {
namespace {

TEST(Directives, EveryThreadSeesTheOneTable) {
  // Each thread writes only its own slot in a vector that is sized beforehand, so no lock is
  // needed; joining before the comparison makes the writes visible here.
  std::vector<const directives::Table*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &directives::directives(); });
  for (auto& t : threads) t.join();
  for (const auto* table : seen) EXPECT_EQ(table, seen.front());
}

TEST(Directives, AHundredTextsInNineDocuments) {
  struct Group {
    std::size_t count;
    const char* first;
    const char* last;
  };
  // One row for each document, in document order, with its first and last name. The counts add up
  // to 100, so adding or removing a text means changing its row and the two totals at the end of
  // the test.
  const Group groups[] = {
      {8, "reply_rejected", "knowledge_index_truncated"},
      {6, "tool_not_found", "tool_output_offloaded"},
      {21, "edit_file_read_failed", "path_hint_working_directory"},
      {12, "command_cancelled", "command_flag_not_allowed"},
      {11, "grep_cancelled", "code_constraint_regex_rejected"},
      {12, "fetch_too_long", "fetch_redirect_location_missing"},
      {3, "knowledge_page_not_found", "knowledge_remove_failed"},
      {8, "tessary_unavailable", "task_transition_rejected"},
      {19, "schema_false_rejected", "schema_hint_quote"},
  };
  const auto documents = directives::documents();
  ASSERT_EQ(documents.size(), std::size(groups));
  // Collects names across the documents; a name used in two of them would leave fewer than 100
  // here.
  std::set<std::string_view> names;
  for (std::size_t g = 0; g < documents.size(); ++g) {
    const std::string_view document = documents[g];
    // The first line of a document is its comment; without a line break, find() gives npos and the
    // whole document is taken.
    const std::string_view comment = document.substr(0, document.find('\n'));
    EXPECT_TRUE(comment.starts_with("<!-- ") && comment.ends_with(" -->")) << comment;
    const auto entries = directives::entries(document);
    ASSERT_EQ(entries.size(), groups[g].count) << comment;
    EXPECT_EQ(entries.front().first, groups[g].first) << comment;
    EXPECT_EQ(entries.back().first, groups[g].last) << comment;
    for (const auto& [name, text] : entries) {
      names.insert(name);
      EXPECT_FALSE(text.empty()) << name;
      EXPECT_NE(text.front(), '\n') << name;
      EXPECT_NE(text.back(), '\n') << name;
      EXPECT_EQ(text.find("<!--"), std::string_view::npos) << name;
    }
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(directives::directives().size(), 100u);
}

TEST(Directives, WholeTextsByteForByte) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Adjacent string literals join without a separator, so the line splits here add nothing to a
  // text; just the written escapes are line breaks. Placeholders stay unfilled, since find() does
  // not render.
  const Case cases[] = {
      {"reply_rejected",
       "Your previous reply was not accepted.\n\n{{ detail }}\n\nDo not write any text. Your next "
       "reply must be a tool call only."},
      {"summary_requested",
       "Respond with plain text only. Do not call any tools: a tool call is rejected and wastes "
       "your only turn.\n\nSummarize the conversation above so the agent can continue the same "
       "task without losing context. Cover every section that applies:\n\n"
       "1. Primary request and intent\n"
       "2. Key technical concepts\n"
       "3. Files and code sections examined, modified, or created, with full snippets where they "
       "matter\n"
       "4. Errors encountered and how they were fixed\n"
       "5. Problem solving and ongoing troubleshooting\n"
       "6. All non-tool-result messages from the user, verbatim where their wording matters\n"
       "7. Pending tasks\n"
       "8. Current work: what was being worked on immediately before this summary\n"
       "9. Next step: quote directly from the most recent messages so the language stays "
       "anchored\n\n"
       "Reply with the summary only. Do not call any tools."},
      {"tool_output_offloaded",
       "Output too large ({{ size }}). Full output saved to: {{ path }}\nPreview (first {{ "
       "preview_size }}):\n{{ preview }}"},
      {"read_file_path_is_directory_with_entries",
       "'{{ path }}' is a directory, not a file. Read one of its entries by appending the name to "
       "the path:\n  {{ entries }}"},
      {"grep_pattern_rejected",
       "Search failed: {{ error }}. `pattern` is a regular expression. To find a call or code "
       "shape, use `syntax: \"code\"` (`Name(...)`); otherwise escape the metacharacters."},
      {"code_constraint_metavariable_unknown",
       "`constraints` names ${{ name }}, which `pattern` does not declare. Constrain a "
       "metavariable the pattern writes."},
      {"command_flag_not_allowed",
       "Command '{{ command }}' carries the flag '{{ flag }}', which tool '{{ tool }}' does not "
       "allow. Allowed flags: {{ allowed }}, and no other."},
      {"tool_output_empty", "({{ tool }} completed with no output)"},
      {"task_query_invalid", "{{ error }}"},
      {"schema_hint_quote", "send the value quoted"},
  };
  for (const Case& c : cases) EXPECT_EQ(directives::find(c.name), c.text) << c.name;
}

TEST(Directives, DocumentSplittingRule) {
  struct Case {
    const char* label;
    const char* document;
    std::vector<std::pair<std::string_view, std::string_view>> want;
  };
  // A section opens at a line break followed by two hashes and a blank, and its name runs to the
  // end of that line. So a heading at the very start of a document opens nothing, and neither do
  // "##a" or "### b". Line breaks around a text go while spaces stay, such as those before "one"
  // and after "two" in the first row.
  const Case cases[] = {
      {"comment dropped, line breaks trimmed, inner blank lines and spaces kept",
       "<!-- c -->\n\n## a\n\n  one\n\ntwo  \n\n\n## b\nx\n",
       {{"a", "  one\n\ntwo  "}, {"b", "x"}}},
      {"name trimmed of white space", "\n##  name \t\ntext", {{"name", "text"}}},
      {"a section without a line break is dropped", "intro\n## a\ntext\n## b", {{"a", "text"}}},
      {"only line break, two hashes, blank opens a section",
       "\n##a\nx\n### b\ny\n## c\nz",
       {{"c", "z"}}},
      {"text before the first section is dropped", "## a\nx", {}},
      {"empty text kept as empty", "\n## a\n\n\n## b\ny", {{"a", ""}, {"b", "y"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(directives::entries(c.document), c.want) << c.label;
}

TEST(Directives, BuiltInRendering) {
  struct Case {
    const char* label;
    const char* name;
    std::vector<Pair> pairs;
    const char* want;
  };
  // A value is inserted once and not scanned again: the value of error holds its own placeholder,
  // which still comes out as written. An unknown name is taken as the template itself, so it
  // renders with the pairs given.
  const Case cases[] = {
      {"all values",
       "tool_timed_out",
       {{"tool", "grep"}, {"milliseconds", "1500"}},
       "Tool `grep` timed out after 1500ms."},
      {"missing value stays as written",
       "tool_timed_out",
       {{"tool", "grep"}},
       "Tool `grep` timed out after {{ milliseconds }}ms."},
      {"extra pairs ignored",
       "schema_string_too_short",
       {{"length", "1"}, {"min", "2"}, {"max", "9"}},
       "string length 1 is below minimum 2"},
      {"first pair of a name wins",
       "schema_property_missing",
       {{"name", "a"}, {"name", "b"}},
       "missing required property `a`"},
      {"values not rendered again",
       "task_query_invalid",
       {{"error", "bad {{ error }}"}},
       "bad {{ error }}"},
      {"unknown name renders as itself", "no_such_directive", {}, "no_such_directive"},
      {"unknown name is itself rendered", "see {{ x }}", {{"x", "y"}}, "see y"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(directives::built_in(c.name, std::span<const Pair>(c.pairs)), c.want) << c.label;
}

TEST(DirectiveStore, OverridesWinAndNeverFail) {
  DirectiveStore store;
  store.set("tool_output_empty", "nothing from {{ tool }}");
  // Storing a text that cannot be rendered is accepted; render() then gives it back as written,
  // even with a value for the name.
  store.set("broken", "{{ unclosed");
  store.set("custom", "  keep {{ me }} \n");
  EXPECT_EQ(store.render("tool_output_empty", {{"tool", "glob"}}), "nothing from glob");
  // Only overrides count here, so a name with just a built-in text gives nullopt, while render()
  // on the next line falls back to it.
  EXPECT_EQ(store.render_override("tool_timed_out", {{"tool", "glob"}}), std::nullopt);
  EXPECT_EQ(store.render("tool_timed_out", {{"tool", "glob"}, {"milliseconds", "5"}}),
            "Tool `glob` timed out after 5ms.");
  EXPECT_EQ(store.render("broken", {{"unclosed", "x"}}), "{{ unclosed");
  EXPECT_EQ(store.render("custom", {{"me", "it"}}), "  keep it \n");  // kept as given
  // Overrides do not reach the built-in lookup.
  EXPECT_EQ(directives::built_in("tool_output_empty", {{"tool", "glob"}}),
            "(glob completed with no output)");

  // Setting a name again replaces its text, so three names remain: tool_output_empty, broken and
  // custom.
  store.set("tool_output_empty", "again {{ tool }}");
  EXPECT_EQ(store.render("tool_output_empty", {{"tool", "glob"}}), "again glob");
  EXPECT_EQ(store.overrides().size(), 3u);
}

TEST(DirectiveStore, ChangesCopyASharedStore) {
  DirectiveStore agent;
  agent.set("tool_output_empty", "first");
  const DirectiveStore handed_out = agent;  // a tool context's copy
  EXPECT_TRUE(agent.shares_with(handed_out));

  // The first change after the copy must give agent its own overrides, or the copy handed out
  // would change as well.
  agent.set("tool_output_empty", "second");
  agent.set("other", "x");
  EXPECT_FALSE(agent.shares_with(handed_out));
  // The copy still answers with what it held when it was made, and does not know the name added
  // later.
  EXPECT_EQ(handed_out.render("tool_output_empty", {}), "first");
  EXPECT_EQ(handed_out.find("other"), std::nullopt);
  EXPECT_EQ(agent.render("tool_output_empty", {}), "second");
}

}  // namespace
}  // namespace tarnwick::prompts
