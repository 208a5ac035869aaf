// The Commvault importer run end to end: increment mode against the stand-in hub and a Command
// Center stand-in on loopback that replays the recorded answers.
#include "agent/imports/commvault/commvaultV1132/commvault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/repositories/tool_settings.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importers/commvaultV1132/testing.h"

namespace commvaultV1132 {
namespace {

using namespace commvaultV1132::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr int64_t S = 1714570000;  // the recorded jobs start from here

importertest::Options RunOptions() {
  return {.tool = "Commvault",
          .version = "1132",
          .executor = std::make_shared<Commvault>(),
          .testdata = PLV_TEST_DATA_DIR,
          // 2024-05-02 13:00:00 UTC: the window ends at 09:50 in the resume date's zone.
          .now = importertest::kNow + std::chrono::hours(1)};
}

// The recorded Command Center: policies, sessions and restores of the window.
void OnProduct(Standin& s, std::atomic<bool>* failDetails = nullptr) {
  s.On("POST", "login", "login.json");
  s.On("GET", "SchedulePolicy", "schedule_policies.json");
  for (int id : {11, 12, 13, 14, 15}) {
    s.On("GET", "SchedulePolicy/" + std::to_string(id), "policy_" + std::to_string(id) + ".json");
  }
  for (int id : {21, 22, 23}) {
    s.On("GET", "v2/Plan/" + std::to_string(id) + "/AssociatedEntities",
         "plan_" + std::to_string(id) + ".json");
  }
  s.On("GET", "ClientGroup/31", "clientgroup_31.json");
  for (int id : {41, 42, 43}) {
    s.On("GET", "Subclient/" + std::to_string(id), "subclient_" + std::to_string(id) + ".json");
  }
  s.OnJobs({"jobs_sessions_page1.json"}, {"jobs_restores_page1.json"});
  s.OnJobDetails([failDetails](int64_t id) -> std::optional<Answer> {
    if (failDetails != nullptr && id == 5104 && failDetails->exchange(false)) {
      return Text(500, "Internal error");
    }
    return std::nullopt;
  });
  s.On("GET", "Events", [](const RecordedRequest& r) {
    auto query = httpfake::ParseQuery(r.query);
    return FileAnswer(query["jobId"] == std::vector<std::string>{"5104"} ? "events_5104.json"
                                                                           : "events_empty.json");
  });
}

class CommvaultRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path(), "cv");
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
  }
  // The harness's REST helper settings, trusting the Command Center stand-in's CA.
  void Trust(const httpfake::TestCa& ca) {
    http::ClientSettings settings = http::DefaultClientSettings();
    settings.ca_file = ca.ca_file;
    http::SetDefaultClientSettings(settings);
  }
  std::map<std::string, std::string> Settings(const Standin& s) {
    return {{"api_url", s.Url() + "/"}, {"username", kUser}, {"password", kPlainPassword}};
  }

  temp::Dir dir_{"plv-commvault-run"};
  httpfake::TestCa ca_;
};

