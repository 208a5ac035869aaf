// The Acronis importer run end to end: increment mode against the stand-in hub and a replayed
// Acronis Cyber Protect Cloud API.
#include "agent/imports/acronis/acronisV1/acronis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/imports/kit/token_source.h"
#include "agent/repositories/tool_settings.h"
#include "agent/utils/redact.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/hub/hub.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/temp/temp.h"

namespace acronisV1 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;

constexpr char kClientId[] = "d1e2f3a4-client";
constexpr char kSecret[] = "Very$ecret-Acronis-Key";
constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.c3RhbmQtaW4tdG9rZW4.c2lnbmF0dXJl";
// The window 2024-05-01T10:00:00-03:00 .. 2024-05-02T09:50:00-03:00 (now less ten minutes).
constexpr char kResume[] = "2024-05-01T10:00:00-03:00";
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714654800)};  // 2024-05-02 13:00 UTC

constexpr char kSessionsQuery[] =
    "completedAt=ge%282024-05-01T13%3A00%3A00Z%29&completedAt=lt%282024-05-02T12%3A50%3A00Z%29"
    "&limit=50&policyType=backup&policyType=replicate&policyType=policy.backup.azure"
    "&state=completed";
constexpr char kRestoresQuery[] =
    "completedAt=ge%282024-05-01T13%3A00%3A00Z%29&completedAt=lt%282024-05-02T12%3A50%3A00Z%29"
    "&limit=50&policyType=recovery&state=completed";
constexpr char kTasks[] = "/api/task_manager/v2/tasks";
constexpr char kResources[] = "/api/resource_management/v4/resources/";

utils::JobSession Session(std::string policy, std::string status, int64_t start, int64_t end,
                          std::string size, std::string id, std::string type, std::string assets,
                          std::string logs) {
  return utils::JobSession{std::move(policy), std::move(status), start,           end,
                           std::move(size),   std::move(id),     "not_defined",   end,
                           std::move(type),   std::move(assets), std::move(logs)};
}

// The policies, resources, session pages and activities as the recorded answers have them.
void ReplayListings(httpfake::Replayer& p) {
  p.On("GET", "/api/policy_management/v4/policies?include_applied_context=true&limit=50&parent_ids=",
       "policies_page1.json");
  p.On("GET", "/api/policy_management/v4/policies?after=eyJpZCI6ImMyYjdjMGI1In0&limit=50",
       "policies_page2.json");
  p.On("GET", std::string(kResources) + "0d2a6a38-6f0f-4d0c-9a0e-111111111111", "resource_srv01.json");
  p.On("GET", std::string(kResources) + "0d2a6a38-6f0f-4d0c-9a0e-222222222222", "resource_ws17.json");
  p.On("GET", std::string(kResources) + "0d2a6a38-6f0f-4d0c-9a0e-333333333333",
       Reply::File("resource_not_found.json", 404));
  p.On("GET", std::string(kTasks) + "?" + kSessionsQuery, "sessions_page1.json");
  p.On("GET", std::string(kTasks) + "?after=eyJsYXN0IjoiOTQ0NDU1Mjg1MTgxNzcxMDIifQ&limit=50",
       "sessions_page2.json");
  p.On("GET", "/api/task_manager/v2/activities?limit=50&resultCode=ge(warning)&taskId=94445528518177103",
       "activities_task103.json");
}

class AcronisRunTest : public ::testing::Test {
 protected:
  // `answerBound`: the products' answer bound of the run; none: the production one.
  explicit AcronisRunTest(std::optional<size_t> answerBound = std::nullopt)
      : h_({.tool = "Acronis Cyber Protect Cloud",
            .version = "1",
            .executor = std::make_shared<Acronis>(),
            .testdata = PLV_TEST_DATA_DIR,
            .now = kNow,
            .answer_bound = answerBound}) {
    Point(h_.Product().Url());
    h_.ResumeDate(kResume);
  }

  void Point(const std::string& apiUrl) {
    h_.Settings({{"api_url", apiUrl}, {"client_id", kClientId}, {"secret_key", kSecret}});
  }

  // The product as the recorded answers have it.
  void Replay() {
    auto& p = h_.Product();
    p.On("POST", "/api/2/idp/token", "token.json");
    ReplayListings(p);
  }

  // What the run must not show: the secret, the token and the token's payload.
  const std::vector<std::string> secrets_ = {kSecret, kToken, "c3RhbmQtaW4tdG9rZW4"};

  importertest::Harness h_;
};

