#include "base/utils/timefmt.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/utils/clock.h"

namespace utils {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// 2009-11-10 23:04:05.123456789 at UTC-08:00 (a Tuesday, day 314 of the year).
Time Sample() { return Time::FromUnix(1257923045, 123456789, Zone::Fixed("PST", -8 * 3600)); }

TEST(TimeFormatTest, Layouts) {
  struct Case {
    std::string_view layout;
    std::string_view want;
  };
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2009-11-10 23:04:05"},
      {"2006-01-02T15:04:05Z07:00", "2009-11-10T23:04:05-08:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2009-11-10T23:04:05.123456789-08:00"},
      {"2006-01-02T15:04:05.000Z", "2009-11-10T23:04:05.123Z"},
      {"2006-01-02T15:04:05,000000", "2009-11-10T23:04:05,123456"},
      {"2006/01/02", "2009/11/10"},
      {"2006-01-02_15-04-05", "2009-11-10_23-04-05"},
      {"Jan January Mon Monday", "Nov November Tue Tuesday"},
      {"1/2/06 3:4:5 PM pm", "11/10/09 11:4:5 PM pm"},
      {"03:04 _2|002|__2", "11:04 10|314|314"},
      {"-0700 -07:00 -07 -070000 -07:00:00", "-0800 -08:00 -08 -080000 -08:00:00"},
      {"Z0700 Z07:00 Z07", "-0800 -08:00 -08"},
      {"MST", "PST"},
      {"Janet Month", "Janet Month"},  // no element when a lower-case letter follows
      {"_2006", "_2009"},
  };
  Time t = Sample();
  for (const Case& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
}

TEST(TimeFormatTest, ZoneFormsAtUtcAndFractionTrimming) {
  Time utc = Time::FromUnix(1257894000, 500000000);
  EXPECT_EQ(utc.Format("Z07:00 Z0700 -07:00 MST"), "Z Z +00:00 UTC");
  EXPECT_EQ(utc.Format("05.999 05.000 05.9"), "00.5 00.500 00.5");
  EXPECT_EQ(Time::FromUnix(1257894000).Format("05.999|"), "00|");
  // A fixed zone without name prints its offset where "MST" stands.
  EXPECT_EQ(utc.In(Zone::Fixed("", 5 * 3600 + 30 * 60)).Format("15:04 MST"), "04:30 +0530");
  EXPECT_EQ(utc.In(Zone::Fixed("", -3600)).Format("Z070000"), "-010000");
}

TEST(TimeFormatTest, ZeroTimeAndDate) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(kLayoutRFC3339), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // Out-of-range fields carry over.
  EXPECT_EQ(Time::Date(2023, 13, 1, 24, 0, 0, 0, Zone()).Format(kLayoutDateTime),
            "2024-01-02 00:00:00");
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, -1, 0, 0, Zone()).Format(kLayoutDateTime),
            "2024-02-28 23:59:00");
}