TEST_F(CommvaultRunTest, DeliversPoliciesSessionsAndRestores) {
  importertest::Harness h(RunOptions());
  Trust(ca_);
  Standin product(ca_);
  std::atomic<bool> failDetails{false};
  OnProduct(product, &failDetails);
  h.Settings(Settings(product)).ResumeDate("2024-05-01T10:00:00-03:00");

  const std::string before = importertest::LastUpdated(h);
  importertest::Outcome out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);

  const std::vector<utils::Policy> wantPolicies = {
      {"Gold VM schedule", "fs-01"},    {"Gold VM schedule", "web-01"},
      {"Gold VM schedule", "vc01"},     {"Gold VM schedule", "sql-01"},
      {"Aux copy schedule", ""},        {"Index backup schedule", ""},
      {"Idle schedule", ""},            {"Unassigned schedule", ""},
      {"Client schedule", "db-02"},     {"Client schedule", ""},
      {"Client schedule", "hv-host-02"}, {"Plan edge schedule", ""},
  };
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(wantPolicies));
  const std::string firstEvent =
      R"({"date":"1714575010","error_code":"19:100","message":"Error reading \u003cC:\\data\u003e \u0026 retrying, attempt 1"})";
  ASSERT_EQ(out.job_sessions.size(), 5u);
  std::vector<utils::JobSession> sessions = out.job_sessions;
  for (auto& s : sessions) {
    if (s.SessionId == "5104") {
      EXPECT_THAT(s.Logs, HasSubstr(firstEvent));
      EXPECT_THAT(s.Logs, HasSubstr("attempt 10."));
      EXPECT_THAT(s.Logs, Not(HasSubstr("attempt 11.")));
      s.Logs = "events";
    }
  }
  EXPECT_THAT(
      sessions,
      UnorderedElementsAreArray(std::vector<utils::JobSession>{
          {"Gold VM plan", "Completed", S, S + 900, "10737418240", "5101", "incremental",
           1717171200, "backup", R"([{"name":"web-01"},{"name":"db-01"}])", ""},
          {"Nightly file servers", "Completed", S + 1000, S + 4600, "53687091200", "5102", "full",
           1719792000, "backup", R"([{"name":"fs-01"}])", ""},
          {"Nightly aux copy", "Failed", S + 5000, S + 5300, "0", "5104", "full", 4102444799,
           "copy", R"([{"name":"cs01"}])", "events"},
          {"Interactive archive-set", "Completed", S + 6000, S + 6600, "2147483648", "5105",
           "differential", 4102444799, "archive", R"([{"name":"archive-01"}])", ""},
          {"", "Completed w/ one or more errors", S + 7000, S + 7200, "1048576", "5106",
           "not_defined", S + 7200, "replication", R"([{"name":"dr-01"}])",
           R"([{"date":"1714577000","error_code":"32:392","message":"Media agent offline"}])"},
      }));
  EXPECT_THAT(out.restores,
              UnorderedElementsAreArray(std::vector<utils::RestoreEvidence>{
                  {"6201", S + 20000, S + 20600, "Completed", "4294967296"},
                  {"6202", S + 20010, S + 20500, "Failed", "0"},
                  {"6203", S + 21000, S + 21060, "Completed", "0"}}));

  // The report: the steps, the warnings, and a success that holds warnings (status 2).
  EXPECT_THAT(out.MessageTexts(),
              IsSupersetOf({"Processing policies...", "Processing job sessions...",
                            "Processing restores...",
                            "Job type not defined: Data Verification. Operation type: 31",
                            "Job level not defined: Synthetic Log. Backup level id: 8"}));
  EXPECT_THAT(out.MessageTexts(), Contains(HasSubstr("Empty policy name.\n Job Details Response: ")));
  EXPECT_EQ(out.status, 2);

  // What the Command Center saw: one login with the Base64 password, the window in seconds.
  auto logins = product.RequestsTo("POST", "login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"password":"cMOkc3N3w7ZyZA==","timeout":60,"username":"admin"})");
  auto lists = product.RequestsTo("POST", "Jobs");
  ASSERT_EQ(lists.size(), 2u);
  for (const auto& r : lists) {
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["jobFilter"]["endTimeRange"]["fromTime"], 1714568400);
    EXPECT_EQ(body["jobFilter"]["endTimeRange"]["toTime"], 1714654200);
    EXPECT_EQ(body["category"], 2);
    EXPECT_EQ(body["jobFilter"]["showAgedJobs"], true);
  }
  EXPECT_EQ(ReadJobsAsk(lists[0].body).types, (std::vector<int>{4, 14, 60, 61, 13, 104, 105}));
  EXPECT_EQ(ReadJobsAsk(lists[1].body).types, std::vector<int>{5});
  EXPECT_TRUE(product.Unmatched().empty());

  const std::string after = importertest::LastUpdated(h);
  EXPECT_NE(after, before);

  // A second run whose details request of one job fails once: nothing is delivered.
  failDetails = true;
  importertest::Outcome failed = h.Run();
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.uploads, 0);
  EXPECT_EQ(failed.status, 2);
  EXPECT_THAT(failed.error, HasSubstr("request error: Internal error\n Status: 500 Internal Server Error"));
  EXPECT_EQ(importertest::LastUpdated(h), after);

  // No secret in what was printed, reported or written to the log files.
  for (const auto* o : {&out, &failed}) {
    ExpectNoSecret(o->printed);
    for (const auto& m : o->MessageTexts()) ExpectNoSecret(m);
    if (o->report) ExpectNoSecret(o->report->raw.body);
  }
  ExpectNoSecret(importertest::AllFiles(h.BaseDir() + "/storage"));
}

TEST_F(CommvaultRunTest, WrongCredentialsFailTheRunBeforeAnyRead) {
  importertest::Harness h(RunOptions());
  Trust(ca_);
  Standin product(ca_);
  OnProduct(product);
  product.On("POST", "login", "login_refused.json");
  h.Settings(Settings(product)).ResumeDate("2024-05-01T10:00:00-03:00");

  importertest::Outcome out = h.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_EQ(out.status, 2);
  EXPECT_THAT(out.error, HasSubstr("error message: Username or password is incorrect. Please "
                                   "check and try again., error code: 5 and status: 200 OK"));
  EXPECT_EQ(product.Requests().size(), 1u);
  ExpectNoSecret(out.printed);
}

TEST_F(CommvaultRunTest, UnknownCertificateAuthorityFailsAtTheLogin) {
  importertest::Harness h(RunOptions());  // trusts its own CA only
  Standin product(ca_);
  OnProduct(product);
  h.Settings(Settings(product)).ResumeDate("2024-05-01T10:00:00-03:00");

  importertest::Outcome out = h.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error, HasSubstr("error while sending request: POST " + product.Url() +
                                   "/commandcenter/api/login"));
  EXPECT_TRUE(product.Requests().empty());
  EXPECT_TRUE(h.Sleeper().Sleeps().empty());  // the login is tried once
}

