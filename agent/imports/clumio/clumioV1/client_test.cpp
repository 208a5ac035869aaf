// The Clumio client against a replayed Clumio API on loopback (TLS with a test CA that the
// request helper trusts).
#include "agent/imports/clumio/clumioV1/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/httpclient/encoding.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/temp/temp.h"

namespace clumioV1 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kToken[] = "clumio-7Hq2.bearer.SECRET";
constexpr char kAccept[] = "application/api.clumio.\\*=v1+json";
constexpr char kStart[] = "2024-05-01T13:00:00Z";
constexpr char kEnd[] = "2024-05-02T12:50:00Z";
constexpr char kBackupFilter[] =
    R"({"category":{"$in":["backup","snapshot"]},"genre":{"$in":["operational"]},)"
    R"("created_timestamp":{"$lte":"2024-05-02T12:50:00Z","$gte":"2024-05-01T13:00:00Z"}})";

std::string Target(const std::string& path, const httpclient::Values& query) {
  return path + "?" + httpclient::EncodeQuery(query);
}
httpclient::Values Paged(std::string filter = {}) {
  httpclient::Values q{{"limit", {"50"}}};
  if (!filter.empty()) q["filter"] = {std::move(filter)};
  return q;
}

// A page of tasks t-<first> .. t-<first + count - 1>, with this next link ("": none).
std::string TasksPage(int first, int count, const std::string& next) {
  std::string items;
  for (int i = first; i < first + count; ++i) {
    if (!items.empty()) items += ",";
    items += R"({"id":"t-)" + std::to_string(i) +
             R"(","type":"aws_ebs_volume_incremental_backup","category":"backup",)"
             R"("primary_entity":{"id":"a-1","type":"aws_ebs_volume","value":"vol-1"},)"
             R"("status":"completed","created_timestamp":"2024-05-01T14:00:00Z",)"
             R"("start_timestamp":"2024-05-01T14:00:00Z","end_timestamp":"2024-05-01T14:10:00Z"})";
  }
  std::string links = next.empty() ? "{}" : R"({"_next":{"href":")" + next + R"("}})";
  return R"({"_embedded":{"items":[)" + items + R"(]},"_links":)" + links +
         R"(,"current_count":)" + std::to_string(count) + R"(,"limit":50})";
}

std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

class ClumioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    product_ = std::move(*product);
    saved_ = http::DefaultClientSettings();
    http::SetDefaultClientSettings({.sleeper = &sleeper_, .ca_file = ca_.ca_file});
    utils::ClearLogStack();
  }
  void TearDown() override {
    http::SetDefaultClientSettings(saved_);
    utils::ClearLogStack();
    EXPECT_THAT(product_->Problems(), IsEmpty());
  }

  std::unique_ptr<Client> MakeClient(std::string apiUrl = "", int maxPages = kit::kMaxPages,
                                     std::string token = kToken) {
    if (apiUrl.empty()) apiUrl = product_->Url();
    return std::make_unique<Client>(Config{.ApiUrl = apiUrl, .Token = token, .Location = {}},
                                    ClientOptions{.max_pages = maxPages});
  }

  // Every request carried the version's media type and the bearer token.
  void ExpectHeaders() {
    for (const auto& r : product_->Requests()) {
      EXPECT_EQ(r.Header("Accept").value_or(""), kAccept) << r.target;
      EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken)
          << r.target;
    }
  }

  temp::Dir dir_{"plv-clumio"};
  httpfake::TestCa ca_;
  std::unique_ptr<httpfake::Replayer> product_;
  http::ClientSettings saved_;
  utils::RecordingSleeper sleeper_;
};

