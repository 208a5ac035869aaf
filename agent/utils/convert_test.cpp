#include "agent/utils/convert.h"

#include <gtest/gtest.h>

#include "base/utils/clock.h"
#include "base/utils/timefmt.h"

namespace utils {
namespace {

TEST(ConvertSizeTest, UnitsAndRounding) {
  struct Case {
    std::string_view size, from, to, want;
  };
  const Case cases[] = {
      {"1", "KB", "B", "1024"},     {"1536", "B", "KB", "2"},  // 1.5 goes to the even 2
      {"2560", "B", "KB", "2"},                                // 2.5 goes to the even 2
      {"3584", "B", "KB", "4"},                                // 3.5 goes to the even 4
      {"1.5", "GB", "MB", "1536"},  {"2", "TB", "B", "2199023255552"},
      {"1e3", "B", "B", "1000"},    {"-1536", "B", "KB", "-2"},
      {"+0.25", "KB", "B", "256"},  {"1e20", "B", "B", "100000000000000000000"},
      {"1e300", "TB", "B", "+Inf"}, {"inf", "B", "KB", "+Inf"},
      {"0x1p10", "B", "KB", "1"},
  };
  for (const Case& c : cases) {
    auto got = ConvertSize(c.size, c.from, c.to);
    ASSERT_TRUE(got) << c.size << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.size << " " << c.from << " " << c.to;
  }
}

TEST(ConvertSizeTest, ErrorsInOrder) {
  struct Case {
    std::string_view size, from, to, want;
  };
  const Case cases[] = {
      {"", "B", "KB", "Invalid size value: "},
      {"12abc", "XX", "YY", "Invalid size value: 12abc"},  // the number is checked first
      {"1e999", "B", "B", "Invalid size value: 1e999"},
      {" 1", "B", "B", "Invalid size value:  1"},
      {"+-1", "B", "B", "Invalid size value: +-1"},
      {"+nan", "B", "B", "Invalid size value: +nan"},
      {"nan(1)", "B", "B", "Invalid size value: nan(1)"},
      {"-infinite", "B", "B", "Invalid size value: -infinite"},
      {"1", "kb", "B", "Unknown unit: kb"},
      {"1", "PB", "XX", "Unknown unit: PB"},  // the source unit before the target
      {"1", "B", "Kb", "Unknown unit: Kb"},
  };
  for (const Case& c : cases) {
    auto got = ConvertSize(c.size, c.from, c.to);
    ASSERT_FALSE(got) << c.size;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ConvertDateTest, SecondsAndIncrease) {
  SetLocalZone(Zone::Fixed("", 9 * 3600));  // the machine's zone must not matter
  EXPECT_EQ(ConvertDateStringToSeconds("2024-03-05 06:07:08", "2006-01-02 15:04:05").value_or(0),
            1709618828);
  EXPECT_EQ(ConvertDateStringToSeconds("2024-03-05T06:07:08.999+01:00", kLayoutRFC3339).value_or(0),
            1709618828 - 3600);
  auto bad = ConvertDateStringToSeconds("05/03/2024", "2006-01-02");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("cannot parse"), std::string::npos);

  EXPECT_EQ(ConvertDateStringAndIncreaseTime("2024-03-05T23:30:00-03:00", kLayoutRFC3339,
                                             "2006-01-02 15:04:05", 3600)
                .value_or(""),
            "2024-03-06 00:30:00");
  EXPECT_FALSE(ConvertDateStringAndIncreaseTime("x", kLayoutRFC3339, kLayoutRFC3339, 1));
  ResetLocalZone();

  EXPECT_EQ(GetPermanentRetentionTime(), Parse(kLayoutRFC3339, "2099-12-31T23:59:59Z")->Unix());
}

TEST(ConvertDateTest, NowTexts) {
  auto clock = std::make_shared<FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1709618828)));
  ScopedGlobalClock scoped(clock);
  SetLocalZone(Zone::Fixed("", 3600));
  EXPECT_EQ(GetDateTimeNow(), "2024-03-05 07:07:08");
  ResetLocalZone();
}

TEST(ParseHtmlToStringTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"<p>Backup <b>failed</b></p>\n<br/>on host", "Backup failed on host"},
      {"  <div> </div> <span></span>\n", ""},
      {"a &lt;b&gt; &amp;lt; &quot;q&quot; &apos;s&apos; &nbsp;", "a <b> &lt; \"q\" 's' &nbsp;"},
      {"x < y and no close", "x < y and no close"},
      {"line\r\nnext", "line\r next"},
      {"\xff<i>\xfe</i>", "\xff\xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHtmlToString(c.in), c.want) << c.in;
}

TEST(SplitStringIntoPartsTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view s;
    int length;
    V want;
  };
  const Case cases[] = {
      {"aaaa bbbb cccc dddd eeee", 20, V{"aaaa bbbb cccc...", "dddd eeee"}},
      {"averyveryverylongword", 10, V{"...", "averyveryverylongword"}},
      {"  \t\n ", 10, V{}},
      {"", 10, V{}},
      {" one\ttwo\nthree ", 100, V{"one two three"}},
      {"abc de", 6, V{"...", "abc...", "de"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitStringIntoParts(c.s, c.length), c.want) << c.s;
}

TEST(IsDirectoryPathTest, Cases) {
  struct Case {
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"C:\\", true},
      {"c://", true},
      {"D:/backups/x", true},
      {"E:\\Backups\\", true},
      {"E:\\Backups\\Daily\\", false},  // two levels with a closing backslash: no pattern
      {"E:\\Backups", false},
      {"://share", true},
      {"\\\\server\\share", true},
      {"/var/lib", true},
      {"data-1_x/y", true},
      {"data/sub dir", true},
      {"folder name with blanks", false},
      {"file.txt", false},
      {"word", false},
      {"what?", false},
      {"./x", true},
      {"../x", true},
      {"   ", false},
      {"", false},
      {"  /trimmed  ", true},
      {"\xc3\xa9t\xc3\xa9/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDirectoryPath(c.path), c.want) << c.path;
}

TEST(TrimSpaceTest, UnicodeSpaces) {
  EXPECT_EQ(TrimSpace("\xc2\xa0 x y \xe3\x80\x80\t"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\x82"), "");
  EXPECT_EQ(TrimSpace("\xe2\x80x"), "\xe2\x80x");
  EXPECT_EQ(Fields("a\xe2\x80\xa8"
                   "b  c"),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace
}  // namespace utils
