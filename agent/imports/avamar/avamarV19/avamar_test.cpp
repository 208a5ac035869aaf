// The Avamar importer run end to end: increment mode against the stand-in hub and a replayed
// Avamar REST API.
#include "agent/imports/avamar/avamarV19/avamar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/repositories/tool_settings.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/temp/temp.h"

namespace avamarV19 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr char kPassword[] = "Av@mar-Passw0rd";
constexpr char kClientSecret[] = "Cl1ent-Secr3t-Avamar";
constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.YXZhbWFyLXN0YW5kLWlu.c2lnbmF0dXJl";
// The window 2024-05-01T10:00:00-03:00 .. 2024-05-02T09:50:00-03:00 (now less ten minutes).
constexpr char kResume[] = "2024-05-01T10:00:00-03:00";
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714654800)};  // 2024-05-02 13:00 UTC
constexpr char kGroupsFilter[] = "filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE";
constexpr char kReport[] = "/api/v1/activities/reports/generate-activity-report";
constexpr char kReplicationReport[] = "/api/v1/activities/reports/generate-replication-activity-report";

std::string Paged(const std::string& path, int page, const std::string& query = "") {
  return path + "?" + (query.empty() ? "" : query + "&") + "page=" + std::to_string(page) +
         "&recursive=yes&size=20";
}

class AvamarRunTest : public ::testing::Test {
 protected:
  // `answerBound`: the products' answer bound of the run; none: the production one.
  explicit AvamarRunTest(std::optional<size_t> answerBound = std::nullopt)
      : h_({.tool = "Avamar",
            .version = "19",
            .executor = std::make_shared<Avamar>(),
            .testdata = PLV_TEST_DATA_DIR,
            .now = kNow,
            .answer_bound = answerBound}) {
    h_.Settings({{"api_url", h_.Product().Url("/api")},
                 {"username", "backup-reader"},
                 {"password", kPassword},
                 {"client_id", "kestrum-agent"},
                 {"client_secret", kClientSecret}})
        .ResumeDate(kResume);
  }

  // The product as the recorded answers have it.
  void Replay(Reply replication = "report_replication.json") {
    auto& p = h_.Product();
    p.On("POST", "/api/oauth/token", "token.json");
    for (int page = 0; page < 3; ++page) {
      p.On("GET", Paged("/api/v1/groups", page, kGroupsFilter), "groups_p" + std::to_string(page) + ".json");
    }
    p.On("GET", Paged("/api/v1/datasets/DATASET-daily", 0), "dataset_daily.json");
    p.On("GET", Paged("/api/v1/datasets/DATASET-weekly", 0), "dataset_weekly.json");
    p.On("GET", Paged("/api/v1/datasets/DATASET-hyperv", 0), "dataset_hyperv.json");
    p.On("GET", Paged("/api/v1/groups/GROUP-daily-0001/members", 0), "members_daily.json");
    p.On("GET", Paged("/api/v1/groups/GROUP-weekly-0002/members", 0), "members_weekly.json");
    p.On("GET", Paged("/api/v1/groups/g%20hv%2F1/members", 0), "members_hyperv.json");
    // "All Backups" first, "Restore" later: one address for both reports.
    p.On("POST", Paged(kReport, 0), "report_backups.json").Then("report_restore.json");
    p.On("POST", Paged(kReplicationReport, 0), std::move(replication));
    const std::string activities = "/api/v1/activities/";
    p.On("GET", Paged(activities + "9171456000001/log", 0), "log_backup_1.txt");
    p.On("GET", Paged(activities + "9171456000002/log", 0), Reply::Status(400));
    p.On("GET", Paged(activities + "9171456000002/logs", 0), "logs_errors_2.json");
    p.On("GET", Paged(activities + "9171456000003/log", 0), "log_backup_3.txt");
    p.On("GET", Paged(activities + "9171456000003/logs", 0), "logs_summary_3.json");
    p.On("GET", Paged(activities + "9171456000004/log", 0), "log_backup_4.txt");
    p.On("GET", Paged(activities + "9171456000004/logs", 0), Reply::Status(400));
    p.On("GET", Paged(activities + "9171456000101/logs", 0), "logs_errors_r101.json");
    p.On("GET", Paged("/api/v1/groups/GROUP-daily-0001", 0), "group_daily.json");
    p.On("GET", Paged("/api/v1/groups/g%20hv%2F1", 0), "group_hyperv.json");
  }

