#include "agent/sqlDrivers/driver/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/sqltesting/sqltesting.h"

namespace driver {
namespace {

using namespace std::chrono;
using driver::testing::At;
using ::testing::HasSubstr;

TEST(ConfigTest, FieldReadersNameTheProblem) {
  const Record rec{{"Host", std::string("db")}, {"Port", std::int64_t{5432}}, {"Flag", true}};
  EXPECT_EQ(TextField(rec, "Host").value(), "db");
  EXPECT_EQ(BoolField(rec, "Flag").value(), true);
  EXPECT_EQ(IntField(rec, "Port").error().Text(), "field Port must be of type int, got int64");
  EXPECT_EQ(TextField(rec, "Flag").error().Text(), "field Flag must be of type string, got bool");
  EXPECT_EQ(IntField(rec, "Missing").error().Text(), "field Missing not found in config");
}

TEST(ConfigTest, OnlyARecordIsAConfig) {
  EXPECT_EQ(RecordOf(Config()).error().Text(), "config must be a struct, got invalid");
  EXPECT_EQ(RecordOf(Config::Of(std::string("x"))).error().Text(),
            "config must be a struct, got string");
  EXPECT_EQ(RecordOf(Config::Of(3)).error().Text(), "config must be a struct, got int");
  EXPECT_TRUE(RecordOf(Config(Record{})).has_value());
}

// One value read into one destination: what is taken and what fails.
TEST(ScanValueTest, Conversions) {
  std::string s;
  ASSERT_TRUE(ScanValue(Value(std::int64_t{-7}), s));
  EXPECT_EQ(s, "-7");
  ASSERT_TRUE(ScanValue(Value(std::string("12345.678901234567890")), s));
  EXPECT_EQ(s, "12345.678901234567890");
  ASSERT_TRUE(ScanValue(Value(Bytes{'a', 'b'}), s));
  EXPECT_EQ(s, "ab");
  ASSERT_TRUE(ScanValue(Value(At(2024, 3, 1, 22, 15, 0, 250000)), s));
  EXPECT_EQ(s, "2024-03-01T22:15:00.25Z");

  std::uint64_t u = 0;
  ASSERT_TRUE(ScanValue(Value(std::int64_t{42}), u));
  EXPECT_EQ(u, 42u);
  ASSERT_TRUE(ScanValue(Value(std::string("18446744073709551615")), u));
  EXPECT_EQ(u, 18446744073709551615u);
  EXPECT_THAT(ScanValue(Value(std::int64_t{-1}), u).error().Text(),
              HasSubstr("cannot read int64 value -1 as uint64"));
  EXPECT_FALSE(ScanValue(Value(std::string("-1")), u));

  std::uint16_t u16 = 0;
  EXPECT_FALSE(ScanValue(Value(std::int64_t{70000}), u16));
  std::int32_t i32 = 0;
  EXPECT_FALSE(ScanValue(Value(std::int64_t{1} << 40), i32));
  ASSERT_TRUE(ScanValue(Value(2.0), i32));
  EXPECT_EQ(i32, 2);
  EXPECT_FALSE(ScanValue(Value(2.5), i32));
  EXPECT_FALSE(ScanValue(Value(std::string("12.5")), i32));
  EXPECT_FALSE(ScanValue(Value(true), i32));

  bool b = false;
  for (const Value& v :
       {Value(true), Value(std::int64_t{1}), Value(std::string("t")), Value(std::string("TRUE"))}) {
    b = false;
    ASSERT_TRUE(ScanValue(v, b));
    EXPECT_TRUE(b);
  }
  EXPECT_FALSE(ScanValue(Value(std::int64_t{2}), b));
  EXPECT_FALSE(ScanValue(Value(std::string("yes")), b));

  double d = 0;
  ASSERT_TRUE(ScanValue(Value(std::string("1.25")), d));
  EXPECT_EQ(d, 1.25);

  Time t{};
  EXPECT_FALSE(ScanValue(Value(std::string("infinity")), t));
}

TEST(ScanValueTest, NullOnlyIntoOptionalOrValue) {
  std::string s = "kept";
  EXPECT_EQ(ScanValue(Value(Null), s).error().Text(), "cannot read NULL as string");
  std::uint64_t u = 0;
  EXPECT_FALSE(ScanValue(Value(Null), u));
  Time t{};
  EXPECT_FALSE(ScanValue(Value(Null), t));

  std::optional<std::string> opt = "x";
  ASSERT_TRUE(ScanValue(Value(Null), opt));
  EXPECT_FALSE(opt.has_value());
  ASSERT_TRUE(ScanValue(Value(std::string("y")), opt));
  EXPECT_EQ(opt, "y");
  std::optional<std::uint64_t> optU;
  EXPECT_FALSE(ScanValue(Value(std::int64_t{-3}), optU));  // a value still has to fit

  Value any = std::int64_t{1};
  ASSERT_TRUE(ScanValue(Value(Null), any));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(any));
}

TEST(RowsTest, ScanWalksRowsAndNamesTheFailingColumn) {
  Rows rows({"id", "size"},
            {{std::string("a"), std::int64_t{5}}, {std::string("b"), std::int64_t{-5}}});
  std::string id;
  std::uint64_t size = 0;
  EXPECT_THAT(rows.Scan(id, size).error().Text(), HasSubstr("without a current row"));
  ASSERT_TRUE(rows.Next());
  EXPECT_THAT(rows.Scan(id).error().Text(), HasSubstr("expects 2 destinations"));
  ASSERT_TRUE(rows.Scan(id, size));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(size, 5u);
  ASSERT_TRUE(rows.Next());
  auto st = rows.Scan(id, size);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "scan error on column 1 (\"size\"): cannot read int64 value -5 as uint64");
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Get(0), nullptr);
}

