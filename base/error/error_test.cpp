#include "base/error/error.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ErrorTest, NilAndPlainErrors) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "");
  EXPECT_FALSE(nil.Cause());

  Error plain("boom");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.Text(), "boom");
  EXPECT_FALSE(plain.Cause());
}

TEST(ErrorTest, WrapfKeepsTheCause) {
  Error cause("disk full");
  Error wrapped = Wrapf("failed to write: ", cause, "!");
  EXPECT_EQ(wrapped.Text(), "failed to write: disk full!");
  ASSERT_TRUE(wrapped.Cause());
  EXPECT_EQ(wrapped.Cause().Text(), "disk full");
}

TEST(ErrorTest, ResultAndStatus) {
  Result<int> ok = 3;
  Result<int> bad = Fail("nope");
  EXPECT_FALSE(ErrorOf(ok));
  EXPECT_EQ(ErrorOf(bad).Text(), "nope");
  EXPECT_TRUE(ToStatus(Error()));
  EXPECT_EQ(ToStatus(Error("x")).error().Text(), "x");
}

// Quoted outside text keeps its first bytes up to the limit, never half a character, and says
// how long it was.
TEST(ErrorTest, CutQuote) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab\xC3\xA9x", 3, "ab... (5 bytes)"},            // é would be cut in half
      {"ab\xC3\xA9x", 4, "ab\xC3\xA9... (5 bytes)"},    // é fits whole
      {"a\xE2\x82\xAC\xE2\x82\xAC", 5, "a\xE2\x82\xAC... (7 bytes)"},  // the second € does not
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80... (6 bytes)"},  // not UTF-8: cut as bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutQuote(c.text, c.limit), c.want) << c.text;
  }
  const std::string big(52428800, 'y');
  const std::string cut = CutQuote(big);
  EXPECT_EQ(cut, std::string(kQuoteLimit, 'y') + "... (52428800 bytes)");
}

// Every "KEY" of a text, and the parts of it that touch.
class KeyFilter final : public QuoteFilter {
 public:
  std::vector<TextSpan> Find(std::string_view text, size_t before) const override {
    std::vector<TextSpan> out;
    for (size_t at = text.find("KEY"); at != std::string_view::npos && at < before;
         at = text.find("KEY", at + 1)) {
      if (!out.empty() && out.back().end >= at) {
        out.back().end = at + 3;
      } else {
        out.push_back({at, at + 3});
      }
    }
    return out;
  }
  std::string_view Mark() const override { return "[x]"; }
};

// The filter sees the text before it is cut: a part that straddles the cut is shown by its mark,
// and the size named is that of the text as given.
TEST(ErrorTest, CutQuoteHidesBeforeItCuts) {
  static const KeyFilter filter;
  SetQuoteFilter(&filter);
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"KEY", 4, "[x]"},
      {"aKEYbKEYKEY", 20, "a[x]b[x]"},
      {"abKEYcd", 4, "ab[x]... (7 bytes)"},  // KEY straddles the cut
      {"abcKEY", 3, "abc... (6 bytes)"},
      {"KEYKEYKEYKEY", 5, "[x]... (12 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutQuote(c.text, c.limit), c.want) << c.text;
  SetQuoteFilter(nullptr);
  EXPECT_EQ(CutQuote("abKEYcd", 4), "abKE... (7 bytes)");
}

}  // namespace
}  // namespace utils
