#include "agent/imports/arcServeUDP/arcServeUDPV9/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/utils/logs.h"
#include "agent/variables/variables.h"

namespace arcServeUDPV9 {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> Warnings() {
  std::vector<std::string> out;
  for (const auto& l : variables::LogStack) out.push_back(l.Message);
  return out;
}

class Processors : public ::testing::Test {
 protected:
  void SetUp() override { utils::ClearLogStack(); }
  void TearDown() override { utils::ClearLogStack(); }
};

Session Row() {
  Session s;
  s.SessionId = "17";
  s.PolicyName = "Plan A";
  s.StartTime = "2024-05-01T13:00:00";
  s.EndTime = "2024-05-01T13:30:00.123";
  s.Status = 1;
  s.Size = 2048;
  s.Type = 0;
  s.Level = 1;
  s.Client = "vm01";
  return s;
}

constexpr int64_t kStart = 1714568400;  // 2024-05-01T13:00:00Z

TEST_F(Processors, StatusTypeAndLevelNamesWithWarningsInOrder) {
  struct Case {
    int64_t status, type, level;
    const char *wantStatus, *wantType, *wantLevel;
  };
  const Case cases[] = {
      {1, 0, 0, "Finished", "backup", "full"},
      {3, 3, 1, "Failed", "backup", "incremental"},
      {10000, 8, 5, "Missed", "copy", "full"},
      {12, 24, -1, "Stopped", "replication", "not_defined"},
      {8, 7, 9, "Unknown", "backup", "not_defined"},
  };
  std::vector<Session> rows;
  for (const auto& c : cases) {
    auto r = Row();
    r.Status = c.status;
    r.Type = c.type;
    r.Level = c.level;
    rows.push_back(r);
  }
  auto got = JobSessionProcessor{}.Process(rows);
  ASSERT_TRUE(got) << got.error().Text();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*got)[i].Status, cases[i].wantStatus) << i;
    EXPECT_EQ((*got)[i].Type, cases[i].wantType) << i;
    EXPECT_EQ((*got)[i].Level, cases[i].wantLevel) << i;
  }
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"Status not defined: 8",
                                                  "Job level not defined: 9",
                                                  "Job type not defined: 7"}));
  EXPECT_EQ((*got)[0].StartTime, kStart);
  EXPECT_EQ((*got)[0].EndTime, kStart + 1800);
  EXPECT_EQ((*got)[0].Size, "2048");
  EXPECT_EQ((*got)[0].Assets, R"([{"name":"vm01"}])");
  EXPECT_EQ((*got)[0].ExpirationAt, kStart);
}

TEST(Retention, ByFlagAcrossLinesWithNamespaces) {
  const std::string xml =
      "<ns2:plan>\n<ns2:backupConfiguration>\n  <ns2:retentionCount>31</ns2:retentionCount>\n"
      "</ns2:backupConfiguration>\n<ns2:daySchedule>\n  <ns2:retentionCount>7</ns2:retentionCount>\n"
      "</ns2:daySchedule>\n<ns2:weekSchedule>\n  <ns2:enabled>true</ns2:enabled>\n"
      "  <ns2:retentionCount>4</ns2:retentionCount>\n</ns2:weekSchedule>\n</ns2:plan>";
  EXPECT_EQ(getRetentionDaysFromXML(1, xml), 7);
  EXPECT_EQ(getRetentionDaysFromXML(2, xml), 4);
  EXPECT_EQ(getRetentionDaysFromXML(3, xml), 31);
  EXPECT_EQ(getRetentionDaysFromXML(0, "<BackupConfiguration><a:retentionCount>5</a:retentionCount>"), 5);
  EXPECT_EQ(getRetentionDaysFromXML(4, xml), 0);  // no monthSchedule
  EXPECT_EQ(getRetentionDaysFromXML(2, ""), 0);
  // The element must stand on one line.
  EXPECT_EQ(getRetentionDaysFromXML(2, "<weekSchedule>\n<a:retentionCount>\n4</a:retentionCount>"), 0);
}

TEST_F(Processors, ExpirationFromRetention) {
  auto r = Row();
  r.RetentionFlag = 2;
  r.PolicyXML = "<weekSchedule>\n<x>\n<ns2:retentionCount>4</ns2:retentionCount>";
  auto got = JobSessionProcessor{}.Process({r});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].ExpirationAt, kStart + 4 * 86400);
}