// The budget of one result: up to the bound is fine, one byte past it fails with the bound's
// error, and once past it stays past.
TEST(AnswerBudgetTest, CountsUpToTheBoundAndNoFurther) {
  AnswerBudget budget(100);
  ASSERT_TRUE(budget.Take(60));
  ASSERT_TRUE(budget.TakeValue(40 - sizeof(Value)));
  EXPECT_EQ(budget.Left(), 0u);
  ASSERT_TRUE(budget.Take(0));
  auto past = budget.Take(1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "answer from the database is larger than the bound of 100 bytes");
  EXPECT_TRUE(IsAnswerTooLarge(utils::Wrapf("reading: ", past.error())));
  EXPECT_FALSE(budget.Take(0));
  EXPECT_EQ(budget.Left(), 0u);

  AnswerBudget huge(kDefaultMaxAnswerBytes);
  EXPECT_FALSE(huge.Take(SIZE_MAX));  // no overflow lets it through
  EXPECT_FALSE(AnswerBudget(10).TakeRow());
  EXPECT_FALSE(IsAnswerTooLarge(utils::Error("other")));
  EXPECT_EQ(kDefaultMaxAnswerBytes, 268435456u);
}

TEST(TimeTextTest, ParsesWhatServersPrint) {
  struct Case {
    std::string text;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"2024-03-01 22:15:00", At(2024, 3, 1, 22, 15)},
      {"2024-03-01T22:15:00.123456789", At(2024, 3, 1, 22, 15, 0, 123456)},
      {"2024-03-01 22:15:00.5+02", At(2024, 3, 1, 20, 15, 0, 500000)},
      {"2024-03-01 22:15:00-03:30", At(2024, 3, 2, 1, 45)},
      {"2024-03-01 22:15:00.1234567 +02:00", At(2024, 3, 1, 20, 15, 0, 123456)},
      {"2024-03-01T22:15:00Z", At(2024, 3, 1, 22, 15)},
      {"2024-02-29", At(2024, 2, 29)},
      {"0044-03-15 BC", At(-43, 3, 15)},
      {"infinity", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-03-01 22:15", std::nullopt},
      {"2024-03-01 22:15:00 junk", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTimeText(c.text), c.want) << c.text;
  }
  EXPECT_EQ(FormatTime(At(2024, 3, 1, 22, 15)), "2024-03-01T22:15:00Z");
}

// The instant of a year past std::chrono::year's 32767, counted from one within it that lies a
// whole number of 400-year cycles (146097 days each) before.
Time Far(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  const int cycles = (y - 2000) / 400;
  return At(y - cycles * 400, m, d, hh, mm, ss) + std::chrono::days(146097LL * cycles);
}

// Years are read and written as they are wherever a Time holds them (about 292,000 years either
// side of 1970), never wrapped; one past that is told apart from a text that does not read.
TEST(TimeTextTest, YearsAtTheEdgesReadAsTheyAreOrNotAtAll) {
  struct Case {
    std::string text;
    std::optional<Time> want;
    std::string formatted;  // of want
  };
  const Case cases[] = {
      {"9999-12-31 23:59:59", At(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {"10000-01-01", At(10000, 1, 1), "10000-01-01T00:00:00Z"},
      {"32767-12-31 23:59:59", At(32767, 12, 31, 23, 59, 59), "32767-12-31T23:59:59Z"},
      {"32768-01-01", Far(32768, 1, 1), "32768-01-01T00:00:00Z"},
      {"50000-01-01", Far(50000, 1, 1), "50000-01-01T00:00:00Z"},
      {"65536-02-29", Far(65536, 2, 29), "65536-02-29T00:00:00Z"},
      {"99999-12-31 23:59:59", Far(99999, 12, 31, 23, 59, 59), "99999-12-31T23:59:59Z"},
      {"294247-01-10 04:00:54.775807", Time::max(), "294247-01-10T04:00:54.775807Z"},
      {"294247-01-10 06:00:54.775807+02", Time::max(), "294247-01-10T04:00:54.775807Z"},
      {"0001-12-31 BC", At(0, 12, 31), "0000-12-31T00:00:00Z"},
      {"4713-01-01 00:00:00+00:53:28 BC", At(-4712, 1, 1) - std::chrono::seconds(3208),
       "-4713-12-31T23:06:32Z"},
      {"290309-12-21 19:59:05.224192 BC", Time::min(), "-290308-12-21T19:59:05.224192Z"},
  };
  for (const auto& c : cases) {
    bool outOfRange = true;
    EXPECT_EQ(ParseTimeText(c.text, outOfRange), c.want) << c.text;
    EXPECT_FALSE(outOfRange) << c.text;
    EXPECT_EQ(FormatTime(*c.want), c.formatted) << c.text;
  }
  for (const std::string text : {"294247-01-10 04:00:54.775808", "294247-01-10 03:00:54.775807-02",
                                 "294276-12-31 23:59:59+00", "5874897-12-31", "999999999-12-31",
                                 "290309-12-21 19:59:05.224191 BC"}) {
    bool outOfRange = false;
    EXPECT_EQ(ParseTimeText(text, outOfRange), std::nullopt) << text;
    EXPECT_TRUE(outOfRange) << text;
  }
  for (const std::string text : {"65537-02-29", "2023-02-29", "1000000000-01-01"}) {
    bool outOfRange = true;
    EXPECT_EQ(ParseTimeText(text, outOfRange), std::nullopt) << text;
    EXPECT_FALSE(outOfRange) << text;
  }
}

}  // namespace
}  // namespace driver
