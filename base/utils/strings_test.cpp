#include "base/utils/strings.h"

#include <gtest/gtest.h>

#include "base/utils/fd.h"

#include <fcntl.h>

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

TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_EQ(b.Close(), 0);  // already closed: nothing to do
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace utils
