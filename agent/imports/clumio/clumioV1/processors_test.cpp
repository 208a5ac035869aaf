// The Clumio processors and conversions: tables of cases over decoded tasks and policies, with
// the running records in a real import.db.
#include "agent/imports/clumio/clumioV1/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/importers/clumioV1/testing.h"
#include "agent/utils/logs.h"
#include "base/utils/clock.h"
#include "testsupport/importdb/importdb.h"

namespace clumioV1 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Ended;
using testing::FakeClient;
using testing::Running;
using testing::Stored;

// 2024-05-02 13:00:00 UTC: "now" of these tests.
constexpr int64_t kNow = 1714654800;

std::shared_ptr<utils::FakeClock> FixedClock() {
  return std::make_shared<utils::FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
}

utils::Zone MinusThree() { return utils::Zone::Fixed("", -3 * 3600); }

TEST(ClumioConversions, JobLevels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aws_ebs_volume_snapshot", "full"},
      {"aws_ebs_volume_backup_seeding", "full"},
      {"microsoft365_mailbox_seeding", "full"},
      {"aws_ec2_mssql_log_backup", "transactional"},
      {"aws_ebs_volume_incremental_backup", "incremental"},
      {"protection_group_s3_asset_backup", "incremental"},
      {"", "incremental"},
  };
  for (const auto& [type, level] : cases) EXPECT_EQ(getJobLevel(type), level) << type;
}

TEST(ClumioConversions, PolicyOperationOfATask) {
  const std::vector<Policy> policies = {
      {"p-gold",
       "Gold",
       {{"aws_ebs_volume_backup", "days", 30}, {"aws_ec2_instance_backup", "weeks", 2}}},
      {"p-s3", "S3", {{"protection_group_backup", "months", 1}}},
      {"p-none", "Nothing", {}},
  };
  struct Case {
    std::string name;
    std::string assetType;
    std::string policyId;
    PolicyOperation want;
  };
  const std::vector<Case> cases = {
      {"first operation containing the asset type", "aws_ec2_instance", "p-gold",
       {"aws_ec2_instance_backup", "weeks", 2}},
      {"an S3 protection-group asset matches the protection group backup",
       "protection_group_s3_asset", "p-s3", {"protection_group_backup", "months", 1}},
      {"no matching operation", "aws_rds_instance", "p-gold", {"aws_rds_instance", "days", 0}},
      {"a policy without operations", "aws_ebs_volume", "p-none", {"aws_ebs_volume", "days", 0}},
      {"a task in no policy", "aws_ebs_volume", "", {"aws_ebs_volume", "days", 0}},
  };
  for (const auto& c : cases) {
    Task task;
    task.AssetType = c.assetType;
    EXPECT_EQ(getPolicyOperation(task, policies, PolicyAsset{c.policyId, "", "a", ""}), c.want)
        << c.name;
  }
  EXPECT_EQ(getAssetOperationType("protection_group_s3_asset"), "protection_group_backup");
  EXPECT_EQ(getAssetOperationType("aws_ebs_volume"), "aws_ebs_volume");
}