TEST(TimeParseTest, Layouts) {
  struct Case {
    std::string_view layout;
    std::string_view value;
    int64_t unix;
    int nanos;
    int offset;
  };
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2024-03-05 06:07:08", 1709618828, 0, 0},
      {"2006-01-02 15:04:05", "2024-03-05 06:07:08.25", 1709618828, 250000000, 0},
      {kLayoutRFC3339, "2024-03-05T06:07:08Z", 1709618828, 0, 0},
      {kLayoutRFC3339, "2024-03-05T06:07:08+02:00", 1709618828 - 7200, 0, 7200},
      {kLayoutRFC3339, "2024-03-05T06:07:08.123456-03:30", 1709618828 + 12600, 123456000, -12600},
      {kLayoutRFC3339Nano, "2024-03-05T06:07:08Z", 1709618828, 0, 0},
      {kLayoutRFC3339Nano, "2024-03-05T06:07:08.1Z", 1709618828, 100000000, 0},
      {"2006-01-02T15:04:05.000Z", "2024-03-05T06:07:08.120Z", 1709618828, 120000000, 0},
      {"2006/01/02", "2024/03/05", 1709596800, 0, 0},
      {"Jan 2, 2006 at 3:04pm (MST)", "Mar 5, 2024 at 6:07am (UTC)", 1709618820, 0, 0},
      {"Monday, January 2 2006 15:04", "tuesday, MARCH 5 2024 06:07", 1709618820, 0, 0},
      {"02/01/06 03:04:05 PM -0700", "05/03/24 12:07:08 AM +0100", 1709597228 - 3600, 0, 3600},
      {"2006-01-02 15:04:05 Z0700", "2024-03-05 06:07:08 Z", 1709618828, 0, 0},
      {"2006-01-02 15:04:05 -07", "2024-03-05 06:07:08 -05", 1709618828 + 18000, 0, -18000},
      {"2006 002", "2024 065", 1709596800, 0, 0},
      {"2006-01-02  15:04", "2024-03-05 06:07", 1709618820, 0, 0},  // blanks match any run
      {"2006-01-02 15:04:05 MST", "2024-03-05 06:07:08 GMT+3", 1709618828 - 10800, 0, 10800},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.layout, c.value);
    ASSERT_TRUE(t) << c.layout << " " << c.value << ": " << t.error().Text();
    EXPECT_EQ(t->Unix(), c.unix) << c.value;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.value;
    EXPECT_EQ(t->Offset(), c.offset) << c.value;
  }
}

TEST(TimeParseTest, RoundTripsInTheZoneRead) {
  const std::string_view values[] = {
      "2024-03-05T06:07:08+02:00",
      "2024-03-05T06:07:08.5-03:30",
      "1999-12-31T23:59:59Z",
  };
  for (auto v : values) {
    auto t = Parse(kLayoutRFC3339Nano, v);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Format(kLayoutRFC3339Nano), v);
  }
}

TEST(TimeParseTest, Errors) {
  struct Case {
    std::string_view layout;
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"2006-01-02", "2024-13-01", "parsing time \"2024-13-01\": month out of range"},
      {"2006-01-02", "2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2006-01-02", "2024-1-01",
       "parsing time \"2024-1-01\" as \"2006-01-02\": cannot parse \"1-01\" as \"01\""},
      {"2006-01-02", "2024-01-01x", "parsing time \"2024-01-01x\": extra text: \"x\""},
      {"2006-01-02", "", "parsing time \"\" as \"2006-01-02\": cannot parse \"\" as \"2006\""},
      {kLayoutRFC3339, "2024-01-01T00:00:00",
       "parsing time \"2024-01-01T00:00:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\" as \"Z07:00\""},
      {"15:04", "25:00", "parsing time \"25:00\": hour out of range"},
      {"2006-01-02T15:04:05.000Z", "2024-01-01T00:00:00.12Z",
       "parsing time \"2024-01-01T00:00:00.12Z\" as \"2006-01-02T15:04:05.000Z\": cannot parse "
       "\".12Z\" as \".000\""},
      {"Jan", "Foo", "parsing time \"Foo\" as \"Jan\": cannot parse \"Foo\" as \"Jan\""},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.layout, c.value);
    ASSERT_FALSE(t) << c.value;
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(TimeParseTest, InLocationAndAbbreviations) {
  auto lisbon = Zone::Load("Europe/Lisbon");
  ASSERT_TRUE(lisbon) << lisbon.error().Text();
  // No zone in the text: a wall clock of the zone given, summer or winter.
  auto summer = ParseInLocation(kLayoutDateTime, "2024-07-01 12:00:00", *lisbon);
  ASSERT_TRUE(summer);
  EXPECT_EQ(summer->Offset(), 3600);
  EXPECT_EQ(summer->Format("15:04 MST -07:00"), "12:00 WEST +01:00");
  auto winter = ParseInLocation(kLayoutDateTime, "2024-01-01 12:00:00", *lisbon);
  ASSERT_TRUE(winter);
  EXPECT_EQ(winter->Offset(), 0);
  EXPECT_EQ(winter->Format("MST"), "WET");
  // An abbreviation of the zone is read with its offset, even out of its season.
  auto abbrev = ParseInLocation("2006-01-02 15:04 MST", "2024-01-01 12:00 WEST", *lisbon);
  ASSERT_TRUE(abbrev);
  EXPECT_EQ(abbrev->Unix(), Parse(kLayoutRFC3339, "2024-01-01T11:00:00Z")->Unix());
  // An unknown abbreviation keeps its name with offset 0.
  auto unknown = Parse("15:04 MST", "10:00 XYZ");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Offset(), 0);
  EXPECT_EQ(unknown->Format("MST"), "XYZ");
  EXPECT_FALSE(Zone::Load("Nowhere/Special"));
}

