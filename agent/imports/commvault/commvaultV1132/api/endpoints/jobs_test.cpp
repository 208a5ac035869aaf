#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/imports/commvault/commvaultV1132/api/endpoints/endpoints.h"
#include "testsupport/importers/commvaultV1132/testing.h"

namespace commvaultV1132::api::endpoints {
namespace {

using namespace commvaultV1132::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using CommvaultJobsTest = StandinTest;

constexpr int64_t kFrom = 1714568400;  // 2024-05-01T10:00:00-03:00
constexpr int64_t kTo = 1714654200;    // 2024-05-02T09:50:00-03:00
constexpr int64_t S = 1714570000;      // the jobs of the recorded answers start from here

std::string JobJson(int64_t id, int64_t parent = 0) {
  return R"({"jobSummary":{"jobId":)" + std::to_string(id) + R"(,"vsaParentJobID":)" +
         std::to_string(parent) +
         R"(,"opType":4,"jobType":"Backup","status":"Completed","backupLevel":1,)"
         R"("sizeOfApplication":100,"jobStartTime":1000,"jobEndTime":2000,"destClientName":"c)" +
         std::to_string(id) + R"("}})";
}
std::string JobsPage(int64_t firstId, int count, int64_t total) {
  std::string jobs;
  for (int i = 0; i < count; ++i) jobs += (i ? "," : "") + JobJson(firstId + i);
  return R"({"totalRecordsWithoutPaging":)" + std::to_string(total) + R"(,"jobs":[)" + jobs + "]}";
}
std::string Details(int64_t retainedUntil) {
  return R"({"job":{"jobDetail":{"generalInfo":{"retainedUntil":)" +
         std::to_string(retainedUntil) + R"(,"taskData":{"taskName":"Nightly"}}}}})";
}
// Any job's details: kept until 1717000000, policy "Nightly".
std::optional<Answer> AnyDetails(int64_t) { return Text(200, Details(1717000000)); }

// Answers "Jobs" with these bodies by offset (400 for any other offset).
void OnJobPages(Standin& s, std::map<int64_t, std::string> pages) {
  s.On("POST", "Jobs", [pages](const RecordedRequest& r) {
    auto it = pages.find(ReadJobsAsk(r.body).offset);
    return it == pages.end() ? Text(400, "unexpected offset") : Text(200, it->second);
  });
}

std::vector<int64_t> Offsets(const std::vector<RecordedRequest>& requests) {
  std::vector<int64_t> out;
  for (const auto& r : requests) out.push_back(ReadJobsAsk(r.body).offset);
  return out;
}

std::vector<std::string> Ids(const std::vector<utils::JobSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.SessionId);
  return out;
}

