#include "agent/imports/acronis/acronisV1/api/endpoints/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/importers/acronisV1/testing.h"
#include "agent/imports/kit/status_error.h"

namespace acronisV1::endpoints {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using utils::JobSessionLog;

constexpr char kStart[] = "2024-05-01T13:00:00Z";
constexpr char kEnd[] = "2024-05-02T12:50:00Z";
constexpr char kSessionsQuery[] =
    "completedAt=ge%282024-05-01T13%3A00%3A00Z%29&completedAt=lt%282024-05-02T12%3A50%3A00Z%29"
    "&limit=50&policyType=backup&policyType=replicate&policyType=policy.backup.azure"
    "&state=completed";
constexpr char kRestoresQuery[] =
    "completedAt=ge%282024-05-01T13%3A00%3A00Z%29&completedAt=lt%282024-05-02T12%3A50%3A00Z%29"
    "&limit=50&policyType=recovery&state=completed";

class AcronisEndpointsTest : public api::testing::ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    product_->On("POST", "/api/2/idp/token", "token.json");
    client_ = Client();
    endpoints_ = std::make_unique<EndpointApiClient>(*client_);
  }

  // An activity page: each activity with the given warning codes (message "msg <code>").
  static std::string Activities(const std::vector<std::vector<std::string>>& activities,
                                const std::string& after = "") {
    std::string out = R"({"items":[)";
    for (size_t i = 0; i < activities.size(); ++i) {
      if (i > 0) out += ",";
      out += R"({"id":)" + std::to_string(500 + i) +
             R"(,"createdAt":"2024-05-01T14:00:0)" + std::to_string(i) + R"(Z","result":{"code":")" +
             (activities[i].empty() ? "ok" : "warning") + R"(","warnings":[)";
      for (size_t w = 0; w < activities[i].size(); ++w) {
        if (w > 0) out += ",";
        out += R"({"code":")" + activities[i][w] + R"(","debug":{"msg":"msg )" + activities[i][w] +
               R"("}})";
      }
      out += "]}}";
    }
    out += R"(],"paging":{"cursors":{)";
    if (!after.empty()) out += R"("after":")" + after + R"(")";
    return out + "}}}";
  }

  std::unique_ptr<api::ApiClient> client_;
  std::unique_ptr<EndpointApiClient> endpoints_;
};

