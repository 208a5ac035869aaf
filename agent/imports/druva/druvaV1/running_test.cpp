// The running-record flow of Execute on a real import.db, with a callback of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/imports/druva/druvaV1/druva.h"
#include "agent/imports/druva/druvaV1/jobsession_processor.h"
#include "agent/repositories/running_jobs.h"
#include "agent/variables/variables.h"
#include "testsupport/importer/importer.h"

namespace druvaV1 {
namespace {

using httpfake::Reply;
using repositories::RunningJobType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kOrg[] = "org-1";
constexpr char kFrom[] = "2024-03-05T12:00:00Z";
constexpr char kTo[] = "2024-03-05T18:00:00Z";
constexpr char kW1[] = "?fromTime=2024-03-05T12:00:00Z&endTime=2024-03-05T18:00:00Z";
constexpr char kOld[] = "?fromTime=2024-03-04T12:00:00Z&endTime=2024-03-04T18:00:00Z";

std::string Report(const std::string& key, const std::string& report) {
  return "/phoenix/" + key + "/v1/orgs/" + kOrg + "/reports/" + report;
}

class DruvaRunning : public ::testing::Test {
 protected:
  DruvaRunning()
      : h_({.tool = "Druva", .version = "1", .executor = std::make_shared<Druva>(),
            .testdata = PLV_TEST_DATA_DIR}) {
    auto& p = h_.Product();
    p.On("POST", "/token", "token.json");
    params_.Result.Settings = {{"api_url", p.Url()}, {"client_id", "c"}, {"secret_key", "s"},
                               {"organization_id", kOrg}};
  }
  void EmptyRest() {
    auto& p = h_.Product();
    for (const std::string k : {"fileserver", "hyperv", "nas", "ahv", "oraclesbt", "sqlserver", "vmware"}) {
      p.On("GET", Report(k, "jobs/backups"), "empty_jobs.json").AnyQuery();
      p.On("GET", Report(k, "jobs/restores"), "empty_jobs.json").AnyQuery();
      p.On("GET", Report(k, "backupsets"), "empty.json");
      p.On("GET", Report(k, "policies"), "empty.json");
    }
    p.On("GET", "/unity/haydn/v1/jobs", "empty_jobs.json").AnyQuery();
    p.On("GET", "/unity/trident/v1/backupsets", "empty.json");
    p.On("GET", "/unity/trident/v2/policies/azurePolicy", "empty.json").AnyQuery();
  }
  void Store(RunningJobType type, int64_t id, const std::string& endpoint, const std::string& from,
             const std::string& to) {
    ASSERT_TRUE(repositories::AddRunningJob(conn(), type, RunningJobSession{id, endpoint, from, to}));
  }
  std::vector<std::string> Rows(RunningJobType type) {
    std::vector<std::string> out;
    auto handler = repositories::GetRunningJobs<RunningJobSession>(conn(), type);
    EXPECT_TRUE(handler);
    auto rows = handler->Get();
    EXPECT_TRUE(rows);
    for (auto& [id, r] : *rows) out.push_back(r.ToString());
    return out;
  }
  utils::Status Run(utils::Status answer = {}) {
    sessions_.clear();
    restores_.clear();
    calls_ = 0;
    return Druva().Execute(h_.Connection(), params_, "2024-03-05T09:00:00-03:00",
                           "2024-03-05T15:00:00-03:00", utils::Zone::UTC(),
                           [&](const std::vector<utils::JobSession>& s, const std::vector<utils::Policy>&,
                               const std::vector<utils::RestoreEvidence>& r) -> utils::Status {
                             ++calls_;
                             sessions_ = s;
                             restores_ = r;
                             return answer;
                           });
  }
  std::vector<std::string> Ids() const {
    std::vector<std::string> out;
    for (const auto& s : sessions_) out.push_back(s.SessionId);
    return out;
  }
  const std::string& conn() const { return h_.Connection().ConnectionId; }

