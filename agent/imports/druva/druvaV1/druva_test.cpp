#include "agent/imports/druva/druvaV1/druva.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/imports/druva/druvaV1/jobsession_processor.h"
#include "agent/repositories/running_jobs.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace druvaV1 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kOrg[] = "org-1";
constexpr char kW1[] = "?fromTime=2024-03-05T12:00:00Z&endTime=2024-03-05T18:00:00Z";
const std::vector<std::string> kReportKeys = {"fileserver", "hyperv", "nas", "ahv",
                                              "oraclesbt", "sqlserver", "vmware"};

std::string Report(const std::string& key, const std::string& report) {
  return "/phoenix/" + key + "/v1/orgs/" + kOrg + "/reports/" + report;
}

std::map<int64_t, std::string> Rows(const std::string& conn, repositories::RunningJobType type) {
  std::map<int64_t, std::string> out;
  auto h = repositories::GetRunningJobs<RunningJobSession>(conn, type);
  EXPECT_TRUE(h);
  auto rows = h->Get();
  EXPECT_TRUE(rows) << rows.error().Text();
  for (auto& [id, r] : *rows) out[id] = r.ToString();
  return out;
}

std::vector<std::string> Values(const std::map<int64_t, std::string>& m) {
  std::vector<std::string> out;
  for (auto& [k, v] : m) out.push_back(v);
  return out;
}

// The token's value in token.json.
constexpr char kToken[] = "dRuVa.t0k3n.s1gn4tur3";
constexpr char kSecret[] = "very-secret";

// A harness at 2024-03-05T18:10:00Z whose connection reads the stand-in with the window
// starting 2024-03-05T12:00:00Z.
importertest::Options RunOptions(std::optional<size_t> answer_bound = std::nullopt) {
  return {.tool = "Druva", .version = "1",
          .executor = std::make_shared<Druva>(),
          .testdata = PLV_TEST_DATA_DIR,
          .now = std::chrono::system_clock::time_point(std::chrono::seconds(1709662200)),
          .answer_bound = answer_bound};
}

void Connect(importertest::Harness& h) {
  h.Settings({{"api_url", h.Product().Url()}, {"client_id", "cid"}, {"secret_key", kSecret},
              {"organization_id", kOrg}})
      .ResumeDate("2024-03-05T09:00:00-03:00");
}

// The recorded service of the first window (and the lookups of the next run): every workload
// after the token.
void Replay(httpfake::Replayer& p) {
  p.On("POST", "/token", "token.json");
  // vmware: the first window's listing, then the stored job's lookup finds 103 finished.
  p.On("GET", Report("vmware", "jobs/backups") + kW1, "vmware_jobs_p1.json").Then("e2e_vmware_jobs_r2.json");
  p.On("GET", Report("vmware", "jobs/backups") + kW1 + "&pageToken=tok-2", "vmware_jobs_p2.json");
  p.On("GET", Report("vmware", "jobs/backups") + kW1 + "&pageToken=tok-3", "vmware_jobs_p3.json");
  p.On("GET", Report("vmware", "jobs/backups"), "e2e_vmware_jobs_w2.json").AnyQuery();
  p.On("GET", Report("vmware", "jobs/restores") + kW1, "wl_vmware_restores.json");
  p.On("GET", Report("vmware", "backupsets"), "vmware_backupsets_p1.json");
  p.On("GET", Report("vmware", "backupsets") + "?pageToken=bs-2", "vmware_backupsets_p2.json");
  p.On("GET", Report("vmware", "policies"), "vmware_policies.json");
  p.On("GET", Report("fileserver", "jobs/restores") + kW1, "e2e_fileserver_restores_running.json")
      .Then("wl_fileserver_restores.json");
  for (const auto& k : kReportKeys) {
    p.On("GET", Report(k, "jobs/backups"), "empty_jobs.json").AnyQuery();
    p.On("GET", Report(k, "jobs/restores"), "empty_jobs.json").AnyQuery();
    p.On("GET", Report(k, "backupsets"), "empty.json");
    p.On("GET", Report(k, "policies"), "empty.json");
  }
  p.On("GET", "/unity/haydn/v1/jobs?jobTypes=backup&minCreatedTS=1709640000&maxCreatedTS=1709661600",
       "azure_jobs_backup.json");
  p.On("GET", "/unity/haydn/v1/jobs?jobTypes=backup&minCreatedTS=1709640000&maxCreatedTS=1709661600&pageToken=az-2",
       "azure_jobs_backup_p2.json");
  p.On("GET", "/unity/haydn/v1/jobs?jobIDs=9002", "azure_lookup_two.json");
  p.On("GET", "/unity/haydn/v1/jobs", "azure_jobs_backup_p2.json").AnyQuery();
  p.On("GET", "/unity/spectra/v1/progressLog/9001?AllStats=true", "azure_log_9001_p1.json");
  p.On("GET", "/unity/spectra/v1/progressLog/9001?AllStats=true&pageToken=log-2", "azure_log_9001_p2.json");
  p.On("GET", "/unity/spectra/v1/progressLog/9002", Reply::Status(500, "boom")).AnyQuery();
  p.On("GET", "/unity/trident/v1/backupsets", "azure_backupsets.json");
  p.On("GET", "/unity/trident/v2/policies/azurePolicy?includeRetention=true", "azure_policies.json");
}

