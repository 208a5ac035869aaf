#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/imports/awsBackup/awsBackupV1/jobSession.h"
#include "agent/imports/awsBackup/awsBackupV1/policy.h"
#include "agent/imports/awsBackup/awsBackupV1/restore.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "base/utils/timefmt.h"

namespace awsBackupV1 {
namespace {

using awsapi::BackupJob;
using awsapi::EpochSeconds;

TEST(AwsResourceName, FollowsTheServiceTable) {
  struct Case {
    std::string arn;
    std::string found;  // what the lookup answers
    std::string want;
    std::string asked;  // "service id" the lookup was asked, empty: none
  } cases[] = {
      {"arn:aws:ec2:us-east-1:123456789012:instance/i-0abc", "web", "instance/i-0abc (web)",
       "ec2 i-0abc"},
      {"arn:aws:ec2:us-east-1:123456789012:instance/i-0abc", "", "instance/i-0abc", "ec2 i-0abc"},
      {"arn:aws:s3:::logs", "", "logs (logs)", ""},
      {"arn:aws:rds:us-east-1:123456789012:db:orders", "orders", "orders (orders)", "rds db:orders"},
      {"arn:aws:kafka:us-east-1:123456789012:cluster/c1/uuid", "c1", "cluster/c1/uuid (c1)",
       "kafka arn:aws:kafka:us-east-1:123456789012:cluster/c1/uuid"},
      {"arn:aws:elasticloadbalancing:us-east-1:1:loadbalancer/app/web/50dc6c495c0c9188", "",
       "loadbalancer/app/web/50dc6c495c0c9188", "elasticloadbalancing 50dc6c495c0c9188"},
      {"arn:aws:fsx:us-east-1:123456789012:file-system/fs-1", "x", "file-system/fs-1", ""},
      {"*", "x", "*", ""},
  };
  for (const Case& c : cases) {
    std::string asked;
    NameLookup lookup = [&](std::string_view service, const std::string& id) {
      asked = std::string(service) + " " + id;
      return c.found;
    };
    EXPECT_EQ(getResourceName(c.arn, lookup), c.want) << c.arn;
    EXPECT_EQ(asked, c.asked) << c.arn;
  }
  std::vector<std::string> warnings;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == 2) warnings.push_back(log.Message);
  }
  EXPECT_THAT(warnings, ::testing::UnorderedElementsAre(
                            "Service not defined: fsx.\n ARN: "
                            "arn:aws:fsx:us-east-1:123456789012:file-system/fs-1",
                            "Resource is not an ARN: *"));
  utils::ClearLogStack();
}