TEST_F(AcronisRunTest, DeliversPoliciesSessionsAndRestores) {
  Replay();
  h_.Product().On("GET", std::string(kTasks) + "?" + kRestoresQuery, "restores.json");
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.uploads, 1);

  const std::vector<utils::JobSession> sessions = {
      Session("Azure VMs", "warning", 1714624200, 1714626600, "734003200", "94445528518177103",
              "backup", R"([{"name":"vm-web-01"}])",
              R"([{"date":"1714624272","error_code":"VssSnapshotSkipped","message":"VSS snapshot of )"
              R"(volume E: could not be taken; the volume was backed up without it"},)"
              R"({"date":"1714624272","error_code":"FileSkipped","message":"FileSkipped"}])"),
      Session("Offsite copy", "OK", 1714618800, 1714621500, "0", "94445528518177104", "replication",
              "", ""),
      Session("Servers daily", "error", 1714600800, 1714601050, "0", "94445528518177102", "backup",
              R"([{"name":"WS-17"}])",
              R"([{"date":"1714600800","error_code":"NotEnoughSpace","message":"Not enough space on )"
              R"(the backup location \u003cCloud storage\u003e"}])"),
      Session("Servers daily", "ok", 1714572000, 1714573541, "2147483648", "94445528518177101",
              "backup", R"([{"name":"SRV-01"}])", ""),
  };
  EXPECT_THAT(out.job_sessions, ElementsAreArray(sessions));
  EXPECT_THAT(out.policies, ElementsAreArray(std::vector<utils::Policy>{
                                {"Laptops & desktops", ""},
                                {"Laptops & desktops", "WS-17"},
                                {"Servers daily", "SRV-01"},
                                {"Servers daily", "WS-17"},
                            }));
  EXPECT_THAT(out.restores, ElementsAreArray(std::vector<utils::RestoreEvidence>{
                                {"94445528518177201", 1714587300, 1714588830, "ok", "10737418240"},
                            }));

  // What went to the product.
  auto& p = h_.Product();
  auto token = p.RequestsTo("POST", "/api/2/idp/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].Header("Authorization").value_or(""),
            "Basic ZDFlMmYzYTQtY2xpZW50OlZlcnkkZWNyZXQtQWNyb25pcy1LZXk=");
  EXPECT_EQ(token[0].body, "grant_type=client_credentials");
  auto tasks = p.RequestsTo("GET", kTasks);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].query, kSessionsQuery);
  EXPECT_EQ(tasks[1].query, "after=eyJsYXN0IjoiOTQ0NDU1Mjg1MTgxNzcxMDIifQ&limit=50");
  EXPECT_EQ(tasks[2].query, kRestoresQuery);
  for (const auto& r : p.Requests()) {
    if (r.path == "/api/2/idp/token") continue;
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken) << r.target;
  }

  // The hub's report: the three steps, no warning.
  EXPECT_THAT(out.MessageTexts(), IsSupersetOf({"Processing policies...", "Processing job sessions...",
                                                "Processing restores..."}));
  for (const auto& m : out.messages) EXPECT_EQ(m.Severity, 1) << m.Message;
  EXPECT_NE(importertest::LastUpdated(h_), "");
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