TEST_F(AcronisEndpointsTest, PoliciesWithTheirResources) {
  product_->On("GET", "/api/policy_management/v4/policies?include_applied_context=true&limit=50&parent_ids=",
               "policies_page1.json");
  product_->On("GET", "/api/policy_management/v4/policies?after=eyJpZCI6ImMyYjdjMGI1In0&limit=50",
               "policies_page2.json");
  product_->On("GET", "/api/resource_management/v4/resources/0d2a6a38-6f0f-4d0c-9a0e-111111111111",
               "resource_srv01.json");
  product_->On("GET", "/api/resource_management/v4/resources/0d2a6a38-6f0f-4d0c-9a0e-222222222222",
               "resource_ws17.json");
  product_->On("GET", "/api/resource_management/v4/resources/0d2a6a38-6f0f-4d0c-9a0e-333333333333",
               Reply::File("resource_not_found.json", 404));
  auto policies = endpoints_->GetPolicies();
  ASSERT_TRUE(policies) << policies.error().Text();
  EXPECT_EQ(*policies, (std::vector<utils::Policy>{{"Servers daily", "SRV-01"},
                                                   {"Servers daily", "WS-17"},
                                                   {"Laptops & desktops", "WS-17"},
                                                   {"Laptops & desktops", ""}}));
  auto pages = product_->RequestsTo("GET", "/api/policy_management/v4/policies");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].query, "include_applied_context=true&limit=50&parent_ids=");
  EXPECT_EQ(pages[1].query, "after=eyJpZCI6ImMyYjdjMGI1In0&limit=50");
  // WS-17 was asked once for both policies.
  EXPECT_EQ(product_->RequestsTo("GET", "/api/resource_management/v4/resources/"
                                        "0d2a6a38-6f0f-4d0c-9a0e-222222222222")
                .size(),
            1u);
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(AcronisEndpointsTest, ResourceLookups) {
  product_->On("GET", "/api/resource_management/v4/resources/gone",
               Reply::File("resource_not_found.json", 404));
  product_->On("GET", "/api/resource_management/v4/resources/denied",
               Reply::File("resource_forbidden.json", 403));
  product_->On("GET", "/api/resource_management/v4/resources/html",
               Reply::File("not_json.html", 404));
  product_->On("GET", "/api/resource_management/v4/resources/broken", Reply::Status(200, "{\"id\":"));
  product_->On("GET", "/api/resource_management/v4/resources/..%2Fpolicy_management%2Fv4",
               "resource_ws17.json");
  product_->On("GET", "/api/resource_management/v4/resources/%2E%2E", "resource_srv01.json");

  auto gone = endpoints_->FindResource("gone");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->Name, "");
  EXPECT_EQ(gone->Id, "");

  auto denied = endpoints_->FindResource("denied");
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().Text(), HasSubstr("Error: request error: {"));
  EXPECT_THAT(denied.error().Text(), HasSubstr("\n Status: 403 Forbidden\n URL: "));
  EXPECT_THAT(denied.error().Text(), HasSubstr("Path: imports/acronis/acronisV1/api/endpoints/"));

  auto html = endpoints_->FindResource("html");
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error().Text(), HasSubstr("Debug Data:\n\"\\u003c!DOCTYPE html\\u003e"));

  auto broken = endpoints_->FindResource("broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), HasSubstr("Debug Data:\n\"{\\\"id\\\":\""));

  // An id stays one path segment.
  auto escaped = endpoints_->FindResource("../policy_management/v4");
  ASSERT_TRUE(escaped) << escaped.error().Text();
  EXPECT_EQ(escaped->Name, "WS-17");
  auto up = endpoints_->FindResource("..");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->Name, "SRV-01");
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(AcronisEndpointsTest, JobSessionsWithTheirLogs) {
  product_->On("GET", std::string("/api/task_manager/v2/tasks?") + kSessionsQuery, "sessions_page1.json");
  product_->On("GET", "/api/task_manager/v2/tasks?after=eyJsYXN0IjoiOTQ0NDU1Mjg1MTgxNzcxMDIifQ&limit=50",
               "sessions_page2.json");
  product_->On("GET",
               "/api/task_manager/v2/activities?limit=50&resultCode=ge(warning)&taskId=94445528518177103",
               "activities_task103.json");
  auto sessions = endpoints_->GetJobSessions(kStart, kEnd);
  ASSERT_TRUE(sessions) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 4u);
  EXPECT_EQ((*sessions)[0].Logs, "");
  EXPECT_EQ((*sessions)[1].Logs,
            R"([{"date":"1714600800","error_code":"NotEnoughSpace","message":"Not enough space on )"
            R"(the backup location \u003cCloud storage\u003e"}])");
  EXPECT_EQ((*sessions)[2].Logs,
            R"([{"date":"1714624272","error_code":"VssSnapshotSkipped","message":"VSS snapshot of )"
            R"(volume E: could not be taken; the volume was backed up without it"},)"
            R"({"date":"1714624272","error_code":"FileSkipped","message":"FileSkipped"}])");
  EXPECT_EQ((*sessions)[3].Type, "replication");

  auto tasks = product_->RequestsTo("GET", "/api/task_manager/v2/tasks");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].query, kSessionsQuery);
  EXPECT_EQ(tasks[1].query, "after=eyJsYXN0IjoiOTQ0NDU1Mjg1MTgxNzcxMDIifQ&limit=50");
  auto activities = product_->RequestsTo("GET", "/api/task_manager/v2/activities");
  ASSERT_EQ(activities.size(), 1u);  // the first page had warnings: its cursor is not followed
  EXPECT_EQ(activities[0].query, "limit=50&resultCode=ge%28warning%29&taskId=94445528518177103");
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(AcronisEndpointsTest, ActivityWalk) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    size_t wantRequests;
    std::vector<std::string> wantCodes;
  };
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("W" + std::to_string(i));
  const std::vector<Case> cases = {
      {"warnings on the first page", {Activities({{"A", "B"}, {}}, "next"), Activities({{"C"}})}, 1,
       {"A", "B"}},
      {"warnings on the second page",
       {Activities({{}, {}}, "next"), Activities({{"C", "D"}, {"E"}}, "more"), Activities({{"F"}})}, 2,
       {"C", "D", "E"}},
      {"no warnings at all", {Activities({{}}, "next"), Activities({})}, 2, {}},
      {"twelve warnings", {Activities({twelve})}, 1, twelve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    (*product)->On("POST", "/api/2/idp/token", "token.json");
    auto& route = (*product)->On("GET", "/api/task_manager/v2/activities", Reply::Status(200, c.pages[0]))
                      .AnyQuery();
    for (size_t i = 1; i < c.pages.size(); ++i) route.Then(Reply::Status(200, c.pages[i]));
    api::ApiClient client(api::Config{.ApiUrl = (*product)->Url(), .ClientId = "c", .SecretKey = "s"},
                          api::ClientOptions{.clock = &clock_});
    EndpointApiClient endpoints(client);
    auto logs = endpoints.GetTaskActivitiesErrorLogs(42);
    ASSERT_TRUE(logs) << logs.error().Text();
    std::vector<std::string> codes;
    for (const JobSessionLog& log : *logs) codes.push_back(log.ErrorCode);
    EXPECT_EQ(codes, c.wantCodes);
    EXPECT_EQ((*product)->RequestsTo("GET", "/api/task_manager/v2/activities").size(), c.wantRequests);
  }
}

