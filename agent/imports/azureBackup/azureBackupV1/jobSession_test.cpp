// The pure conversions: window, sizes, levels, logs, retention, asset and policy names, restores.
#include "agent/imports/azureBackup/azureBackupV1/jobSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/imports/azureBackup/azureBackupV1/azure_backup.h"
#include "agent/imports/azureBackup/azureBackupV1/policy.h"
#include "agent/imports/azureBackup/azureBackupV1/restore.h"

namespace azureBackupV1 {
namespace {

using ::testing::HasSubstr;

TEST(AzureWindow, ConvertedToUtcTwelveHourForm) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2024-03-05T13:30:00-03:00", "2024-03-05 04:30:00 PM"},
      {"2024-01-31T23:59:59+01:00", "2024-01-31 10:59:59 PM"},
      {"2024-03-05T00:15:00Z", "2024-03-05 12:15:00 AM"},
      {"2024-02-01T12:00:00Z", "2024-02-01 12:00:00 PM"},
  };
  for (const auto& [in, want] : cases) {
    auto got = convertDateToApiFormat(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_FALSE(convertDateToApiFormat("2024-03-05 13:30:00"));
}

PropertyBag Bag(std::optional<std::string> size, std::optional<std::string> kb = {},
                std::optional<std::string> mb = {}) {
  PropertyBag b;
  b.BackupSize = std::move(size);
  b.DataTransferredInKB = std::move(kb);
  b.DataTransferredInMb = std::move(mb);
  return b;
}

TEST(AzureSessions, Sizes) {
  struct Case {
    std::optional<PropertyBag> bag;
    const char* want;   // empty: an error
    const char* error;
  };
  const std::vector<Case> cases = {
      {Bag("1024 MB"), "1073741824", ""},
      {Bag("1.5 GB"), "1610612736", ""},
      {Bag("0 B"), "0", ""},
      {Bag("12mb"), "", "Inválid format for size: 12mb"},
      {Bag("12 mb"), "", "Inválid format for size: 12 mb"},
      {Bag(std::nullopt, "2048", "5"), "2097152", ""},
      {Bag(std::nullopt, std::nullopt, "1"), "1048576", ""},
      {Bag(std::nullopt, "x"), "", "Invalid size value: x"},
      {Bag(std::nullopt), "0", ""},
      {std::nullopt, "0", ""},
  };
  for (const auto& c : cases) {
    auto got = calculateSize(c.bag);
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AzureSessions, LevelsAndRetentionUnits) {
  const std::vector<std::pair<std::optional<std::string>, const char*>> levels = {
      {"Full", "full"}, {"Full backup", "full"}, {"Incremental", "incremental"},
      {"Incremental backup", "incremental"}, {"Differential backup", "differential"},
      {"Transaction log backup", "transactional"}, {"Log", "full"}, {std::nullopt, "full"}};
  for (const auto& [type, want] : levels) {
    PropertyBag b;
    b.BackupType = type;
    EXPECT_EQ(determineJobLevel(b), want);
  }
  EXPECT_EQ(getRetentionMultiplier("Weeks"), 604800);
  EXPECT_EQ(getRetentionMultiplier("Months"), 2592000);
  EXPECT_EQ(getRetentionMultiplier("Years"), 31536000);
  EXPECT_EQ(getRetentionMultiplier("Fortnights"), 86400);
}

jobSessionDetailResponse Detail(std::string status, std::optional<std::vector<jobSessionDetailError>> errors,
                                std::string end = "2024-05-01T10:30:00Z") {
  jobSessionDetailResponse d;
  d.SessionId = "j1";
  d.Properties.Status = std::move(status);
  d.Properties.EntityFriendlyName = "vm<1>";
  d.Properties.StartTime = "2024-05-01T10:00:00.5Z";
  d.Properties.EndTime = std::move(end);
  d.Properties.ErrorDetails = std::move(errors);
  return d;
}

TEST(AzureSessions, LogsAndSessions) {
  const std::vector<jobSessionDetailError> two = {{7, "first"}, {std::nullopt, "second"}};
  EXPECT_EQ(processLogs(Detail("Failed", std::vector<jobSessionDetailError>{}), 5), "[]");
  EXPECT_EQ(processLogs(Detail("Completed", two), 5), "[]");
  EXPECT_EQ(processLogs(Detail("Failed", std::nullopt), 5), "[]");
  EXPECT_EQ(processLogs(Detail("Failed", two), 5),
            R"([{"date":"5","error_code":"7","message":"first"},{"date":"5","error_code":"","message":"second"}])");

  // An empty end time becomes the start time; "InProgress" details give nothing.
  auto items = processJobSessions({Detail("Failed", two, ""), Detail("InProgress", std::nullopt)});
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  const jobSessionItem& s = items->front();
  EXPECT_EQ(s.StartTime, 1714557600);
  EXPECT_EQ(s.EndTime, 1714557600);
  EXPECT_EQ(s.PolicyName, "vm<1>");
  EXPECT_EQ(s.Assets, R"([{"name":"vm\u003c1\u003e"}])");
  EXPECT_THAT(s.Logs, HasSubstr(R"("date":"1714557600")"));
  EXPECT_EQ(s.Type, "backup");
  EXPECT_EQ(s.ExpirationAt, 0);

  auto withPolicy = Detail("Completed", std::nullopt);
  withPolicy.PolicyName = "Gold";
  withPolicy.Retention = RetentionInfo{"Weeks", 4};
  auto one = processJobSession(withPolicy);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->PolicyName, "Gold");
  EXPECT_EQ(one->ExpirationAt, 1714557600 + 4 * 604800);

  auto bad = processJobSessions({Detail("Completed", std::nullopt, "2024-05-01 10:30:00")});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("Debug Data:"));
}

TEST(AzureSessions, RetentionOfPolicies) {
  auto policy = [](const std::string& json) {
    auto p = json::Unmarshal<policyResponse>(json);
    EXPECT_TRUE(p) << p.error().Text();
    return getRetentionInfo(*p);
  };
  auto weekly = policy(R"({"name":"p","properties":{"subProtectionPolicy":[{"schedulePolicy":{"scheduleRunFrequency":"Weekly"},
      "retentionPolicy":{"weeklySchedule":{"retentionDuration":{"count":4,"durationType":"Weeks"}}}}]}})");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->Count, 4);
  EXPECT_EQ(weekly->DurationType, "Weeks");
  auto vault = policy(R"({"name":"p","properties":{"schedulePolicy":{"scheduleRunFrequency":"Daily"},
      "vaultRetentionPolicy":{"vaultRetention":{"dailySchedule":{"retentionDuration":{"count":9,"durationType":"Days"}}}},
      "retentionPolicy":{"dailySchedule":{"retentionDuration":{"count":3,"durationType":"Days"}}}}})");
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->Count, 9);
  EXPECT_FALSE(policy(R"({"name":"p","properties":{"schedulePolicy":{"scheduleRunFrequency":"Monthly"},
      "retentionPolicy":{"dailySchedule":{"retentionDuration":{"count":3}}}}})"));
  EXPECT_FALSE(policy(R"({"name":"p"})"));
}

