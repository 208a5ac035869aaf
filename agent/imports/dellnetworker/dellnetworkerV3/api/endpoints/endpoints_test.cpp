#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/importers/dellnetworkerV3/testing.h"
#include "testsupport/httpfake/server.h"

namespace dellnetworkerV3::endpoints {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
namespace t = api::testing;
using namespace std::chrono_literals;

constexpr char kStart[] = "2024-05-01T13:00:00Z";
constexpr char kEnd[] = "2024-05-02T12:50:00Z";

class EndpointsTest : public t::ProductTest {
 protected:
  EndpointApiClient Endpoints() const { return GetEndpointApiClient(Client()); }
};

TEST_F(EndpointsTest, RecordedServerGivesTheExpectedRecords) {
  t::ReplayServer(*product_);
  auto e = Endpoints();
  auto policies = e.GetPolicies();
  ASSERT_TRUE(policies) << policies.error().Text();
  EXPECT_THAT(*policies, UnorderedElementsAreArray(t::WantPolicies()));
  auto sessions = e.GetJobSessions(kStart, kEnd);
  ASSERT_TRUE(sessions) << sessions.error().Text();
  EXPECT_THAT(*sessions, UnorderedElementsAreArray(t::WantSessions()));
  auto restores = e.GetRestores(kStart, kEnd);
  ASSERT_TRUE(restores) << restores.error().Text();
  EXPECT_THAT(*restores, UnorderedElementsAreArray(t::WantRestores()));
  EXPECT_THAT(t::Warnings(), ElementsAre("Job type not defined: nsrmm job"));
  EXPECT_THAT(product_->Unmatched(), IsEmpty());
}

struct PolicyCase {
  std::string name;
  std::string workflow;  // one workflow's JSON
  std::vector<std::pair<std::string, std::string>> routes;  // target below the API, body
  std::vector<utils::Policy> want;
};

TEST_F(EndpointsTest, PolicyEdgeCases) {
  const std::string backupClone =
      R"("actions":[{"name":"Backup","actionSpecificData":{"backup":{}}},)"
      R"({"name":"Clone","actionSpecificData":{"clone":{}}}])";
  const std::string twoClients = R"({"clients":[{"hostname":"a"},{"hostname":"b"}]})";
  const PolicyCase cases[] = {
      {"no groups", R"({"name":"Nightly","protectionGroups":[],)" + backupClone + "}",
       {},
       {{"Weekly|Nightly|Backup", ""}, {"Weekly|Nightly|Clone", ""}}},
      {"empty action name",
       R"({"name":"Nightly","actions":[{"name":"","actionSpecificData":{"backup":{}}}]})",
       {},
       {{"Weekly|Nightly|Unknown", ""}}},
      {"neither backup nor clone",
       R"({"name":"Nightly","protectionGroups":["g1"],"actions":[{"name":"Probe","actionSpecificData":{"probe":{},"clone":null}}]})",
       {{"protectiongroups/g1", R"({"name":"G1","workItemType":"Client"})"},
        {"clients?q=protectionGroups%3AG1", twoClients}},
       {}},
      {"a client shared by two groups",
       R"({"name":"Nightly","protectionGroups":["g1","g2"],"actions":[{"name":"Backup","actionSpecificData":{"backup":{}}}]})",
       {{"protectiongroups/g1", R"({"name":"G1","workItemType":"Client","workItems":["x"]})"},
        {"protectiongroups/g2", R"({"name":"G2","workItemType":"Client","workItems":null})"},
        {"clients?q=protectionGroups%3AG1", twoClients},
        {"clients?q=protectionGroups%3AG2", R"({"clients":[{"hostname":"b"}]})"}},
       {{"Weekly|Nightly|Backup", "a"}, {"Weekly|Nightly|Backup", "b"}, {"Weekly|Nightly|Backup", "b"}}},
      {"empty work items ask nothing; VMware without ids; NAS by work items",
       R"({"name":"Nightly","protectionGroups":["g1","g2","g3","g4"],"actions":[{"name":"Backup","actionSpecificData":{"backup":{}}}]})",
       {{"protectiongroups/g1", R"({"name":"G1","workItemType":"Client","workItems":[]})"},
        {"protectiongroups/g2", R"({"name":"G2","workItemType":"VMware","vmwareWorkItemSelection":{"vmUuids":[]}})"},
        {"protectiongroups/g3", R"({"name":"G3","workItemType":"VMware"})"},
        {"protectiongroups/g4", R"({"name":"G4","workItemType":"NASDevice","workItems":["nas-1","nas-2"]})"},
        {"nasdevices?q=name%3Anas-1%2Cnas-2", R"({"nasDevices":[{"name":"filer01"}]})"}},
       {{"Weekly|Nightly|Backup", "filer01"}}},
      {"an id that is no path",
       R"({"name":"Nightly","protectionGroups":["../clients?x"],"actions":[{"name":"Backup","actionSpecificData":{"backup":{}}}]})",
       {{"protectiongroups/..%2Fclients%3Fx", R"({"name":"odd","workItemType":"Other"})"}},
       {{"Weekly|Nightly|Backup", ""}}},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    On("protectionpolicies",
       Reply::Status(200, R"({"protectionPolicies":[{"name":"Weekly","workflows":[)" + c.workflow + "]}]}"));
    for (const auto& [target, body] : c.routes) On(target, Reply::Status(200, body));
    auto rows = Endpoints().GetPolicies();
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(*rows, c.want);
    EXPECT_THAT(product_->Unmatched(), IsEmpty());
  }
}

TEST_F(EndpointsTest, AFailingGroupLookupFailsTheStep) {
  On("protectionpolicies",
     Reply::Status(200, R"({"protectionPolicies":[)"
                        R"({"name":"A","workflows":[{"name":"W","protectionGroups":["bad"],"actions":[]},)"
                        R"({"name":"Later","protectionGroups":["never"],"actions":[]}]},)"
                        R"({"name":"B","workflows":[{"name":"W","actions":[{"name":"x","actionSpecificData":{"backup":{}}}]}]}]})"));
  On("protectiongroups/bad", Reply::Status(500, "down"));
  auto rows = Endpoints().GetPolicies();
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Text(), HasSubstr("request error: down\n Status: 500 Internal Server Error"));
  EXPECT_EQ(RequestsTo("protectiongroups/never"), 0u);
}