// A product whose clock runs an hour behind this machine's names an expiry that has passed on
// arrival. Each token is still used: the run logs in once (the clock stands still), not before
// each of its requests, delivers everything with the run's usual messages and status, and says
// once in the debug log why. A refusal of such a token costs one login and the request again.
TEST(AcronisClockBehind, TokenExpiredOnArrivalIsUsedUntilRefused) {
  constexpr char kSecondToken[] = "eyJhbGciOiJSUzI1NiJ9.c2Vjb25kLXRva2Vu.c2lnbmF0dXJl";
  const int64_t behind = std::chrono::sys_seconds(kNow).time_since_epoch().count() - 3600;
  auto expired = [&](const std::string& token) {
    return Reply::Status(200, R"({"access_token":")" + token + R"(","expires_on":)" +
                                  std::to_string(behind) + R"(,"token_type":"bearer"})")
        .Header("Content-Type", "application/json");
  };
  const std::string page2 =
      std::string(kTasks) + "?after=eyJsYXN0IjoiOTQ0NDU1Mjg1MTgxNzcxMDIifQ&limit=50";
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "second session page refused once" : "never refused");
    importertest::Harness h({.tool = "Acronis Cyber Protect Cloud",
                             .version = "1",
                             .executor = std::make_shared<Acronis>(),
                             .testdata = PLV_TEST_DATA_DIR,
                             .now = kNow});
    h.Settings({{"api_url", h.Product().Url()}, {"client_id", kClientId}, {"secret_key", kSecret}})
        .ResumeDate(kResume);
    auto& p = h.Product();
    p.On("POST", "/api/2/idp/token", expired(kToken)).Then(expired(kSecondToken));
    if (refused) {
      p.On("GET", page2,
           Reply::Status(401, R"({"error":"invalid_token","reason":"token expired"})"))
          .Then("sessions_page2.json");
    }
    ReplayListings(p);
    p.On("GET", std::string(kTasks) + "?" + kRestoresQuery, "restores.json");

    importertest::Outcome out = h.Run();
    ASSERT_TRUE(out.succeeded) << out.printed;
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.uploads, 1);
    EXPECT_EQ(out.job_sessions.size(), 4u);
    EXPECT_EQ(out.policies.size(), 4u);
    EXPECT_EQ(out.restores.size(), 1u);

    const size_t api_requests = p.Requests().size() - p.RequestsTo("POST", "/api/2/idp/token").size();
    EXPECT_GE(api_requests, 9u);
    EXPECT_EQ(p.RequestsTo("POST", "/api/2/idp/token").size(), refused ? 2u : 1u);
    bool after_refusal = false;
    for (const auto& r : p.Requests()) {
      if (r.path == "/api/2/idp/token") continue;
      EXPECT_EQ(r.Header("Authorization").value_or(""),
                std::string("Bearer ") + (after_refusal ? kSecondToken : kToken))
          << r.target;
      if (refused && r.target == page2) after_refusal = true;
    }

    // The run's messages are the usual ones; the debug log says it once.
    for (const auto& m : out.messages) EXPECT_EQ(m.Severity, 1) << m.Message;
    EXPECT_THAT(out.MessageTexts(), Not(::testing::Contains(HasSubstr("expired"))));
    int said = 0;
    std::vector<std::string> where;
    for (const auto& [place, text] : h.Places(out)) {
      for (size_t at = text.find(kit::kExpiredOnArrivalLog); at != std::string::npos;
           at = text.find(kit::kExpiredOnArrivalLog, at + 1)) {
        ++said;
        where.push_back(place);
      }
    }
    EXPECT_EQ(said, 1);
    EXPECT_THAT(where, ElementsAreArray({HasSubstr("log_debug_")}));
    EXPECT_THAT(importertest::Leaks(h, out, {kSecret, kToken, kSecondToken}), IsEmpty());
  }
}

TEST_F(AcronisRunTest, FailedRestoreListDeliversNothing) {
  Replay();
  h_.Product().On("GET", std::string(kTasks) + "?" + kRestoresQuery,
                  Reply::Status(500, R"({"domain":"TaskManager","code":"InternalError"})"));
  const std::string before = importertest::LastUpdated(h_);
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(h_), before);
  // Policies and sessions had been read.
  EXPECT_EQ(h_.Product().RequestsTo("GET", "/api/policy_management/v4/policies").size(), 2u);
  EXPECT_EQ(h_.Product().RequestsTo("GET", kTasks).size(), 3u);
  EXPECT_THAT(out.error, HasSubstr("request error: {\"domain\":\"TaskManager\",\"code\":\"InternalError\"}"
                                   "\n Status: 500 Internal Server Error\n URL: " +
                                   h_.Product().Url(kTasks)));
  EXPECT_THAT(out.MessageTexts(), IsSupersetOf({"Processing restores..."}));
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(AcronisRunTest, WrongCredentialsSendNoApiRequest) {
  h_.Product().On("POST", "/api/2/idp/token", Reply::File("token_refused.json", 401));
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_THAT(out.error, HasSubstr("error message: invalid_client_credentials, error code: "
                                   "unauthorized_client and status: 401 Unauthorized"));
  EXPECT_EQ(h_.Product().Requests().size(), 1u);
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(AcronisRunTest, ProductOfAnUnknownAuthorityIsNeverTrusted) {
  temp::Dir dir("plv-acronis-impostor");
  auto other = httpfake::TestCa::Create(dir.path(), "impostor");
  ASSERT_TRUE(other) << other.error().Text();
  auto impostor = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, *other);
  ASSERT_TRUE(impostor) << impostor.error().Text();
  (*impostor)->On("POST", "/api/2/idp/token", "token.json");
  Point((*impostor)->Url());
  importertest::Outcome out = h_.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_THAT(out.error, HasSubstr("error while sending request: POST " +
                                   (*impostor)->Url("/api/2/idp/token")));
  for (const auto& r : (*impostor)->Requests()) EXPECT_FALSE(r.Header("Authorization"));
  EXPECT_THAT(importertest::Leaks(h_, out, secrets_), IsEmpty());
}