TEST(DruvaRun, StoresRunningJobsAndDeliversThemOnceWhenFinished) {
  importertest::Harness h(RunOptions());
  auto& p = h.Product();
  Connect(h);
  Replay(p);

  const std::string conn = h.Connection().ConnectionId;
  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  std::vector<std::string> ids;
  for (const auto& s : out.job_sessions) ids.push_back(s.SessionId);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("101", "102", "9001"));
  for (const auto& s : out.job_sessions) {
    if (s.SessionId == "102") {
      EXPECT_EQ(s.PolicyName, "VMware|Daily VM|Finance-DR");
      EXPECT_EQ(s.Logs, R"([{"date":"1709641200","error_code":"VMW-1234","message":"Snapshot creation failed"}])");
      EXPECT_EQ(s.Assets, R"([{"name":"vm-finance-02"}])");
      EXPECT_EQ(s.Level, "incremental");
      EXPECT_EQ(s.Type, "backup");
      EXPECT_EQ(s.StartTime, 1709640600);
      EXPECT_EQ(s.ExpirationAt, 1709640600 + 28 * 86400);  // 4 weeks before 30 days
    }
    if (s.SessionId == "9001") {
      EXPECT_EQ(s.PolicyName, "Azure|Azure Gold|az-vm-01");
      EXPECT_EQ(s.Size, "2048");
      EXPECT_EQ(s.Logs, "");
      EXPECT_EQ(s.ExpirationAt, 1709640300 + 7 * 86400);
    }
  }
  EXPECT_THAT(out.policies, ElementsAre(utils::Policy{"Azure|Azure Gold|az-vm-01", "az-vm-01"},
                                        utils::Policy{"Azure|Azure Gold|az-vm-02", "az-vm-02"},
                                        utils::Policy{"VMware|Daily VM|Finance", "Finance"},
                                        utils::Policy{"VMware|Daily VM|Finance-DR", "Finance-DR"}));
  EXPECT_THAT(out.restores, ElementsAre(utils::RestoreEvidence{"72", 1709640420, 1709647200,
                                                               "Successful", "4096"}));
  const std::string w1 = R"("start_time":"2024-03-05T12:00:00Z","end_time":"2024-03-05T18:00:00Z"})";
  EXPECT_THAT(Values(Rows(conn, repositories::RunningJobType::Backup)),
              ElementsAre(R"({"job_id":9002,"endpoint":"azurevm",)" + w1,
                          R"({"job_id":103,"endpoint":"vmware",)" + w1));
  EXPECT_THAT(Values(Rows(conn, repositories::RunningJobType::Restore)),
              ElementsAre(R"({"job_id":12,"endpoint":"fileserver",)" + w1));
  EXPECT_EQ(p.RequestsTo("POST", "/token").size(), 1u);

  // Second run: a planted row the service does not know, and the next window.
  ASSERT_TRUE(repositories::AddRunningJob(conn, repositories::RunningJobType::Backup,
                                          RunningJobSession{555, "nas", "2024-03-05T12:00:00Z",
                                                            "2024-03-05T18:00:00Z"}));
  h.Clock().Advance(std::chrono::hours(6));
  h.ResumeDate("2024-03-05T18:00:00Z");
  auto out2 = h.Run();
  ASSERT_TRUE(out2.succeeded) << out2.printed;
  ids.clear();
  for (const auto& s : out2.job_sessions) ids.push_back(s.SessionId);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("103", "9002"));
  EXPECT_THAT(out2.restores, ElementsAre(utils::RestoreEvidence{"12", 1709640060, 1709647200,
                                                                "Successful", "4096"}));
  EXPECT_THAT(out2.MessageTexts(),
              ::testing::Contains("Running job 555 (nas) is no longer known to the product and was dropped"));
  EXPECT_TRUE(Rows(conn, repositories::RunningJobType::Backup).empty());
  EXPECT_TRUE(Rows(conn, repositories::RunningJobType::Restore).empty());
  EXPECT_EQ(p.RequestsTo("POST", "/token").size(), 2u);  // one token per run
  // The stored vmware job was looked up in its stored window, the listing used the new one.
  size_t storedWindow = 0, newWindow = 0;
  for (const auto& r : p.RequestsTo("GET", Report("vmware", "jobs/backups"))) {
    auto q = httpfake::ParseQuery(r.query);
    if (q["fromTime"] == std::vector<std::string>{"2024-03-05T12:00:00Z"}) ++storedWindow;
    if (q["endTime"] == std::vector<std::string>{"2024-03-06T00:00:00Z"}) ++newWindow;
  }
  EXPECT_EQ(storedWindow, 4u);  // three pages in run 1, the lookup in run 2
  EXPECT_EQ(newWindow, 1u);
  EXPECT_EQ(p.RequestsTo("GET", "/unity/haydn/v1/jobs").size(), 6u);
  EXPECT_THAT(h.WhereMentioned(out2, "very-secret"), ::testing::IsEmpty());
}

