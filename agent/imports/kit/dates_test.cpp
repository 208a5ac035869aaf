#include "agent/imports/kit/dates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(Dates, WindowInEveryForm) {
  struct Case {
    std::string window;
    DateForm form;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00+02:00", DateForm::DateTime, "2024-05-01 10:00:00"},
      {"2024-05-01T10:00:00+02:00", DateForm::DateTimeUTC, "2024-05-01 08:00:00"},
      {"2024-03-05T09:00:00-03:00", DateForm::UTC, "2024-03-05T12:00:00Z"},
      {"2024-03-05T09:00:00.750-03:00", DateForm::UTC, "2024-03-05T12:00:00Z"},
      {"2024-05-01T23:30:00-03:00", DateForm::UTC, "2024-05-02T02:30:00Z"},
      {"2024-03-01T10:00:00.123+01:00", DateForm::UTCMillis, "2024-03-01T09:00:00.000Z"},
      {"2024-05-01T10:00:00-03:00", DateForm::ClockMillis, "2024-05-01T10:00:00.000Z"},
      {"2024-05-01T10:00:00.123456Z", DateForm::ClockMillis, "2024-05-01T10:00:00.123Z"},
      {"2024-05-01T10:00:00.999999+02:00", DateForm::ClockMillis, "2024-05-01T10:00:00.999Z"},
      {"2024-03-05T12:00:00Z", DateForm::UnixSeconds, "1709640000"},
      {"2024-03-05T12:00:00.750+02:00", DateForm::UnixSeconds, "1709632800"},
      {"0001-01-01T00:00:00Z", DateForm::UnixSeconds, "-62135596800"},
      // The 12-hour clock: midnight and noon are 12.
      {"2024-03-05T00:15:00Z", DateForm::Clock12, "2024-03-05 12:15:00 AM"},
      {"2024-03-05T00:00:00+05:30", DateForm::Clock12, "2024-03-05 12:00:00 AM"},
      {"2024-03-05T01:00:00Z", DateForm::Clock12, "2024-03-05 01:00:00 AM"},
      {"2024-03-05T11:59:59Z", DateForm::Clock12, "2024-03-05 11:59:59 AM"},
      {"2024-02-01T12:00:00Z", DateForm::Clock12, "2024-02-01 12:00:00 PM"},
      {"2024-03-05T12:45:10-07:00", DateForm::Clock12, "2024-03-05 12:45:10 PM"},
      {"2024-03-05T13:30:00-03:00", DateForm::Clock12, "2024-03-05 01:30:00 PM"},
      {"2024-01-31T23:59:59+01:00", DateForm::Clock12, "2024-01-31 11:59:59 PM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " as " + c.want);
    auto got = ToForm(c.window, c.form);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Every form read back gives the window's instant; forms without a zone are read in the
// window's own offset, or in UTC for the UTC forms.
TEST(Dates, RoundTripsAcrossOffsets) {
  const std::vector<DateForm> forms = {
      DateForm::DateTime,    DateForm::DateTimeUTC, DateForm::UTC,        DateForm::UTCMillis,
      DateForm::ClockMillis, DateForm::Clock12,     DateForm::UnixSeconds};
  const std::vector<std::pair<std::string, int>> windows = {
      {"2024-03-05T00:15:07Z", 0},
      {"2024-03-05T12:05:00+02:00", 2 * 3600},
      {"2024-03-05T00:59:59-03:00", -3 * 3600},
      {"2024-12-31T23:59:59+05:45", 5 * 3600 + 45 * 60},
      {"2024-03-10T12:30:00-09:30", -(9 * 3600 + 30 * 60)},
      {"2024-02-29T13:00:00+14:00", 14 * 3600},
  };
  for (const auto& [window, offset] : windows) {
    auto want = ReadRFC3339(window);
    ASSERT_TRUE(want) << want.error().Text();
    EXPECT_EQ(want->Offset(), offset);
    for (DateForm form : forms) {
      SCOPED_TRACE(window + " in form " + std::to_string(static_cast<int>(form)));
      auto text = ToForm(window, form);
      ASSERT_TRUE(text) << text.error().Text();
      auto back = FromForm(*text, form, utils::Zone::Fixed("", offset));
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_TRUE(back->Equal(*want))
          << *text << " read back as " << back->Format(utils::kLayoutRFC3339);
      EXPECT_EQ(back->Offset(), offset);
    }
  }
}

TEST(Dates, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A window that is not RFC 3339 gives the time parser's error, in every form.
  const std::vector<Case> windows = {
      {"2024-05-01T10:00:00",
       "parsing time \"2024-05-01T10:00:00\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"Z07:00\""},
      {"2024-05-01 10:00:00Z", "parsing time \"2024-05-01 10:00:00Z\""},
      {"", "parsing time \"\""},
      {"2024-13-01T10:00:00Z", "month out of range"},
  };
  for (const auto& c : windows) {
    SCOPED_TRACE(c.text);
    for (DateForm form :
         {DateForm::DateTime, DateForm::UTC, DateForm::Clock12, DateForm::UnixSeconds}) {
      auto got = ToForm(c.text, form);
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    }
    EXPECT_FALSE(UnixSeconds(c.text));
    EXPECT_FALSE(AddUTC(c.text, seconds(1)));
  }
  // Product texts that do not fit their form.
  struct Back {
    std::string text;
    DateForm form;
    std::string error;
  };
  const std::vector<Back> back = {
      {"2024-03-01T10:00:00Z", DateForm::UTCMillis,
       "parsing time \"2024-03-01T10:00:00Z\" as \"2006-01-02T15:04:05.000Z\""},
      {"2024-03-01T10:00:00.12Z", DateForm::UTCMillis, "parsing time"},
      {"2024-03-05 13:15:00 PM", DateForm::Clock12, "hour out of range"},
      {"2024-03-05 01:15:00", DateForm::Clock12, "parsing time"},
      {"12a", DateForm::UnixSeconds, "parsing time \"12a\" as Unix seconds: not a whole number"},
      {"", DateForm::UnixSeconds, "parsing time \"\" as Unix seconds: not a whole number"},
  };
  for (const auto& c : back) {
    SCOPED_TRACE(c.text);
    auto got = FromForm(c.text, c.form);
    ASSERT_FALSE(got) << got->Format(utils::kLayoutRFC3339);
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
}

TEST(Dates, ProductTextsReadBack) {
  // The UTC forms accept a fraction where they name none; the millisecond form needs three.
  auto utc = FromForm("2024-03-01T10:00:00.5Z", DateForm::UTC);
  ASSERT_TRUE(utc) << utc.error().Text();
  EXPECT_EQ(utc->Unix(), 1709287200);
  auto millis = FromForm("2024-03-01T10:00:00.000Z", DateForm::UTCMillis);
  ASSERT_TRUE(millis) << millis.error().Text();
  EXPECT_EQ(millis->Unix(), 1709287200);
  // The clock forms are read in the zone given.
  auto clock = FromForm("2024-03-05 12:15:00 AM", DateForm::Clock12, utils::Zone::Fixed("", 3600));
  ASSERT_TRUE(clock) << clock.error().Text();
  EXPECT_EQ(clock->UTC().Format(utils::kLayoutRFC3339), "2024-03-04T23:15:00Z");
}

TEST(Dates, AddUTC) {
  struct Case {
    std::string window;
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T23:30:00-03:00", hours(1), "2024-05-02T03:30:00Z"},
      {"2024-05-01T10:00:00+02:00", seconds(0), "2024-05-01T08:00:00Z"},
      {"2024-02-28T23:59:59Z", seconds(1), "2024-02-29T00:00:00Z"},
      {"2024-03-01T00:00:00Z", -minutes(1), "2024-02-29T23:59:00Z"},
      {"2024-05-01T10:00:00.900Z", std::chrono::milliseconds(200), "2024-05-01T10:00:01Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto got = AddUTC(c.window, c.d);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto unix = UnixSeconds("2024-03-05T12:00:00.750+02:00");
  ASSERT_TRUE(unix) << unix.error().Text();
  EXPECT_EQ(*unix, 1709632800);
}

}  // namespace
}  // namespace kit
