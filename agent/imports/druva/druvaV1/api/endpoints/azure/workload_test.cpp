#include "agent/imports/druva/druvaV1/api/endpoints/azure/workload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/importers/druvaV1/testing.h"

namespace druvaV1::api::endpoints::azure {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace druvaV1::testing;

class DruvaAzureTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    utils::SetLocalZone(utils::Zone::UTC());
  }
  void TearDown() override {
    utils::ResetLocalZone();
    ProductTest::TearDown();
  }
};

constexpr char kJobs[] = "/unity/haydn/v1/jobs";

TEST(DruvaAzureSize, SizeTexts) {
  struct Case {
    std::string text;
    bool size_log;
    uint64_t size;
  };
  for (const Case& c : std::vector<Case>{
           {"Estimation for Backup completed. Total Size: 2.048", true, 2048},
           {"Estimation for Restore completed. Total Size:  1.234.567  ", true, 1234567},
           {"Estimation for Backup completed. Total Size: 10 GB", true, 0},
           {"Estimation for Backup completed. Total Size: 1,5", true, 0},
           {"Estimation for Backup completed.", true, 0},
           {"Total Size: 5 Total Size: 6", false, 5},
           {"Backup started", false, 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isSizeLog(c.text), c.size_log);
    EXPECT_EQ(parseLogSize(c.text), c.size);
  }
}

TEST_F(DruvaAzureTest, ListingSendsHeadersQueriesAndReadsSizes) {
  product_->On("POST", "/token", "token.json");
  const std::string q = "?jobTypes=backup&minCreatedTS=1709640000&maxCreatedTS=1709661600";
  product_->On("GET", kJobs + q, "azure_jobs_backup.json");
  product_->On("GET", kJobs + q + "&pageToken=az-2", "azure_jobs_backup_p2.json");
  product_->On("GET", "/unity/spectra/v1/progressLog/9001?AllStats=true", "azure_log_9001_p1.json");
  product_->On("GET", "/unity/spectra/v1/progressLog/9001?AllStats=true&pageToken=log-2",
               "azure_log_9001_p2.json");
  product_->On("GET", "/unity/spectra/v1/progressLog/9002?AllStats=true", Reply::Status(500, "boom"));
  auto client = GetEndpointApiClient(Client());
  auto jobs = client->GetJobSessions("1709640000", "1709661600");
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0], (JobSession{.Endpoint = "azurevm", .JobId = 9001, .PolicyId = 77,
                                    .BackupsetId = 501, .StartTime = "2024-03-05T12:05:00Z",
                                    .EndTime = "2024-03-05T13:05:00Z", .Size = 2048,
                                    .Status = "Successful", .Asset = "az-vm-01", .ErrorCode = "0",
                                    .ErrorMessage = ""}));
  EXPECT_EQ((*jobs)[1].EndTime, "");
  EXPECT_EQ((*jobs)[1].Size, 0u);  // its progress log failed
  EXPECT_THAT(Warnings(), ElementsAre(kSizeUnreadWarning));
  EXPECT_EQ(product_->RequestsTo("GET", "/unity/spectra/v1/progressLog/9001").size(), 2u);
  EXPECT_EQ(product_->RequestsTo("GET", "/unity/spectra/v1/progressLog/9002").size(), 1u);
  EXPECT_TRUE(product_->Unmatched().empty());
  for (const auto& r : product_->Requests()) {
    if (r.method != "GET") continue;
    EXPECT_EQ(r.Header("Workloadname").value_or(""), "azurevm");
    EXPECT_EQ(r.Header("Authentities").value_or(""), std::string("pType=org;pID=") + kOrg);
    EXPECT_EQ(r.Header("Accept").value_or(""), "application/json");
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
  }
}

TEST_F(DruvaAzureTest, LookupTakesTheJobSought) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", std::string(kJobs) + "?jobIDs=9002", "azure_lookup_two.json");
  product_->On("GET", std::string(kJobs) + "?jobIDs=1", Reply::Status(200, R"({"jobs":[]})"));
  product_->On("GET", "/unity/spectra/v1/progressLog/9002", Reply::Status(200, R"({"stats":[]})"))
      .AnyQuery();
  auto client = GetEndpointApiClient(Client());
  auto job = client->FindJobSession({.JobId = 9002, .StartTime = "ignored", .EndTime = "ignored"});
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->JobId, 9002);
  EXPECT_EQ(job->Status, "Failed");
  EXPECT_EQ(job->ErrorCode, "17");
  EXPECT_EQ(job->ErrorMessage, "VM agent unreachable");
  auto restore = client->FindRestore({.JobId = 9002});
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->RestoreId, 9002);
  EXPECT_EQ(restore->EndTime, "2024-03-05T13:16:40Z");
  auto missing = client->FindJobSession({.JobId = 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "job not found");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(DruvaAzureTest, PoliciesJoinBackupsetsAsAzure) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", "/unity/trident/v1/backupsets", "azure_backupsets.json");
  product_->On("GET", "/unity/trident/v2/policies/azurePolicy?includeRetention=true", "azure_policies.json");
  auto policies = GetEndpointApiClient(Client())->GetPolicies();
  ASSERT_TRUE(policies) << policies.error().Text();
  const Retention r{7, 4, 12, 1};
  EXPECT_THAT(*policies,
              ElementsAre(Policy{77, "Azure", "Azure Gold", "", 501, "az-vm-01", "az-vm-01", r},
                          Policy{77, "Azure", "Azure Gold", "", 502, "az-vm-02", "az-vm-02", r}));
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(DruvaAzureTest, CreatedAsTextFailsTheListing) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", kJobs, Reply::Status(200, R"({"jobs":[{"jobID":1,"createdTS":"yesterday"}]})"))
      .AnyQuery();
  auto jobs = GetEndpointApiClient(Client())->GetRestores("1", "2");
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().Text(), HasSubstr("createdTS"));
  EXPECT_THAT(jobs.error().Text(), ::testing::Not(HasSubstr("Debug Data")));
  EXPECT_EQ(product_->RequestsTo("GET", kJobs)[0].query,
            "jobTypes=restore&maxCreatedTS=2&minCreatedTS=1");
}

}  // namespace
}  // namespace druvaV1::api::endpoints::azure
