// The Azure Backup importer run end to end: increment mode against the stand-in hub and replayed
// identity-platform and management APIs.
#include "agent/imports/azureBackup/azureBackupV1/azure_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "agent/imports/azureBackup/azureBackupV1/jobSession.h"
#include "base/httpclient/encoding.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace azureBackupV1 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "Sup3r~Secret+Value/x";
constexpr char kToken[] = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.c3RhbmQtaW4.c2ln";
constexpr char kSub[] = "/subscriptions/sub-1234";
constexpr char kVaults[] = "/subscriptions/sub-1234/resourceGroups/rg-prod/providers/Microsoft.RecoveryServices/vaults/";
// The window 2024-05-01T09:00:00-03:00 .. 2024-05-02T08:50:00-03:00, in UTC for the filter.
constexpr char kStart[] = "2024-05-01 12:00:00 PM";
constexpr char kEnd[] = "2024-05-02 11:50:00 AM";

std::string Jobs(const std::string& vault, const std::string& operation, const std::string& more = "") {
  return std::string(kVaults) + vault + "/backupJobs?" +
         httpclient::EncodeQuery({{"$filter", {jobFilter(kStart, kEnd, operation)}},
                                  {"api-version", {"2024-10-01"}}}) + more;
}
std::string Detail(const std::string& vault, const std::string& job) {
  return std::string(kVaults) + vault + "/backupJobs/" + job + "?api-version=2024-10-01";
}

class AzureRunTest : public ::testing::Test {
 protected:
  // `answer_bound`: the products' answer bound of the run, when not the production one.
  explicit AzureRunTest(std::optional<size_t> answer_bound = std::nullopt)
      : h_({.tool = "Azure Backup",
            .version = "1",
            .testdata = PLV_TEST_DATA_DIR,
            .answer_bound = answer_bound}),
        login_(h_.Product()),
        management_(h_.AddProduct()) {
    h_.SetExecutor(std::make_shared<AzureBackup>(Endpoints{login_.Url(), management_.Url()}));
    h_.Settings({{"subscription_id", "sub-1234"},
                 {"directory_id", "tenant-1"},
                 {"client_id", "app-42"},
                 {"client_secret", kSecret}})
        .ResumeDate("2024-05-01T09:00:00-03:00");
    management_.On("GET", std::string(kSub) + "/resourceGroups?api-version=2024-08-01", "resource_groups.json");
  }

  void ReplayToken() { login_.On("POST", "/tenant-1/oauth2/v2.0/token", "token.json"); }

  void ReplayVaults() {
    ReplayToken();
    management_.On("GET", std::string(kSub) + "/resourceGroups/rg-prod/providers/Microsoft.RecoveryServices/vaults?api-version=2024-10-01", "vaults.json");
    management_.On("GET", std::string(kSub) + "/resourceGroups/rg-empty/providers/Microsoft.RecoveryServices/vaults?api-version=2024-10-01", "empty_list.json");
  }

  void ReplayAll() {
    ReplayVaults();
    auto& m = management_;
    m.On("GET", std::string(kVaults) + "vault-a/backupProtectedItems?api-version=2024-10-01", "items_vault_a.json");
    m.On("GET", std::string(kVaults) + "vault-b/backupProtectedItems?api-version=2024-10-01", "items_vault_b.json");
    m.On("GET", std::string(kVaults) + "vault-a/backupPolicies?api-version=2024-10-01", "policies_vault_a.json");
    m.On("GET", std::string(kVaults) + "vault-b/backupPolicies?api-version=2024-10-01", "policies_vault_b.json");
    m.On("GET", std::string(kVaults) + "vault-a/backupJobs?api-version=2024-10-01&%24skiptoken=page2", "jobs_vault_a_page2.json");
    m.On("GET", Jobs("vault-a", "Backup"), "jobs_vault_a_page1.json");
    m.On("GET", Jobs("vault-b", "Backup"), "jobs_vault_b.json");
    m.On("GET", Jobs("vault-a", "Restore"), "restores_vault_a.json");
    m.On("GET", Jobs("vault-b", "Restore"), "restores_vault_b.json");
    m.On("GET", Detail("vault-a", "job-a1"), "detail_job_a1.json");
    m.On("GET", Detail("vault-a", "job-a2"), "detail_job_a2.json");
    m.On("GET", Detail("vault-b", "job-b1"), httpfake::Reply::File("job_not_found.json", 404));
    m.On("GET", Detail("vault-b", "job-b2"), "detail_job_b2.json");
    m.On("GET", Detail("vault-a", "restore-r1"), "detail_restore_r1.json");
    m.On("GET", Detail("vault-b", "restore-r2"), "detail_restore_r2.json");
  }

