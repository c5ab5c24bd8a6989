/*
 * Checks the text rules of a single page with no store on disk: how a title turns into a slug, how
 * a page is rendered with its front matter and parsed back, and how times, headings, paths and
 * errors are worded. Larger tests run a table through one function and label failures with the
 * input or the case name. Rendering and parsing are first checked apart against literal text, then
 * fed into each other to show that a page stops changing after its first save.
 */
#include "agents/knowledge/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::knowledge {
namespace {

TEST(NormalizeSlug, Table) {
  struct Case {
    std::string in;
    // An error is coded as an empty string, which works because a successful slug is never
    // expected to be empty.
    std::string out;  // empty: the error
  };
  // The lengths sit around the limit of 60 characters. A longer slug goes back to the last hyphen
  // inside the limit, so "abc-" with 60 d's gives "abc" and not a cut word. Without a hyphen it is
  // cut at 60, as the 70 a's show. A slug of exactly 60, such as 30 a's, a hyphen and 29 b's,
  // stays whole.
  const std::string a59(59, 'a'), a60(60, 'a'), a70(70, 'a'), b10(10, 'b'), d60(60, 'd');
  const std::vector<Case> cases = {
      {"Deployment Config", "deployment-config"},
      {"pkg/utils.py", "pkg-utils-py"},
      {"  --Hello__World--  ", "hello-world"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n-code"},  // Ünïcode
      {"!!!", ""},
      {"", ""},
      {"a\xFF"
       "b",
       "a-b"},  // an ill-formed byte is one character
      {"ABC123", "abc123"},
      {a59 + "-" + b10, a59},
      {a70, a60},
      {"abc-" + d60, "abc"},
      {a60 + "-", a60},
      {a60, a60},
      {std::string(30, 'a') + "-" + std::string(29, 'b'),
       std::string(30, 'a') + "-" + std::string(29, 'b')},
  };
  for (const auto& c : cases) {
    auto got = normalize_slug(c.in);
    if (c.out.empty()) {
      // ASSERT ends the test here, so error() below is read just when there is an error.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().kind(), KnowledgeError::Kind::Invalid);
      EXPECT_EQ(got.error().message(), "Slug must not be empty");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(Timestamp, Table) {
  EXPECT_EQ(format_timestamp(1'700'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  // Times before the epoch are clamped to it.
  EXPECT_EQ(format_timestamp(-5), "1970-01-01T00:00:00Z");
  // 2000 is a leap year although it divides by 100, so the day after February 28 is the 29th.
  EXPECT_EQ(format_timestamp(951'782'400), "2000-02-29T00:00:00Z");
  // A year past 9999 takes a fifth digit; it is neither clamped nor cut.
  EXPECT_EQ(format_timestamp(253'402'300'800), "10000-01-01T00:00:00Z");
}

TEST(RenderPage, TagsLineOnlyWithTags) {
  // Without tags the line is left out entirely, not written as an empty list.
  EXPECT_EQ(render_page_at(1'700'000'000, "Knowledge", "d", "body", {}),
            "---\ntype: Knowledge\ndescription: d\ntimestamp: 2023-11-14T22:13:20Z\n---\nbody\n");
  // The renderer writes the description with its edge spaces; trimming happens when the store
  // saves. An empty body still gets its line feed, hence the blank last line.
  EXPECT_EQ(render_page_at(1'700'000'000, "Note", " x ", "", {"a", "b"}),
            "---\ntype: Note\ndescription:  x \ntimestamp: 2023-11-14T22:13:20Z\ntags: [a, b]\n"
            "---\n\n");
  // Now-stamped pages carry a well-formed timestamp line.
  const std::string now = render_page("K", "d", "c", {});
  ASSERT_TRUE(now.starts_with("---\ntype: K\ndescription: d\ntimestamp: "));
  // The label "timestamp: " takes 11 characters and the time 20, so the six characters after them
  // must be the end of the header and the content. This checks the length of the time without
  // knowing the clock. The assertion above makes sure that find succeeds.
  EXPECT_EQ(now.substr(now.find("timestamp: ") + 11 + 20, 6), "\n---\nc");
}

TEST(ParsePage, Table) {
  struct Case {
    std::string name;
    std::string text;
    ParsedPage want;
  };
  // The header ends at the first later line that begins with three dashes, and just one line feed
  // directly after them is dropped. So "----\nx" leaves "-\nx", and a carriage return after the
  // dashes stays in the content. With no closing line the whole text is content, and a missing or
  // empty type falls back to "Knowledge".
  const std::vector<Case> cases = {
      {"no front matter", "# Setup\nrun it\n", {"Knowledge", "", "# Setup\nrun it\n", {}}},
      {"leading space kept without front matter", "  \nplain", {"Knowledge", "", "  \nplain", {}}},
      {"lone opening line", "---\ntype: X\nbody", {"Knowledge", "", "---\ntype: X\nbody", {}}},
      {"empty header and content", "---\n---\n", {"Knowledge", "", "", {}}},
      {"ends at the closing line", "---\ntype: A\n---", {"A", "", "", {}}},
      {"rendered page",
       "---\ntype: Note\ndescription: One line\ntimestamp: 2023-11-14T22:13:20Z\ntags: [a, "
       "b]\n---\n"
       "body\n",
       {"Note", "One line", "body\n", {"a", "b"}}},
      {"leading white space before the header", "\n \n---\ntype: T\n---\nx", {"T", "", "x", {}}},
      {"empty type", "---\ntype:\n---\nx", {"Knowledge", "", "x", {}}},
      {"keys are case-sensitive", "---\nType: Note\n---\nx", {"Knowledge", "", "x", {}}},
      {"later description line wins",
       "---\ndescription: first\nsummary: second\n---\n",
       {"Knowledge", "second", "", {}}},
      {"later summary loses to later description",
       "---\nsummary: s\ndescription: d\n---\n",
       {"Knowledge", "d", "", {}}},
      {"tags with empty pieces",
       "---\ntags: [ a , , b ]\n---\n",
       {"Knowledge", "", "", {"a", "b"}}},
      {"bare tag", "---\ntags: x\n---\n", {"Knowledge", "", "", {"x"}}},
      {"doubled brackets", "---\ntags: [[a]]\n---\n", {"Knowledge", "", "", {"a"}}},
      {"no tags", "---\ntags: []\n---\n", {"Knowledge", "", "", {}}},
      {"quotes stay", "---\ntags: [\"a\"]\n---\n", {"Knowledge", "", "", {"\"a\""}}},
      {"fourth dash is content", "---\ntype: A\n----\nx", {"A", "", "-\nx", {}}},
      {"description cut by a second header line",
       "---\ndescription: A\n---\nB\n---\n",
       {"Knowledge", "A", "B\n---\n", {}}},
      {"carriage returns",
       "---\r\ntype: N\r\ndescription: D\r\n---\r\nbody\r\n",
       {"N", "D", "\r\nbody\r\n", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_page(c.text), c.want) << c.name;
}

// The body gains a line feed only when it has none, so a page read back saves as it was
// read: the content no longer grows by a line feed on every save.
TEST(ParsePage, ASavedPageReadsBackAsItSaves) {
  struct Case {
    std::string content, read;  // saved, and read back
  };
  const Case cases[] = {
      {"body", "body\n"},
      {"body\n", "body\n"},
      {"body\n\n\n", "body\n\n\n"},
      {"\nbody", "\nbody\n"},
      {"\r\nbody\r\n", "\r\nbody\r\n"},
      {"---\nbody", "---\nbody\n"},
      {"a\r", "a\r\n"},
  };
  for (const Case& c : cases) {
    std::string content = c.content;
    for (int cycle = 1; cycle <= 3; ++cycle) {
      // The result feeds the next cycle, so a line feed added on each save would show by cycle 2.
      // "body" becomes "body\n" in cycle 1 and must then stay. Content that starts with "---"
      // survives because the header's own closing line comes first.
      content = parse_page(render_page("K", "d", content, {})).content;
      EXPECT_EQ(content, c.read) << testing::PrintToString(c.content) << " cycle " << cycle;
    }
  }
}

TEST(ExtractH1Summary, Table) {
  // A heading needs one hash and then a space, so "#Direct", "##" and a lone "#" do not count.
  // Indentation is allowed, the first match wins, and the title is trimmed, carriage return
  // included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain\n# Title \nmore", "Title"}, {"## Two\n#Direct\n#\n", "(no summary)"},
      {"   # Indented\n", "Indented"},    {"", "(no summary)"},
      {"# First\n# Second", "First"},     {"#  spaced  \r\n", "spaced"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(extract_h1_summary(body), want) << body;
}

TEST(PagePath, JoinsPagesAndSlug) {
  EXPECT_EQ(page_path("store", "a-b"), std::filesystem::path("store/pages/a-b.md"));
}

TEST(KnowledgeError, DisplayTexts) {
  EXPECT_EQ(KnowledgeError::not_found("a-b").message(), "Page `a-b` not found");
  EXPECT_EQ(KnowledgeError::invalid("Content must not be empty").message(),
            "Content must not be empty");
  // The system's text and error number are appended to the caller's message after a colon.
  EXPECT_EQ(KnowledgeError::io("Failed to write page", IoError::from_errno(ENOENT)).message(),
            "Failed to write page: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::knowledge
