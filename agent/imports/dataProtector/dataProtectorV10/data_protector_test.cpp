// The Data Protector importer run end to end: increment mode against the stand-in hub and a
// replayed Data Protector server (web services and command bridge), with running sessions
// carried in import.db from one run to the next.
#include "agent/imports/dataProtector/dataProtectorV10/data_protector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/repositories/running_jobs.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/temp/temp.h"

namespace dataProtectorV10 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kUser[] = "CORP\\dp.reader";
constexpr char kPassword[] = "Dp$ecret-Pa55 word";
constexpr char kToken[] = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.ZHAtc3RhbmQtaW4tdG9rZW4.c2lnbmF0dXJlLWRw";
// The window 2024-05-01T10:00:00-03:00 .. 2024-05-02T09:50:00-03:00 (now less ten minutes).
constexpr char kResume[] = "2024-05-01T10:00:00-03:00";
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714654800)};  // 2024-05-02 13:00 UTC
constexpr int64_t kPermanent = 1714654800 + 876000LL * 3600;

constexpr char kTokenPath[] = "/auth/realms/DataProtector/protocol/openid-connect/token";
constexpr char kSessions[] = "/api/v1/sessions?includeTotalCount=true&pageOffset=0&pageSize=50";
constexpr char kJobBody[] =
    R"({"fromTime":"2024-05-01T13:00:00Z","toTime":"2024-05-02T12:50:00Z",)"
    R"("typeName":["BACKUP","COPY","VERIFICATION","REPLICATION"]})";
constexpr char kRestoreBody[] =
    R"({"fromTime":"2024-05-01T13:00:00Z","toTime":"2024-05-02T12:50:00Z","typeName":["RESTORE"]})";

std::string Objects(const std::string& escapedName) {
  return "/api/v1/sessions/" + escapedName + "/objects?includeTotalCount=true&pageOffset=0&pageSize=50";
}

class DataProtectorRunTest : public ::testing::Test {
 protected:
  // `answerBound`: the products' answer bound of the run; none: the production one.
  explicit DataProtectorRunTest(std::optional<size_t> answerBound = std::nullopt)
      : h_({.tool = "Data Protector",
            .version = "10",
            .testdata = PLV_TEST_DATA_DIR,
            .now = kNow,
            .answer_bound = answerBound}) {
    h_.SetExecutor(std::make_shared<DataProtector>(ClientOptions{.port = h_.Product().port()}));
    h_.Settings({{"hostname", "localhost"}, {"username", kUser}, {"password", kPassword}})
        .ResumeDate(kResume);
  }

  // What the run must not show: a part of the password and the token's payload.
  const std::vector<std::string> secrets_ = {"Pa55", "ZHAtc3RhbmQtaW4tdG9rZW4"};

  std::vector<std::string> Stored(const std::string& type = "BACKUP") {
    auto rows = repositories::GetDataProtectorRunningSessions(h_.Connection().ConnectionId, type);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> names;
    if (rows) {
      for (const auto& r : *rows) names.push_back(r.SessionName);
    }
    return names;
  }

  // The server as the recorded answers have it.
  void Replay() {
    auto& p = h_.Product();
    p.On("POST", kTokenPath, "token.json");
    p.On("POST", "/dp-rest-cli-bridge/restws/workspace/clean", "workspace_clean.json");
    p.On("GET", "/dp-gui/dp-scheduler-gui/restws/backupspec", "scheduler_backups.json");
    p.On("GET", "/dp-gui/dp-scheduler-gui/restws/objectops", "objectops.json");
    p.On("POST", kSessions, "sessions_backup.json").Then("sessions_restore.json");
    p.On("GET", Objects("2024%2F05%2F01-12"), "objects_2024-05-01-12.json");
    p.On("GET", Objects("2024%2F05%2F01-15"), "objects_2024-05-01-15.json");
    p.On("GET", Objects("2024%2F05%2F02-3"), "objects_2024-05-02-3.json");
    p.On("GET", "/idb/sessions/2024%2F05%2F01-15/messages?level=warning&retainFormatting=true",
         "messages_2024-05-01-15.json");
    p.On("POST", "/dp-rest-cli-bridge/restws/command", "command_vm_listing.json");
    p.On("GET", "/idb/sessions/R-2024%2F05%2F02-1/messages?retainFormatting=true",
         "messages_restore.json");
  }