  // What the run must not show: the password (also as the token request sends it), the client
  // secret, the token and the token's payload.
  const std::vector<std::string> secrets_ = {kPassword, "Av%40mar", kClientSecret, kToken,
                                             "YXZhbWFyLXN0YW5kLWlu"};

  importertest::Harness h_;
};

TEST_F(AvamarRunTest, DeliversPoliciesSessionsAndRestores) {
  Replay();
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.uploads, 1);

  const std::vector<utils::JobSession> sessions = {
      {"/clients/Weekly", "30000 - Completed", 1714572000, 1714573200, "5368709120", "9171456000001",
       "differential", 1719781200, "backup", R"([{"name":"srv-01.corp.local"}])", ""},
      // The backup log was answered 400: no log, so "incremental".
      {"/Daily", "30999 - Failed", 1714575600, 1714575930, "0", "9171456000002", "incremental",
       4868254800, "backup", R"([{"name":"srv-02.corp.local"}])",
       R"([{"date":"1714575930","error_code":"10019","message":"avtar Error \u003c10019\u003e: )"
       R"(Unable to open \"/data/db\" \u0026 continue"}])"},
      {"/hv/HyperV", "30005 - Completed w/Exception(s)", 1714611600, 1714615800, "21474836480",
       "9171456000003", "full", 1722489000, "backup", R"([{"name":"vm-sql-01"},{"name":"vm-web-02"}])",
       R"([{"date":"1714615800","error_code":"10020","message":"Activity completed with exceptions. avtar error"}])"},
      // The error log was answered 400: the summaries stand in.
      {"/clients/Weekly", "31059 - Rejected", 1714570200, 1714570201, "0", "9171456000004",
       "incremental", 1719781200, "backup", R"([{"name":"srv-01.corp.local"}])",
       R"([{"date":"1714570201","error_code":"0","message":"Activity rejected. "}])"},
      {"/Daily", "Partial Repl. & Completed w/Exception", 1714575600, 1714577400, "1048576",
       "9171456000101", "not_defined", 1714577400, "replication", R"([{"name":"srv-01.corp.local"}])",
       R"([{"date":"1714577400","error_code":"30006","message":"Replication of 2 backups failed"}])"},
      {"/hv/HyperV", "30000 - Completed", 1714579200, 1714581900, "2147483648", "9171456000102",
       "not_defined", 1714581900, "replication", "", ""},
  };
  EXPECT_THAT(out.job_sessions, UnorderedElementsAreArray(sessions));
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(std::vector<utils::Policy>{
                                {"/Daily", "srv-01.corp.local"},
                                {"/Daily", "srv-02.corp.local"},
                                {"/clients/Weekly", ""},
                                {"/hv/HyperV", "vm-sql-01"},
                                {"/hv/HyperV", "hv-host.corp.local"},
                            }));
  EXPECT_THAT(out.restores, UnorderedElementsAreArray(std::vector<utils::RestoreEvidence>{
                                {"9171456000201", 1714586400, 1714587930, "30000 - Completed", "10737418240"},
                                {"9171456000202", 1714636800, 1714636805, "30998 - Unknown", "0"},
                            }));

  // What went to the product.
  auto& p = h_.Product();
  EXPECT_THAT(p.Unmatched(), IsEmpty());
  auto requests = p.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/oauth/token");
  EXPECT_EQ(requests[0].body,
            "grant_type=password&password=Av%40mar-Passw0rd&scope=write&username=backup-reader");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target,
            "/api/v1/groups?filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE&page=0&recursive=yes&size=20");
  auto reports = p.RequestsTo("POST", kReport);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].query, "page=0&recursive=yes&size=20");
  EXPECT_EQ(reports[0].body,
            R"({"dateColumn":"completed_ts","fromDate":"2024-05-01T13:00:00.000Z",)"
            R"("toDate":"2024-05-02T12:50:00.000Z","type":"All Backups"})");
  EXPECT_EQ(reports[1].body,
            R"({"dateColumn":"completed_ts","fromDate":"2024-05-01T13:00:00.000Z",)"
            R"("toDate":"2024-05-02T12:50:00.000Z","type":"Restore"})");
  // No error log for a completed session; the sub-session's group is never asked.
  EXPECT_THAT(p.RequestsTo("GET", "/api/v1/activities/9171456000001/logs"), IsEmpty());
  EXPECT_THAT(p.RequestsTo("GET", "/api/v1/activities/9171456000100/logs"), IsEmpty());
  EXPECT_EQ(p.RequestsTo("GET", "/api/v1/groups/GROUP-daily-0001").size(), 1u);
  EXPECT_THAT(h_.Sleeper().Sleeps(), IsEmpty());

  // The hub's report: the importer's three steps first, then the pipeline's lines; no warning.
  auto texts = out.MessageTexts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(texts.begin(), texts.begin() + 3),
              ElementsAre("Processing policies...", "Processing job sessions...", "Processing restores..."));
  for (const auto& m : out.messages) EXPECT_EQ(m.Severity, 1) << m.Message;
  EXPECT_NE(importertest::LastUpdated(h_), "");
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(AvamarRunTest, RefusedTokenEndsTheRunBeforeAnyApiRequest) {
  h_.Product().On("POST", "/api/oauth/token", Reply::File("token_refused.json", 401));
  const std::string before = importertest::LastUpdated(h_);
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(h_), before);
  EXPECT_THAT(out.error, HasSubstr("Error: error retrieving access token: 401 Unauthorized\nPath: "
                                   "imports/avamar/avamarV19/client.cpp:"));
  EXPECT_EQ(h_.Product().Requests().size(), 1u);
  EXPECT_THAT(h_.Sleeper().Sleeps(), IsEmpty());
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(AvamarRunTest, FailingReportIsRetriedOnTheScheduleThenFailsTheRun) {
  Replay(Reply::Status(500));
  const std::string before = importertest::LastUpdated(h_);
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(h_), before);
  EXPECT_THAT(out.error, HasSubstr("Error: request error: 500 Internal Server Error\nPath: "
                                   "imports/avamar/avamarV19/client.cpp:"));
  EXPECT_EQ(h_.Product().RequestsTo("POST", kReplicationReport).size(), 8u);
  EXPECT_EQ(h_.Sleeper().Total(), std::chrono::milliseconds(123500));
  // The restores were never asked.
  EXPECT_EQ(h_.Product().RequestsTo("POST", kReport).size(), 1u);
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(AvamarRunTest, CallbackErrorIsTheRunsResult) {
  Replay();
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = {{"api_url", h_.Product().Url("/api")}, {"username", "u"},
                            {"password", kPassword}, {"client_id", "c"}, {"client_secret", kClientSecret}};
  int calls = 0;
  size_t sessions = 0;
  imports::SendDataToServer send = [&](const auto& s, const auto&, const auto&) -> utils::Status {
    ++calls;
    sessions = s.size();
    return utils::Fail("upload refused: 403 Forbidden");
  };
  auto st = Avamar().Execute({}, params, "2024-05-01T10:00:00-03:00", "2024-05-02T09:50:00-03:00",
                             utils::Zone::UTC(), send);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "upload refused: 403 Forbidden");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sessions, 6u);
}