TEST_F(ClumioClientTest, PoliciesJoinedWithTheSixAssetLists) {
  auto& p = *product_;
  const std::string protectedIn = R"({"protection_status": {"$in": ["protected"]}})";
  const std::string protectedEq = R"({"protection_status": {"$eq": "protected"}})";
  p.On("GET", Target("/policies/definitions", Paged()), "policy_definitions.json");
  p.On("GET", Target("/datasources/aws/entities", Paged(protectedIn)), "aws_entities.json");
  p.On("GET", Target("/datasources/aws/ec2-mssql/databases", Paged(protectedEq)),
       "mssql_databases.json");
  p.On("GET", Target("/datasources/protection-groups/s3-assets", Paged(protectedIn)),
       "s3_assets.json");
  p.On("GET", Target("/datasources/microsoft365/mailboxes", Paged(protectedEq)), "mailboxes.json");
  p.On("GET", Target("/datasources/microsoft365/drives", Paged(protectedEq)), "empty_list.json");
  p.On("GET", Target("/datasources/microsoft365/sites", Paged(protectedEq)), "sites.json");

  auto got = MakeClient()->GetPolicies();
  ASSERT_TRUE(got) << got.error().Text();
  const auto& [policies, pairs] = *got;
  ASSERT_EQ(policies.size(), 4u);
  EXPECT_EQ(policies[0],
            (Policy{"p-gold", "Gold EC2 & EBS",
                    {{"aws_ebs_volume_backup", "days", 30}, {"aws_ec2_instance_backup", "weeks", 2}}}));
  EXPECT_EQ(policies[3], (Policy{"p-empty", "Unused policy", {{"aws_rds_resource_aws_snapshot", "", 0}}}));
  EXPECT_THAT(pairs, ElementsAre(PolicyAsset{"p-gold", "Gold EC2 & EBS", "a-1", "web-01"},
                                 PolicyAsset{"p-gold", "Gold EC2 & EBS", "a-2", "vol-0def5678"},
                                 PolicyAsset{"p-gold", "Gold EC2 & EBS", "db-1", "sql01.corp.example"},
                                 PolicyAsset{"p-s3", "S3 daily", "s3-1", "invoices-bucket"},
                                 PolicyAsset{"p-m365", "M365 mail", "mb-1", "ana@corp.example"},
                                 PolicyAsset{"p-m365", "M365 mail", "site-1", "Finance (o365_site)"},
                                 PolicyAsset{"p-empty", "Unused policy", "", ""}));
  EXPECT_THAT(p.Unmatched(), IsEmpty());
  EXPECT_EQ(p.Requests().size(), 7u);
  ExpectHeaders();
}

TEST_F(ClumioClientTest, AFailingAssetListEndsThePolicies) {
  product_->On("GET", "/policies/definitions", "policy_definitions.json").AnyQuery();
  product_->On("GET", "/datasources/aws/entities", "aws_entities.json").AnyQuery();
  product_->On("GET", "/datasources/aws/ec2-mssql/databases", Reply::Status(503, "busy"))
      .AnyQuery();
  auto got = MakeClient()->GetPolicies();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(),
              StartsWith("Error: request error: busy\n Status: 503 Service Unavailable\n URL: " +
                         product_->Url("/datasources/aws/ec2-mssql/databases") +
                         "\nPath: imports/clumio/clumioV1/client.cpp:"));
  EXPECT_EQ(product_->Requests().size(), 3u);
}

TEST_F(ClumioClientTest, TasksFollowNextLinksAppendedToTheApiAddress) {
  // An API address with a path of its own: links are appended to it, not resolved against it.
  const std::string page2 = "/tasks?limit=50&start=2&filter=w1";
  const std::string page3 = "/tasks?limit=50&start=3&filter=w1";
  auto& p = *product_;
  p.On("GET", Target("/v1/tasks", Paged(kBackupFilter)), Reply::Status(200, TasksPage(1, 50, page2)));
  p.On("GET", "/v1" + page2, Reply::Status(200, TasksPage(51, 50, page3)));
  p.On("GET", "/v1" + page3, Reply::Status(200, TasksPage(101, 20, "")));

  auto tasks = MakeClient(product_->Url("/v1"))->GetBackupTasks(kStart, kEnd);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 120u);
  EXPECT_EQ(tasks->front().Id, "t-1");
  EXPECT_EQ(tasks->back().Id, "t-120");
  EXPECT_EQ(tasks->back(), (Task{"t-120", "completed", "2024-05-01T14:00:00Z",
                                 "2024-05-01T14:00:00Z", "2024-05-01T14:10:00Z",
                                 "aws_ebs_volume_incremental_backup", "a-1", "aws_ebs_volume"}));

  auto requests = p.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/tasks");
  EXPECT_EQ(requests[0].query,
            "filter=" + httpclient::QueryEscape(kBackupFilter) + "&limit=50");
  EXPECT_EQ(requests[1].target, "/v1" + page2);
  EXPECT_EQ(requests[2].target, "/v1" + page3);
  EXPECT_THAT(Warnings(), IsEmpty());
  ExpectHeaders();
}