  // A policy-less server: the scheduler lists nothing.
  void NoPolicies() {
    auto& p = h_.Product();
    p.On("POST", kTokenPath, "token.json");
    p.On("POST", "/dp-rest-cli-bridge/restws/workspace/clean", "workspace_clean.json");
    p.On("GET", "/dp-gui/dp-scheduler-gui/restws/backupspec", Reply::Status(200, R"({"items":[]})"));
    p.On("GET", "/dp-gui/dp-scheduler-gui/restws/objectops", Reply::Status(200, R"({"items":[]})"));
  }

  importertest::Harness h_;
};

TEST_F(DataProtectorRunTest, DeliversPoliciesSessionsAndRestores) {
  auto& p = h_.Product();
  Replay();

  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(p.Unmatched(), IsEmpty());

  const std::vector<utils::JobSession> wantSessions = {
      {"NIGHTLY", "COMPLETED", 1714611604, 1714615841, "66571993088", "2024/05/01-12", "full",
       1715825441, "backup", R"([{"name":"srv01.corp.example"},{"name":"srv02.corp.example"}])",
       "[]"},
      {"MSSQL DB01", "COMPLETED/FAILURES", 1714611600, 1714611852, "524288000", "2024/05/01-15",
       "transactional", kPermanent, "backup", R"([{"name":"sql01.corp.example"}])",
       R"([{"date":"1714611609","error_code":"warning","message":"[Warning] From: )"
       R"(OB2BAR_SQL@sql01.corp.example \"db01\"\nDatabase \"reports\" is in SIMPLE recovery )"
       R"(model; transaction log backup skipped."},{"date":"1714611851","error_code":"major",)"
       R"("message":"[Major] From: OB2BAR_SQL@sql01.corp.example \"db01\"\nBackup of database )"
       R"(\"archive\" failed.\nError: 3013 \u003cBACKUP LOG is terminating abnormally \u0026 )"
       R"(retried\u003e"}])"},
      {"VEAGENT VCENTER-PROD", "COMPLETED", 1714618800, 1714621329, "32212254720", "2024/05/02-3",
       "incremental", 1717213329, "backup",
       R"j([{"name":"/DC1/vm/Production/web01 (GUID: 4211c9a3-55c4-f2b1-9a1f-0f3a2b4c5d6e)"},{"name":"db02"}])j",
       "[]"},
  };
  EXPECT_THAT(out.job_sessions, UnorderedElementsAreArray(wantSessions));
  const std::vector<utils::Policy> wantPolicies = {
      {"NIGHTLY", "srv01.corp.example"},   {"NIGHTLY", "srv02.corp.example"},
      {"MSSQL DB01", "sql01.corp.example"}, {"VEAGENT VCENTER-PROD", "web01"},
      {"VEAGENT VCENTER-PROD", "db02"},     {"TÄGLICH", ""},
      {"WEEKLY-COPY", ""},                  {"VERIFY-NIGHTLY", ""},
  };
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(wantPolicies));
  EXPECT_THAT(out.restores, ElementsAre(utils::RestoreEvidence{
                                "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b", 1714641300, 1714641510,
                                "COMPLETED", "2147483648"}));

  // What the server was sent: the login first, then the workspace clean, the window in UTC, the
  // virtual machine session's listing.
  auto requests = p.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kTokenPath);
  EXPECT_EQ(requests[0].body,
            "client_id=dp-gui&grant_type=password&password=Dp%24ecret-Pa55+word"
            "&refresh_token=string&username=CORP%5Cdp.reader");
  EXPECT_EQ(requests[1].target, "/dp-rest-cli-bridge/restws/workspace/clean");
  EXPECT_EQ(requests[1].body, "{}");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
  }
  auto sessions = p.RequestsTo("POST", "/api/v1/sessions");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].body, kJobBody);
  EXPECT_EQ(sessions[1].body, kRestoreBody);
  auto command = p.RequestsTo("POST", "/dp-rest-cli-bridge/restws/command");
  ASSERT_EQ(command.size(), 1u);
  EXPECT_EQ(command[0].body,
            R"({"name":"omnidb","options":"-session 2024/05/02-3 -detail","wait":5000})");
  // Completed sessions ask for no messages.
  EXPECT_TRUE(p.RequestsTo("GET", "/idb/sessions/2024%2F05%2F01-12/messages").empty());

  // The copy still running is kept for the next run.
  EXPECT_THAT(Stored(), ElementsAre("2024/05/02-7"));

  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.MessageTexts(),
              IsSupersetOf({"Cleaning workspace...", "Processing policies...",
                            "Processing job sessions...", "Processing restores..."}));
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(DataProtectorRunTest, RunningSessionsAreDeliveredOnceAfterTheyEnded) {
  NoPolicies();
  const std::string connection = h_.Connection().ConnectionId;
  // A session the server no longer knows, stored by an earlier run.
  ASSERT_TRUE(repositories::AddDataProtectorRunningSession({0, connection, "id-gone", "gone", "BACKUP"}));

  const std::string running30 =
      R"({"name":"2024/05/01-30","id":"id-30","backupSpecification":"nightly","typeName":"BACKUP",)"
      R"("statusName":"IN_PROGRESS","backupTypeName":"Full","startTime":"2024-05-02T12:40:00Z"})";
  const std::string running31 =
      R"({"name":"2024/05/01-31","id":"id-31","backupSpecification":"nightly","typeName":"BACKUP",)"
      R"("statusName":"IN_PROGRESS","backupTypeName":"Full","startTime":"2024-05-02T12:45:00Z","endTime":null})";
  const std::string ended30 =
      R"({"name":"2024/05/01-30","id":"id-30","backupSpecification":"nightly","typeName":"BACKUP",)"
      R"("statusName":"COMPLETED","backupTypeName":"Full","startTime":"2024-05-02T12:40:00Z",)"
      R"("endTime":"2024-05-02T13:05:00Z"})";
  const std::string ended31 =
      R"({"name":"2024/05/01-31","id":"id-31","backupSpecification":"nightly","typeName":"BACKUP",)"
      R"("statusName":"COMPLETED","backupTypeName":"Full","startTime":"2024-05-02T12:45:00Z",)"
      R"("endTime":"2024-05-02T13:20:00Z"})";
  const std::string none = R"({"sessions":[],"totalCount":0})";
  auto page = [](const std::string& a, const std::string& b = "") {
    return Reply::Status(200, R"({"sessions":[)" + a + (b.empty() ? "" : "," + b) + "]}");
  };
  auto& p = h_.Product();
  // Run 1: both running. Runs 2 and 3: 30 has ended in the window; 31 is found ended by name.
  p.On("POST", kSessions, page(running30, running31))
      .Then(Reply::Status(200, none))
      .Then(page(ended30))
      .Then(Reply::Status(200, none))
      .Then(page(ended30))
      .Then(Reply::Status(200, none));
  p.On("GET", "/api/v1/sessions/2024%2F05%2F01-31", Reply::Status(200, ended31));
  p.On("GET", "/api/v1/sessions/gone", Reply::Status(404, R"({"error":"Session not found"})"));
  p.On("GET", Objects("2024%2F05%2F01-30"),
       Reply::Status(200, R"({"objects":[{"client":"srv01","size":100,"dataProtection":{"protectionTypeName":"DAYS","protectionTime":"2024-06-02T13:05:00Z"}}],"totalCount":1})"));
  p.On("GET", Objects("2024%2F05%2F01-31"),
       Reply::Status(200, R"({"objects":[{"client":"srv02","size":200,"dataProtection":{"protectionTypeName":"DAYS","protectionTime":"2024-06-02T13:20:00Z"}}],"totalCount":1})"));

  importertest::Outcome first = h_.Run();
  ASSERT_TRUE(first.succeeded) << first.printed;
  EXPECT_THAT(first.job_sessions, IsEmpty());
  EXPECT_THAT(Stored(), UnorderedElementsAre("gone", "2024/05/01-30", "2024/05/01-31"));

  // Run 2 delivers both, but the upload fails: every record stays.
  h_.Hub().Script(hub::Call::kUpload, httpfake::Answer::Status(500));
  importertest::Outcome second = h_.Run();
  EXPECT_FALSE(second.succeeded);
  EXPECT_EQ(second.uploads, 1);
  EXPECT_THAT(Stored(), UnorderedElementsAre("gone", "2024/05/01-30", "2024/05/01-31"));

  // Run 3 delivers them again, each once, and only then drops their records.
  importertest::Outcome third = h_.Run();
  ASSERT_TRUE(third.succeeded) << third.printed;
  const std::vector<utils::JobSession> want = {
      {"NIGHTLY", "COMPLETED", 1714653600, 1714655100, "100", "2024/05/01-30", "full", 1717333500,
       "backup", R"([{"name":"srv01"}])", "[]"},
      {"NIGHTLY", "COMPLETED", 1714653900, 1714656000, "200", "2024/05/01-31", "full", 1717334400,
       "backup", R"([{"name":"srv02"}])", "[]"},
  };
  EXPECT_EQ(third.job_sessions, want);
  EXPECT_THAT(Stored(), ElementsAre("gone"));
  // A session delivered from the window is not looked up by name; the unknown one is, every run.
  EXPECT_TRUE(p.RequestsTo("GET", "/api/v1/sessions/2024%2F05%2F01-30").empty());
  EXPECT_EQ(p.RequestsTo("GET", "/api/v1/sessions/gone").size(), 3u);
  EXPECT_EQ(p.RequestsTo("GET", "/api/v1/sessions/2024%2F05%2F01-31").size(), 2u);
}