std::string Items(int n, std::string_view message = "m") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += "|plvera|";
    out += "2024-05-01T13:00:0" + std::to_string(i % 10) + "_2_" + std::string(message);
  }
  return out;
}

TEST(ResolveLogs, Cases) {
  struct Case {
    std::string logs;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"no items here|plvera|nor_here", "[]"},
      {"2024-05-01T13:00:00.5_4_disk_full_now|plvera|2024-05-01T13:00:01_1_x|plvera|2024-05-01T13:00:02_9_y",
       R"([{"date":"1714568400","error_code":"Error","message":"disk_full_now"},)"
       R"({"date":"1714568401","error_code":"Information","message":"x"},)"
       R"({"date":"1714568402","error_code":"Unknown","message":"y"}])"},
  };
  for (const auto& c : cases) {
    auto got = resolveLogs(c.logs);
    ASSERT_TRUE(got) << c.logs;
    EXPECT_EQ(*got, c.want) << c.logs;
  }
}

TEST(ResolveLogs, NineItemsExaminedAndLongMessagesCut) {
  auto got = resolveLogs(Items(12));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::count(got->begin(), got->end(), '{'), 9);
  // Two of the first nine items without two underscores: seven entries.
  std::string mixed = "bad|plvera|also_bad|plvera|" + Items(10);
  got = resolveLogs(mixed);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::count(got->begin(), got->end(), '{'), 7);

  got = resolveLogs(Items(1, std::string(2000, 'a')));
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr("\"" + std::string(1021, 'a') + "...\""));
  got = resolveLogs(Items(1, std::string(1024, 'b')));
  EXPECT_THAT(*got, HasSubstr("\"" + std::string(1024, 'b') + "\""));
}

TEST(ResolveLogs, BadTimeOrSeverityFailsLocated) {
  auto bad = resolveLogs("yesterday_2_x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("Path: imports/arcServeUDP/arcServeUDPV9/processors.cpp"));
  bad = resolveLogs("2024-05-01T13:00:00_warn_x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("parsing \"warn\": invalid syntax"));
  // A long value is quoted cut, with its size.
  bad = resolveLogs("2024-05-01T13:00:00_" + std::string(9000, 'w') + "_x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("parsing \"" + std::string(4096, 'w') +
                                            "... (9000 bytes)\": invalid syntax"));
}

TEST_F(Processors, StatusOneHasNoLogsAndBadTimesFail) {
  auto r = Row();
  r.Logs = "2024-05-01T13:00:00_4_x";
  auto got = JobSessionProcessor{}.Process({r});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Logs, "");
  r.StartTime = "01/05/2024";
  got = JobSessionProcessor{}.Process({r});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("Path: imports/"));
}

TEST(RestoreSize, FromMessages) {
  struct Case {
    const char* messages;
    int64_t want;
  };
  const Case cases[] = {
      {"Restore started|plvera|Restored 1.5 GB of data", 1610612736},
      {"Restored 5 MB", 0},
      {"12 files restored|plvera|Total 250 MB", 250LL * 1024 * 1024},
      {"Read 15 B", 15},
      {"Read 2.25 TB", static_cast<int64_t>(2.25 * 1024.0 * 1024 * 1024 * 1024)},
      {"nothing", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(getSizeFromLogMessages(c.messages), c.want) << c.messages;
}

TEST_F(Processors, RestoresAndTheirTimeErrorUnlocated) {
  auto got = RestoreEvidenceProcessor{}.Process(
      {{"r1", "2024-05-01T13:00:00", "2024-05-01T13:10:00", 3, "Restored 1.5 GB"}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], (utils::RestoreEvidence{"r1", kStart, kStart + 600, "Failed", "1610612736"}));
  got = RestoreEvidenceProcessor{}.Process({{"r1", "x", "2024-05-01T13:10:00", 3, ""}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("Path:")));
}

TEST(Window, ConvertedToUtcAndClamped) {
  EXPECT_EQ(*convertDateToApiFormat("2024-05-01T10:00:00-03:00"), "2024-05-01T13:00:00");
  EXPECT_EQ(*convertDateToApiFormat("0001-01-01T00:00:00Z"), "1753-01-01T00:00:00");
  EXPECT_FALSE(convertDateToApiFormat("2024-05-01 10:00:00"));
}

}  // namespace
}  // namespace arcServeUDPV9