// One answer past the bound ends that connection's run; the pass goes on with the next one.
TEST_F(CommvaultRunTest, AnAnswerPastTheBoundEndsOnlyItsConnection) {
  importertest::Options options = RunOptions();
  options.answer_bound = 64 << 10;
  importertest::Harness h(options);
  Trust(ca_);
  Standin product(ca_);
  OnProduct(product);
  auto first = std::make_shared<std::atomic<bool>>(true);
  const Answer policies = FileAnswer("schedule_policies.json");
  product.On("GET", "SchedulePolicy", [first, policies](const RecordedRequest&) {
    return first->exchange(false) ? Answer::Huge(1 << 20) : policies;
  });
  h.Settings(Settings(product)).ResumeDate("2024-05-01T10:00:00-03:00");
  const repositories::ToolSetting second = importertest::AddConnection(h);

  importertest::Outcome out = h.Run({h.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("answer from " + product.Url() +
                                     "/commandcenter/api/SchedulePolicy is larger than the "
                                     "bound of 65536 bytes"));
  // The second connection was delivered and reported.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.job_sessions.size(), 5u);
  EXPECT_EQ(out.policies.size(), 12u);
  EXPECT_EQ(out.restores.size(), 3u);
  EXPECT_EQ(importertest::ReportCount(out), 2);
  EXPECT_TRUE(product.Unmatched().empty());
}

// A server that echoes whatever it is sent (a gateway or a debugging proxy): the login's body
// with the Base64 password and, after it, the Authtoken come back in the answers that the run
// quotes, and nothing that leaves the agent may show them, as they were sent or as a product's
// JSON writer or URL encoder escapes them (with credentials that hold what those escape).
TEST_F(CommvaultRunTest, EchoedRequestsShowNoCredential) {
  using httpfake::EchoShape;
  struct Case {
    const char* name;
    bool login;  // the login is answered, everything after it echoes
    int status;
    std::string quoted;  // what the error quotes of the echo
    EchoShape shape = EchoShape::kPlain;
  };
  const std::vector<Case> cases = {
      // A refused login quotes its body; any other status reads it as JSON and quotes it as
      // debug data.
      {"every request answered 400", false, 400, R"("password":"[redacted]")"},
      {"every request answered 401", false, 401, R"(\"password\":\"[redacted]\")"},
      {"login, then every request answered 400", true, 400, "Authtoken: [redacted]"},
      {"login, then every request answered 401", true, 401, "Authtoken: [redacted]"},
      {"every request answered 400, escaped", false, 400, "%22password%22%3a%22[redacted]%22",
       EchoShape::kEscaped},
      {"every request answered 401, escaped", false, 401, "%22password%22%3a%22[redacted]%22",
       EchoShape::kEscaped},
      {"login, then every request answered 400, escaped", true, 400, "Authtoken%3a%20[redacted]%0a",
       EchoShape::kEscaped},
      {"login, then every request answered 401, escaped", true, 401, R"(Authtoken: [redacted]\n)",
       EchoShape::kEscaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool escaped = c.shape == EchoShape::kEscaped;
    const std::string password =
        escaped ? importertest::HostileCredential(kPlainPassword) : kPlainPassword;
    const std::string token = escaped ? importertest::HostileCredential(kToken) : kToken;
    importertest::Harness h(RunOptions());
    Trust(ca_);
    Standin product(ca_);
    if (c.login && !escaped) product.On("POST", "login", "login.json");
    if (c.login && escaped) {
      Answer login = Text(200, R"({"token":")" + token + R"(","errList":[]})");
      login.headers = {{"Content-Type", "application/json"}};
      product.On("POST", "login", [login](const RecordedRequest&) { return login; });
    }
    const int status = c.status;
    const EchoShape shape = c.shape;
    product.OnAnyRequest(
        [status, shape](const RecordedRequest& r) { return Answer::Echo(status, r, shape); });
    std::map<std::string, std::string> settings = Settings(product);
    settings["password"] = password;
    h.Settings(settings).ResumeDate("2024-05-01T10:00:00-03:00");

    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr(c.quoted));
    EXPECT_THAT(importertest::Leaks(h, out, {password, kPasswordBase64, token}),
                ::testing::IsEmpty());
  }
}

TEST(CommvaultDatesTest, WindowTextsBecomeUnixSeconds) {
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00-03:00").value_or(0), 1714568400);
  EXPECT_EQ(convertDateToApiFormat("2024-05-02T12:50:00Z").value_or(0), 1714654200);
  EXPECT_EQ(convertDateToApiFormat("2024-05-02T12:50:00.999Z").value_or(0), 1714654200);
  EXPECT_FALSE(convertDateToApiFormat("2024-05-02 12:50:00"));
}

}  // namespace
}  // namespace commvaultV1132