TEST_F(AcronisRunTest, UnknownJobTypeIsAWarningOfTheRun) {
  h_.Product().On("POST", "/api/2/idp/token", "token.json");
  h_.Product().On("GET", "/api/policy_management/v4/policies", "empty_list.json").AnyQuery();
  h_.Product().On("GET", std::string(kTasks) + "?" + kSessionsQuery,
                  Reply::Status(200, R"({"items":[{"id":5,"enqueuedAt":"2024-05-01T14:00:00Z",)"
                                     R"("completedAt":"2024-05-01T15:00:00Z","result":{"code":"ok"},)"
                                     R"("policy":{"type":"archive","name":"Archive"}}]})"));
  h_.Product().On("GET", std::string(kTasks) + "?" + kRestoresQuery, "empty_list.json");
  importertest::Outcome out = h_.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  ASSERT_EQ(out.job_sessions.size(), 1u);
  EXPECT_EQ(out.job_sessions[0].Type, "backup");
  EXPECT_THAT(out.MessageTexts(), IsSupersetOf({"Job type not defined: archive"}));
  EXPECT_EQ(out.status, 2);  // a success with a warning is reported as such
}

// A run whose products' answers are bound to 64 KiB.
class AcronisBoundTest : public AcronisRunTest {
 protected:
  AcronisBoundTest() : AcronisRunTest(64 << 10) {}
};

// One answer past the bound ends that connection's run; the pass goes on with the next one.
TEST_F(AcronisBoundTest, AnAnswerPastTheBoundEndsOnlyItsConnection) {
  const std::string policies =
      "/api/policy_management/v4/policies?include_applied_context=true&limit=50&parent_ids=";
  h_.Product().On("GET", policies, Reply::Huge(1 << 20)).Then("policies_page1.json");
  Replay();
  h_.Product().On("GET", std::string(kTasks) + "?" + kRestoresQuery, "restores.json");
  const repositories::ToolSetting second = importertest::AddConnection(h_);

  importertest::Outcome out = h_.Run({h_.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("answer from " +
                                     h_.Product().Url("/api/policy_management/v4/policies") +
                                     " is larger than the bound of 65536 bytes"));
  // The second connection was delivered and reported.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.job_sessions.size(), 4u);
  EXPECT_EQ(out.policies.size(), 4u);
  EXPECT_EQ(out.restores.size(), 1u);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(importertest::ReportCount(out), 2);
}

// A login answer whose token is longer than the run may register as a secret ends that
// connection's run with the bound's error before any API request (the token is never sent);
// the next connection of the pass logs in and is delivered.
TEST_F(AcronisRunTest, TokenPastTheHandedOutBoundEndsOnlyItsConnection) {
  std::string huge = "eyJhbGciOiJSUzI1NiJ9.";
  for (int i = 0; huge.size() <= utils::kMaxHandedOutBytes; ++i) {
    huge += "c3RhbmQtaW4t" + std::to_string(i);
  }
  huge.resize(utils::kMaxHandedOutBytes + 1);
  h_.Product()
      .On("POST", "/api/2/idp/token",
          Reply::Status(200, R"({"access_token":")" + huge +
                                 R"(","expires_on":1714662000,"token_type":"bearer"})")
              .Header("Content-Type", "application/json"))
      .Then("token.json");
  Replay();
  h_.Product().On("GET", std::string(kTasks) + "?" + kRestoresQuery, "restores.json");
  const repositories::ToolSetting second = importertest::AddConnection(h_);

  importertest::Outcome out = h_.Run({h_.Connection(), second});
  const std::string bound =
      "value handed out by the product is larger than the bound of 65536 bytes (65537 bytes)";
  EXPECT_THAT(out.printed, HasSubstr(bound));
  EXPECT_THAT(out.printed, HasSubstr("Name: Primary server, Tool: Acronis Cyber Protect Cloud was "
                                     "not processed correctly"));
  std::vector<std::string> reported;
  for (const auto& r : out.hub) {
    if (r.call != hub::Call::kLogs) continue;
    reported.push_back(r.connection_id);
    if (r.connection_id == "conn 1") {
      EXPECT_EQ(r.body.value("status", 0), 2);
      EXPECT_THAT(r.body.dump(), HasSubstr(bound));
    }
  }
  EXPECT_THAT(reported, ::testing::ElementsAre("conn 1", "conn 2"));

  // The second connection was delivered with its own token; the refused one went nowhere.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.job_sessions.size(), 4u);
  EXPECT_EQ(out.policies.size(), 4u);
  EXPECT_EQ(out.restores.size(), 1u);
  EXPECT_EQ(h_.Product().RequestsTo("POST", "/api/2/idp/token").size(), 2u);
  for (const auto& r : h_.Product().Requests()) {
    if (r.path == "/api/2/idp/token") continue;
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken) << r.target;
  }
  EXPECT_THAT(h_.WhereMentioned(out, huge), IsEmpty());
  // What quotes an answer shows a few KiB of it at most: parts of the value, each unmistakable
  // (none of them is in the stand-in's own token), would show where the whole cannot.
  for (size_t at : {size_t{0}, huge.size() / 2, huge.size() - 64}) {
    const std::string part = huge.substr(at, 64);
    ASSERT_THAT(std::string(kToken), Not(HasSubstr(part.substr(0, 40))));
    EXPECT_THAT(h_.WhereMentioned(out, part), IsEmpty()) << "the part at " << at;
  }
}

