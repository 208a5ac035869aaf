#include "base/strings/strings.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(StringsTest, FoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLowerCopy("Ab-Z\xC3\x89"), "ab-z\xC3\x89");
  EXPECT_TRUE(EqualFoldAscii("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(EqualFoldAscii("ab", "abc"));
  EXPECT_TRUE(HasSuffixFold("x.EXE", ".exe"));
  EXPECT_FALSE(HasSuffixFold("exe", ".exe"));
}

TEST(StringsTest, TrimAsciiSpace) {
  EXPECT_EQ(TrimAsciiSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimAsciiSpace(" \n"), "");
  EXPECT_EQ(TrimAsciiSpace("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII space
}

TEST(StringsTest, TrimAndSplit) {
  EXPECT_EQ(Trim(" \t 12, \r\n", " \t\r\n"), "12,");
  EXPECT_EQ(Trim("\v x \v", " \t\r\n"), "\v x \v");
  EXPECT_EQ(Trim("  ", " "), "");
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("a||b||", "||"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a_b_c_d", "_", 3), (V{"a", "b", "c_d"}));
  EXPECT_EQ(Split("a_b", "_", 1), (V{"a_b"}));
}

TEST(StringsTest, AppendUtf8AtEachLengthBoundary) {
  const struct {
    char32_t cp;
    std::string want;
  } cases[] = {
      {U'A', "A"},           {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},   {0x800, "\xE0\xA0\x80"},   {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << static_cast<unsigned long>(c.cp);
  }
}

}  // namespace
}  // namespace utils