  importertest::Harness h_;
  http::RetrieveConnectionParamsResponse params_;
  std::vector<utils::JobSession> sessions_;
  std::vector<utils::RestoreEvidence> restores_;
  int calls_ = 0;
};

TEST_F(DruvaRunning, RowsStayWhileRunningAndGoOnlyAfterAnAcceptedDelivery) {
  // 103 still runs in its stored window; 101 has finished there; 555 (nas) is unknown, and a
  // row names a workload that does not exist.
  h_.Product().On("GET", Report("vmware", "jobs/backups") + kOld, "vmware_jobs_p1.json");
  h_.Product().On("GET", Report("vmware", "jobs/backups") + kOld + "&pageToken=tok-2", "vmware_jobs_p2.json");
  h_.Product().On("GET", Report("vmware", "jobs/backups") + kOld + "&pageToken=tok-3",
                  Reply::Status(200, R"({"jobs":[]})"));
  EmptyRest();
  Store(RunningJobType::Backup, 101, "vmware", "2024-03-04T12:00:00Z", "2024-03-04T18:00:00Z");
  Store(RunningJobType::Backup, 103, "vmware", "2024-03-04T12:00:00Z", "2024-03-04T18:00:00Z");
  Store(RunningJobType::Backup, 555, "nas", "2024-03-04T12:00:00Z", "2024-03-04T18:00:00Z");
  Store(RunningJobType::Restore, 7, "tape", "2024-03-04T12:00:00Z", "2024-03-04T18:00:00Z");
  const auto before = Rows(RunningJobType::Backup);

  auto failed = Run(utils::Fail("upload refused"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "upload refused");
  EXPECT_THAT(Ids(), ElementsAre("101"));
  EXPECT_EQ(Rows(RunningJobType::Backup), before);
  EXPECT_EQ(Rows(RunningJobType::Restore).size(), 1u);

  auto ok = Run();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(calls_, 1);
  EXPECT_THAT(Ids(), ElementsAre("101"));
  EXPECT_THAT(Rows(RunningJobType::Backup),
              ElementsAre(R"({"job_id":103,"endpoint":"vmware","start_time":"2024-03-04T12:00:00Z","end_time":"2024-03-04T18:00:00Z"})"));
  EXPECT_THAT(Rows(RunningJobType::Restore), IsEmpty());
  std::vector<std::string> warnings;
  for (const auto& l : variables::LogStack) {
    if (l.Severity == utils::BACKEND_LOG_WARNING) warnings.push_back(l.Message);
  }
  EXPECT_THAT(warnings, ::testing::IsSupersetOf(
                            {"Running job 555 (nas) is no longer known to the product and was dropped",
                             "Running restore 7 (tape) names an unknown workload and was dropped"}));
}

TEST_F(DruvaRunning, LookupFailureFailsTheRunAndKeepsTheRows) {
  h_.Product().On("GET", Report("vmware", "jobs/backups") + kOld, Reply::Status(500, "down"));
  EmptyRest();
  Store(RunningJobType::Backup, 101, "vmware", "2024-03-04T12:00:00Z", "2024-03-04T18:00:00Z");
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("Status: 500 Internal Server Error"));
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Rows(RunningJobType::Backup).size(), 1u);
}

TEST_F(DruvaRunning, EachJobIsDeliveredAndStoredOnce) {
  // The window lists 101 finished twice and 103 running; 103 is stored already from an older
  // window and still runs there, 101 is stored and finished there too.
  auto& p = h_.Product();
  p.On("GET", Report("vmware", "jobs/backups") + kW1, "vmware_jobs_p1.json");
  p.On("GET", Report("vmware", "jobs/backups") + kW1 + "&pageToken=tok-2", "vmware_jobs_p2.json");
  p.On("GET", Report("vmware", "jobs/backups") + kW1 + "&pageToken=tok-3", "vmware_jobs_p3.json");
  p.On("GET", Report("vmware", "jobs/backups") + kOld, "vmware_jobs_p3.json");
  p.On("GET", Report("vmware", "jobs/restores") + kW1, "e2e_fileserver_restores_running.json");
  EmptyRest();
  Store(RunningJobType::Backup, 101, "vmware", "2024-03-04T12:00:00Z", "2024-03-04T18:00:00Z");
  Store(RunningJobType::Backup, 103, "vmware", kFrom, kTo);
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(Ids(), ElementsAre("101", "102"));
  EXPECT_THAT(Rows(RunningJobType::Backup),
              ElementsAre(R"({"job_id":103,"endpoint":"vmware","start_time":"2024-03-05T12:00:00Z","end_time":"2024-03-05T18:00:00Z"})"));
  // A running restore is stored and not delivered.
  EXPECT_THAT(restores_, IsEmpty());
  EXPECT_THAT(Rows(RunningJobType::Restore),
              ElementsAre(R"({"job_id":12,"endpoint":"vmware","start_time":"2024-03-05T12:00:00Z","end_time":"2024-03-05T18:00:00Z"})"));
}

}  // namespace
}  // namespace druvaV1
