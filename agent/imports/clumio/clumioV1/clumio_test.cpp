// The Clumio importer end to end: increment mode against the stand-in hub and a replayed Clumio
// REST API, over two windows, with the running tasks carried between them in import.db.
#include "agent/imports/clumio/clumioV1/clumio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/importers/clumioV1/testing.h"
#include "agent/repositories/tool_settings.h"
#include "base/httpclient/encoding.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/temp/temp.h"

namespace clumioV1 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Row = std::pair<std::string, std::string>;

constexpr char kToken[] = "clm.eyJ0ZW5hbnQiOiI3In0.Zm4pHIEsq4DtBR7piWa";
// First window: 2024-05-01T10:00:00-03:00 .. 2024-05-02T09:50:00-03:00 (now less ten minutes).
constexpr char kResume1[] = "2024-05-01T10:00:00-03:00";
// This is 10:00 at -03:00; ten minutes less gives 09:50, or 12:50Z, the upper bound in the first
// window's filters.
constexpr std::chrono::sys_seconds kNow1{std::chrono::seconds(1714654800)};  // 2024-05-02 13:00Z
// Second window: up to 2024-05-03T09:50:00-03:00.
constexpr char kResume2[] = "2024-05-02T09:50:00-03:00";
// Exactly 86400 seconds after kNow1. The second window starts where the first ended, so the two
// meet without a gap.
constexpr std::chrono::sys_seconds kNow2{std::chrono::seconds(1714741200)};  // 2024-05-03 13:00Z

// The endpoints differ in how the same condition is written: AWS entities and S3 assets take the
// list form, while databases, mailboxes, drives and sites take the plain comparison.
const char kProtectedIn[] = R"({"protection_status": {"$in": ["protected"]}})";
const char kProtectedEq[] = R"({"protection_status": {"$eq": "protected"}})";

// The upper bound is written before the lower one although the parameters come as from, to. Both
// bounds are inclusive and the text must match the client's filter.
std::string TaskFilter(const std::string& categories, const std::string& from,
                       const std::string& to) {
  return R"({"category":{"$in":[)" + categories + R"(]},"genre":{"$in":["operational"]},)" +
         R"("created_timestamp":{"$lte":")" + to + R"(","$gte":")" + from + R"("}})";
}
// The categories are already quoted and joined by commas, because TaskFilter pastes them straight
// between the brackets of a JSON array.
const std::string kBackups = R"("backup","snapshot")";
const std::string kRestores = R"("restore","snapshot_restore")";

std::string Target(const std::string& path, httpclient::Values query) {
  return path + "?" + httpclient::EncodeQuery(query);
}
// An empty filter leaves the parameter out entirely, as the list of policy definitions needs; it
// is not sent as an empty value.
std::string Paged(const std::string& path, const std::string& filter = {}) {
  httpclient::Values q{{"limit", {"50"}}};
  if (!filter.empty()) q["filter"] = {filter};
  return Target(path, q);
}
// The filter includes `from` and excludes `to`, so bounds one second apart cover only the second
// in which the task started. For t-102 that is 18:00:05Z, five seconds after the start shown in
// its session.
std::string Stats(const std::string& asset, const std::string& from, const std::string& to) {
  return Target("/stats/protection/activity",
                {{"limit", {"1"}},
                 {"filter", {R"({"primary_entity.id":{"$in":[")" + asset +
                             R"("]},"activity_start_timestamp":{"$lt":")" + to +
                             R"(","$gte":")" + from + R"("}})"}}});
}

// One row for each pair of policy and asset, so a policy with three assets appears three times. A
// policy without assets still gets one row, with an empty asset name.
const std::vector<utils::Policy> kPolicies = {
    {"Gold EC2 & EBS", "sql01.corp.example"}, {"Gold EC2 & EBS", "vol-0def5678"},
    {"Gold EC2 & EBS", "web-01"},             {"M365 mail", "Finance (o365_site)"},
    {"M365 mail", "ana@corp.example"},        {"S3 daily", "invoices-bucket"},
    {"Unused policy", ""},
};

