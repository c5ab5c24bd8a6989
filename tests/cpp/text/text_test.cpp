/*
 * Pins the UTF-8 helpers to exact results: validation and repair, cuts by bytes and by scalars,
 * line feed counts, Unicode white space and lower casing.
 */
#include "text/text.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(Text, Utf8ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("añ€😀"));
  // In turn: an overlong slash, a surrogate, a scalar above U+10FFFF, a three-byte character cut
  // after two bytes, and a lone continuation byte.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(lossy_utf8("a\xe2\x82z"), "a\xEF\xBF\xBDz");
  // Two bytes that can never start a character give two replacements, whereas the cut-off pair
  // above gives one.
  EXPECT_EQ(lossy_utf8("\xff\xff"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string s = "a€b";  // 1 + 3 + 1 bytes
  // Offset 2 lies inside the euro sign, which fills bytes 1 to 3, so the cut falls back to 1.
  EXPECT_EQ(cut_bytes(s, 2), "a");
  EXPECT_EQ(cut_bytes(s, 4), "a€");
  EXPECT_EQ(cut_bytes(s, 99), s);
  EXPECT_EQ(cut_scalars(s, 2), "a€");
  EXPECT_EQ(count_scalars(s), 3u);
}

// Every length and offset around the 16-byte blocks, and past the 255 blocks a byte counter
// holds, counts what a byte at a time counts.
TEST(Text, CountsLineFeeds) {
  std::string s;
  for (std::size_t i = 0; i < 9000; ++i) s.push_back(i % 3 == 0 || i > 4000 ? '\n' : 'x');
  for (std::size_t from : {0, 1, 7, 15, 16, 17})
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 33, 4079, 4080, 4081, 4097, 8000, 8900}) {
      const std::string_view part = std::string_view(s).substr(from, n);
      EXPECT_EQ(count_newlines(part),
                static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n')))
          << from << " " << n;
    }
  EXPECT_EQ(count_newlines(std::string(70000, '\n')), 70000u);
}

TEST(Text, UnicodeWhiteSpaceAndControls) {
  EXPECT_EQ(trim("\u3000 a b\u00a0\n"), "a b");
  auto parts = split_white_space("  x\u2028y  z ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "y");
  EXPECT_TRUE(is_control(0x85));
  EXPECT_FALSE(is_control(0xA0));
  EXPECT_FALSE(is_white_space(0x200B));
}

TEST(Text, FullLowerCasing) {
  EXPECT_EQ(to_lower("ÀÉÎ ABC"), "àéî abc");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  // Sigma at the end of a word takes its final form, so the mapping depends on the neighbouring
  // letters.
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_TRUE(equals_ascii_ci("Order", "ORDER"));
}

}  // namespace
}  // namespace tarnwick::text