TEST_F(ClumioClientTest, RestoreTasksAskForTheirCategories) {
  product_->On("GET",
               Target("/tasks", Paged(R"({"category":{"$in":["restore","snapshot_restore"]},)"
                                      R"("genre":{"$in":["operational"]},"created_timestamp":)"
                                      R"({"$lte":"2024-05-02T12:50:00Z","$gte":"2024-05-01T13:00:00Z"}})")),
               "restore_tasks.json");
  auto tasks = MakeClient()->GetRestoreTasks(kStart, kEnd);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 3u);
  // Absent start and end times stay absent.
  EXPECT_EQ((*tasks)[1], (Task{"r-202", "queued", "2024-05-02T12:45:00Z", std::nullopt,
                               std::nullopt, "microsoft365_mail_restore", "mb-1",
                               "microsoft365_mailbox"}));
}

TEST_F(ClumioClientTest, NextLinksThatLeaveTheApiAreRefused) {
  const std::string other = product_->server().LocalhostUrl("/tasks?start=2");  // same server
  const std::string authority = other.substr(std::string("https://").size());
  struct Case {
    std::string href;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"/tasks?start=2", true},
      {other, false},                    // absolute
      {"//" + authority, false},         // another host, scheme kept
      {"@" + authority, false},          // the API address would become user information
      {".localhost/tasks?start=2", false},  // the API's host name would grow
      {"tasks?start=2", false},          // relative to nothing in particular
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    auto& p = **product;
    p.On("GET", "/tasks", Reply::Status(200, TasksPage(1, 2, c.href))).AnyQuery();
    auto tasks = MakeClient(p.Url())->GetBackupTasks(kStart, kEnd);
    for (const auto& r : p.Requests()) {
      EXPECT_THAT(r.Header("Host").value_or(""), StartsWith("127.0.0.1:"));
    }
    if (c.followed) {
      ASSERT_TRUE(tasks) << tasks.error().Text();
      ASSERT_EQ(p.Requests().size(), 2u);
      EXPECT_EQ(p.Requests()[1].target, "/tasks?start=2");
      continue;
    }
    ASSERT_FALSE(tasks);
    EXPECT_THAT(tasks.error().Text(),
                StartsWith("Error: next page link of /tasks does not stay on the API address"));
    EXPECT_EQ(p.Requests().size(), 1u);
  }
  // Whatever the case, the server under its other name saw no request.
  for (const auto& r : product_->Requests()) ADD_FAILURE() << r.target;
}

TEST_F(ClumioClientTest, PagingGuards) {
  auto& p = *product_;
  // A product that sends the same link again: the walk ends with what it read, and a warning.
  p.On("GET", "/tasks", Reply::Status(200, TasksPage(1, 2, "/tasks?start=2"))).AnyQuery();
  auto client = MakeClient();
  auto tasks = client->GetBackupTasks(kStart, kEnd);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  EXPECT_EQ(tasks->size(), 4u);
  EXPECT_EQ(p.Requests().size(), 2u);
  EXPECT_THAT(Warnings(),
              ElementsAre("Paging of /tasks stopped: the product repeated a page it had already sent"));

  // A list longer than the bound fails.
  auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
  ASSERT_TRUE(product) << product.error().Text();
  auto& q = **product;
  q.On("GET", "/tasks?x=1", Reply::Status(200, TasksPage(1, 1, "/tasks?x=2")));
  q.On("GET", "/tasks?x=2", Reply::Status(200, TasksPage(2, 1, "/tasks?x=3")));
  q.On("GET", "/tasks?x=3", Reply::Status(200, TasksPage(3, 1, "")));
  q.On("GET", "/tasks", Reply::Status(200, TasksPage(0, 1, "/tasks?x=1"))).AnyQuery();
  tasks = MakeClient(q.Url(), 3)->GetBackupTasks(kStart, kEnd);
  ASSERT_FALSE(tasks);
  EXPECT_THAT(tasks.error().Text(), StartsWith("Error: paging of /tasks did not end after 3 pages"));
  EXPECT_EQ(q.Requests().size(), 3u);
}