TEST(ClumioConversions, RetentionAddsOnTheCalendarOfTheRunsZone) {
  utils::ScopedGlobalClock clock(FixedClock());
  auto lisbon = utils::Zone::Load("Europe/Lisbon");
  ASSERT_TRUE(lisbon) << lisbon.error().Text();
  struct Case {
    std::string name;
    std::optional<std::string> start;
    std::string created;
    std::string unit;
    int64_t value;
    utils::Zone zone;
    int64_t want;
  };
  const std::string created = "2024-05-01T13:59:00Z";
  const std::vector<Case> cases = {
      {"hours", "2024-05-01T14:00:00Z", created, "hours", 5, {}, 1714590000},
      {"days", "2024-05-01T14:00:00Z", created, "days", 30, {}, 1717164000},
      {"two weeks", "2024-05-01T14:00:00Z", created, "weeks", 2, {}, 1715781600},
      {"31 January plus one month", "2023-01-31T10:00:00Z", created, "months", 1, {}, 1677837600},
      {"31 January plus one month, leap year", "2024-01-31T10:00:00Z", created, "months", 1, {},
       1709373600},
      {"29 February plus one year", "2024-02-29T10:00:00Z", created, "years", 1, {}, 1740823200},
      {"a month in the run's zone (31 January there)", "2024-02-01T01:00:00Z", created, "months",
       1, MinusThree(), 1709427600},
      {"a day keeps the local time across a clock change", "2024-03-30T12:00:00Z", created, "days",
       1, *lisbon, 1711882800},
      {"a unit outside the table", "2024-05-01T14:00:00Z", created, "minutes", 90, {}, 1714572000},
      {"no retention", "2024-05-01T14:00:00Z", created, "days", 0, {}, 1714572000},
      {"no start time: the creation time", std::nullopt, created, "weeks", 2, {}, 1714571940},
      {"no start time, creation time unreadable: now", std::nullopt, "", "days", 3, {}, kNow},
      {"start time unreadable: now", "yesterday", created, "days", 3, {}, kNow},
      {"a retention beyond any calendar stays finite", "2024-05-01T14:00:00Z", created, "years",
       int64_t{1} << 40, {}, 317284092000},
  };
  for (const auto& c : cases) {
    Task task;
    task.StartTime = c.start;
    task.CreatedTime = c.created;
    EXPECT_EQ(getRetentionTimestamp(task, PolicyOperation{"t", c.unit, c.value}, c.zone), c.want)
        << c.name;
  }
}