// A product that echoes whatever it is sent (a gateway or a debugging proxy) gets the secret's
// Basic value and the token back into the answers that the run quotes: nothing that leaves the
// agent may show them, as they were sent or as a product's JSON writer or URL encoder escapes
// them (with credentials that hold what those escape).
TEST(AcronisHostile, EchoedRequestsShowNoCredential) {
  using httpfake::EchoShape;
  struct Case {
    const char* name;
    bool login;  // the token request is answered, everything after it echoes
    int status;
    EchoShape shape;
    std::string shown;  // what the error shows of the echo
  };
  const std::vector<Case> cases = {
      {"every request answered 400", false, 400, EchoShape::kPlain, ""},
      {"every request answered 401", false, 401, EchoShape::kPlain, ""},
      {"login, then every request answered 400", true, 400, EchoShape::kPlain,
       "Authorization: Bearer [redacted]"},
      {"login, then every request answered 401", true, 401, EchoShape::kPlain,
       "Authorization: Bearer [redacted]"},
      {"every request answered 400, escaped", false, 400, EchoShape::kEscaped, ""},
      {"login, then every request answered 400, escaped", true, 400, EchoShape::kEscaped,
       "Authorization%3a%20Bearer%20[redacted]%0a"},
      {"login, then every request answered 401, escaped", true, 401, EchoShape::kEscaped,
       R"(Authorization: Bearer [redacted]\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool escaped = c.shape == EchoShape::kEscaped;
    const std::string secret = escaped ? importertest::HostileCredential(kSecret) : kSecret;
    const std::string token = escaped ? importertest::HostileCredential(kToken) : kToken;
    importertest::Harness h({.tool = "Acronis Cyber Protect Cloud",
                             .version = "1",
                             .executor = std::make_shared<Acronis>(),
                             .testdata = PLV_TEST_DATA_DIR,
                             .now = kNow});
    h.Settings({{"api_url", h.Product().Url()}, {"client_id", kClientId}, {"secret_key", secret}})
        .ResumeDate(kResume);
    if (c.login && !escaped) h.Product().On("POST", "/api/2/idp/token", "token.json");
    if (c.login && escaped) {
      h.Product().On("POST", "/api/2/idp/token",
                     Reply::Status(200, R"({"access_token":")" + token +
                                            R"(","expires_on":1714662000,"token_type":"bearer"})")
                         .Header("Content-Type", "application/json"));
    }
    h.Product().OnAnyRequest(Reply::Echo(c.status, c.shape));
    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(importertest::Leaks(h, out,
                                    {secret, token, importertest::BasicValue(kClientId, secret)}),
                ::testing::IsEmpty());
    // The echo did reach the error: the token stood in it.
    if (!c.shown.empty()) {
      EXPECT_THAT(out.error, HasSubstr(c.shown));
    }
  }
}

TEST(AcronisExecute, WindowThatIsNotRfc3339FailsBeforeAnyRequest) {
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = {{"api_url", "https://127.0.0.1:1"}, {"client_id", "c"}, {"secret_key", "s"}};
  int calls = 0;
  imports::SendDataToServer send = [&](const auto&, const auto&, const auto&) -> utils::Status {
    ++calls;
    return {};
  };
  const Acronis acronis;
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"2024-05-01 10:00:00", "2024-05-02T09:50:00-03:00"},
           {"2024-05-01T10:00:00-03:00", "2024-05-02T09:50:00"}}) {
    SCOPED_TRACE(start + " .. " + end);
    auto st = acronis.Execute({}, params, start, end, utils::Zone::UTC(), send);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("parsing time"));
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace acronisV1