  importertest::Harness h_;
  httpfake::Replayer& login_;
  httpfake::Replayer& management_;
};

TEST_F(AzureRunTest, DeliversPoliciesSessionsAndRestores) {
  ReplayAll();
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.status, 1);

  const std::string gone = std::string("[{\"date\":\"1714601400\",\"error_code\":\"808124\",\"message\":\"") +
                           kVmGoneMessage + "\"}]";
  std::vector<utils::JobSession> sessions = {
      {"DailyPolicy", "Failed", 1714600800, 1714601400, "0", "job-b1", "full", 0, "backup",
       R"([{"name":"vm-gone"}])", gone},
      {"DefaultPolicy", "Completed", 1714593600, 1714595400, "1073741824", "job-a1", "incremental",
       1714593600 + 30 * 86400, "backup", R"([{"name":"vm01"}])", "[]"},
      {"FilePolicy", "Failed", 1714611600, 1714611900, "2097152", "job-a2", "full",
       1714611600 + 4 * 604800, "backup", R"([{"name":"fs01"}])",
       R"([{"date":"1714611900","error_code":"400001","message":"Snapshot operation failed due to \u003cVSS\u003e \u0026 writer errors."},{"date":"1714611900","error_code":"","message":"Backup failed with an internal error."}])"},
  };
  // The session of the vanished machine carries no policy: its name is the entity's.
  sessions[0].PolicyName = "vm-gone";
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return std::tie(a.PolicyName, a.Status, a.StartTime) < std::tie(b.PolicyName, b.Status, b.StartTime);
  });
  EXPECT_THAT(out.job_sessions, ElementsAreArray(sessions));
  EXPECT_THAT(out.policies, ElementsAre(utils::Policy{"DailyPolicy", "vm-gone"}, utils::Policy{"DefaultPolicy", "vm01"},
                                        utils::Policy{"FilePolicy", "fs01"}, utils::Policy{"UnusedPolicy", ""}));
  EXPECT_THAT(out.restores, ElementsAre(utils::RestoreEvidence{"restore-r1", 1714618800, 1714618800, "Completed", "10485760"}));

  // One token request with the exact form; then GETs only, all authorised.
  auto all = login_.Requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_FALSE(all[0].Header("Authorization").has_value());
  EXPECT_EQ(all[0].body, "client_id=app-42&client_secret=Sup3r~Secret%2BValue%2Fx&grant_type=client_credentials&scope=" +
                             httpclient::QueryEscape(management_.Url() + "/.default"));
  auto gets = management_.Requests();
  EXPECT_EQ(gets.size(), 18u);
  for (const auto& r : gets) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken) << r.target;
    EXPECT_THAT(r.target + r.body, Not(HasSubstr("Secret"))) << r.target;
  }
  EXPECT_TRUE(management_.Unmatched().empty());
  auto firstPage = management_.RequestsTo("GET", std::string(kVaults) + "vault-a/backupJobs");
  ASSERT_EQ(firstPage.size(), 3u);
  EXPECT_EQ(firstPage[0].query,
            "%24filter=startTime+eq+%272024-05-01+12%3A00%3A00+PM%27+and+endTime+eq+%272024-05-02+11%3A50%3A00+AM%27"
            "+and+operation+eq+%27Backup%27+and+status+ne+%27InProgress%27&api-version=2024-10-01");
  EXPECT_THAT(out.printed, Not(HasSubstr(kSecret)));
  EXPECT_THAT(out.printed, Not(HasSubstr(kToken)));
}