TEST_F(CommvaultJobsTest, SessionsAndRestoresOfTheWindow) {
  standin_->On("POST", "login", "login.json");
  standin_->OnJobs({"jobs_sessions_page1.json"}, {"jobs_restores_page1.json"});
  standin_->OnJobDetails();
  standin_->On("GET", "Events", [](const RecordedRequest& r) {
    auto query = httpfake::ParseQuery(r.query);
    return FileAnswer(query["jobId"] == std::vector<std::string>{"5104"} ? "events_5104.json"
                                                                           : "events_empty.json");
  });
  auto client = Client();
  EndpointApiClient endpoints(*client);

  auto sessions = endpoints.GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(sessions) << sessions.error().Text();
  const std::string events5104 =
      R"([{"date":"1714575010","error_code":"19:100","message":"Error reading \u003cC:\\data\u003e \u0026 retrying, attempt 1"},)"
      R"({"date":"1714575011","error_code":"19:101","message":"Received failed message for job [5104], attempt 2."},)"
      R"({"date":"1714575012","error_code":"19:102","message":"Received failed message for job [5104], attempt 3."},)"
      R"({"date":"1714575013","error_code":"19:103","message":"Received failed message for job [5104], attempt 4."},)"
      R"({"date":"1714575014","error_code":"19:104","message":"Received failed message for job [5104], attempt 5."},)"
      R"({"date":"1714575015","error_code":"19:105","message":"Received failed message for job [5104], attempt 6."},)"
      R"({"date":"1714575016","error_code":"19:106","message":"Received failed message for job [5104], attempt 7."},)"
      R"({"date":"1714575017","error_code":"19:107","message":"Received failed message for job [5104], attempt 8."},)"
      R"({"date":"1714575018","error_code":"19:108","message":"Received failed message for job [5104], attempt 9."},)"
      R"({"date":"1714575019","error_code":"19:109","message":"Received failed message for job [5104], attempt 10."}])";
  EXPECT_THAT(*sessions,
              UnorderedElementsAre(
                  utils::JobSession{"Gold VM plan", "Completed", S, S + 900, "10737418240", "5101",
                                    "incremental", 1717171200, "backup",
                                    R"([{"name":"web-01"},{"name":"db-01"}])", ""},
                  utils::JobSession{"Nightly file servers", "Completed", S + 1000, S + 4600,
                                    "53687091200", "5102", "full", 1719792000, "backup",
                                    R"([{"name":"fs-01"}])", ""},
                  utils::JobSession{"Nightly aux copy", "Failed", S + 5000, S + 5300, "0", "5104",
                                    "full", 4102444799, "copy", R"([{"name":"cs01"}])",
                                    events5104},
                  utils::JobSession{"Interactive archive-set", "Completed", S + 6000, S + 6600,
                                    "2147483648", "5105", "differential", 4102444799, "archive",
                                    R"([{"name":"archive-01"}])", ""},
                  utils::JobSession{"", "Completed w/ one or more errors", S + 7000, S + 7200,
                                    "1048576", "5106", "not_defined", S + 7200, "replication",
                                    R"([{"name":"dr-01"}])",
                                    R"([{"date":"1714577000","error_code":"32:392","message":"Media agent offline"}])"}));
  EXPECT_THAT(Warnings(),
              UnorderedElementsAre(
                  "Job type not defined: Data Verification. Operation type: 31",
                  "Job level not defined: Synthetic Log. Backup level id: 8",
                  HasSubstr("Empty policy name.\n Job Details Response: {\"job\":{\"jobDetail\"")));

  // The list query: finished jobs of the window, the session types, from offset 0.
  auto lists = standin_->RequestsTo("POST", "Jobs");
  ASSERT_EQ(lists.size(), 1u);
  // Key order is free.
  EXPECT_EQ(nlohmann::json::parse(lists[0].body),
            nlohmann::json::parse(R"({"category":2,"pagingConfig":{"limit":50,"offset":0},
                "jobFilter":{"showAgedJobs":true,"jobTypeList":[4,14,60,61,13,104,105],
                "endTimeRange":{"fromTime":1714568400,"toTime":1714654200}}})"));
  // Details of every session and of the child; none of the skipped jobs.
  std::vector<std::string> detailed;
  for (const auto& r : standin_->RequestsTo("POST", "JobDetails")) detailed.push_back(r.body);
  EXPECT_THAT(detailed, UnorderedElementsAre(R"({"jobId":5101})", R"({"jobId":5102})",
                                             R"({"jobId":5103})", R"({"jobId":5104})",
                                             R"({"jobId":5105})", R"({"jobId":5106})"));
  // Events only for the jobs that did not complete.
  std::vector<std::string> events;
  for (const auto& r : standin_->RequestsTo("GET", "Events")) events.push_back(r.query);
  EXPECT_THAT(events,
              UnorderedElementsAre(
                  "jobId=5104&showCritical=true&showInfo=false&showMajor=true&showMinor=true",
                  "jobId=5106&showCritical=true&showInfo=false&showMajor=true&showMinor=true"));

  auto restores = endpoints.GetRestores(kFrom, kTo);
  ASSERT_TRUE(restores) << restores.error().Text();
  EXPECT_THAT(*restores,
              UnorderedElementsAre(
                  utils::RestoreEvidence{"6201", S + 20000, S + 20600, "Completed", "4294967296"},
                  utils::RestoreEvidence{"6202", S + 20010, S + 20500, "Failed", "0"},
                  utils::RestoreEvidence{"6203", S + 21000, S + 21060, "Completed", "0"}));
  lists = standin_->RequestsTo("POST", "Jobs");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(ReadJobsAsk(lists[1].body).types, std::vector<int>{5});
  EXPECT_EQ(standin_->RequestsTo("POST", "JobDetails").size(), 6u);  // no more
  EXPECT_EQ(standin_->Logins(), 1u);
  EXPECT_TRUE(standin_->Unmatched().empty());
}