// The first window's sessions, in the harness's order.
const std::vector<utils::JobSession> kSessions1 = {
    {"Gold EC2 & EBS", "completed", 1714572000, 1714573530, "5368709120", "t-101", "incremental",
     1715781600 /* start + 2 weeks */, "backup", R"([{"name":"web-01"}])", ""},
    {"Gold EC2 & EBS", "failed", 1714586400, 1714588200, "0", "t-102", "full",
     1717178405 /* start + 30 days */, "backup", R"([{"name":"vol-0def5678"}])",
     R"([{"date":"1714587000","error_code":"warning","message":"Snapshot of volume vol-0def5678 )"
     R"(took longer than expected"},{"date":"1714588199","error_code":"error","message":"Backup )"
     R"(failed: \u003cquota\u003e exceeded \u0026 retry scheduled"}])"},
    {"S3 daily", "aborted", 1714593600, 1714596300, "1048576", "t-104", "incremental",
     1717272000 /* start + 1 month */, "backup", R"([{"name":"invoices-bucket"}])", "[]"},
    {"Unknown", "completed", 1714611600, 1714612200, "0", "t-105", "incremental",
     1714611602 /* its start */, "backup", R"([{"name":""}])", ""},
};

// r-202 is missing here because it is still running when the first window ends; it goes to the
// stored tasks instead.
const std::vector<utils::RestoreEvidence> kRestores1 = {
    {"r-201", 1714579200, 1714579920, "completed", "0"},
    {"r-203", 1714600800, 1714601100, "failed", "0"},
};

// t-106, running at the end of the first window, delivered by the second.
const utils::JobSession kSessionT106 = {
    "Gold EC2 & EBS", "completed", 1714653600 /* created */, 1714656600, "2147483648", "t-106",
    "incremental", 1715863200, "backup", R"([{"name":"web-01"}])", ""};

// Each test has one harness, and its stored tasks, clock and request log last from one run to the
// next. That is what lets a second h_.Run() pick up what the first one left behind.
class ClumioEndToEndTest : public ::testing::Test {
 protected:
  // `answerBound`: the products' answer bound of the run; none: the production one.
  explicit ClumioEndToEndTest(std::optional<size_t> answerBound = std::nullopt)
      : h_({.tool = "Clumio",
            .version = "1",
            .executor = std::make_shared<Clumio>(),
            .testdata = PLV_TEST_DATA_DIR,
            .now = kNow1,
            .answer_bound = answerBound}) {
    // These are the two keys that Clumio::Execute reads; the address points the importer at the
    // replayed product.
    h_.Settings({{"api_url", h_.Product().Url()}, {"token", kToken}}).ResumeDate(kResume1);
  }

  // None of these seven queries holds a date, so one registration serves the runs of both windows.
  void ReplayPolicies() {
    auto& p = h_.Product();
    p.On("GET", Paged("/policies/definitions"), "policy_definitions.json");
    p.On("GET", Paged("/datasources/aws/entities", kProtectedIn), "aws_entities.json");
    p.On("GET", Paged("/datasources/aws/ec2-mssql/databases", kProtectedEq),
         "mssql_databases.json");
    p.On("GET", Paged("/datasources/protection-groups/s3-assets", kProtectedIn), "s3_assets.json");
    p.On("GET", Paged("/datasources/microsoft365/mailboxes", kProtectedEq), "mailboxes.json");
    p.On("GET", Paged("/datasources/microsoft365/drives", kProtectedEq), "empty_list.json");
    p.On("GET", Paged("/datasources/microsoft365/sites", kProtectedEq), "sites.json");
  }

  // The first window as the recorded answers have it.
  void ReplayWindow1() {
    ReplayPolicies();
    auto& p = h_.Product();
    // The window's local bounds in UTC: 10:00 at -03:00 is 13:00Z, and 09:50 the next day is
    // 12:50Z.
    const std::string backups = TaskFilter(kBackups, "2024-05-01T13:00:00Z", "2024-05-02T12:50:00Z");
    p.On("GET", Paged("/tasks", backups), "backup_tasks_page1.json");
    // The second page repeats the filter and limit of the first and adds only the start parameter.
    p.On("GET", Target("/tasks", {{"filter", {backups}}, {"limit", {"50"}}, {"start", {"2"}}}),
         "backup_tasks_page2.json");
    p.On("GET", Paged("/tasks", TaskFilter(kRestores, "2024-05-01T13:00:00Z", "2024-05-02T12:50:00Z")),
         "restore_tasks.json");
    // The sizes in kSessions1 come from these answers. The empty lists for a-2 and a-9 lead to the
    // size "0" of t-102 and t-105.
    p.On("GET", Stats("a-1", "2024-05-01T14:00:00Z", "2024-05-01T14:00:01Z"), "stats_a1.json");
    p.On("GET", Stats("a-2", "2024-05-01T18:00:05Z", "2024-05-01T18:00:06Z"), "empty_list.json");
    p.On("GET", Stats("s3-1", "2024-05-01T20:00:00Z", "2024-05-01T20:00:01Z"), "stats_s3.json");
    p.On("GET", Stats("a-9", "2024-05-02T01:00:02Z", "2024-05-02T01:00:03Z"), "empty_list.json");
    p.On("GET", "/tasks/t-102/details", "task_details_t102.json").AnyQuery();
    // Failing details do not fail the run: t-104 is still delivered, with "[]" as its log where
    // t-102 has its messages.
    p.On("GET", "/tasks/t-104/details", Reply::Status(500, "details unavailable")).AnyQuery();
  }

