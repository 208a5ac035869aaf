// Session expiration by the job's and the media pool's retention settings.
#include "agent/imports/veeam/veaamV12/expiration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importers/veeamV12/testing.h"

namespace veeamV12 {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

utils::Time At(int y, int m, int d, int hh = 0, int mm = 0) {
  return utils::Time::Date(y, m, d, hh, mm, 0, 0, utils::Zone::UTC());
}
const utils::Time kCreated = At(2024, 5, 1, 8, 0);

std::string Job(const std::string& inner) {
  return "<JobOptionsRoot>" + inner + "</JobOptionsRoot>";
}

struct Want {
  std::optional<utils::Time> expires;  // nullopt: no retention
  std::string error;                   // not empty: fails with a text holding this
};

void Check(const utils::Result<Expiration>& got, const Want& want, const std::string& what) {
  if (!want.error.empty()) {
    ASSERT_FALSE(got) << what;
    EXPECT_THAT(got.error().Text(), HasSubstr(want.error)) << what;
    return;
  }
  ASSERT_TRUE(got) << what << ": " << got.error().Text();
  EXPECT_EQ(got->found, want.expires.has_value()) << what;
  const utils::Time expected = want.expires.value_or(kCreated);
  EXPECT_TRUE(got->time.Equal(expected)) << what << ": " << got->time.Format(utils::kLayoutRFC3339);
}

TEST(ExpirationTest, JobOptions) {
  struct Case {
    std::string name;
    std::string options;
    bool isFull;
    Want want;
  };
  const std::string st14days =
      "<ShortTermRetention>14</ShortTermRetention>"
      "<ShortTermRetentionUnit>2</ShortTermRetentionUnit>";
  const std::vector<Case> cases = {
      {"short term in days", Job(st14days), false, {At(2024, 5, 15, 8, 0)}},
      {"short term in months",
       Job("<ShortTermRetentionUnit>3</ShortTermRetentionUnit><ShortTermRetention>2</"
           "ShortTermRetention>"),
       false,
       {At(2024, 7, 1, 8, 0)}},
      {"short term in an unknown unit gives way to the retention type",
       Job("<ShortTermRetention>5</ShortTermRetention><ShortTermRetentionUnit>1</"
           "ShortTermRetentionUnit>"
           "<RetentionType>1</RetentionType><RetainDaysToKeep>30</RetainDaysToKeep>"),
       false,
       {At(2024, 5, 31, 8, 0)}},
      {"short term not a number, unknown unit",
       Job("<ShortTermRetention>x</ShortTermRetention><ShortTermRetentionUnit>1</"
           "ShortTermRetentionUnit>"
           "<RetentionType>1</RetentionType><RetainDaysToKeep>30</RetainDaysToKeep>"),
       false,
       {std::nullopt, "invalid integer \"x\""}},
      {"short term unit read first",
       Job("<ShortTermRetention>x</ShortTermRetention><ShortTermRetentionUnit>y</"
           "ShortTermRetentionUnit>"),
       false,
       {std::nullopt, "ShortTermRetentionUnit: invalid integer \"y\""}},
      {"short term without unit is not used",
       Job("<ShortTermRetention>x</ShortTermRetention><RetentionType>0</RetentionType>"
           "<RetainCycles>7</RetainCycles>"),
       false,
       {At(2024, 5, 8, 8, 0)}},
      {"cycles count a day each",
       Job("<RetentionType>0</RetentionType><RetainCycles>7</RetainCycles>"),
       false,
       {At(2024, 5, 8, 8, 0)}},
      {"days to keep empty",
       Job("<RetentionType>1</RetentionType><RetainDaysToKeep></RetainDaysToKeep>"),
       false,
       {}},
      {"days to keep missing",
       Job("<RetentionType>1</RetentionType><RetainCycles>7</RetainCycles>"),
       false,
       {}},
      {"cycles not a number",
       Job("<RetentionType>4</RetentionType><RetainCycles>7d</RetainCycles>"),
       false,
       {}},
      {"retention type empty",
       Job("<RetentionType></RetentionType><RetainCycles>7</RetainCycles>"),
       false,
       {std::nullopt, "RetentionType: invalid integer \"\""}},
      {"blanks around a number",
       Job("<ShortTermRetention> 14</ShortTermRetention>"
           "<ShortTermRetentionUnit>2</ShortTermRetentionUnit>"),
       false,
       {std::nullopt, "invalid integer \" 14\""}},
      {"signed numbers",
       Job("<RetentionType>+0</RetentionType><RetainCycles>-2</RetainCycles>"),
       false,
       {At(2024, 4, 29, 8, 0)}},
      {"a retention beyond the calendar is none",
       Job("<RetentionType>0</RetentionType><RetainCycles>2147483647</RetainCycles>"),
       false,
       {}},
      {"number out of range",
       Job("<RetentionType>99999999999</RetentionType>"),
       false,
       {std::nullopt, "RetentionType: integer \"99999999999\" out of range"}},
      {"a long value is quoted cut, with its size",
       Job("<RetentionType>" + std::string(9000, 'x') + "</RetentionType>"),
       false,
       {std::nullopt,
        "RetentionType: invalid integer \"" + std::string(4096, 'x') + "... (9000 bytes)\""}},
      {"no retention element", Job("<Other>1</Other>"), false, {}},
      {"paths match anywhere",
       "<Root><Jobs><JobOptionsRoot>" + st14days + "</JobOptionsRoot></Jobs></Root>",
       false,
       {At(2024, 5, 15, 8, 0)}},
      {"the first match in document order counts",
       "<Root>" + Job("<RetentionType>0</RetentionType><RetainCycles>1</RetainCycles>") +
           Job("<RetentionType>0</RetentionType><RetainCycles>9</RetainCycles>") + "</Root>",
       false,
       {At(2024, 5, 2, 8, 0)}},
      {"text skips comments and stops at the first child element",
       Job("<RetentionType>0</RetentionType><RetainCycles>1<!-- c -->2<x>9</x>3</RetainCycles>"),
       false,
       {At(2024, 5, 13, 8, 0)}},
      {"character data sections are text",
       Job("<RetentionType>0</RetentionType><RetainCycles><![CDATA[3]]></RetainCycles>"),
       false,
       {At(2024, 5, 4, 8, 0)}},
      {"entities of a DTD are not expanded",
       "<!DOCTYPE JobOptionsRoot [<!ENTITY e \"7\">]>" +
           Job("<RetentionType>0</RetentionType><RetainCycles>&e;</RetainCycles>"),
       false,
       {}},
      {"empty text", "", false, {}},
      {"blank text", "  \n ", false, {}},
      {"broken markup",
       Job("<RetentionType>0</RetentionType"),
       false,
       {std::nullopt, "Error parsing end element tag"}},
      {"tape job without the pool of its kind gives way",
       Job("<TapeJobBackupOptions><TapeIncrementalMediaPoolId>p</TapeIncrementalMediaPoolId>"
           "</TapeJobBackupOptions>" +
           st14days),
       true,
       {At(2024, 5, 15, 8, 0)}},
  };
  for (const auto& c : cases) {
    int pools = 0;
    auto got = calculateExpirationTime(c.options, kCreated, c.isFull,
                                       [&](const std::string&, const utils::Time&) {
                                         ++pools;
                                         return utils::Result<Expiration>(Expiration{});
                                       });
    Check(got, c.want, c.name);
    EXPECT_EQ(pools, 0) << c.name;
  }
}

TEST(ExpirationTest, TapeJobTakesTheMediaPoolOfItsKind) {
  const std::string options =
      Job("<TapeJobBackupOptions><TapeFullMediaPoolId>full-pool</TapeFullMediaPoolId>"
          "<TapeIncrementalMediaPoolId>inc-pool</TapeIncrementalMediaPoolId></TapeJobBackupOptions>"
          "<ShortTermRetention>14</ShortTermRetention><ShortTermRetentionUnit>2</"
          "ShortTermRetentionUnit>");
  for (bool full : {true, false}) {
    std::vector<std::string> asked;
    auto got = calculateExpirationTime(
        options, kCreated, full, [&](const std::string& id, const utils::Time& created) {
          asked.push_back(id);
          return utils::Result<Expiration>(Expiration{created, false});
        });
    // The pool decides, even when it has no retention and the job has one.
    Check(got, {}, "tape");
    EXPECT_EQ(asked, std::vector<std::string>{full ? "full-pool" : "inc-pool"});
  }
  auto failed =
      calculateExpirationTime(options, kCreated, true, [](const std::string&, const utils::Time&) {
        return utils::Result<Expiration>(utils::Fail("pool statement failed"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "pool statement failed");
}

TEST(ExpirationTest, MonthsRunOverIntoTheNextMonth) {
  const std::string oneMonth =
      Job("<ShortTermRetention>1</ShortTermRetention><ShortTermRetentionUnit>3</"
          "ShortTermRetentionUnit>");
  auto none = [](const std::string&, const utils::Time& t) {
    return utils::Result<Expiration>(Expiration{t, false});
  };
  auto plain = calculateExpirationTime(oneMonth, At(2023, 1, 31, 10, 30), false, none);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->time.Format(utils::kLayoutDateTime), "2023-03-03 10:30:00");
  auto leap = calculateExpirationTime(oneMonth, At(2024, 1, 31, 10, 30), false, none);
  ASSERT_TRUE(leap);
  EXPECT_EQ(leap->time.Format(utils::kLayoutDateTime), "2024-03-02 10:30:00");
}

TEST(ExpirationTest, MediaPoolOptions) {
  auto pool = [](const std::string& inner) {
    return "<MediaPoolOptions>" + inner + "</MediaPoolOptions>";
  };
  auto period = [&](const std::string& type, const std::string& value) {
    return pool("<OverwriteRetention>Period</OverwriteRetention><OverwritePeriod><Type>" + type +
                "</Type><Value>" + value + "</Value></OverwritePeriod>");
  };
  struct Case {
    std::string name;
    std::string options;
    Want want;
  };
  const std::vector<Case> cases = {
      {"days", period("Days", "3"), {At(2024, 5, 4, 8, 0)}},
      {"weeks", period("Weeks", "2"), {At(2024, 5, 15, 8, 0)}},
      {"months", period("Months", "1"), {At(2024, 6, 1, 8, 0)}},
      {"years are not known", period("Years", "1"), {}},
      {"value read before the type", period("Years", "x"), {std::nullopt, "invalid integer \"x\""}},
      {"not a period",
       pool("<OverwriteRetention>Never</OverwriteRetention><OverwritePeriod><Type>Days</Type>"
            "<Value>3</Value></OverwritePeriod>"),
       {}},
      {"no type",
       pool("<OverwriteRetention>Period</OverwriteRetention><OverwritePeriod>"
            "<Value>3</Value></OverwritePeriod>"),
       {}},
      {"empty", "", {}},
      {"broken", "<MediaPoolOptions>", {std::nullopt, "Start-end tags mismatch"}},
  };
  for (const auto& c : cases)
    Check(mediaPoolExpirationByOptions(c.options, kCreated), c.want, c.name);
}

class MediaPoolPgTest : public testing::VeeamPgTest {};

TEST_F(MediaPoolPgTest, PoolIsReadByItsBoundId) {
  Load(R"(INSERT INTO "wmiserver.mediapoolsview" (id, name, options) VALUES
    ('0b0d3f6e-7a11-4b57-9d7e-3c1f2b4a5e01', 'Weekly tapes',
     '<MediaPoolOptions><OverwriteRetention>Period</OverwriteRetention><OverwritePeriod><Type>Weeks</Type><Value>2</Value></OverwritePeriod></MediaPoolOptions>'),
    ('0b0d3f6e-7a11-4b57-9d7e-3c1f2b4a5e02', 'Keep forever',
     '<MediaPoolOptions><OverwriteRetention>Never</OverwriteRetention></MediaPoolOptions>'))");
  VeeamClient client = Connected();
  const std::string options =
      Job("<TapeJobBackupOptions><TapeFullMediaPoolId>0b0d3f6e-7a11-4b57-9d7e-3c1f2b4a5e01"
          "</TapeFullMediaPoolId></TapeJobBackupOptions>");
  Check(client.calculateExpirationTime(options, kCreated, true), {At(2024, 5, 15, 8, 0)}, "weekly");
  Check(client.getMediaPoolExpirationDate("0b0d3f6e-7a11-4b57-9d7e-3c1f2b4a5e02", kCreated), {},
        "never");
  Check(client.getMediaPoolExpirationDate("0b0d3f6e-7a11-4b57-9d7e-3c1f2b4a5e09", kCreated), {},
        "no row");
  // A text that is no id, quote included, stays a value.
  auto odd = client.getMediaPoolExpirationDate("x' OR '1'='1", kCreated);
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().Text(), HasSubstr("uuid"));
}

class MediaPoolSqlServerTest : public testing::VeeamTest {};

TEST_F(MediaPoolSqlServerTest, EmptyPoolIdSendsNoStatement) {
  fakesql::FakeSQLDriver fake;
  fake.On("FROM [WmiServer.MediaPoolsView] mp",
          {.columns = {"options"},
           .rows = {{std::string("<MediaPoolOptions><OverwriteRetention>Period</OverwriteRetention>"
                                 "<OverwritePeriod><Type>Days</Type><Value>1</Value>"
                                 "</OverwritePeriod></MediaPoolOptions>")},
                    {std::string("<MediaPoolOptions><OverwriteRetention>Period</OverwriteRetention>"
                                 "<OverwritePeriod><Type>Days</Type><Value>5</Value>"
                                 "</OverwritePeriod></MediaPoolOptions>")}}});
  sqlDrivers::ScopedDriverFactory use(
      [&](std::string_view) -> utils::Result<sqlDrivers::DriverPtr> {
        return sqlDrivers::DriverPtr(fake.Share());
      });
  auto config = ReadConfig(testing::SqlServerSettings());
  ASSERT_TRUE(config);
  VeeamClient client = GetClient(*config);
  ASSERT_TRUE(client.Setup());
  Check(client.getMediaPoolExpirationDate("", kCreated), {}, "empty id");
  EXPECT_THAT(fake.Calls(), IsEmpty());
  // The last row counts.
  Check(client.getMediaPoolExpirationDate("pool-7", kCreated), {At(2024, 5, 6, 8, 0)}, "pool");
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].statement, testing::Golden("media_pool.sql"));
  EXPECT_EQ(fake.Calls()[0].args, std::vector<driver::Value>{std::string("pool-7")});
}

}  // namespace
}  // namespace veeamV12