TEST_F(AzureRunTest, SubscriptionWithoutVaultsDeliversEmptyLists) {
  ReplayToken();
  management_.On("GET", std::string(kSub) + "/resourceGroups/rg-prod/providers/Microsoft.RecoveryServices/vaults?api-version=2024-10-01", "empty_list.json");
  management_.On("GET", std::string(kSub) + "/resourceGroups/rg-empty/providers/Microsoft.RecoveryServices/vaults?api-version=2024-10-01", "empty_list.json");
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_TRUE(out.job_sessions.empty());
  EXPECT_TRUE(out.policies.empty());
  EXPECT_TRUE(out.restores.empty());
  EXPECT_EQ(management_.Requests().size(), 3u);
}

// A failing step ends the run with its error; nothing reaches the hub's upload.
void ExpectFailure(importertest::Harness& h, const std::string& error) {
  h.AllowUnmatched();
  importertest::Outcome out = h.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error, HasSubstr(error));
  EXPECT_THAT(out.error, Not(HasSubstr(kSecret)));
}

TEST_F(AzureRunTest, RefusedTokenFailsTheRun) {
  login_.On("POST", "/tenant-1/oauth2/v2.0/token", httpfake::Reply::File("token_refused.json", 401));
  ExpectFailure(h_, "error message: AADSTS7000215: Invalid client secret provided. and error: invalid_client");
  EXPECT_TRUE(management_.Requests().empty());
}

TEST_F(AzureRunTest, DetailAnswering500FailsTheRun) {
  management_.On("GET", Detail("vault-a", "job-a1"), httpfake::Reply::File("server_error.html", 500));
  ReplayAll();
  ExpectFailure(h_, "request error: <html><body><h1>500 Internal Server Error</h1></body></html>\n\n Status: 500 Internal Server Error\n URL: " +
                        management_.Url(Detail("vault-a", "job-a1")));
}

TEST_F(AzureRunTest, ForbiddenVaultListingFailsTheRun) {
  ReplayToken();
  management_.On("GET", std::string(kSub) + "/resourceGroups/rg-prod/providers/Microsoft.RecoveryServices/vaults?api-version=2024-10-01",
                 httpfake::Reply::Status(403, R"({"error":{"code":"AuthorizationFailed"}})"));
  ExpectFailure(h_, "Status: 403 Forbidden\n URL: ");
}

// A refused token request names what the identity platform said in its own fields, and the
// answer's status line when the answer holds none of them (a gateway's JSON, an empty object).
TEST_F(AzureRunTest, RefusedTokenNamesTheErrorFieldsOrTheStatusLine) {
  const struct {
    httpfake::Reply reply;
    std::string error;
  } cases[] = {
      {httpfake::Reply::File("token_refused.json", 401),
       "error message: AADSTS7000215: Invalid client secret provided. and error: invalid_client"},
      {httpfake::Reply::Status(400, R"({"error":"invalid_request"})"),
       "error message:  and error: invalid_request"},
      {httpfake::Reply::Status(500, "{}"), "error message: 500 Internal Server Error"},
      {httpfake::Reply::Status(503, R"({"status":"down"})"),
       "error message: 503 Service Unavailable"},
  };
  auto& token = login_.On("POST", "/tenant-1/oauth2/v2.0/token", cases[0].reply);
  for (size_t i = 1; i < std::size(cases); ++i) token.Then(cases[i].reply);
  h_.AllowUnmatched();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    importertest::Outcome out = h_.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.error.substr(0, out.error.find('\n')), c.error);
  }
  EXPECT_TRUE(management_.Requests().empty());
}

