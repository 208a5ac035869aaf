#include "agent/imports/druva/druvaV1/api/endpoints/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/imports/druva/druvaV1/api/handlers/handler.h"
#include "testsupport/importers/druvaV1/testing.h"

namespace druvaV1::api::endpoints {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace druvaV1::testing;

using DruvaReportTest = ProductTest;

constexpr char kWindow[] = "?fromTime=2024-03-05T12:00:00Z&endTime=2024-03-05T18:00:00Z";
constexpr char kFrom[] = "2024-03-05T12:00:00Z";
constexpr char kTo[] = "2024-03-05T18:00:00Z";

std::shared_ptr<EndpointApiInterface> Workload(std::shared_ptr<ApiClient> client, const std::string& key) {
  return handlers::GetApiHandler(std::move(client))->Endpoint(key);
}

TEST_F(DruvaReportTest, WindowWithoutJobsIsEmpty) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", Report("vmware", "jobs/backups") + kWindow, "empty_jobs.json");
  product_->On("GET", Report("vmware", "jobs/restores") + kWindow, "empty_jobs.json");
  auto vmware = Workload(Client(), "vmware");
  auto jobs = vmware->GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  EXPECT_TRUE(jobs->empty());
  auto restores = vmware->GetRestores(kFrom, kTo);
  ASSERT_TRUE(restores) << restores.error().Text();
  EXPECT_TRUE(restores->empty());
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(DruvaReportTest, ListingAndLookupReadEveryPage) {
  product_->On("POST", "/token", "token.json");
  const std::string path = Report("vmware", "jobs/backups");
  product_->On("GET", path + kWindow, "vmware_jobs_p1.json");
  product_->On("GET", path + kWindow + "&pageToken=tok-2", "vmware_jobs_p2.json");
  product_->On("GET", path + kWindow + "&pageToken=tok-3", "vmware_jobs_p3.json");
  auto vmware = Workload(Client(), "vmware");

  auto jobs = vmware->GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 4u);
  EXPECT_EQ((*jobs)[1], (JobSession{.Endpoint = "vmware", .JobId = 102, .PolicyId = 7,
                                    .BackupsetId = 71, .StartTime = "2024-03-05T12:10:00Z",
                                    .EndTime = "2024-03-05T12:20:00Z", .Size = 0,
                                    .Status = "Failed", .Asset = "vm-finance-02",
                                    .ErrorCode = "VMW-1234",
                                    .ErrorMessage = "Snapshot creation failed"}));
  EXPECT_EQ((*jobs)[2].EndTime, "");

  // Job 101 is on pages one and three: the third page's record wins.
  auto found = vmware->FindJobSession({.JobId = 101, .StartTime = kFrom, .EndTime = kTo});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->EndTime, "2024-03-05T12:40:00Z");
  EXPECT_EQ(found->Size, 2097152u);

  for (int64_t id : {999, 0}) {
    auto missing = vmware->FindJobSession({.JobId = id, .StartTime = kFrom, .EndTime = kTo});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "job id " + std::to_string(id) + " not found");
    EXPECT_TRUE(IsNotFound(missing.error()));
  }
  auto requests = product_->RequestsTo("GET", path);
  ASSERT_EQ(requests.size(), 12u);  // four walks of three pages
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Accept").value_or(""), "application/json");
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
  }
  EXPECT_TRUE(product_->Unmatched().empty());
  EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(DruvaReportTest, RestoreLookupMissingIsNotFound) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", Report("vmware", "jobs/restores") + kWindow, "wl_vmware_restores.json");
  auto vmware = Workload(Client(), "vmware");
  auto found = vmware->FindRestore({.JobId = 72, .StartTime = kFrom, .EndTime = kTo});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (Restore{.Endpoint = "vmware", .RestoreId = 72,
                             .StartTime = "2024-03-05T12:07:00Z",
                             .EndTime = "2024-03-05T14:00:00Z", .Size = 4096,
                             .Status = "Successful"}));
  auto missing = vmware->FindRestore({.JobId = 5, .StartTime = kFrom, .EndTime = kTo});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "restore id 5 not found");
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(DruvaReportTest, PoliciesJoinBackupsets) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", Report("vmware", "backupsets"), "vmware_backupsets_p1.json");
  product_->On("GET", Report("vmware", "backupsets") + "?pageToken=bs-2", "vmware_backupsets_p2.json");
  product_->On("GET", Report("vmware", "policies"), "vmware_policies.json");
  auto vmware = Workload(Client(), "vmware");
  auto policies = vmware->GetPolicies();
  ASSERT_TRUE(policies) << policies.error().Text();
  ASSERT_EQ(policies->size(), 2u);
  const Retention want{.Daily = 30, .Weekly = 4, .Monthly = 12, .Yearly = 0};
  EXPECT_EQ((*policies)[0], (Policy{.PolicyId = 7, .PolicyType = "VMware", .PolicyName = "Daily VM",
                                    .BackupsetId = 70, .BackupsetName = "Finance",
                                    .AssetName = "Finance", .Retention = want}));
  EXPECT_EQ((*policies)[1].BackupsetName, "Finance-DR");
  EXPECT_EQ((*policies)[1].PolicyName, "Daily VM");
  EXPECT_EQ(product_->RequestsTo("GET", Report("vmware", "backupsets"))[1].query, "pageToken=bs-2");
  EXPECT_EQ(product_->RequestsTo("GET", Report("vmware", "policies"))[0].query, "");
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(DruvaReportTest, FailuresEndTheRoutineWithTheirError) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", Report("vmware", "backupsets"), Reply::Status(403, "denied"));
  product_->On("GET", Report("vmware", "jobs/backups") + kWindow,
               Reply::Status(200, R"({"jobs":[{"jobID":"101"}]})"));
  product_->On("GET", Report("vmware", "jobs/restores") + kWindow,
               Reply::Status(200, R"({"jobs":[{"jobID":1,)"));
  auto vmware = Workload(Client(), "vmware");
  auto policies = vmware->GetPolicies();
  ASSERT_FALSE(policies);
  EXPECT_THAT(policies.error().Text(), HasSubstr("request error: denied\n Status: 403 Forbidden\n URL: " +
                                                 product_->Url(Report("vmware", "backupsets"))));
  EXPECT_TRUE(product_->RequestsTo("GET", Report("vmware", "policies")).empty());
  EXPECT_EQ(product_->RequestsTo("GET", Report("vmware", "backupsets")).size(), 1u);

  auto jobs = vmware->GetJobSessions(kFrom, kTo);
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().Text(), HasSubstr("jobID"));
  EXPECT_THAT(jobs.error().Text(), HasSubstr("Debug Data:"));
  auto restores = vmware->GetRestores(kFrom, kTo);
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(), HasSubstr(R"(\"jobID\":1,)"));
}