  // The second window: nothing new; the stored tasks are asked for one by one.
  void ReplayWindow2(Reply t106, Reply r202) {
    // The clock sets the window's end and the resume date its start, so both have to move for a
    // second window.
    h_.Clock().Set(kNow2);
    h_.ResumeDate(kResume2);
    auto& p = h_.Product();
    p.On("GET", Paged("/tasks", TaskFilter(kBackups, "2024-05-02T12:50:00Z", "2024-05-03T12:50:00Z")),
         "empty_list.json");
    p.On("GET", Paged("/tasks", TaskFilter(kRestores, "2024-05-02T12:50:00Z", "2024-05-03T12:50:00Z")),
         "empty_list.json");
    // The answers for the two stored tasks are parameters, so each test decides whether a task has
    // ended, still runs, is unknown or cannot be read.
    p.On("GET", "/tasks/t-106", std::move(t106));
    p.On("GET", "/tasks/r-202", std::move(r202));
    // The bounds follow the start of t-106 at 12:40Z, which lies before this window's start at
    // 12:50Z: statistics are asked for by task, not by window.
    p.On("GET", Stats("a-1", "2024-05-02T12:40:00Z", "2024-05-02T12:40:01Z"), "stats_a1_t106.json");
  }

  // Pairs of task id and category, for the harness's own connection only; another connection's
  // rows have to be read by its id.
  std::vector<Row> StoredRows() { return testing::Stored(h_.Connection().ConnectionId); }

  // What the run must not show: the token and its last part.
  const std::vector<std::string> secrets_ = {kToken, "Zm4pHIEsq4DtBR7piWa"};

  importertest::Harness h_;
};