TEST_F(DataProtectorRunTest, WrongCredentialsFailTheRunBeforeAnyRead) {
  ASSERT_TRUE(repositories::AddDataProtectorRunningSession(
      {0, h_.Connection().ConnectionId, "id-9", "2024/05/01-9", "BACKUP"}));
  h_.Product().On("POST", kTokenPath, Reply::File("token_refused.json", 401));
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_THAT(out.error, HasSubstr("request error: 401 Unauthorized"));
  EXPECT_EQ(h_.Product().Requests().size(), 1u);
  EXPECT_THAT(Stored(), ElementsAre("2024/05/01-9"));
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(DataProtectorRunTest, ServerOfAnUnknownAuthorityIsNeverTrusted) {
  temp::Dir dir("plv-dataprotector-impostor");
  auto other = httpfake::TestCa::Create(dir.path(), "impostor");
  ASSERT_TRUE(other) << other.error().Text();
  auto impostor = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, *other);
  ASSERT_TRUE(impostor) << impostor.error().Text();
  (*impostor)->On("POST", kTokenPath, "token.json");
  h_.SetExecutor(std::make_shared<DataProtector>(ClientOptions{.port = (*impostor)->port()}));
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error, HasSubstr("error while sending request: "));
  EXPECT_THAT(out.error, HasSubstr("imports/dataProtector/dataProtectorV10/client.cpp"));
  EXPECT_TRUE((*impostor)->RequestsTo("POST", kTokenPath).empty());
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(DataProtectorRunTest, AHostnameThatIsNoHostSendsNothing) {
  for (const std::string host : {"", "https://localhost", "localhost/x", "evil.example@localhost",
                                 "localhost:7116", "localhost#"}) {
    SCOPED_TRACE(host);
    h_.Settings({{"hostname", host}, {"username", kUser}, {"password", kPassword}});
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_THAT(out.error, HasSubstr("the setting \"hostname\" is not a host name"));
    if (!host.empty()) {
      EXPECT_THAT(out.error, Not(HasSubstr(host)));
    }
  }
  EXPECT_THAT(h_.Product().Requests(), IsEmpty());
}