TEST(AzurePolicies, AssetAndPolicyNames) {
  auto props = [](std::string friendly, std::optional<std::string> computer) {
    assetProperties a;
    a.FriendlyName = std::move(friendly);
    a.ComputerName = std::move(computer);
    return a;
  };
  EXPECT_EQ(getAssetName(props("C:\\", "vm01")), "vm01");
  EXPECT_EQ(getAssetName(props("\\\\server\\share", "vm01")), "vm01");
  EXPECT_EQ(getAssetName(props("vm01", "other")), "vm01");
  EXPECT_EQ(getAssetName(props("C:\\", "")), "C:\\");
  EXPECT_EQ(getAssetName(props("C:\\", std::nullopt)), "C:\\");

  assetProperties a;
  EXPECT_FALSE(getPolicyName(a));
  a.PolicyId = "/subscriptions/s/backupPolicies/DefaultPolicy";
  EXPECT_EQ(getPolicyName(a), "DefaultPolicy");
  a.PolicyId = "trailing/";
  EXPECT_EQ(getPolicyName(a), "");
  a.PolicyName = "";
  EXPECT_EQ(getPolicyName(a), "");
}

TEST(AzureRestores, FromDetails) {
  auto failed = createFailedJobSession(jobSessionResponse{"r9", {"vm-gone", "Failed", "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z"}});
  auto done = Detail("Completed", std::nullopt, "");
  auto items = processRestores({failed, done, Detail("InProgress", std::nullopt)});
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Status, "Failed");
  EXPECT_EQ((*items)[0].Size, "0");
  EXPECT_EQ((*items)[0].SessionId, "r9");
  EXPECT_EQ((*items)[1].EndTime, (*items)[1].StartTime);
  auto evidence = PrepareRestoreProcessor().ProcessRestores(*items);
  EXPECT_EQ(evidence[1], (utils::RestoreEvidence{"j1", 1714557600, 1714557600, "Completed", "0"}));
}

}  // namespace
}  // namespace azureBackupV1