TEST(AwsJobSession, BuildsRowsFromJobsAndPlans) {
  const std::vector<awsapi::BackupPlanSummary> plans = {{"p-1", "daily"}};
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 2} + std::chrono::hours(12);
  const int64_t forever = utils::Time::FromTimePoint(now).AddDate(999, 0, 0).Unix();
  int plan_calls = 0;
  PlanRules rules = [&](const std::string&) -> utils::Result<std::vector<awsapi::BackupRule>> {
    ++plan_calls;
    return std::vector<awsapi::BackupRule>{{"r-0", std::nullopt}, {"r-1", 35}};
  };
  BackupJob base;
  base.BackupJobId = "j";
  base.State = "COMPLETED";
  base.CreationDate = EpochSeconds{1709251200};  // 2024-03-01 00:00 UTC
  base.StartBy = EpochSeconds{1709280000};
  base.CompletionDate = EpochSeconds{1709254800};
  base.ResourceArn = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";

  struct Case {
    std::string name;
    std::function<void(BackupJob&)> edit;
    std::string policy, status, size, assets, logs;
    int64_t expiration;
  } cases[] = {
      {"plan rule 35 days", [](BackupJob& j) {
         j.CreatedBy = awsapi::CreatedBy{"p-1", "r-1"};
         j.MessageCategory = "SUCCESS";
         j.StatusMessage = "fine";
         j.BackupSizeInBytes = 1048576;
       }, "daily", "SUCCESS", "1048576", R"([{"name":"table/orders"}])", "[]", 1712275200},
      {"rule without lifecycle", [](BackupJob& j) { j.CreatedBy = awsapi::CreatedBy{"p-1", "r-0"}; },
       "daily", "-", "0", R"([{"name":"table/orders"}])", "[]", forever},
      {"deleted plan", [](BackupJob& j) {
         j.CreatedBy = awsapi::CreatedBy{"p-gone", "r-1"};
         j.ResourceName = "orders";
       }, "orders", "-", "0", R"x([{"name":"table/orders (orders)"}])x", "[]", forever},
      {"on demand", [](BackupJob&) {}, "table/orders", "-", "0", R"([{"name":"table/orders"}])",
       "[]", forever},
      {"failed with message", [](BackupJob& j) {
         j.MessageCategory = "FAILED";
         j.State = "FAILED";
         j.StatusMessage = "Access denied";
       }, "table/orders", "FAILED", "0", R"([{"name":"table/orders"}])",
       R"([{"date":"1709254800","error_code":"error","message":"Access denied"}])", forever},
      {"failed without message", [](BackupJob& j) { j.MessageCategory = "FAILED"; },
       "table/orders", "FAILED", "0", R"([{"name":"table/orders"}])", "[]", forever},
      {"state failed, category success", [](BackupJob& j) {
         j.State = "FAILED";
         j.MessageCategory = "SUCCESS";
         j.StatusMessage = "odd";
       }, "table/orders", "SUCCESS", "0", R"([{"name":"table/orders"}])",
       R"([{"date":"1709254800","error_code":"error","message":"odd"}])", forever},
      {"no category, message", [](BackupJob& j) { j.StatusMessage = "m"; }, "table/orders", "-",
       "0", R"([{"name":"table/orders"}])",
       R"([{"date":"1709254800","error_code":"error","message":"m"}])", forever},
  };
  for (const Case& c : cases) {
    BackupJob job = base;
    c.edit(job);
    auto row = createJobSessionItem(job, plans, rules, now);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->PolicyName, c.policy) << c.name;
    EXPECT_EQ(row->Status, c.status) << c.name;
    EXPECT_EQ(row->Size, c.size) << c.name;
    EXPECT_EQ(row->Assets, c.assets) << c.name;
    EXPECT_EQ(row->Logs, c.logs) << c.name;
    EXPECT_EQ(row->ExpirationAt, c.expiration) << c.name;
    EXPECT_EQ(row->StartTime, 1709251200) << c.name;
    EXPECT_EQ(row->EndTime, 1709254800) << c.name;
    EXPECT_EQ(row->Level, "full");
    EXPECT_EQ(row->Type, "backup");
  }
  EXPECT_EQ(plan_calls, 2);  // one per job of a known plan, no cache
  for (const char* s : {"RUNNING", "ABORTING", "PENDING", "CREATED"}) EXPECT_TRUE(SkippedJobState(s));
  for (const char* s : {"ABORTED", "EXPIRED", "PARTIAL", "COMPLETED"}) EXPECT_FALSE(SkippedJobState(s));

  PlanRules failing = [](const std::string&) -> utils::Result<std::vector<awsapi::BackupRule>> {
    return utils::Fail("backup GetBackupPlan failed: status 404 Not Found");
  };
  BackupJob job = base;
  job.CreatedBy = awsapi::CreatedBy{"p-1", "r-1"};
  EXPECT_FALSE(createJobSessionItem(job, plans, failing, now));
}

TEST(AwsRestore, ConvertsFinishedRestoreJobs) {
  awsapi::RestoreJob ok{"r1", "COMPLETED", {100}, {200}, 1048576};
  awsapi::RestoreJob failed{"r2", "FAILED", {300}, {400}, std::nullopt};
  EXPECT_EQ(convertToRestoreItem(ok), (restoreItem{"SUCCESS", 100, 200, "1048576", "r1"}));
  EXPECT_EQ(convertToRestoreItem(failed), (restoreItem{"FAILED", 300, 400, "0", "r2"}));
  EXPECT_TRUE(SkippedRestoreStatus("PENDING"));
  EXPECT_TRUE(SkippedRestoreStatus("RUNNING"));
  EXPECT_FALSE(SkippedRestoreStatus("ABORTED"));
  auto rows = PrepareRestoreProcessor().ProcessRestores({convertToRestoreItem(ok)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SessionId, "r1");
  EXPECT_EQ(rows[0].Status, "SUCCESS");
}

}  // namespace
}  // namespace awsBackupV1