TEST_F(ClumioEndToEndTest, TwoWindowsCarryARunningTaskAcross) {
  ReplayWindow1();
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  // Status 1 is a run without warnings. Status 2 stands for a failed run as well as for one
  // delivered with a warning, so the tests check `succeeded` too.
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.job_sessions, ElementsAreArray(kSessions1));
  EXPECT_THAT(out.policies, ElementsAreArray(kPolicies));
  EXPECT_THAT(out.restores, ElementsAreArray(kRestores1));
  EXPECT_THAT(out.MessageTexts(), IsSupersetOf({"Processing policies...",
                                                "Processing job sessions...",
                                                "Processing restores..."}));
  // The running backup and restore are kept for the next window.
  EXPECT_THAT(StoredRows(), ElementsAre(Row{"t-106", "BACKUP"}, Row{"r-202", "RESTORE"}));

  // What went to the product.
  auto& p = h_.Product();
  // A filter, page or path that differs from the replayed ones would show up here.
  EXPECT_THAT(p.Unmatched(), IsEmpty());
  auto tasks = p.RequestsTo("GET", "/tasks");
  // Two pages of backup tasks and one page of restore tasks.
  ASSERT_EQ(tasks.size(), 3u);
  // The query is spelled out here without TaskFilter or Paged, so a mistake in those helpers
  // cannot hide one in the client. It also pins the parameter order and the escaping.
  EXPECT_EQ(tasks[0].query,
            "filter=" +
                httpclient::QueryEscape(R"({"category":{"$in":["backup","snapshot"]},"genre":)"
                                        R"({"$in":["operational"]},"created_timestamp":{"$lte":)"
                                        R"("2024-05-02T12:50:00Z","$gte":"2024-05-01T13:00:00Z"}})") +
                "&limit=50");
  EXPECT_THAT(tasks[1].query, HasSubstr("&start=2"));
  // Details only for the tasks that did not complete; statistics once per ended backup task.
  EXPECT_EQ(p.RequestsTo("GET", "/tasks/t-101/details").size(), 0u);
  EXPECT_EQ(p.RequestsTo("GET", "/tasks/t-102/details").size(), 1u);
  // One request each for t-101, t-102, t-104 and t-105; t-106 is still running and is not asked
  // about until it has ended.
  EXPECT_EQ(p.RequestsTo("GET", "/stats/protection/activity").size(), 4u);
  for (const auto& r : p.Requests()) {
    // The doubled backslash is C++ escaping: the header that is sent holds a single backslash
    // before the asterisk.
    EXPECT_EQ(r.Header("Accept").value_or(""), "application/api.clumio.\\*=v1+json") << r.target;
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken) << r.target;
  }
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());

  // The second window: t-106 has ended, r-202 is no longer known.
  ReplayWindow2("task_t106_completed.json", Reply::File("task_not_found.json", 404));
  out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.status, 2);  // the warning
  EXPECT_THAT(out.job_sessions, ElementsAre(kSessionT106));
  EXPECT_THAT(out.policies, ElementsAreArray(kPolicies));
  EXPECT_THAT(out.restores, IsEmpty());
  EXPECT_THAT(out.MessageTexts(), IsSupersetOf({"Running task r-202 (RESTORE) is no longer known "
                                                "to the product and was dropped"}));
  // Both records are gone, for different reasons: t-106 was delivered and r-202 was dropped after
  // its 404.
  EXPECT_THAT(StoredRows(), IsEmpty());
  // The request log covers both runs, so one request each also shows that the first run, with
  // nothing stored yet, looked up neither task.
  EXPECT_EQ(p.RequestsTo("GET", "/tasks/t-106").size(), 1u);
  EXPECT_EQ(p.RequestsTo("GET", "/tasks/r-202").size(), 1u);
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(ClumioEndToEndTest, AFailedUploadKeepsTheRunningTasksForTheNextRun) {
  ReplayWindow1();
  ASSERT_TRUE(h_.Run().succeeded);
  ReplayWindow2("task_t106_completed.json", Reply::File("task_not_found.json", 404));
  // The scripted failure is used up by one upload, which is why the third run below succeeds
  // without any change to the hub.
  h_.Hub().Script(hub::Call::kUpload, httpfake::Answer::Status(500));
  // Taken after the first successful run. An unchanged value after the failure means the window
  // has not advanced, so the next run covers the same period.
  const std::string before = importertest::LastUpdated(h_);

  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(h_), before);
  // Even the record of r-202, already marked for dropping, stays: nothing is deleted unless the
  // upload succeeds.
  EXPECT_THAT(StoredRows(), ElementsAre(Row{"t-106", "BACKUP"}, Row{"r-202", "RESTORE"}));

  // The next run delivers the task again and then lets the records go.
  out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_THAT(out.job_sessions, ElementsAre(kSessionT106));
  EXPECT_THAT(StoredRows(), IsEmpty());
}

TEST_F(ClumioEndToEndTest, AStoredTaskThatCannotBeReadFailsTheRunAndStays) {
  ReplayWindow1();
  ASSERT_TRUE(h_.Run().succeeded);
  // Only the answer for t-106 matters. Backups are handled before restores, so the run ends at the
  // 500 and never asks for r-202.
  ReplayWindow2(Reply::Status(500, R"({"error_message":"internal error"})"), "task_t106_in_progress.json");
  const std::string before = importertest::LastUpdated(h_);

  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(h_), before);
  // The error quotes the product's answer and then gives the status and the URL, which here names
  // the task that could not be read.
  EXPECT_THAT(out.error, HasSubstr("request error: {\"error_message\":\"internal error\"}\n Status: "
                                   "500 Internal Server Error\n URL: " +
                                   h_.Product().Url("/tasks/t-106")));
  EXPECT_THAT(StoredRows(), ElementsAre(Row{"t-106", "BACKUP"}, Row{"r-202", "RESTORE"}));
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(ClumioEndToEndTest, AWrongTokenFailsTheRunWithoutShowingIt) {
  h_.Product().On("GET", Paged("/policies/definitions"), Reply::File("unauthorized.json", 401));
  const std::string before = importertest::LastUpdated(h_);
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(h_), before);
  // The two line breaks before the status are the one that ends the quoted answer and the one that
  // the error text adds.
  EXPECT_THAT(out.error, HasSubstr("request error: {\"error_code\": 401, \"error_message\": "
                                   "\"Authentication failed: the bearer token is invalid or "
                                   "expired.\"}\n\n Status: 401 Unauthorized\n URL: " +
                                   h_.Product().Url("/policies/definitions")));
  // The first request already fails, so the run makes no second attempt and never gets as far as
  // the tasks.
  EXPECT_EQ(h_.Product().Requests().size(), 1u);
  EXPECT_THAT(StoredRows(), IsEmpty());
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

