/*
 * Checks how raw search output becomes the tool's JSON answer. page_of picks a range of entries
 * from a limit and an offset, output_lines splits printed text, and render_content and
 * render_count put the chosen page into the output string. ContentOutput works earlier in that
 * path: it collects lines during a search and raises full once enough are held for the page asked
 * for.
 */
#include "tools/grep/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/grep/searcher.hpp"

namespace tarnwick::tools::grep {
namespace {

TEST(GrepRender, Paging) {
  struct Case {
    std::size_t n;
    std::uint64_t limit;
    std::uint64_t offset;
    std::size_t start, end;
    bool remained;
  };
  const std::uint64_t huge = ~std::uint64_t{0};
  // A limit of 0 means no limit. The end is clamped to n, so limit 3 at offset 8 of 10 gives 8 to
  // 10, and an offset past the end gives an empty page at n. With the huge limit, offset plus
  // limit would wrap around to 1 if simply added.
  const std::vector<Case> cases = {
      {10, 3, 0, 0, 3, true},      {10, 3, 8, 8, 10, false}, {10, 0, 4, 4, 10, false},
      {10, 3, 20, 10, 10, false},  {0, 250, 0, 0, 0, false}, {10, huge, huge, 10, 10, false},
      {10, huge, 2, 2, 10, false}, {3, 3, 0, 0, 3, false},
  };
  for (const auto& c : cases) {
    Page p = page_of(c.n, c.limit, c.offset);
    EXPECT_EQ(p.start, c.start) << c.n << " " << c.limit << " " << c.offset;
    EXPECT_EQ(p.end, c.end) << c.n << " " << c.limit << " " << c.offset;
    EXPECT_EQ(p.remained, c.remained) << c.n << " " << c.limit << " " << c.offset;
  }
}

TEST(GrepRender, OutputLines) {
  EXPECT_EQ(output_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(output_lines("a\nb"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(output_lines(""), (std::vector<std::string_view>{}));
  EXPECT_EQ(output_lines("\n"), (std::vector<std::string_view>{""}));
  // One carriage return belongs to the line ending; a second one is part of the line.
  EXPECT_EQ(output_lines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
}

TEST(GrepRender, ContentCutAtTheCeilingIsReported) {
  Query unlimited;
  unlimited.mode = OutputMode::Content;
  // With no limit asked for, appliedLimit appears only when the third argument says the search was
  // cut short, and then it names the lines shown: 3, or 2 once the offset skips one.
  unlimited.head_limit = 0;
  EXPECT_EQ(
      render_content("a\nb\nc\n", unlimited, true).data()["output"],
      R"({"appliedLimit":3,"content":"a\nb\nc","filenames":[],"mode":"content","numFiles":0,"numLines":3})");
  EXPECT_EQ(render_content("a\nb\nc\n", unlimited, false).data()["output"],
            R"({"content":"a\nb\nc","filenames":[],"mode":"content","numFiles":0,"numLines":3})");
  unlimited.offset = 1;
  EXPECT_EQ(
      render_content("a\nb\nc\n", unlimited, true).data()["output"],
      R"({"appliedLimit":2,"appliedOffset":1,"content":"b\nc","filenames":[],"mode":"content","numFiles":0,"numLines":2})");
  // Invalid UTF-8 in the printed text becomes U+FFFD.
  unlimited.offset = 0;
  EXPECT_EQ(render_content("f:1:1:\xff\n", unlimited).data()["output"],
            "{\"content\":\"f:1:1:\xef\xbf\xbd\",\"filenames\":[],\"mode\":\"content\","
            "\"numFiles\":0,\"numLines\":1}");
}

TEST(GrepRender, ContentOutputCaps) {
  ContentOutput lines;
  lines.line_cap = 2;
  lines.add_line("a");
  EXPECT_FALSE(lines.full);
  lines.add_line("b");
  EXPECT_TRUE(lines.full);
  ContentOutput bytes;
  bytes.byte_cap = 5;
  bytes.add_line("ab");
  EXPECT_FALSE(bytes.full);
  // The two texts alone make 4 bytes, so reaching the cap of 5 shows that line ends count too.
  bytes.add_line("cd");
  EXPECT_TRUE(bytes.full);
}

TEST(GrepRender, ContentCapsForAPage) {
  // Limit 10 plus offset 5 plus one: the sixteenth line is what lets page_of report that something
  // remained.
  EXPECT_EQ(ContentOutput::for_page(10, 5).line_cap, 16u);
  EXPECT_EQ(ContentOutput::for_page(10, 5).byte_cap, 0u);
  EXPECT_EQ(ContentOutput::for_page(0, 5).line_cap, 0u);
  EXPECT_EQ(ContentOutput::for_page(0, 5).byte_cap, kContentCeiling);
  const std::uint64_t huge = ~std::uint64_t{0};
  // The sum saturates. A wrapped cap would stop the search early, or at 0 lift the cap.
  EXPECT_EQ(ContentOutput::for_page(huge, huge).line_cap, huge);
}

TEST(GrepRender, CountSumsThePage) {
  Query q;
  q.mode = OutputMode::Count;
  q.head_limit = 1;
  q.offset = 1;
  std::vector<CountEntry> entries = {{"a", 3}, {"b", 1}, {"c", 5}};
  // Only the entry on the page is summed, so numMatches is 1 and not the 9 of the whole list.
  EXPECT_EQ(
      render_count(entries, q).data()["output"],
      R"({"appliedLimit":1,"appliedOffset":1,"content":"b:1","filenames":[],"mode":"count","numFiles":1,"numMatches":1})");
}

}  // namespace
}  // namespace tarnwick::tools::grep
