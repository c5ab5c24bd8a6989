#include "text/text.hpp"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(Text, Utf8ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("añ€😀"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(lossy_utf8("a\xe2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xff\xff"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string s = "a€b";  // 1 + 3 + 1 bytes
  EXPECT_EQ(cut_bytes(s, 2), "a");
  EXPECT_EQ(cut_bytes(s, 4), "a€");
  EXPECT_EQ(cut_bytes(s, 99), s);
  EXPECT_EQ(cut_scalars(s, 2), "a€");
  EXPECT_EQ(count_scalars(s), 3u);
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
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_TRUE(equals_ascii_ci("Order", "ORDER"));
}

}  // namespace
}  // namespace tarnwick::text