TEST_F(EndpointsTest, ThePolicyListingErrorsComeBackUnchanged) {
  On("protectionpolicies", Reply::Status(200, R"({"protectionPolicies":{"name":"x"}})"));
  auto rows = Endpoints().GetPolicies();
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Text(), HasSubstr("protectionPolicies"));
  EXPECT_THAT(rows.error().Text(), ::testing::Not(HasSubstr("Path: ")));
}

TEST_F(EndpointsTest, UndecodableAnswersNameTheKeyAndKeepTheBody) {
  const std::string body = R"({"jobs":[{"id":"101"}]})";
  On(std::string("jobs?") + t::kJobsQuery, Reply::Status(200, body));
  auto sessions = Endpoints().GetJobSessions(kStart, kEnd);
  ASSERT_FALSE(sessions);
  EXPECT_THAT(sessions.error().Text(), HasSubstr("jobs[0].id"));
  EXPECT_THAT(sessions.error().Text(), HasSubstr("Debug Data:"));
  EXPECT_THAT(sessions.error().Text(), HasSubstr("Path: imports/dellnetworker/dellnetworkerV3/"));
}

TEST_F(EndpointsTest, InstancesWithoutRetentionEndAtTheJobsEnd) {
  On(std::string("jobs?") + t::kJobsQuery,
     Reply::Status(200, R"({"jobs":[{"id":7,"type":"save job","level":"full","clientHostname":"c",)"
                        R"("startTime":"2024-05-01T20:00:00Z","endTime":"2024-05-01T21:00:00Z"},)"
                        R"({"id":8,"type":"odd job"},{"id":9,"type":"odd job","parentJobId":1}]})"));
  On("jobgroups/7", Reply::Status(200, R"({"jobs":[{"id":7,"type":"save job","level":"full","clientHostname":"c"}]})"));
  On("sessions?q=rootJobId%3A7&q=mode%3ASaving",
     Reply::Status(200, R"({"sessions":[{"saveSetId":"a/b","mode":"Saving"},{"saveSetId":"c","mode":"Saving"}]})"));
  On("backups?q=id%3Aa%2Fb%2Cc",
     Reply::Status(200, R"({"backups":[{"id":"a/b","size":{"unit":"KB","value":2}},{"id":"c"}]})"));
  On("backups/a%2Fb/instances", Reply::Status(200, R"({"backupInstances":[{"clone":true,"retentionTime":"2024-09-01T00:00:00Z"}]})"));
  On("backups/c/instances", Reply::Status(200, R"({"backupInstances":[{"clone":false}]})"));
  auto sessions = Endpoints().GetJobSessions(kStart, kEnd);
  ASSERT_TRUE(sessions) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].ExpirationAt, 1714597200);
  EXPECT_EQ((*sessions)[0].Size, "2048");
  EXPECT_EQ((*sessions)[0].PolicyName, "c");
  EXPECT_THAT(t::Warnings(), ElementsAre("Job type not defined: odd job"));
  EXPECT_THAT(product_->Unmatched(), IsEmpty());
}