TEST_F(DataProtectorRunTest, ABadAnswerFailsTheRunNamingWhatWasWrong) {
  NoPolicies();
  h_.Product().On("POST", kSessions,
                  Reply::Status(200, R"({"sessions":[{"name":"x","startTime":"2024-05-01 10:00","endTime":"2024-05-01T11:00:00Z"}]})"));
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error, HasSubstr("Debug Data:\n\"2024-05-01 10:00\""));
}

// A run whose products' answers are bound to 64 KiB.
class DataProtectorBoundTest : public DataProtectorRunTest {
 protected:
  DataProtectorBoundTest() : DataProtectorRunTest(64 << 10) {}
};

// One answer past the bound ends that connection's run; the pass goes on with the next one.
TEST_F(DataProtectorBoundTest, AnAnswerPastTheBoundEndsOnlyItsConnection) {
  h_.Product()
      .On("GET", "/dp-gui/dp-scheduler-gui/restws/backupspec", Reply::Huge(1 << 20))
      .Then("scheduler_backups.json");
  Replay();
  const repositories::ToolSetting second = importertest::AddConnection(h_);

  importertest::Outcome out = h_.Run({h_.Connection(), second});
  EXPECT_THAT(out.printed,
              HasSubstr("answer from https://localhost:" + std::to_string(h_.Product().port()) +
                        "/dp-gui/dp-scheduler-gui/restws/backupspec is larger than the bound of "
                        "65536 bytes"));
  // The second connection was delivered and reported.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.job_sessions.size(), 3u);
  EXPECT_EQ(out.policies.size(), 8u);
  EXPECT_EQ(out.restores.size(), 1u);
  EXPECT_EQ(importertest::ReportCount(out), 2);
}