TEST_F(CommvaultJobsTest, Paging) {
  struct Case {
    std::string name;
    std::map<int64_t, std::string> pages;
    int maxPages;
    std::vector<int64_t> offsets;  // asked
    size_t sessions;
    std::string error;  // empty: success
    std::vector<std::string> warnings;
  };
  const std::string repeated =
      "Paging of Jobs stopped: the product repeated a page it had already sent";
  const std::vector<Case> cases = {
      {"empty first page", {{0, JobsPage(1, 0, 0)}}, kit::kMaxPages, {0}, 0, ""},
      {"total 50", {{0, JobsPage(1, 50, 50)}}, kit::kMaxPages, {0}, 50, ""},
      {"total 51",
       {{0, JobsPage(1, 50, 51)}, {50, JobsPage(51, 1, 51)}},
       kit::kMaxPages,
       {0, 50},
       51,
       ""},
      {"short page still steps by 50",
       {{0, JobsPage(1, 10, 120)}, {50, JobsPage(11, 10, 120)}, {100, JobsPage(21, 0, 120)}},
       kit::kMaxPages,
       {0, 50, 100},
       20,
       ""},
      {"a job seen on an earlier page",
       {{0, JobsPage(1, 50, 60)}, {50, JobsPage(50, 10, 60)}},
       kit::kMaxPages,
       {0, 50},
       59,
       ""},
      {"offset ignored",
       {{0, JobsPage(1, 50, 120)}, {50, JobsPage(1, 50, 120)}},
       kit::kMaxPages,
       {0, 50},
       50,
       "",
       {repeated}},
      {"page bound", {{0, JobsPage(1, 50, 51)}}, 1, {0}, 0, "paging of Jobs did not end after 1 pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standin s(ca_);
    s.On("POST", "login", "login.json");
    OnJobPages(s, c.pages);
    s.OnJobDetails(AnyDetails);
    utils::ClearLogStack();
    auto client = Client(s.Url(), c.maxPages);
    auto sessions = EndpointApiClient(*client).GetJobSessions(kFrom, kTo);
    EXPECT_EQ(Offsets(s.RequestsTo("POST", "Jobs")), c.offsets);
    if (!c.error.empty()) {
      ASSERT_FALSE(sessions);
      EXPECT_THAT(sessions.error().Text(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(sessions) << sessions.error().Text();
    EXPECT_EQ(sessions->size(), c.sessions);
    auto ids = Ids(*sessions);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(s.RequestsTo("POST", "JobDetails").size(), c.sessions);
    EXPECT_EQ(Warnings(), c.warnings);
  }
}

TEST_F(CommvaultJobsTest, RetentionFromTheFirstChildWithOne) {
  standin_->On("POST", "login", "login.json");
  const std::string page = R"({"totalRecordsWithoutPaging":4,"jobs":[)" + JobJson(7001) + "," +
                           JobJson(7002, 7001) + "," + JobJson(7003, 7001) + "," +
                           JobJson(7004, 7001) + "]}";
  OnJobPages(*standin_, {{0, page}});
  standin_->OnJobDetails([](int64_t id) -> std::optional<Answer> {
    if (id == 7001) return Text(200, Details(0));
    if (id == 7002) return Text(200, Details(0));
    if (id == 7003) return Text(200, Details(1719000000));
    return Text(200, Details(-1));
  });
  auto client = Client();
  auto sessions = EndpointApiClient(*client).GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(sessions) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].SessionId, "7001");
  EXPECT_EQ((*sessions)[0].ExpirationAt, 1719000000);
  std::vector<std::string> detailed;
  for (const auto& r : standin_->RequestsTo("POST", "JobDetails")) detailed.push_back(r.body);
  EXPECT_THAT(detailed, UnorderedElementsAre(R"({"jobId":7001})", R"({"jobId":7002})",
                                             R"({"jobId":7003})"));
}

TEST_F(CommvaultJobsTest, Failures) {
  struct Case {
    std::string name;
    std::string page;
    std::optional<Answer> details5;  // the answer to job 5's details
    std::vector<std::string> contains;
  };
  const std::vector<Case> cases = {
      {"details 500",
       JobsPage(1, 8, 8),
       Text(500, "server trouble"),
       {"request error: server trouble\n Status: 500 Internal Server Error\n URL: ",
        "/commandcenter/api/JobDetails\nPath: imports/commvault/commvaultV1132/api/endpoints/"}},
      {"details 401", JobsPage(1, 8, 8), Text(401, ""), {"Status: 401 Unauthorized"}},
      {"details not JSON",
       JobsPage(1, 8, 8),
       Text(200, "<html>maintenance</html>"),
       {"Debug Data:\n\"\\u003chtml\\u003emaintenance"}},
      {"list not JSON", "<html>maintenance</html>", std::nullopt, {"Debug Data:", "maintenance"}},
      {"list truncated", JobsPage(1, 8, 8).substr(0, 40), std::nullopt, {"Debug Data:"}},
      {"job id as text",
       R"({"totalRecordsWithoutPaging":1,"jobs":[{"jobSummary":{"jobId":"5"}}]})",
       std::nullopt,
       {"jobs[0].jobSummary.jobId", "Debug Data:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standin s(ca_);
    s.On("POST", "login", "login.json");
    OnJobPages(s, {{0, c.page}});
    s.OnJobDetails([&c](int64_t id) -> std::optional<Answer> {
      if (id == 5 && c.details5) return *c.details5;
      return AnyDetails(id);
    });
    auto client = Client(s.Url());
    auto sessions = EndpointApiClient(*client).GetJobSessions(kFrom, kTo);
    ASSERT_FALSE(sessions);
    for (const auto& part : c.contains) EXPECT_THAT(sessions.error().Text(), HasSubstr(part));
    EXPECT_THAT(sessions.error().Text(), ::testing::Not(HasSubstr(kToken)));
    if (c.details5) {
      // The other tasks of the page ran to their end.
      EXPECT_EQ(s.RequestsTo("POST", "JobDetails").size(), 8u);
    }
  }
}

TEST_F(CommvaultJobsTest, TwentyParallelJobsShareOneTokenAndFifteenSlots) {
  standin_->On("POST", "login", "login.json");
  OnJobPages(*standin_, {{0, JobsPage(1, 20, 20)}});
  std::atomic<bool> moved{false};
  standin_->OnJobDetails([this, &moved](int64_t) -> std::optional<Answer> {
    // The first details answer moves the clock past the token's expiry.
    if (!moved.exchange(true)) clock_.Advance(std::chrono::seconds(61));
    return Text(200, Details(1717000000));
  });
  standin_->Hold(std::chrono::milliseconds(100));
  auto client = Client();
  auto sessions = EndpointApiClient(*client).GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(sessions) << sessions.error().Text();
  EXPECT_EQ(sessions->size(), 20u);
  EXPECT_EQ(standin_->Logins(), 2u);
  EXPECT_LE(standin_->MaxInFlight(), 15);
  EXPECT_GE(standin_->MaxInFlight(), 2);
  EXPECT_EQ(standin_->RequestsTo("POST", "JobDetails").size(), 20u);
}

}  // namespace
}  // namespace commvaultV1132::api::endpoints