TEST_F(EndpointsTest, RestoresWithoutRecoverJobsAskNoSessions) {
  On(std::string("jobs?") + t::kRestoresQuery, Reply::Status(200, R"({"jobs":[]})"));
  auto restores = Endpoints().GetRestores(kStart, kEnd);
  ASSERT_TRUE(restores) << restores.error().Text();
  EXPECT_THAT(*restores, IsEmpty());
  EXPECT_EQ(product_->Requests().size(), 1u);
}

TEST_F(EndpointsTest, ARecoverJobWithABadStartTimeFailsTheStep) {
  On(std::string("jobs?") + t::kRestoresQuery,
     Reply::Status(200, R"({"jobs":[{"id":1,"startTime":"May 1","endTime":"2024-05-01T21:00:00Z"}]})"));
  On("sessions?q=jobId%3A1&q=mode%3ARecovering", Reply::Status(200, "{}"));
  EXPECT_FALSE(Endpoints().GetRestores(kStart, kEnd));
}

// A server of its own that holds each sessions request back and counts how many are open.
class FanOutTest : public t::ProductTest {
 protected:
  void Start(std::function<httpfake::Answer(const httpfake::RecordedRequest&)> sessions) {
    auto server = httpfake::Server::Start({.cert_file = ca_.cert_file, .key_file = ca_.key_file});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    std::string jobs = R"({"jobs":[)";
    for (int i = 1; i <= 40; ++i) {
      if (i > 1) jobs += ",";
      jobs += R"({"id":)" + std::to_string(i) +
              R"(,"startTime":"2024-05-01T20:00:00Z","endTime":"2024-05-01T21:00:00Z"})";
    }
    jobs += "]}";
    server_->On("GET", "/nwrestapi/v3/global/jobs",
                [jobs](const httpfake::RecordedRequest&) { return httpfake::Answer::Status(200, jobs); });
    server_->On("GET", "/nwrestapi/v3/global/sessions", std::move(sessions));
  }
  EndpointApiClient Endpoints() const {
    api::Config config = Settings();
    config.Port = std::to_string(server_->port());
    return GetEndpointApiClient(api::ApiClient(config));
  }

  std::unique_ptr<httpfake::Server> server_;
  std::atomic<int> open_{0};
  std::atomic<int> most_{0};
};

TEST_F(FanOutTest, AtMostFifteenItemsAtWork) {
  Start([this](const httpfake::RecordedRequest&) {
    int now = ++open_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    --open_;
    return httpfake::Answer::Status(200, R"({"sessions":[{"size":{"unit":"KB","value":1}}]})");
  });
  auto restores = Endpoints().GetRestores(kStart, kEnd);
  ASSERT_TRUE(restores) << restores.error().Text();
  EXPECT_EQ(restores->size(), 40u);
  EXPECT_LE(most_.load(), kMaxTasks);
  EXPECT_GT(most_.load(), 1);
}

TEST_F(FanOutTest, NoNewItemsAfterAFailure) {
  Start([](const httpfake::RecordedRequest& r) {
    if (r.query.find("jobId%3A1&") != std::string::npos) return httpfake::Answer::Status(500, "broken");
    std::this_thread::sleep_for(50ms);
    return httpfake::Answer::Status(200, R"({"sessions":[]})");
  });
  auto restores = Endpoints().GetRestores(kStart, kEnd);
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(), HasSubstr("request error: broken"));
  EXPECT_LT(server_->RequestCount(), 41u);
}

}  // namespace
}  // namespace dellnetworkerV3::endpoints