TEST_F(ClumioClientTest, AnswersOtherThan200And201AreErrors) {
  struct Case {
    Reply reply;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Reply::Status(201, R"({"_embedded":{"items":[]}})"), true, ""},
      {Reply::Status(204), false, "request error: \n Status: 204 No Content\n URL: "},
      {Reply::File("unauthorized.json", 401), false,
       "request error: {\"error_code\": 401, \"error_message\": \"Authentication failed: the bearer "
       "token is invalid or expired.\"}\n\n Status: 401 Unauthorized\n URL: "},
      {Reply::Status(429, "slow down"), false, "request error: slow down\n Status: 429 Too Many Requests\n URL: "},
  };
  for (const auto& c : cases) {
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    (*product)->On("GET", "/tasks/t-1/details", c.reply).AnyQuery();
    auto details = MakeClient((*product)->Url())->GetTaskDetails("t-1");
    EXPECT_EQ(details.has_value(), c.ok) << c.text;
    if (details) continue;
    EXPECT_THAT(details.error().Text(),
                StartsWith("Error: " + c.text + (*product)->Url("/tasks/t-1/details") + "\nPath: "));
    EXPECT_THAT(details.error().Text(), Not(HasSubstr(kToken)));
  }
}

TEST_F(ClumioClientTest, TaskDetails) {
  product_->On("GET",
               Target("/tasks/t-102/details",
                      Paged(R"({"severity": {"$in": ["error", "warning"]}})")),
               "task_details_t102.json");
  auto details = MakeClient()->GetTaskDetails("t-102");
  ASSERT_TRUE(details) << details.error().Text();
  ASSERT_EQ(details->size(), 3u);
  EXPECT_EQ((*details)[2], (TaskDetail{"Backup failed: <quota> exceeded & retry scheduled", "error",
                                       "2024-05-01T18:29:59Z"}));
}

TEST_F(ClumioClientTest, OneTask) {
  auto& p = *product_;
  p.On("GET", "/tasks/t-106", "task_t106_in_progress.json");
  p.On("GET", "/tasks/gone", Reply::File("task_not_found.json", 404));
  p.On("GET", "/tasks/html", Reply::Status(200, "<html><body>Gateway</body></html>"));
  p.On("GET", "/tasks/a%2Fb%20c%3F", Reply::Status(200, R"({"id":"a/b c?","end_timestamp":""})"));
  auto client = MakeClient();

  auto task = client->FindTask("t-106");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->StartTime, "2024-05-02T12:40:00Z");
  EXPECT_EQ(task->EndTime, std::nullopt);  // null: still running
  EXPECT_EQ(task->CreatedTime, "2024-05-02T12:40:00Z");

  auto escaped = client->FindTask("a/b c?");
  ASSERT_TRUE(escaped) << escaped.error().Text();
  EXPECT_EQ(escaped->EndTime, "");  // empty text is an end time (that will not convert)

  auto gone = client->FindTask("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(kit::StatusOf(gone.error()), 404);
  EXPECT_THAT(gone.error().Text(),
              StartsWith("Error: request error: {\"error_code\": 404, \"error_message\": \"Task not "
                         "found.\", \"errors\": [{\"error_code\": 404, \"error_message\": \"Task "
                         "not found.\"}]}\n\n Status: 404 Not Found\n URL: " +
                         p.Url("/tasks/gone") + "\nPath: imports/clumio/clumioV1/client.cpp:"));

  auto html = client->FindTask("html");
  ASSERT_FALSE(html);
  EXPECT_EQ(kit::StatusOf(html.error()), 0);
  EXPECT_THAT(html.error().Text(),
              HasSubstr("\n\nDebug Data:\n\"\\u003chtml\\u003e\\u003cbody\\u003eGateway"));
  ExpectHeaders();
}

