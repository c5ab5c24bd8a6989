/*
 * Fixes the exact text that strip_html produces from markup, mostly through tables of input and
 * expected output. The tables deal in turn with tags and hidden script or style contents,
 * character references, and the folding of lines. Each input passes through the whole conversion,
 * so trimming also shows in cases about tags or entities. A last test bounds the running time on
 * deeply nested input.
 */
#include "tools/fetch/html.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::tools::fetch {
namespace {

TEST(FetchHtml, StripsTagsAndKeepsText) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  };
  // Tags are found by scanning for angle brackets, not by parsing. In "a<b <c>d" the second "<"
  // restarts the tag and the first ">" ends it, leaving "ad". A stray ">" is dropped but the
  // spaces around it stay, so "a > b" keeps two.
  const Case cases[] = {
      {"plain text", "hello", "hello"},
      {"tags dropped", "<p class=\"x\">a <b>bold</b> word</p>", "a bold word"},
      {"stray >", "a > b", "a  b"},
      {"lone < eats to the next >", "1 < 2 and 3 > 2", "1  2"},
      {"unclosed tag drops the rest", "text <a href=", "text"},
      {"< inside a tag starts again", "a<b <c>d", "ad"},
      {"comment is a tag", "a<!-- note -->b", "ab"},
      {"a > in an attribute ends the tag", "<a title=\"x>y\">z</a>", "y\"z"},
      {"script contents", "a<script>var x = 1 < 2; document.write('<b>');</script>b", "ab"},
      {"script with attributes", "a<SCRIPT type=\"x\">x</SCRIPT >b", "ab"},
      {"style contents", "a<style>p { color: red }</style>b", "ab"},
      {"either closing form ends either mode", "a<style>x</script>b", "ab"},
      {"script mode drops entities and newlines", "a<script>&amp;\n\n</script>b", "ab"},
      {"closing tag without an opening", "a</script>b", "ab"},
      {"prefix is enough", "a<scripts>hidden</p>still</style>b", "ab"},
      {"a style at the very end", "a<style", "a"},
      {"unclosed script drops the rest", "a<script>x", "a"},
      {"script must follow the <", "a<xscript>b", "ab"},
      {"deep nesting", std::string(1000, '<') + "x" + std::string(1000, '>'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.name;
}

TEST(FetchHtml, DecodesEntities) {
  struct Case {
    const char* html;
    const char* text;
  };
  // A reference that cannot be decoded stays as written, including surrogates and values above
  // U+10FFFF. 4294967296 is 2^32 and would wrap to 0 in 32-bit arithmetic. Decoded brackets are
  // not scanned again as tags, but a decoded newline still takes part in line folding.
  const Case cases[] = {
      {"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;", "a <b> & \"c\" 'd'"},
      {"x&nbsp;y", "x y"},
      {"&#65;&#x42;&#X43;&#x6a;", "ABCj"},
      // "+" is no name character, so a signed number never completes an entity.
      {"&#+65;&#x+42;", "&#+65;&#x+42;"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&lt;p&gt; is not a tag", "<p> is not a tag"},
      {"&copy; &AMP; &Lt;", "&copy; &AMP; &Lt;"},  // unknown names stay as written
      {"&#; &#x; &#+; &#-1; &#1a; &#xg;", "&#; &#x; &#+; &#-1; &#1a; &#xg;"},
      {"&#xD800; &#x110000; &#4294967296;", "&#xD800; &#x110000; &#4294967296;"},
      {"&;", "&;"},
      {"AT&T rocks", "AT&T rocks"},
      {"a & b", "a & b"},
      {"&amp", "&amp"},
      {"&amp<b>x", "&ampx"},
      {"&ampersand;", "&ampersand;"},
      {"&abcdefghij;", "&abcdefghij;"},    // ten characters, then ";"
      {"&abcdefghijk;", "&abcdefghijk;"},  // the name stops after ten
      {"&abcdefghij<b>x", "&abcdefghijx"},
      {"&\xC3\xA9t\xC3\xA9;", "&\xC3\xA9t\xC3\xA9;"},  // letters of any script
      {"&#10;", ""},
      {"a&#10;b", "a\nb"},
      {"&lt;script&gt;x", "<script>x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.html;
}

TEST(FetchHtml, FoldsLinesAndBlankRuns) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Each line is trimmed, Unicode spaces included, and a run of blank lines shrinks to one, or to
  // none at either end. Lines holding nothing but tags count as blank. A carriage return goes at a
  // line end but stays in the middle of a line.
  const Case cases[] = {
      {"\n\n  <p>one</p>\n\n\n\n<p>two</p>  \n\n", "one\n\ntwo"},
      {"one\ntwo", "one\ntwo"},
      {"one\r\ntwo\r\n", "one\ntwo"},
      {"  indented\t\n\tlines  ", "indented\nlines"},
      {"one\n \t \ntwo", "one\n\ntwo"},
      {"one\n<div>\n</div>\n<div></div>\ntwo", "one\n\ntwo"},
      {"\xE3\x80\x80wide space\xC2\xA0\n", "wide space"},
      {"a\rb", "a\rb"},
      {"", ""},
      {"<p></p>\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.html;
}

TEST(FetchHtml, DeepNestingTakesLinearTime) {
  // 100,000 nested elements: a tree builder grows badly here; one pass does not.
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "deep";
  for (int i = 0; i < 100000; ++i) html += "</div>";
  // The clock starts after the input of about 1.1 million bytes is built, so the limit covers the
  // stripping alone.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(strip_html(html), "deep");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarnwick::tools::fetch