// A run whose products' answers are bound to 64 KiB.
class AvamarBoundTest : public AvamarRunTest {
 protected:
  AvamarBoundTest() : AvamarRunTest(64 << 10) {}
};

// One answer past the bound ends that connection's run at once (sending it again would not
// mend it); the pass goes on with the next connection.
TEST_F(AvamarBoundTest, AnAnswerPastTheBoundEndsOnlyItsConnection) {
  h_.Product()
      .On("GET", Paged("/api/v1/groups", 0, kGroupsFilter), Reply::Huge(1 << 20))
      .Then("groups_p0.json");
  Replay();
  const repositories::ToolSetting second = importertest::AddConnection(h_);

  importertest::Outcome out = h_.Run({h_.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("answer from " + h_.Product().Url("/api/v1/groups") +
                                     " is larger than the bound of 65536 bytes"));
  EXPECT_THAT(h_.Sleeper().Sleeps(), IsEmpty());  // not tried again
  // The second connection was delivered and reported.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.job_sessions.size(), 6u);
  EXPECT_EQ(out.policies.size(), 5u);
  EXPECT_EQ(out.restores.size(), 2u);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(importertest::ReportCount(out), 2);
}

// A product that echoes whatever it is sent (a gateway or a debugging proxy): the client's
// Basic value, the password of the token request and the token come back in the answers, and
// whatever the run quotes of them must not show them, as they were sent or as a product's JSON
// writer or URL encoder escapes them (with credentials that hold what those escape).
TEST(AvamarHostile, EchoedRequestsShowNoCredential) {
  using httpfake::EchoShape;
  struct Case {
    const char* name;
    bool login;  // the token request is answered, everything after it echoes
    int status;
    bool quoted;  // the run's error quotes the echo (an unreadable answer as debug data)
    EchoShape shape = EchoShape::kPlain;
  };
  const std::vector<Case> cases = {
      {"every request answered 400", false, 400, false},
      {"every request answered 401", false, 401, false},
      {"login, then every request answered 400", true, 400, false},
      {"login, then every request answered 401", true, 401, false},
      {"login, then every request echoed with 200", true, 200, true},
      {"every request answered 400, escaped", false, 400, false, EchoShape::kEscaped},
      {"login, then every request answered 401, escaped", true, 401, false, EchoShape::kEscaped},
      {"login, then every request echoed with 200, escaped", true, 200, true, EchoShape::kEscaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool escaped = c.shape == EchoShape::kEscaped;
    const std::string password = escaped ? importertest::HostileCredential(kPassword) : kPassword;
    const std::string clientSecret =
        escaped ? importertest::HostileCredential(kClientSecret) : kClientSecret;
    const std::string token = escaped ? importertest::HostileCredential(kToken) : kToken;
    importertest::Harness h({.tool = "Avamar",
                             .version = "19",
                             .executor = std::make_shared<Avamar>(),
                             .testdata = PLV_TEST_DATA_DIR,
                             .now = kNow});
    h.Settings({{"api_url", h.Product().Url("/api")},
                {"username", "backup-reader"},
                {"password", password},
                {"client_id", "kestrum-agent"},
                {"client_secret", clientSecret}})
        .ResumeDate(kResume);
    if (c.login && !escaped) h.Product().On("POST", "/api/oauth/token", "token.json");
    if (c.login && escaped) {
      h.Product().On("POST", "/api/oauth/token",
                     Reply::Status(200, R"({"access_token":")" + token +
                                            R"(","token_type":"bearer","expires_in":1799})")
                         .Header("Content-Type", "application/json"));
    }
    h.Product().OnAnyRequest(Reply::Echo(c.status, c.shape));
    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    std::vector<std::string> secrets = {password, clientSecret, token,
                                        importertest::BasicValue("kestrum-agent", clientSecret)};
    if (!escaped) secrets.push_back("Av%40mar-Passw0rd");
    EXPECT_THAT(importertest::Leaks(h, out, secrets), IsEmpty());
    if (c.quoted) {
      EXPECT_THAT(out.error, HasSubstr(escaped ? "Authorization%3a%20Bearer%20[redacted]%0a"
                                               : "Authorization: Bearer [redacted]"));
    }
  }
}

TEST(AvamarExecute, WindowThatIsNotRfc3339FailsBeforeAnyRequest) {
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = {{"api_url", "https://127.0.0.1:1/api"}};
  int calls = 0;
  imports::SendDataToServer send = [&](const auto&, const auto&, const auto&) -> utils::Status {
    ++calls;
    return {};
  };
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"2024-05-01 10:00:00", "2024-05-02T09:50:00-03:00"},
           {"2024-05-01T10:00:00-03:00", "yesterday"}}) {
    SCOPED_TRACE(start + " .. " + end);
    auto st = Avamar().Execute({}, params, start, end, utils::Zone::UTC(), send);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("parsing time"));
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace avamarV19
