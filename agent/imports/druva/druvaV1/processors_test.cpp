#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/imports/druva/druvaV1/api/handlers/handler.h"
#include "agent/imports/druva/druvaV1/jobsession_processor.h"

namespace druvaV1 {
namespace {

using ::testing::ElementsAre;

// A workload client that answers from lists and records what it was asked.
class FakeWorkload : public api::endpoints::EndpointApiInterface {
 public:
  FakeWorkload(std::string key, std::vector<std::string>* calls) : key_(std::move(key)), calls_(calls) {}
  utils::Result<api::JobSession> FindJobSession(const api::endpoints::FindJobSessionParams&) override {
    return utils::Fail("unused");
  }
  utils::Result<api::Restore> FindRestore(const api::endpoints::FindRestoreParams&) override {
    return utils::Fail("unused");
  }
  utils::Result<std::vector<api::JobSession>> GetJobSessions(const std::string& s,
                                                             const std::string& e) override {
    calls_->push_back(key_ + " " + s + " " + e);
    if (fail) return utils::Fail(key_ + " failed");
    return std::vector<api::JobSession>{{.Endpoint = key_, .JobId = 1}};
  }
  utils::Result<std::vector<api::Policy>> GetPolicies() override {
    calls_->push_back(key_);
    if (fail) return utils::Fail(key_ + " failed");
    return policies;
  }
  utils::Result<std::vector<api::Restore>> GetRestores(const std::string& s, const std::string& e) override {
    calls_->push_back(key_ + " " + s + " " + e);
    return std::vector<api::Restore>{};
  }
  bool fail = false;
  std::vector<api::Policy> policies;