TEST_F(ClumioClientTest, ProtectionStatistics) {
  const httpclient::Values query{
      {"limit", {"1"}},
      {"filter", {R"({"primary_entity.id":{"$in":["a-1"]},"activity_start_timestamp":)"
                  R"({"$lt":"2024-05-01T14:00:01Z","$gte":"2024-05-01T14:00:00Z"}})"}}};
  auto& p = *product_;
  p.On("GET", Target("/stats/protection/activity", query), "stats_a1.json");
  p.On("GET", "/stats/protection/activity", "empty_list.json").AnyQuery();
  auto client = MakeClient();
  auto size = client->GetTaskProtectionStatistics("a-1", "2024-05-01T14:00:00Z",
                                                  "2024-05-01T14:00:01Z");
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(size->Size, 5368709120u);
  size = client->GetTaskProtectionStatistics("a-2", "2024-05-01T14:00:00Z", "2024-05-01T14:00:01Z");
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(size->Size, 0u);
  ExpectHeaders();
}

TEST_F(ClumioClientTest, AnswersThatDoNotDecodeNameTheKey) {
  struct Case {
    std::string body;
    std::string key;
  };
  const std::vector<Case> cases = {
      {R"({"_embedded":{"items":[{"details":{"transferred":"12"}}]}})",
       "_embedded.items[0].details.transferred"},
      {R"({"_embedded":{"items":{"details":{}}}})", "_embedded.items"},
      {R"({"_embedded":{"items":[{"details":{"transferred":-1}}]}})",
       "_embedded.items[0].details.transferred"},
      {R"({"_embedded":{"items":[)", ""},
  };
  for (const auto& c : cases) {
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    (*product)->On("GET", "/stats/protection/activity", Reply::Status(200, c.body)).AnyQuery();
    auto size = MakeClient((*product)->Url())->GetTaskProtectionStatistics("a-1", kStart, kEnd);
    ASSERT_FALSE(size) << c.body;
    EXPECT_THAT(size.error().Text(), StartsWith("Error: ")) << c.body;
    EXPECT_THAT(size.error().Text(), HasSubstr(c.key)) << c.body;
    EXPECT_THAT(size.error().Text(), HasSubstr("\nPath: imports/clumio/clumioV1/client.cpp:"));
  }
}

TEST_F(ClumioClientTest, TransportFailuresAreRetriedWithDoublingWaits) {
  product_->On("GET", "/tasks/t-106", Reply::Drop())
      .Then(Reply::Drop())
      .Then(Reply::Drop())
      .Then(Reply::Drop())
      .Then(Reply::Drop())
      .Then("task_t106_completed.json");
  auto task = MakeClient()->FindTask("t-106");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->EndTime, "2024-05-02T13:30:00Z");
  EXPECT_THAT(sleeper_.Sleeps(), ElementsAre(500ms, 1s, 2s, 4s, 8s));

  product_->On("GET", "/tasks/t-7", Reply::Drop());
  task = MakeClient()->FindTask("t-7");
  ASSERT_FALSE(task);
  EXPECT_THAT(task.error().Text(),
              HasSubstr("error while sending request: GET " + product_->Url("/tasks/t-7")));
  EXPECT_EQ(product_->RequestsTo("GET", "/tasks/t-7").size(), 6u);
}

TEST_F(ClumioClientTest, ATokenWithALineBreakIsNeverSent) {
  auto task = MakeClient("", kit::kMaxPages, "abc\r\nX-Injected: 1")->FindTask("t-1");
  ASSERT_FALSE(task);
  EXPECT_THAT(task.error().Text(), HasSubstr("\"Authorization\""));
  EXPECT_THAT(task.error().Text(), Not(HasSubstr("abc")));
  EXPECT_THAT(product_->Requests(), IsEmpty());
}

TEST(ClumioFilters, ExactTexts) {
  auto tasks = TaskFilter({"backup", "snapshot"}, kStart, kEnd);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(*tasks, kBackupFilter);
  auto stats = ProtectionStatsFilter("a-1", "2024-05-01T14:00:00Z", "2024-05-01T14:00:01Z");
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, R"({"primary_entity.id":{"$in":["a-1"]},"activity_start_timestamp":)"
                    R"({"$lt":"2024-05-01T14:00:01Z","$gte":"2024-05-01T14:00:00Z"}})");
}

}  // namespace
}  // namespace clumioV1