// A run whose products' answers are bound to 64 KiB.
class ClumioBoundTest : public ClumioEndToEndTest {
 protected:
  // 64 << 10 is 65536, the number that the error message quotes. The recorded answers all fit
  // within it, as the second connection's full delivery shows.
  ClumioBoundTest() : ClumioEndToEndTest(64 << 10) {}
};

// One answer past the bound ends that connection's run; the pass goes on with the next one.
TEST_F(ClumioBoundTest, AnAnswerPastTheBoundEndsOnlyItsConnection) {
  // 1 << 20 is 1048576 bytes, sixteen times the bound. The first connection uses up this answer,
  // and the second gets the recorded definitions for the same path.
  h_.Product().On("GET", Paged("/policies/definitions"), Reply::Huge(1 << 20))
      .Then("policy_definitions.json");
  ReplayWindow1();
  const repositories::ToolSetting second = importertest::AddConnection(h_);

  // The order matters: the harness's own connection goes first and meets the oversized answer.
  importertest::Outcome out = h_.Run({h_.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("answer from " + h_.Product().Url("/policies/definitions") +
                                     " is larger than the bound of 65536 bytes"));
  // The second connection was delivered and reported; the first stored nothing.
  EXPECT_TRUE(out.succeeded) << out.printed;
  // One upload but two reports: the failed connection delivers nothing and is still reported to
  // the hub.
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.job_sessions, ElementsAreArray(kSessions1));
  EXPECT_THAT(out.policies, ElementsAreArray(kPolicies));
  EXPECT_THAT(out.restores, ElementsAreArray(kRestores1));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(importertest::ReportCount(out), 2);
  EXPECT_THAT(StoredRows(), IsEmpty());
  // The second connection keeps its running tasks under its own id, apart from the empty store of
  // the first.
  EXPECT_THAT(testing::Stored(second.ConnectionId),
              ElementsAre(Row{"t-106", "BACKUP"}, Row{"r-202", "RESTORE"}));
}

// A product that echoes whatever it is sent (a gateway or a debugging proxy): the error quotes
// the answer, and with it the bearer token, which must not leave the agent, as it was sent or
// as a product's JSON writer or URL encoder escapes it (with a token that holds what those
// escape).
TEST_F(ClumioEndToEndTest, EchoedRequestsShowNoToken) {
  using httpfake::EchoShape;
  struct Case {
    int status;
    EchoShape shape;
    const char* shown;  // what the error shows of the echo
  };
  // For the escaped shape the status also decides the form of the echo: 400 shows URL encoding,
  // with %3a for the colon, and 401 shows JSON text. The raw string therefore expects a backslash
  // followed by n, not a line break.
  const Case cases[] = {
      {400, EchoShape::kPlain, "Authorization: Bearer [redacted]"},
      {401, EchoShape::kPlain, "Authorization: Bearer [redacted]"},
      {400, EchoShape::kEscaped, "Authorization%3a%20Bearer%20[redacted]%0a"},
      {401, EchoShape::kEscaped, R"(Authorization: Bearer [redacted]\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // kToken holds only letters, digits and dots, which both kinds of escaping leave as they are.
    // The escaped cases need a token whose escaped form differs from the one that was sent.
    const std::string token =
        c.shape == EchoShape::kEscaped ? importertest::HostileCredential(kToken) : kToken;
    // All cases share one harness, so the settings are written again each time to put that case's
    // token in use.
    h_.Settings({{"api_url", h_.Product().Url()}, {"token", token}});
    h_.Product().OnAnyRequest(Reply::Echo(c.status, c.shape));
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr(c.shown));
    // The check uses the token of the current case, since secrets_ knows only kToken and its last
    // part.
    EXPECT_THAT(importertest::Leaks(h_, out, {token}), IsEmpty());
  }
}

}  // namespace
}  // namespace clumioV1