 private:
  std::string key_;
  std::vector<std::string>* calls_;
};

struct Table {
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<FakeWorkload>> fakes;
  std::unique_ptr<api::handlers::ApiHandler> handler;
  Table() {
    std::vector<api::handlers::ApiHandler::Entry> entries;
    for (const auto& key : api::handlers::WorkloadKeys()) {
      fakes.push_back(std::make_shared<FakeWorkload>(key, &calls));
      entries.emplace_back(key, fakes.back());
    }
    handler = std::make_unique<api::handlers::ApiHandler>(
        std::make_shared<api::ApiClient>(api::Config{}), std::move(entries));
  }
};

TEST(DruvaFanOut, AsksEveryWorkloadInTableOrderAzureInUnixSeconds) {
  Table t;
  auto jobs = t.handler->GetJobSessions("2024-03-05T12:00:00Z", "2024-03-05T18:00:00Z");
  ASSERT_TRUE(jobs) << jobs.error().Text();
  EXPECT_EQ(jobs->size(), 8u);
  const std::string w = " 2024-03-05T12:00:00Z 2024-03-05T18:00:00Z";
  EXPECT_THAT(t.calls, ElementsAre("azurevm 1709640000 1709661600", "fileserver" + w, "hyperv" + w,
                                   "nas" + w, "ahv" + w, "oraclesbt" + w, "sqlserver" + w, "vmware" + w));
}

TEST(DruvaFanOut, FailingWorkloadStopsTheFanOut) {
  Table t;
  t.fakes[3]->fail = true;  // nas
  auto jobs = t.handler->GetJobSessions("2024-03-05T12:00:00Z", "2024-03-05T18:00:00Z");
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().Text(), "nas failed");
  EXPECT_EQ(t.calls.size(), 4u);
  t.calls.clear();
  auto policies = t.handler->GetPolicies();
  ASSERT_FALSE(policies);
  EXPECT_EQ(t.calls.size(), 4u);
  auto bad = Table().handler->GetRestores("yesterday", "2024-03-05T18:00:00Z");
  ASSERT_FALSE(bad);  // the azurevm window does not convert
}

TEST(DruvaFanOut, PoliciesGetTheirFullNames) {
  Table t;
  t.fakes[3]->policies = {{.PolicyType = "NAS", .PolicyName = "Daily", .BackupsetName = "Share1"}};
  t.fakes[7]->policies = {{}};
  auto policies = t.handler->GetPolicies();
  ASSERT_TRUE(policies);
  ASSERT_EQ(policies->size(), 2u);
  EXPECT_EQ((*policies)[0].PolicyFullName, "NAS|Daily|Share1");
  EXPECT_EQ((*policies)[1].PolicyFullName, "||");
}

TEST(DruvaProcessing, JobPolicy) {
  const std::vector<api::Policy> policies = {
      {.PolicyId = 7, .PolicyType = "VMware", .PolicyName = "A", .BackupsetId = 70,
       .BackupsetName = "Other", .Retention = {1, 0, 0, 0}},
      {.PolicyId = 7, .PolicyType = "VMware", .PolicyName = "B", .BackupsetId = 71,
       .BackupsetName = "Mine", .Retention = {2, 0, 0, 0}},
      {.PolicyId = 7, .PolicyType = "VMware", .PolicyName = "C", .BackupsetId = 72,
       .BackupsetName = "Later", .Retention = {3, 0, 0, 0}},
  };
  struct Case {
    int64_t policy, backupset;
    std::string full;
    int64_t daily;
  };
  for (const Case& c : std::vector<Case>{{7, 71, "VMware|B|Mine", 2},
                                         {7, 99, "VMware|C|Unknown", 3},
                                         {8, 71, "Unknown|Unknown|Unknown", 0}}) {
    SCOPED_TRACE(c.full);
    auto p = getJobPolicy({.PolicyId = c.policy, .BackupsetId = c.backupset}, policies);
    EXPECT_EQ(p.PolicyFullName, c.full);
    EXPECT_EQ(p.Retention.Daily, c.daily);
  }
}

TEST(DruvaProcessing, RetentionEnd) {
  struct Case {
    std::string start;
    api::Retention r;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"2024-03-05T10:00:00Z", {7, 4, 12, 1}, 1710237600},
           {"2024-03-05T10:00:00Z", {0, 4, 12, 1}, 1712052000},
           {"2024-03-05T10:00:00Z", {0, 0, 0, 0}, 0},
           {"2024-01-31T10:00:00Z", {0, 0, 1, 0}, 1709373600},           // 2024-03-02
           {"2024-03-05T23:30:00-03:00", {1, 0, 0, 0}, 1709778600},      // a day later there
       }) {
    SCOPED_TRACE(c.start);
    api::Policy p;
    p.Retention = c.r;
    EXPECT_EQ(getRetentionTimestamp({.StartTime = c.start}, p, utils::Zone::UTC()), c.want);
  }
  // Without a start the end counts.
  api::Policy p;
  p.Retention = {1, 0, 0, 0};
  EXPECT_EQ(getRetentionTimestamp({.EndTime = "2024-03-05T10:00:00Z"}, p, utils::Zone::UTC()),
            1709632800 + 86400);
}

TEST(DruvaProcessing, Logs) {
  api::ApiClient client(api::Config{});
  JobSessionProcessor processor({}, client, {}, "", "");
  const std::string long3000(3000, 'x'), exact2048(2048, 'y');
  struct Case {
    std::string status, message, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Failed", long3000, long3000.substr(0, 2044) + "..."},
           {"Failed", exact2048, exact2048},
           {"Failed", "", "Failed"},
           {"successful", "", "successful"}}) {
    SCOPED_TRACE(c.want.substr(0, 20));
    auto logs = processor.convertLogsToJson({.EndTime = "2024-03-05T10:00:00Z", .Status = c.status,
                                             .ErrorCode = "E1", .ErrorMessage = c.message});
    ASSERT_TRUE(logs);
    EXPECT_EQ(*logs, R"([{"date":"1709632800","error_code":"E1","message":")" + c.want + "\"}]");
  }
  EXPECT_TRUE(isFailure("successful"));
  EXPECT_FALSE(isFailure("Successful"));
  EXPECT_EQ(convertAssetToJson(""), R"([{"name":""}])");
  EXPECT_FALSE(processor.convertLogsToJson({.EndTime = "soon"}));
}

}  // namespace
}  // namespace druvaV1