TEST_F(DruvaReportTest, TheSevenWorkloadsReadTheirOwnKeys) {
  product_->On("POST", "/token", "token.json");
  struct Case {
    std::string key;
    std::string start;
    std::string asset;
    Policy policy;
  };
  const std::vector<Case> cases = {
      {"fileserver", "2024-03-05T12:01:00Z", "fs-01",
       {1, "FileServer", "FS Daily", "", 10, "FS Set", "fs-01", {7, 4, 0, 0}}},
      {"hyperv", "2024-03-05T12:02:00Z", "hv-vm",
       {2, "HyperV", "HV Policy", "", 20, "hv-vm", "hv-vm", {14, 4, 0, 0}}},
      {"nas", "2024-03-05T12:03:00Z", "nas-host",
       {3, "NAS", "NAS Daily", "", 30, "Share1", "nas-host", {10, 2, 3, 1}}},
      {"ahv", "2024-03-05T12:04:00Z", "ahv-vm",
       {4, "", "AHV Policy", "", 40, "ahv-set", "ahv-set", {5, 1, 1, 1}}},
      {"oraclesbt", "2024-03-05T12:05:00Z", "ora-01",
       {5, "OracleDTC", "ORA Policy", "", 50, "ORA Set", "ora-01", {15, 2, 6, 2}}},
      {"sqlserver", "2024-03-05T12:06:00Z", "SQL01\\MSSQLSERVER",
       {6, "SQLServer", "SQL Policy", "", 60, "SQL Set", "SQL01\\MSSQLSERVER", {20, 3, 2, 1}}},
      {"vmware", "2024-03-05T12:07:00Z", "vm-71",
       {7, "VMware", "Weekly", "", 70, "Finance", "Finance", {7, 4, 12, 1}}},
  };
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    product_->On("GET", Report(c.key, "jobs/backups") + kWindow, "wl_" + c.key + "_jobs.json");
    product_->On("GET", Report(c.key, "jobs/restores") + kWindow, "wl_" + c.key + "_restores.json");
    product_->On("GET", Report(c.key, "policies"), "wl_" + c.key + "_policies.json");
    product_->On("GET", Report(c.key, "backupsets"), "wl_" + c.key + "_backupsets.json");
    auto workload = Workload(client, c.key);
    ASSERT_TRUE(workload);
    auto jobs = workload->GetJobSessions(kFrom, kTo);
    ASSERT_TRUE(jobs) << jobs.error().Text();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].Endpoint, c.key);
    EXPECT_EQ((*jobs)[0].StartTime, c.start);
    EXPECT_EQ((*jobs)[0].Asset, c.asset);
    EXPECT_EQ((*jobs)[0].PolicyId, c.policy.PolicyId);
    EXPECT_EQ((*jobs)[0].BackupsetId, c.policy.BackupsetId);
    auto restores = workload->GetRestores(kFrom, kTo);
    ASSERT_TRUE(restores) << restores.error().Text();
    ASSERT_EQ(restores->size(), 1u);
    EXPECT_EQ((*restores)[0].StartTime, c.start);
    EXPECT_EQ((*restores)[0].Endpoint, c.key);
    EXPECT_EQ((*restores)[0].Size, 4096u);
    auto policies = workload->GetPolicies();
    ASSERT_TRUE(policies) << policies.error().Text();
    EXPECT_THAT(*policies, ElementsAre(c.policy));
  }
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(DruvaReportTest, RetentionValueOfTheWrongKindFailsThePage) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", Report("fileserver", "backupsets"), "wl_fileserver_backupsets.json");
  product_->On("GET", Report("fileserver", "policies"),
               Reply::Status(200, R"({"policies":[{"policyId":1,"retention":{"daily":7}}]})"));
  auto policies = Workload(Client(), "fileserver")->GetPolicies();
  ASSERT_FALSE(policies);
  EXPECT_THAT(policies.error().Text(), HasSubstr("daily"));
}

}  // namespace
}  // namespace druvaV1::api::endpoints