TEST(TimeCalendarTest, AddDateOverflowsLikeTheCalendar) {
  struct Case {
    std::string_view start;
    int years, months, days;
    std::string_view want;
  };
  const Case cases[] = {
      {"2023-01-31T10:00:00+02:00", 0, 1, 0, "2023-03-03T10:00:00+02:00"},
      {"2024-01-31T10:00:00+02:00", 0, 1, 0, "2024-03-02T10:00:00+02:00"},
      {"2024-02-29T00:00:00Z", 1, 0, 0, "2025-03-01T00:00:00Z"},
      {"2024-12-31T23:59:59Z", 0, 0, 1, "2025-01-01T23:59:59Z"},
      {"2024-03-31T00:00:00Z", 0, -1, 0, "2024-03-02T00:00:00Z"},
      {"2024-01-15T00:00:00Z", 0, 0, -20, "2023-12-26T00:00:00Z"},
      {"2024-05-10T08:00:00-05:00", 0, 14, 0, "2025-07-10T08:00:00-05:00"},
  };
  for (const Case& c : cases) {
    auto t = Parse(kLayoutRFC3339, c.start);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->AddDate(c.years, c.months, c.days).Format(kLayoutRFC3339), c.want) << c.start;
  }
}

TEST(TimeCalendarTest, AddDateInANamedZoneKeepsTheWallClockAcrossDst) {
  auto lisbon = Zone::Load("Europe/Lisbon");
  ASSERT_TRUE(lisbon);
  Time t = Time::Date(2024, 3, 30, 12, 0, 0, 0, *lisbon);  // the day before summer time
  Time next = t.AddDate(0, 0, 1);
  EXPECT_EQ(next.Format("2006-01-02 15:04 -07:00"), "2024-03-31 12:00 +01:00");
  EXPECT_EQ(next.Sub(t), hours(23));
  // 01:30 does not exist on that day; the time lands on one side of the gap.
  Time gap = Time::Date(2024, 3, 31, 1, 30, 0, 0, *lisbon);
  EXPECT_EQ(gap.Format("15:04 -07:00"), "02:30 +01:00");
}

TEST(TimeLocalTest, NowComesFromTheClockAndTheLocalZone) {
  auto clock = std::make_shared<FakeClock>();
  clock->Set(std::chrono::system_clock::time_point(seconds(1709618828)));
  ScopedGlobalClock scoped(clock);
  SetLocalZone(Zone::Fixed("", -3 * 3600));
  EXPECT_EQ(Now().Format(kLayoutDateTime), "2024-03-05 03:07:08");
  EXPECT_EQ(Now().Format(kLayoutRFC3339), "2024-03-05T03:07:08-03:00");
  auto lisbon = Zone::Load("Europe/Lisbon");
  ASSERT_TRUE(lisbon);
  SetLocalZone(*lisbon);
  EXPECT_EQ(LocalZoneName().value_or(""), "Europe/Lisbon");
  EXPECT_EQ(Now().Format(kLayoutDateTime), "2024-03-05 06:07:08");
  ResetLocalZone();
}

TEST(ClockTest, RecordingSleeperAdvancesTheFakeClock) {
  FakeClock clock(std::chrono::system_clock::time_point(seconds(100)));
  RecordingSleeper sleeper(&clock);
  sleeper.Sleep(seconds(300));
  sleeper.Sleep(seconds(5));
  EXPECT_EQ(clock.Now().time_since_epoch(), seconds(405));
  ASSERT_EQ(sleeper.Sleeps().size(), 2u);
  EXPECT_EQ(sleeper.Total(), seconds(305));
}

}  // namespace
}  // namespace utils