// A server that echoes whatever it is sent (a gateway or a debugging proxy): the login form
// with the password and, after it, the token come back in the answers, and whatever the run
// quotes of them must not show them, as they were sent or as a product's JSON writer or URL
// encoder escapes them (with credentials that hold what those escape).
TEST(DataProtectorHostile, EchoedRequestsShowNoCredential) {
  using httpfake::EchoShape;
  struct Case {
    const char* name;
    bool login;  // the token request is answered, everything after it echoes
    int status;
    EchoShape shape = EchoShape::kPlain;
  };
  const std::vector<Case> cases = {
      {"every request answered 400", false, 400},
      {"every request answered 401", false, 401},
      {"login, then every request answered 400", true, 400},
      {"login, then every request answered 401", true, 401},
      {"every request answered 400, escaped", false, 400, EchoShape::kEscaped},
      {"login, then every request answered 400, escaped", true, 400, EchoShape::kEscaped},
      {"login, then every request answered 401, escaped", true, 401, EchoShape::kEscaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool escaped = c.shape == EchoShape::kEscaped;
    const std::string password = escaped ? importertest::HostileCredential(kPassword) : kPassword;
    const std::string token = escaped ? importertest::HostileCredential(kToken) : kToken;
    importertest::Harness h(
        {.tool = "Data Protector", .version = "10", .testdata = PLV_TEST_DATA_DIR, .now = kNow});
    h.SetExecutor(std::make_shared<DataProtector>(ClientOptions{.port = h.Product().port()}));
    h.Settings({{"hostname", "localhost"}, {"username", kUser}, {"password", password}})
        .ResumeDate(kResume);
    if (c.login && !escaped) h.Product().On("POST", kTokenPath, "token.json");
    if (c.login && escaped) {
      h.Product().On("POST", kTokenPath,
                     Reply::Status(200, R"({"access_token":")" + token +
                                            R"(","expires_in":300,"token_type":"Bearer"})")
                         .Header("Content-Type", "application/json"));
    }
    h.Product().OnAnyRequest(Reply::Echo(c.status, c.shape));
    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    std::vector<std::string> secrets = {password, token};
    if (!escaped) secrets.push_back("Dp%24ecret-Pa55+word");
    EXPECT_THAT(importertest::Leaks(h, out, secrets), IsEmpty());
    if (c.login) {
      EXPECT_THAT(out.error, HasSubstr(escaped ? "Authorization%3a%20Bearer%20[redacted]%0a"
                                               : "Authorization: Bearer [redacted]"));
    }
  }
}

}  // namespace
}  // namespace dataProtectorV10