TEST(ClumioConversions, LogsOfTaskDetails) {
  const std::string at = "2024-05-01T18:10:00Z";  // 1714587000
  struct Case {
    std::string name;
    std::vector<TaskDetail> details;
    std::string want;
  };
  std::vector<TaskDetail> twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back({"entry " + std::to_string(i), "warning", at});
  }
  twelve[1].Message = "";  // one of the first two: dropped with them
  twelve[4].Severity = "";
  twelve[7].Date = "";
  std::string twelveWant = "[";
  for (int i : {3, 4, 6, 7, 9, 10, 11, 12}) {
    if (twelveWant.size() > 1) twelveWant += ",";
    twelveWant += R"({"date":"1714587000","error_code":"warning","message":"entry )" +
                  std::to_string(i) + R"("})";
  }
  twelveWant += "]";
  const std::string m2047(2047, 'x');
  const std::string m2048(2048, 'y');
  const std::vector<Case> cases = {
      {"none", {}, "[]"},
      {"all skipped", {{"", "error", at}, {"m", "", at}, {"m", "error", ""}}, "[]"},
      {"escapes", {{"quota <90%> & more", "error", at}},
       R"([{"date":"1714587000","error_code":"error","message":"quota \u003c90%\u003e \u0026 more"}])"},
      {"2047 bytes kept whole", {{m2047, "error", at}},
       R"([{"date":"1714587000","error_code":"error","message":")" + m2047 + R"("}])"},
      {"2048 bytes cut", {{m2048, "error", at}},
       R"([{"date":"1714587000","error_code":"error","message":")" + std::string(2044, 'y') +
           R"(..."}])"},
      {"twelve: the last ten, without incomplete ones", twelve, twelveWant},
  };
  for (const auto& c : cases) {
    auto got = convertLogsToJson(c.details);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto bad = convertLogsToJson({{"m", "error", at}, {"m", "error", "2024-05-01 18:10"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("2024-05-01 18:10"));
}

TEST(ClumioPolicyProcessor, OneRecordPerPair) {
  EXPECT_THAT(PolicyProcessor().Process({{"p1", "Gold", "a-1", "web-01"},
                                         {"p1", "Gold", "a-2", "db-01"},
                                         {"p2", "Empty", "", ""}}),
              ElementsAre(utils::Policy{"Gold", "web-01"}, utils::Policy{"Gold", "db-01"},
                          utils::Policy{"Empty", ""}));
}

class ClumioProcessorTest : public repositories::testing::PreparedDbTest {
 protected:
  void SetUp() override {
    PreparedDbTest::SetUp();
    tool_.ConnectionId = "conn-7";
    client_.config.Location = MinusThree();
    client_.policies = {{"p-gold", "Gold", {{"aws_ec2_instance_backup", "weeks", 2}}}};
    client_.pairs = {{"p-gold", "Gold", "a-1", "web-01"}, {"p-gold", "Gold", "a-2", "db & logs"}};
    client_.sizes = {{"a-1", 5368709120}};
  }

  utils::Result<std::vector<utils::JobSession>> Sessions(const std::vector<Task>& tasks) {
    return GetJobSessionProcessor(tool_, client_, client_.pairs, client_.policies).Process(tasks);
  }

  repositories::ToolSetting tool_;
  FakeClient client_;
  utils::ScopedGlobalClock clock_{FixedClock()};
};

TEST_F(ClumioProcessorTest, JobSessions) {
  struct Case {
    std::string name;
    Task task;
    std::vector<utils::JobSession> want;
    std::vector<std::string> detailsAsked;
    std::vector<std::tuple<std::string, std::string, std::string>> statsAsked;
  };
  Task noStart = Ended("t-5", "aws_ec2_instance_incremental_backup", "a-1", "aws_ec2_instance",
                       "completed", "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z");
  noStart.StartTime.reset();
  Task laterStart = Ended("t-6", "aws_ec2_instance_incremental_backup", "a-1", "aws_ec2_instance",
                          "completed", "2024-05-01T13:59:00Z", "2024-05-01T14:25:30Z");
  laterStart.StartTime = "2024-05-01T14:00:00Z";
  const std::vector<Case> cases = {
      {"completed, in a policy: size, expiry, no details",
       Ended("t-1", "aws_ec2_instance_incremental_backup", "a-1", "aws_ec2_instance", "completed",
             "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z"),
       {{"Gold", "completed", 1714572000, 1714573530, "5368709120", "t-1", "incremental",
         1715781600, "backup", R"([{"name":"web-01"}])", ""}},
       {},
       {{"a-1", "2024-05-01T14:00:00Z", "2024-05-01T14:00:01Z"}}},
      {"the start time is the creation time; statistics from the task's own start",
       laterStart,
       {{"Gold", "completed", 1714571940, 1714573530, "5368709120", "t-6", "incremental",
         1715781600, "backup", R"([{"name":"web-01"}])", ""}},
       {},
       {{"a-1", "2024-05-01T14:00:00Z", "2024-05-01T14:00:01Z"}}},
      {"failed: details asked, unreadable details give []",
       Ended("t-2", "aws_ec2_instance_snapshot", "a-2", "aws_ec2_instance", "failed",
             "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z"),
       {{"Gold", "failed", 1714572000, 1714573530, "0", "t-2", "full", 1715781600, "backup",
         R"([{"name":"db \u0026 logs"}])", "[]"}},
       {"t-2"},
       {{"a-2", "2024-05-01T14:00:00Z", "2024-05-01T14:00:01Z"}}},
      {"in no policy: Unknown, an empty asset name, expiry at the start",
       Ended("t-3", "aws_ebs_volume_incremental_backup", "a-9", "aws_ebs_volume", "completed",
             "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z"),
       {{"Unknown", "completed", 1714572000, 1714573530, "0", "t-3", "incremental", 1714572000,
         "backup", R"([{"name":""}])", ""}},
       {},
       {{"a-9", "2024-05-01T14:00:00Z", "2024-05-01T14:00:01Z"}}},
      {"no start time: size 0 without statistics, expiry at the creation time",
       noStart,
       {{"Gold", "completed", 1714572000, 1714573530, "0", "t-5", "incremental", 1714572000,
         "backup", R"([{"name":"web-01"}])", ""}},
       {},
       {}},
      {"a protection group backup yields nothing",
       Ended("t-4", "protection_group_backup", "pg-1", "protection_group", "completed",
             "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z"),
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.detailsAsked.clear();
    client_.statsAsked.clear();
    auto got = Sessions({c.task});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(client_.detailsAsked, c.detailsAsked);
    EXPECT_EQ(client_.statsAsked, c.statsAsked);
  }
  EXPECT_THAT(Stored(tool_.ConnectionId), IsEmpty());
}

TEST_F(ClumioProcessorTest, DetailsOfAFailedTask) {
  client_.details["t-1"] = {{"slow snapshot", "warning", "2024-05-01T14:10:00Z"},
                            {"no severity", "", "2024-05-01T14:11:00Z"},
                            {"quota exceeded", "error", "2024-05-01T14:20:00Z"}};
  client_.details["t-2"] = {{"bad date", "error", "14:20"}};
  auto got = Sessions({Ended("t-1", "x_backup", "a-1", "aws_ec2_instance", "aborted",
                             "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z"),
                       Ended("t-2", "x_backup", "a-1", "aws_ec2_instance", "failed",
                             "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z")});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Logs,
            R"([{"date":"1714572600","error_code":"warning","message":"slow snapshot"},)"
            R"({"date":"1714573200","error_code":"error","message":"quota exceeded"}])");
  EXPECT_EQ((*got)[1].Logs, "");  // details that do not convert: no logs, no error
}

TEST_F(ClumioProcessorTest, RunningTasksAreStoredAndYieldNothing) {
  auto sessions = Sessions({Running("t-7", "aws_ec2_instance_incremental_backup", "a-1",
                                    "2024-05-02T12:40:00Z"),
                            Running("t-8", "protection_group_backup", "pg-1",
                                    "2024-05-02T12:41:00Z"),
                            Running("t-7", "aws_ec2_instance_incremental_backup", "a-1",
                                    "2024-05-02T12:40:00Z")});
  ASSERT_TRUE(sessions) << sessions.error().Text();
  EXPECT_THAT(*sessions, IsEmpty());
  EXPECT_THAT(client_.statsAsked, IsEmpty());

  Task queued = Running("r-1", "aws_ebs_volume_restore", "a-2", "2024-05-02T12:45:00Z");
  queued.StartTime.reset();
  auto restores = GetRestoreEvidenceProcessor(tool_, client_)
                      .Process({queued, Ended("r-2", "aws_ebs_volume_restore", "a-2",
                                              "aws_ebs_volume", "completed",
                                              "2024-05-01T16:00:00Z", "2024-05-01T16:12:00Z")});
  ASSERT_TRUE(restores) << restores.error().Text();
  EXPECT_THAT(*restores, ElementsAre(utils::RestoreEvidence{"r-2", 1714579200, 1714579920,
                                                            "completed", "0"}));
  using Row = std::pair<std::string, std::string>;
  EXPECT_THAT(Stored(tool_.ConnectionId), ElementsAre(Row{"t-7", "BACKUP"}, Row{"r-1", "RESTORE"}));
  EXPECT_THAT(Stored("another connection"), IsEmpty());
}

TEST_F(ClumioProcessorTest, Failures) {
  Task emptyEnd = Ended("t-1", "x_backup", "a-1", "aws_ec2_instance", "completed",
                        "2024-05-01T14:00:00Z", "");
  auto got = Sessions({emptyEnd});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("Path: imports/clumio/clumioV1/processors.cpp:"));
  EXPECT_THAT(got.error().Text(), HasSubstr("\n\nDebug Data:\n\"\""));

  Task badCreated = Ended("t-1", "x_backup", "a-1", "aws_ec2_instance", "completed",
                          "2024-05-01 14:00", "2024-05-01T14:25:30Z");
  got = Sessions({badCreated});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("Debug Data:\n\"2024-05-01 14:00\""));

  Task badStart = Ended("t-1", "x_backup", "a-1", "aws_ec2_instance", "completed",
                        "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z");
  badStart.StartTime = "";
  got = Sessions({badStart});
  ASSERT_FALSE(got);

  client_.statsError = "request error: busy\n Status: 503 Service Unavailable";
  got = Sessions({Ended("t-1", "x_backup", "a-1", "aws_ec2_instance", "completed",
                        "2024-05-01T14:00:00Z", "2024-05-01T14:25:30Z")});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("503 Service Unavailable"));

  auto restores = GetRestoreEvidenceProcessor(tool_, client_)
                      .Process({Ended("r-1", "x_restore", "a-1", "aws_ec2_instance", "completed",
                                      "2024-05-01T14:00:00Z", "")});
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(), HasSubstr("parsing time"));
}

}  // namespace
}  // namespace clumioV1