// A product that echoes whatever it is sent (a gateway or a debugging proxy): the Basic
// credentials of the token request and the token of every later request come back in the
// answers that the run quotes, and nothing that leaves the agent may show them, as they were
// sent or as a product's JSON writer or URL encoder escapes them (with credentials that hold
// what those escape).
TEST(DruvaHostile, EchoedRequestsShowNoCredential) {
  using httpfake::EchoShape;
  const struct {
    const char* name;
    bool login;  // the token request is answered, everything after it echoes
    int status;
    const char* shown;  // what the echo shows of the credential, redacted
    EchoShape shape = EchoShape::kPlain;
  } cases[] = {
      {"every request answered 400", false, 400, "Authorization: Basic [redacted]"},
      {"every request answered 401", false, 401, "Authorization: Basic [redacted]"},
      {"token, then every request answered 400", true, 400, "Authorization: Bearer [redacted]"},
      {"token, then every request answered 401", true, 401, "Authorization: Bearer [redacted]"},
      {"every request answered 400, escaped", false, 400,
       "Authorization%3a%20Basic%20[redacted]%0a", EchoShape::kEscaped},
      {"token, then every request answered 400, escaped", true, 400,
       "Authorization%3a%20Bearer%20[redacted]%0a", EchoShape::kEscaped},
      {"token, then every request answered 401, escaped", true, 401,
       R"(Authorization: Bearer [redacted]\n)", EchoShape::kEscaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool escaped = c.shape == EchoShape::kEscaped;
    const std::string secret = escaped ? importertest::HostileCredential(kSecret) : kSecret;
    const std::string token = escaped ? importertest::HostileCredential(kToken) : kToken;
    importertest::Harness h(RunOptions());
    Connect(h);
    h.Settings({{"api_url", h.Product().Url()}, {"client_id", "cid"}, {"secret_key", secret},
                {"organization_id", kOrg}});
    if (c.login && !escaped) h.Product().On("POST", "/token", "token.json");
    if (c.login && escaped) {
      h.Product().On("POST", "/token",
                     Reply::Status(200, R"({"access_token":")" + token +
                                            R"(","token_type":"bearer","expires_in":3600})")
                         .Header("Content-Type", "application/json"));
    }
    h.Product().OnAnyRequest(Reply::Echo(c.status, c.shape));
    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr(c.shown));
    EXPECT_THAT(
        importertest::Leaks(h, out, {secret, token, importertest::BasicValue("cid", secret)}),
        ::testing::IsEmpty());
  }
}

// One listing answered past the bound ends the first connection's run; the second connection
// of the pass is read, delivered and reported as usual.
TEST(DruvaHostile, AnAnswerPastTheBoundEndsOnlyThatConnectionsRun) {
  importertest::Harness h(RunOptions(64 << 10));
  Connect(h);
  h.Product().On("GET", "/unity/trident/v1/backupsets", Reply::Huge(1 << 20))
      .Then("azure_backupsets.json");
  Replay(h.Product());
  const repositories::ToolSetting second = importertest::AddConnection(h);
  importertest::Outcome out = h.Run({h.Connection(), second});
  EXPECT_THAT(out.printed,
              HasSubstr("answer from " + h.Product().Url("/unity/trident/v1/backupsets") +
                        " is larger than the bound of 65536 bytes"));
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  std::vector<std::string> ids;
  for (const auto& s : out.job_sessions) ids.push_back(s.SessionId);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("101", "102", "9001"));
  EXPECT_EQ(out.policies.size(), 4u);
  EXPECT_EQ(out.restores.size(), 1u);
  std::vector<std::string> reported;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) reported.push_back(r.connection_id);
  }
  EXPECT_THAT(reported, ElementsAre("conn 1", "conn 2"));
  // Only the delivered connection keeps running jobs.
  EXPECT_TRUE(Rows("conn 1", repositories::RunningJobType::Backup).empty());
  EXPECT_EQ(Rows("conn 2", repositories::RunningJobType::Backup).size(), 2u);
}

}  // namespace
}  // namespace druvaV1