// A product that echoes whatever it is sent (a gateway or a debugging proxy): the client secret
// of the token request and the token of every later request come back in the answers that the
// run quotes, and nothing that leaves the agent may show them, as they were sent or as a
// product's JSON writer or URL encoder escapes them (with credentials that hold what those
// escape).
TEST_F(AzureRunTest, EchoedTokenRequestShowsNoSecret) {
  using httpfake::EchoShape;
  for (EchoShape shape : {EchoShape::kPlain, EchoShape::kEscaped}) {
    const std::string secret =
        shape == EchoShape::kEscaped ? importertest::HostileCredential(kSecret) : kSecret;
    h_.Settings({{"subscription_id", "sub-1234"},
                 {"directory_id", "tenant-1"},
                 {"client_id", "app-42"},
                 {"client_secret", secret}});
    for (int status : {400, 401}) {
      SCOPED_TRACE(status);
      login_.OnAnyRequest(httpfake::Reply::Echo(status, shape));
      importertest::Outcome out = h_.Run();
      EXPECT_FALSE(out.succeeded);
      EXPECT_EQ(out.uploads, 0);
      // The echo is the debug data: the form with the secret did reach the error.
      EXPECT_THAT(out.error, HasSubstr("client_secret=[redacted]"));
      EXPECT_THAT(importertest::Leaks(h_, out, {secret}), ::testing::IsEmpty());
    }
  }
}

// After the token, every management request echoed in `shape`, answered 400 and then 401.
void ExpectEchoesAfterTheTokenShowNoCredential(importertest::Harness& h,
                                               httpfake::Replayer& management,
                                               httpfake::EchoShape shape,
                                               const std::string& secret,
                                               const std::string& token) {
  for (int status : {400, 401}) {
    SCOPED_TRACE(status);
    management.OnAnyRequest(httpfake::Reply::Echo(status, shape));
    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr(shape == httpfake::EchoShape::kEscaped
                                         ? "Authorization%3a%20Bearer%20[redacted]%0a"
                                         : "Authorization: Bearer [redacted]"));
    EXPECT_THAT(importertest::Leaks(h, out, {secret, token}), ::testing::IsEmpty());
  }
}

TEST_F(AzureRunTest, EchoedRequestsAfterTheTokenShowNoCredential) {
  ReplayToken();
  ExpectEchoesAfterTheTokenShowNoCredential(h_, management_, httpfake::EchoShape::kPlain,
                                            kSecret, kToken);
}

TEST_F(AzureRunTest, EscapedEchoesAfterTheTokenShowNoCredential) {
  const std::string secret = importertest::HostileCredential(kSecret);
  const std::string token = importertest::HostileCredential(kToken);
  h_.Settings({{"subscription_id", "sub-1234"},
               {"directory_id", "tenant-1"},
               {"client_id", "app-42"},
               {"client_secret", secret}});
  login_.On("POST", "/tenant-1/oauth2/v2.0/token",
            httpfake::Reply::Status(200, R"({"token_type":"Bearer","expires_in":3599,)"
                                         R"("access_token":")" + token + R"("})")
                .Header("Content-Type", "application/json"));
  ExpectEchoesAfterTheTokenShowNoCredential(h_, management_, httpfake::EchoShape::kEscaped,
                                            secret, token);
}

class AzureSmallBound : public AzureRunTest {
 protected:
  AzureSmallBound() : AzureRunTest(64 << 10) {}
};

// One listing answered past the bound ends the first connection's run; the second connection
// of the pass is read, delivered and reported as usual.
TEST_F(AzureSmallBound, AnAnswerPastTheBoundEndsOnlyThatConnectionsRun) {
  const std::string items = std::string(kVaults) + "vault-a/backupProtectedItems";
  management_.On("GET", items + "?api-version=2024-10-01", httpfake::Reply::Huge(1 << 20))
      .Then("items_vault_a.json");
  ReplayAll();
  const repositories::ToolSetting second = importertest::AddConnection(h_);
  importertest::Outcome out = h_.Run({h_.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("answer from " + management_.Url(items) +
                                     " is larger than the bound of 65536 bytes"));
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.job_sessions.size(), 3u);
  EXPECT_EQ(out.policies.size(), 4u);
  EXPECT_EQ(out.restores.size(), 1u);
  std::vector<std::string> reported;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) reported.push_back(r.connection_id);
  }
  EXPECT_THAT(reported, ElementsAre("conn 1", "conn 2"));
}

}  // namespace
}  // namespace azureBackupV1