TEST_F(AcronisEndpointsTest, Restores) {
  product_->On("GET", std::string("/api/task_manager/v2/tasks?") + kRestoresQuery, "restores.json");
  auto restores = endpoints_->GetRestores(kStart, kEnd);
  ASSERT_TRUE(restores) << restores.error().Text();
  EXPECT_EQ(*restores, (std::vector<utils::RestoreEvidence>{
                           {"94445528518177201", 1714587300, 1714588830, "ok", "10737418240"}}));
  ASSERT_EQ(product_->RequestsTo("GET", "/api/task_manager/v2/tasks").size(), 1u);
  EXPECT_EQ(product_->RequestsTo("GET", "/api/task_manager/v2/tasks")[0].query, kRestoresQuery);
}

TEST_F(AcronisEndpointsTest, FailuresAndTheirWrapping) {
  // An HTML page with status 200 where a task list belongs.
  product_->On("GET", std::string("/api/task_manager/v2/tasks?") + kSessionsQuery, "not_json.html");
  product_->On("GET", std::string("/api/task_manager/v2/tasks?") + kRestoresQuery,
               Reply::Status(500, "upstream failed"));
  product_->On("GET", "/api/policy_management/v4/policies", Reply::Status(200, R"({"items":[{"policy":"x"}]})"))
      .AnyQuery();
  product_->On("GET", "/api/task_manager/v2/activities", Reply::Status(200, R"({"items":[{"id":"x"}]})"))
      .AnyQuery();

  auto sessions = endpoints_->GetJobSessions(kStart, kEnd);
  ASSERT_FALSE(sessions);
  EXPECT_THAT(sessions.error().Text(), Not(HasSubstr("Path:")));  // returned as it came

  auto restores = endpoints_->GetRestores(kStart, kEnd);
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(),
              HasSubstr("Error: request error: upstream failed\n Status: 500 Internal Server Error\n URL: " +
                        product_->Url("/api/task_manager/v2/tasks") + "\nPath: imports/"));

  auto policies = endpoints_->GetPolicies();
  ASSERT_FALSE(policies);
  EXPECT_THAT(policies.error().Text(), HasSubstr("items[0].policy"));
  // The page as debug data of the inner wrap, the query of the outer one.
  EXPECT_THAT(policies.error().Text(), HasSubstr("\"include_applied_context\": ["));

  auto logs = endpoints_->GetTaskActivitiesErrorLogs(7);
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().Text(), HasSubstr("items[0].id"));
  EXPECT_THAT(logs.error().Text(), ::testing::EndsWith("Debug Data:\n7"));
}

}  // namespace
}  // namespace acronisV1::endpoints
