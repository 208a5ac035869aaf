// The importer end to end: increment::Run against the stand-in hub and a replayed primary
// server, with child jobs kept in running_jobs from one run to the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/imports/netBackup/netBackupV104/netbackup.h"
#include "agent/imports/netBackup/netBackupV104/steps.h"
#include "agent/imports/netBackup/netBackupV104/types.h"
#include "agent/repositories/running_jobs.h"
#include "base/httpclient/encoding.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace netBackupV104 {
namespace {

using httpfake::Reply;
using repositories::RunningJobType;

constexpr char kApi[] = "/netbackup";
// The stored text of child 4711, whose parent 4700 is not among the delivered jobs. It is compared
// whole, so renaming or reordering the keys that ToString writes, or dropping the null logs,
// breaks the tests that use it.
const std::string kOrphanStored =
    R"({"id":"4711","attributes":{"jobId":4711,"policyName":"Daily","parentJobId":4700,)"
    R"("kilobytesTransferred":50,"state":"DONE","logs":null}})";
// The same for a restore: child 6101 waits for parent 6100, here with an empty policy name.
const std::string kRestoreOrphanStored =
    R"({"id":"6101","attributes":{"jobId":6101,"policyName":"","parentJobId":6100,)"
    R"("kilobytesTransferred":7,"state":"DONE","logs":null}})";

// Builds a route in the form the client requests it. Target("/admin/jobs/5200") gives
// "/netbackup/admin/jobs/5200"; a query is appended URL-encoded, so "page[limit]" of 100 becomes
// "?page%5Blimit%5D=100".
std::string Target(const std::string& path, const httpclient::Values& query = {}) {
  std::string t = std::string(kApi) + path;
  if (!query.empty()) t += "?" + httpclient::EncodeQuery(query);
  return t;
}

// Makes a child row as an earlier run would have left it. The id is set twice, as text and as
// number, because the stored form carries both; `kb` is in kilobytes, the unit of
// "kilobytesTransferred".
jobSessionListData StoredChild(uint64_t job, uint64_t parent, uint64_t kb) {
  jobSessionListData d;
  d.Id = std::to_string(job);
  d.Attributes.JobId = job;
  d.Attributes.PolicyName = "Daily";
  d.Attributes.ParentJobId = parent;
  d.Attributes.Size = kb;
  d.Attributes.State = "DONE";
  return d;
}

// connection id, type -> stored texts, sorted.
std::vector<std::string> Stored(const std::string& connection, RunningJobType type) {
  auto handler = repositories::GetRunningJobs<jobSessionListData>(connection, type);
  EXPECT_TRUE(handler.has_value());
  auto jobs = handler->Get();
  EXPECT_TRUE(jobs.has_value()) << jobs.error().Text();
  std::vector<std::string> out;
  for (const auto& [id, job] : *jobs) out.push_back(job.ToString());
  // Sorting frees the callers' ElementsAre from the order of the rows. The texts begin with the
  // id, so 4711 comes before 5003, and 5005 before 6101.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture with a hub and a primary server whose answers are replayed from files. A test sets what
// differs before its first Run: the plan's assets, the detail of restore 6000, and the detail of
// job 5200, which has no default here and must be registered by the test.
class NetBackupRun : public ::testing::Test {
 protected:
  // `answer_bound`: the products' answer bound of the run, when not the production one.
  explicit NetBackupRun(std::optional<size_t> answer_bound = std::nullopt)
      : h_({.tool = "NetBackup",
            .version = "104",
            .executor = std::make_shared<NetBackup>(),
            .testdata = PLV_TEST_DATA_DIR,
            .answer_bound = answer_bound}) {
    // The quote in the password makes the login body depend on JSON escaping. The resume date
    // 10:00 at -03:00 is 13:00 UTC, the value of kStart; the two must change together, or the job
    // listings below match no request.
    h_.Settings({{"api_url", h_.Product().Url(kApi)},
                 {"username", "u"},
                 {"password", "p\"q"},
                 {"domain_type", "vx"},
                 {"domain_name", "d"}})
        .ResumeDate("2024-05-01T10:00:00-03:00");
    auto& p = h_.Product();
    p.On("POST", Target("/login"), Reply::File("login.json", 201));
    p.On("GET", Target("/servicecatalog/slos", {{"page[limit]", {"100"}}}), "slos.json");
    // The filter is part of the route, so the client has to send exactly this text to get the
    // policies.
    p.On("GET",
         Target("/config/policies",
                {{"filter", {"(autoManagedType eq 0) and (policyType ne 'Deployment')"}},
                 {"page[limit]", {"100"}}}),
         "policies.json");
    p.On("GET", Target("/config/policies/Daily"), "policy_daily.json");
    p.On("GET", Target("/config/policies/Empty"), "policy_empty.json");
    p.On("GET", Target("/config/retentionlevels"), "retention_levels.json");
    // The backup and the restore listing share one path and differ only in the type filter of the
    // query.
    p.On("GET", Target("/admin/jobs", {{"filter", {JobFilter(kStart, kBackupTypeFilter)}},
                                       {"page[limit]", {"100"}}}),
         "jobs.json");
    // The logs of child 4711 are not found. That does not fail the run: the child is stored with
    // null logs, as kOrphanStored shows.
    p.On("GET", Target("/admin/jobs/4711/try-logs"), Reply::File("error_404.json", 404));
    p.On("GET", Target("/admin/jobs/5000"), "job_5000.json");
    p.On("GET", Target("/admin/jobs/5100"), "job_5100.json");
    p.On("GET", Target("/admin/jobs/5100/try-logs"), "trylogs_5100.json");
    p.On("GET", Target("/admin/jobs", {{"filter", {JobFilter(kStart, kRestoreTypeFilter)}},
                                       {"page[limit]", {"100"}}}),
         "restores.json");
  }

  // One run (of these connections; none: the harness's one); the plan's assets and the
  // restore's detail as the test set them, else replayed.
  importertest::Outcome Run(const std::vector<repositories::ToolSetting>& connections = {}) {
    // These routes are added at the first Run, not in the constructor, so that a test can still
    // change their answers. The flag keeps the later runs of the same fixture from registering
    // them again.
    if (!tail_added_) {
      tail_added_ = true;
      // "VMWARE" in the plan: the path takes it in lower case.
      auto& assets = h_.Product().On(
          "GET",
          Target("/asset-service/workloads/vmware/assets",
                 {{"filter",
                   {"commonAssetAttributes/activeProtection/protectionDetailsList/"
                    "any(s:s/sloId eq '2f1c8a40-1111-4e5b-9d1e-000000000001')"}},
                  {"page[limit]", {"100"}}}),
          assets_);
      // Queued answers are served in turn: the first request for the assets gets assets_, the next
      // one the first entry of assets_then_.
      for (const Reply& then : assets_then_) assets.Then(then);
      h_.Product().On("GET", Target("/admin/jobs/6000"), detail6000_);
    }
    return connections.empty() ? h_.Run() : h_.Run(connections);
  }

  // Stores three children of the same parent 5000, of which a run of "conn 1" may consume only the
  // first as a backup child. 5004 belongs to another connection and 5005 to another type; their 40
  // KB differ from the 25 KB of 5003, so taking the wrong row would show in the size.
  void StoreChildren() {
    ASSERT_TRUE(repositories::AddRunningJob("conn 1", RunningJobType::Backup,
                                            StoredChild(5003, 5000, 25)));
    ASSERT_TRUE(repositories::AddRunningJob("conn 2", RunningJobType::Backup,
                                            StoredChild(5004, 5000, 40)));
    ASSERT_TRUE(repositories::AddRunningJob("conn 1", RunningJobType::Restore,
                                            StoredChild(5005, 5000, 40)));
  }

  // The resume date of the constructor in UTC, in the layout that the job filter uses.
  static constexpr char kStart[] = "2024-05-01T13:00:00.000Z";
  importertest::Harness h_;
  void Detail5200(Reply reply) { h_.Product().On("GET", Target("/admin/jobs/5200"), reply); }
  bool tail_added_ = false;
  Reply assets_ = "plan_assets.json";
  std::vector<Reply> assets_then_;  // the plan assets' later answers, after assets_
  Reply detail6000_ = "job_6000.json";
};

// The job ran from 13:10 to 13:20 UTC on 2024-05-01. The size is in bytes: 225 KB times 1024 is
// 230400. The expiry 1715778600 lies 1209600 seconds, 14 days, after the start.
const utils::JobSession kFamilySession{
    "Daily", "0", 1714569000, 1714569600, "230400", "5000", "full", 1715778600, "backup",
    R"([{"name":"client-a"}])", ""};
const utils::JobSession kFailedSession{
    "Weekly", "58", 1714572000, 1714572300, "10240", "5100", "differential", 1714572000, "copy",
    R"([{"name":"client-b"}])",
    R"([{"date":"1714572002","error_code":"Warning","message":"can't connect to client )"
    R"(\u003cclient-b\u003e \u0026 retry"},{"date":"1714572003","error_code":"ERROR",)"
    R"("message":"client connection failed"}])"};

// Follows one successful run through everything it touches: what is delivered, which rows remain,
// what went over the wire and what the report holds. Job 5200 answers 404, which must leave out
// that job alone.
TEST_F(NetBackupRun, DeliversFamiliesStoresOrphansAndRemovesConsumedRows) {
  StoreChildren();
  Detail5200(Reply::File("error_404.json", 404));
  importertest::Outcome out = Run();
  ASSERT_TRUE(out.succeeded) << out.printed;

  EXPECT_THAT(out.job_sessions, ::testing::ElementsAre(kFamilySession, kFailedSession));
  // 15:00 to 15:01 UTC, and again 10 KB in bytes.
  EXPECT_THAT(out.restores, ::testing::ElementsAre(utils::RestoreEvidence{
                                "6000", 1714575600, 1714575660, "0", "10240"}));
  // One entry for each pair of policy and asset. A policy without clients still yields one entry
  // with an empty asset, and a protection plan is delivered like a policy, with the assets found
  // for it.
  EXPECT_THAT(out.policies,
              ::testing::UnorderedElementsAre(utils::Policy{"Daily", "client-a"},
                                              utils::Policy{"Daily", "client-b"},
                                              utils::Policy{"Empty", ""},
                                              utils::Policy{"gold-plan", "vm-web-01"},
                                              utils::Policy{"gold-plan", "vm-db-01"}));
  EXPECT_THAT(out.MessageTexts(),
              ::testing::Contains("Job 5200 was left out of this run: error message: The job "
                                  "was not found. and error code: 404"));

  // The consumed row is gone; the orphans wait, other connections and types are untouched.
  EXPECT_THAT(Stored("conn 1", RunningJobType::Backup), ::testing::ElementsAre(kOrphanStored));
  EXPECT_THAT(Stored("conn 1", RunningJobType::Restore),
              ::testing::ElementsAre(StoredChild(5005, 5000, 40).ToString(), kRestoreOrphanStored));
  EXPECT_THAT(Stored("conn 2", RunningJobType::Backup),
              ::testing::ElementsAre(StoredChild(5004, 5000, 40).ToString()));

  // The wire: login body, the first job-list request, the headers.
  auto logins = h_.Product().RequestsTo("POST", Target("/login"));
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"userName":"u","password":"p\"q","domainName":"d","domainType":"vx"})");
  // The token comes from the answer to this request, so the login itself cannot carry one.
  EXPECT_FALSE(logins[0].Header("Authorization").has_value());
  // The path without its query selects both listings, in the order they were made: backups first,
  // then restores.
  auto lists = h_.Product().RequestsTo("GET", Target("/admin/jobs"));
  ASSERT_EQ(lists.size(), 2u);
  // The literal pins the encoding as well as the filter: spaces become "+", quotes %27, colons %3A
  // and brackets %5B and %5D.
  EXPECT_EQ(lists[0].target,
            "/netbackup/admin/jobs?filter=endTime+ge+2024-05-01T13%3A00%3A00.000Z+and+%28jobType+"
            "eq+%27BACKUP%27+or+jobType+eq+%27ARCHIVE%27+or+jobType+eq+%27DBBACKUP%27+or+jobType+"
            "eq+%27REPLICATE%27+or+jobType+eq+%27CLOUD_SNAPSHOT_REPLICATE%27+or+jobType+eq+%"
            "27VERIFY%27+or+jobType+eq+%27DUPLICATE%27+or+jobType+eq+%27GENERIC%27+or+jobType+eq+"
            "%27SNAPSHOT%27+or+jobType+eq+%27SNAPREPLICATE%27+or+jobType+eq+%27DQTS%27+or+jobType+"
            "eq+%27MCONTENTS%27+or+jobType+eq+%27SNAPDUPE%27%29+and+state+eq+%27DONE%27&page%"
            "5Blimit%5D=100");
  EXPECT_EQ(lists[0].Header("Authorization"), "tok-123");
  EXPECT_EQ(lists[0].Header("Content-Type"), "application/vnd.netbackup+json;version=1.0");
  EXPECT_EQ(lists[0].Header("X-NetBackup-Policy-Use-Generic-Schema"), "true");
  auto levels = h_.Product().RequestsTo("GET", Target("/config/retentionlevels"));
  ASSERT_EQ(levels.size(), 1u);
  // An empty query still leaves the "?" at the end of the target, although the route was
  // registered without it.
  EXPECT_EQ(levels[0].target, "/netbackup/config/retentionlevels?");
  // No secret reaches the hub's report.
  ASSERT_TRUE(out.report.has_value());
  EXPECT_EQ(out.report->raw.body.find("tok-123"), std::string::npos);
  // The report is JSON, so the password's quote would appear there with a backslash before it; the
  // search uses that form.
  EXPECT_EQ(out.report->raw.body.find("p\\\"q"), std::string::npos);
  // One pause per 200 answer.
  int answered = 0;
  // Counting GET requests leaves out the login, a POST that is answered 201.
  for (const auto& r : h_.Product().Requests()) answered += r.method == "GET" ? 1 : 0;
  size_t pauses = 0;
  // The 200 here is the length of the pause in milliseconds, not the status; sleeps of another
  // length are not counted.
  for (auto d : h_.Sleeper().Sleeps()) pauses += d == std::chrono::milliseconds(200) ? 1 : 0;
  // The two requests without a pause are the logs of job 4711 and the detail of job 5200.
  EXPECT_EQ(pauses, static_cast<size_t>(answered - 2));  // the two 404s
}

// A consumed row may go only once its data has reached the hub. The first run fails at the upload,
// and the second must find the row again and arrive at the same 230400 bytes.
TEST_F(NetBackupRun, FailedUploadKeepsConsumedRowsAndNextRunDeliversTheSameSize) {
  StoreChildren();
  Detail5200(Reply::File("error_404.json", 404));
  // The scripted 500 is used up by the first upload, so the second run's upload goes through.
  h_.Hub().Script(hub::Call::kUpload, httpfake::Answer::Status(500));
  importertest::Outcome failed = Run();
  ASSERT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.status, 2);
  // The orphan is already there because children are stored before the upload, and 5003 is still
  // there because rows are deleted only after it.
  EXPECT_THAT(Stored("conn 1", RunningJobType::Backup),
              ::testing::ElementsAre(kOrphanStored, StoredChild(5003, 5000, 25).ToString()));

  // The window stays: the next run lists the same jobs, consumes the same row, stores no
  // second copy of the orphan.
  importertest::Outcome again = Run();
  ASSERT_TRUE(again.succeeded) << again.printed;
  EXPECT_THAT(again.job_sessions, ::testing::Contains(kFamilySession));
  EXPECT_THAT(Stored("conn 1", RunningJobType::Backup), ::testing::ElementsAre(kOrphanStored));
}

// The counterpart of the 404 case: a job that is not found is left out, but a server that is
// unavailable says nothing about the job, so the run fails and its window is read again.
TEST_F(NetBackupRun, DetailAnswered503FailsTheRunAndLeavesTheStoreAlone) {
  StoreChildren();
  Detail5200(Reply::File("error_503.json", 503));
  importertest::Outcome out = Run();
  ASSERT_FALSE(out.succeeded);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error, ::testing::HasSubstr("error message: Service unavailable and error code: 503"));
  // The absence of orphan 4711 shows that the run ended before the storing step, which comes after
  // all listings.
  EXPECT_THAT(Stored("conn 1", RunningJobType::Backup),
              ::testing::ElementsAre(StoredChild(5003, 5000, 25).ToString()));
  EXPECT_THAT(Stored("conn 1", RunningJobType::Restore),
              ::testing::ElementsAre(StoredChild(5005, 5000, 40).ToString()));
}

// A missing restore detail is treated like a missing job detail: a message, no restore, and the
// rest of the run delivered.
TEST_F(NetBackupRun, RestoreDetail404LeavesTheRestoreOut) {
  StoreChildren();
  Detail5200(Reply::File("error_404.json", 404));
  // Has to be set before Run, which registers the route with the value it finds.
  detail6000_ = Reply::File("error_404.json", 404);
  importertest::Outcome out = Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_THAT(out.restores, ::testing::IsEmpty());
  EXPECT_THAT(out.job_sessions, ::testing::Contains(kFamilySession));
  EXPECT_THAT(out.MessageTexts(),
              ::testing::Contains("Job 6000 was left out of this run: error message: The job "
                                  "was not found. and error code: 404"));
}

// The messages of an unknown job type or schedule type are recorded after the parents' tasks,
// and a time out of layout fails the run; what the detail of job 5200 says decides.
TEST_F(NetBackupRun, UnknownTypesAndLevelsAreRecordedAndBadTimesFailTheRun) {
  // Builds the detail of a parent job. The raw strings stop inside an open JSON quote, so that
  // type, schedule and start complete the value; the arguments are inserted without escaping and
  // must not hold quotes or backslashes.
  auto detail = [](const std::string& type, const std::string& schedule,
                   const std::string& start) {
    return R"({"data":{"type":"job","id":"5200","attributes":{"jobId":5200,"parentJobId":0,)"
           R"("jobType":")" + type + R"(","policyName":"Gone","scheduleType":")" + schedule +
           R"(","clientName":"c","status":0,"state":"DONE","retentionLevel":9,"startTime":")" +
           start + R"(","endTime":"2024-05-01T13:20:00.000Z"}}})";
  };
  const std::string kStartOk = "2024-05-01T13:10:00.000Z";
  // The first case passes the listing's type filter, which includes DQTS, but that type has no
  // counterpart for delivery: the session is dropped, and only the type is reported although the
  // level is unknown too. With a known type the unknown level is reported and the session still
  // delivered. The third start has a space for the "T" and lacks the milliseconds and the "Z",
  // which fails the run.
  const struct {
    std::string type, schedule, start;
    bool succeeds;
    std::vector<std::string> messages;  // warnings and errors recorded
    bool delivered;                     // a session 5200
  } cases[] = {
      {"DQTS", "ODD", kStartOk, true,
       {"Job type not defined: DQTS.\n Original data: {\"policy_name\":\"Gone\",\"status\":0,"
        "\"start_time\":\"2024-05-01T13:10:00.000Z\",\"end_time\":\"2024-05-01T13:20:00.000Z\","
        "\"size\":1,\"session_id\":5200,\"level\":\"ODD\",\"expiration_at\":0,\"type\":\"DQTS\","
        "\"assets\":\"[{\\\"name\\\":\\\"c\\\"}]\",\"logs\":\"\"}"},
       false},
      {"BACKUP", "ODD", kStartOk, true, {"Job level not defined: ODD."}, true},
      {"BACKUP", "FULL", "2024-05-01 13:10:00", false, {}, false},
  };
  // One run per case, each asking for the detail once.
  auto& route = h_.Product().On("GET", Target("/admin/jobs/5200"),
                                Reply::Status(200, detail(cases[0].type, cases[0].schedule,
                                                          cases[0].start)));
  // Starts at 1 because case 0 is the route's first answer. The queue must keep the order of the
  // cases, since the loop below makes one run for each and takes one answer per run.
  for (size_t k = 1; k < std::size(cases); ++k) {
    route.Then(Reply::Status(200, detail(cases[k].type, cases[k].schedule, cases[k].start)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.schedule + " " + c.start);
    importertest::Outcome out = Run();
    ASSERT_EQ(out.succeeded, c.succeeds) << out.printed;
    std::vector<std::string> notes;
    for (const auto& m : out.MessageTexts()) {
      // rfind with position 0 tests the beginning of the text only. Other messages of the run are
      // skipped, so the comparison sees just the unknown types and levels.
      if (m.rfind("Job ", 0) == 0 && m.find("not defined") != std::string::npos) notes.push_back(m);
    }
    EXPECT_THAT(notes, ::testing::ElementsAreArray(c.messages));
    bool delivered = false;
    for (const auto& s : out.job_sessions) delivered = delivered || s.SessionId == "5200";
    EXPECT_EQ(delivered, c.delivered);
  }
}

// The policies are the first step after the login, so a failure there must end the run before a
// job is listed, and must leave the stored children as they were.
TEST_F(NetBackupRun, FailingPlanListingFailsTheRunAndLeavesTheStoreAlone) {
  StoreChildren();
  Detail5200(Reply::File("error_404.json", 404));
  assets_ = Reply::File("error_503.json", 503);
  importertest::Outcome out = Run();
  ASSERT_FALSE(out.succeeded);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.uploads, 0);
  EXPECT_THAT(out.error,
              ::testing::HasSubstr("error message: Service unavailable and error code: 503"));
  EXPECT_THAT(Stored("conn 1", RunningJobType::Backup),
              ::testing::ElementsAre(StoredChild(5003, 5000, 25).ToString()));
  // Nothing after the failing step was asked for.
  EXPECT_THAT(h_.Product().RequestsTo("GET", Target("/admin/jobs")), ::testing::IsEmpty());
}

// A login that is answered 401 is final: no second attempt and no listing, only the server's own
// message in the error.
TEST(NetBackupLogin, WrongCredentialsStopAfterTheLoginAndNoSecretIsShown) {
  importertest::Harness h({.tool = "NetBackup", .version = "104",
                           .executor = std::make_shared<NetBackup>(),
                           .testdata = PLV_TEST_DATA_DIR});
  h.Settings({{"api_url", h.Product().Url(kApi)}, {"username", "u"}, {"password", "s3cret"},
              {"domain_type", "vx"}});
  h.Product().On("POST", Target("/login"), Reply::File("login_failed.json", 401));
  importertest::Outcome out = h.Run();
  ASSERT_FALSE(out.succeeded);
  EXPECT_THAT(out.error, ::testing::HasSubstr(
                             "error message: User does not have permission(s) to perform the "
                             "requested operation. and error code: 8000"));
  // The single request is the login.
  ASSERT_EQ(h.Product().Requests().size(), 1u);
  // One half of the domain pair: the two-key body.
  EXPECT_EQ(h.Product().Requests()[0].body, R"({"userName":"u","password":"s3cret"})");
  EXPECT_EQ(out.printed.find("s3cret"), std::string::npos);
  ASSERT_TRUE(out.report.has_value());
  EXPECT_EQ(out.report->raw.body.find("s3cret"), std::string::npos);
}

// A product that echoes whatever it is sent (a gateway or a debugging proxy): the password of
// the login body and the token of every request come back in the answers that the run quotes,
// and nothing that leaves the agent may show them, as they were sent or as a product's JSON
// writer or URL encoder escapes them (with credentials that hold what those escape).
TEST(NetBackupHostile, EchoedRequestsShowNoCredential) {
  using httpfake::EchoShape;
  // Holds a quote and a backslash, so the form in the login body differs from the plain one and
  // both have to be looked for.
  constexpr char kPassword[] = "pa\"ss\\word";  // travels JSON-escaped
  // With `login` false the login itself is echoed, which brings back the password; with it true
  // the later requests bring back the token. 401 is tried beside 400 because a refused token can
  // lead to a new login, which takes another path through the client.
  const struct {
    const char* name;
    bool login;  // the login is answered, everything after it echoes
    int status;
    EchoShape shape = EchoShape::kPlain;
  } cases[] = {
      {"every request answered 400", false, 400},
      {"every request answered 401", false, 401},
      {"login, then every request answered 400", true, 400},
      {"login, then every request answered 401", true, 401},
      {"every request answered 400, escaped", false, 400, EchoShape::kEscaped},
      {"login, then every request answered 400, escaped", true, 400, EchoShape::kEscaped},
      {"login, then every request answered 401, escaped", true, 401, EchoShape::kEscaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool escaped = c.shape == EchoShape::kEscaped;
    // The escaped cases need credentials that contain characters which JSON writers and URL
    // encoders change; otherwise the escaped and the plain echo would look the same.
    const std::string password =
        escaped ? importertest::HostileCredential(kPassword) : std::string(kPassword);
    const std::string token =
        escaped ? importertest::HostileCredential("tok-123") : std::string("tok-123");
    importertest::Harness h({.tool = "NetBackup", .version = "104",
                             .executor = std::make_shared<NetBackup>(),
                             .testdata = PLV_TEST_DATA_DIR});
    h.Settings({{"api_url", h.Product().Url(kApi)}, {"username", "u"}, {"password", password}});
    // The replayed login.json gives the token "tok-123", which is why the plain cases search for
    // that value. The escaped cases build their own answer to hand out the other token.
    if (c.login && !escaped) {
      h.Product().On("POST", Target("/login"), Reply::File("login.json", 201));
    }
    if (c.login && escaped) {
      h.Product().On("POST", Target("/login"),
                     Reply::Status(201, R"({"token":")" + token +
                                            R"(","tokenType":"BEARER","validity":86400})")
                         .Header("Content-Type", "application/json"));
    }
    // Answers whatever has no route of its own; without a login route that includes the login.
    h.Product().OnAnyRequest(Reply::Echo(c.status, c.shape));
    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    // The error names the answer's status: an echo holds none of the server's error fields.
    EXPECT_THAT(out.error, ::testing::HasSubstr("error message: " + std::to_string(c.status)));
    // Searches what the run left behind for both credentials, so a leak of either one fails the
    // case.
    EXPECT_THAT(importertest::Leaks(h, out, {password, token}), ::testing::IsEmpty());
  }
}

// An error answer names what the server said when it says it in its own fields, and the
// answer's status line when it holds none of them (a gateway's page, an empty body).
TEST(NetBackupHostile, ErrorAnswersNameTheServersFieldsOrTheStatusLine) {
  // One of the two fields is enough for the server's own wording: a missing code is shown as 0, a
  // missing message as nothing, which leaves two spaces before "and". An empty object, a page of
  // HTML, an empty body and a JSON array all fall back to the status line.
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::Status(401, R"({"errorCode":8000,"errorMessage":"denied"})"),
       "error message: denied and error code: 8000"},
      {Reply::Status(400, R"({"errorMessage":"bad filter"})"),
       "error message: bad filter and error code: 0"},
      {Reply::Status(400, R"({"errorCode":9})"), "error message:  and error code: 9"},
      {Reply::Status(500, "{}"), "error message: 500 Internal Server Error"},
      {Reply::Status(502, "<html><body>Bad Gateway</body></html>"),
       "error message: 502 Bad Gateway"},
      {Reply::Status(503), "error message: 503 Service Unavailable"},
      {Reply::Status(404, R"(["not","an","object"])"), "error message: 404 Not Found"},
  };
  importertest::Harness h({.tool = "NetBackup", .version = "104",
                           .executor = std::make_shared<NetBackup>(),
                           .testdata = PLV_TEST_DATA_DIR});
  h.Settings({{"api_url", h.Product().Url(kApi)}, {"username", "u"}, {"password", "secret"}});
  // The first reply is given with the route and the others are queued. Each run makes one login
  // and ends there, so run and case stay in step; a repeated login would shift the cases that
  // follow.
  auto& login = h.Product().On("POST", Target("/login"), cases[0].reply);
  for (size_t i = 1; i < std::size(cases); ++i) login.Then(cases[i].reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    importertest::Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    // The whole text of the failure, up to where the error was located.
    EXPECT_EQ(out.error.substr(0, out.error.find('\n')), c.error);
  }
}

// An answer of 10 MB that is no JSON: the error, its log line and the report quote its first
// KiB and its size, never the whole of it.
TEST_F(NetBackupRun, AnInvalidHugeAnswerIsQuotedCut) {
  Detail5200(Reply::File("error_404.json", 404));
  // 10 << 20 is 10485760 bytes.
  assets_ = Reply::Huge(10 << 20);
  importertest::Outcome out = Run();
  ASSERT_FALSE(out.succeeded);
  // The cut quotation ends with the full size, here "... (10485760 bytes)", so finding this marker
  // proves that the text was shortened and not just missing.
  const std::string marker = "... (" + std::to_string(10 << 20) + " bytes)";
  EXPECT_THAT(out.error, ::testing::HasSubstr(marker));
  // 32 KiB leaves room for the rest of the output but is 320 times smaller than the answer, so a
  // single full quotation would exceed it.
  EXPECT_LT(out.printed.size(), 32u << 10);
  EXPECT_THAT(h_.WhereMentioned(out, marker),
              ::testing::Contains(::testing::StartsWith("log file log_error_")));
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(h_.BaseDir()) / "storage/logs")) {
    // Each log file is measured, since the full answer could end up in another file than the one
    // that holds the marker.
    EXPECT_LT(std::filesystem::file_size(e.path()), 32u << 10) << e.path();
  }
  ASSERT_TRUE(out.report);
  EXPECT_LT(out.report->body.dump().size(), 32u << 10);
}

// A primary server whose tokens arrive already expired (validity 0) and that refuses the
// try-logs of fifty failed jobs for a permission, which a new login does not cure: the run logs
// in at most twice (not once per refusal), and delivers and reports what it delivers and
// reports with day-long tokens.
TEST(NetBackupRefusals, RefusalsThatANewLoginDoesNotCureCostAtMostOneLogin) {
  constexpr int kFailed = 50;
  // A listing without entries; the null "next" tells the client that no page follows.
  constexpr char kEmpty[] = R"({"data":[],"meta":{"pagination":{"next":null}}})";
  const std::string start = "2024-05-01T13:00:00.000Z";
  struct Seen {
    importertest::Outcome out;
    size_t logins = 0;
    size_t tryLogs = 0;
  };
  // Makes a complete run against a fresh hub and server. Only the validity of the tokens differs
  // between calls, so a difference in the results can come from nothing else in the setup.
  auto run = [&](int validity) {
    importertest::Harness h({.tool = "NetBackup", .version = "104",
                             .executor = std::make_shared<NetBackup>(),
                             .testdata = PLV_TEST_DATA_DIR});
    h.Settings({{"api_url", h.Product().Url(kApi)}, {"username", "u"}, {"password", "p"}})
        .ResumeDate("2024-05-01T10:00:00-03:00");
    auto& p = h.Product();
    // The number in the token tells the logins apart: "tok-1" for the first, "tok-2" for the
    // second.
    auto login = [validity](int n) {
      return Reply::Status(201, R"({"token":"tok-)" + std::to_string(n) + R"(","validity":)" +
                                    std::to_string(validity) + "}");
    };
    auto& logins = p.On("POST", Target("/login"), login(1));
    // Together with the first answer this makes 51, enough for one login per refusal. A client
    // that logs in too often therefore gets its tokens and fails on the count below, not on a lack
    // of answers.
    for (int n = 2; n <= kFailed + 1; ++n) logins.Then(login(n));
    p.On("GET", Target("/servicecatalog/slos", {{"page[limit]", {"100"}}}),
         Reply::Status(200, kEmpty));
    p.On("GET",
         Target("/config/policies",
                {{"filter", {"(autoManagedType eq 0) and (policyType ne 'Deployment')"}},
                 {"page[limit]", {"100"}}}),
         Reply::Status(200, kEmpty));
    p.On("GET", Target("/config/retentionlevels"), "retention_levels.json");
    std::string jobs = R"({"data":[)";
    for (int k = 0; k < kFailed; ++k) {
      const std::string id = std::to_string(7000 + k);
      if (k > 0) jobs += ",";
      // Each job, 7000 to 7049, names itself as its parent, so it heads its own family and none is
      // set aside as a waiting child. Status 58 marks it as failed, which is what makes the run
      // ask for its logs.
      jobs += R"({"type":"job","id":")" + id + R"(","attributes":{"jobId":)" + id +
              R"(,"parentJobId":)" + id + R"(,"policyName":"Weekly","jobType":"BACKUP",)"
              R"("kilobytesTransferred":10,"state":"DONE","status":58}})";
      p.On("GET", Target("/admin/jobs/" + id),
           Reply::Status(200, R"({"data":{"type":"job","id":")" + id +
                                  R"(","attributes":{"jobId":)" + id + R"(,"parentJobId":)" + id +
                                  R"(,"jobType":"BACKUP","policyName":"Weekly","scheduleType":)"
                                  R"("FULL","clientName":"client-)" + id +
                                  R"(","status":58,"state":"DONE","retentionLevel":0,)"
                                  R"("startTime":"2024-05-01T14:00:00.000Z",)"
                                  R"("endTime":"2024-05-01T14:05:00.000Z"}}})"));
      // The status is the one an expired token would get, but the text names a permission. The
      // client cannot tell the two apart by the status alone.
      p.On("GET", Target("/admin/jobs/" + id + "/try-logs"),
           Reply::Status(401, R"({"errorCode":9,"errorMessage":"The user is not authorized to )"
                              R"(view this job."})"));
    }
    jobs += R"(],"meta":{"pagination":{"next":null}}})";
    p.On("GET", Target("/admin/jobs", {{"filter", {JobFilter(start, kBackupTypeFilter)}},
                                       {"page[limit]", {"100"}}}),
         Reply::Status(200, jobs));
    p.On("GET", Target("/admin/jobs", {{"filter", {JobFilter(start, kRestoreTypeFilter)}},
                                       {"page[limit]", {"100"}}}),
         Reply::Status(200, kEmpty));
    // The members of a braced list are evaluated from left to right, so the run is over before its
    // logins are counted. Reordering the members of Seen would count them too early.
    Seen seen{h.Run(), p.RequestsTo("POST", Target("/login")).size(), 0};
    for (const auto& r : p.Requests()) {
      if (r.path.ends_with("/try-logs")) ++seen.tryLogs;
    }
    return seen;
  };

  // The reference run: with tokens valid for 86400 seconds, one day, the refusals cause neither a
  // new login nor a second request for the same logs.
  const Seen dayLong = run(86400);
  ASSERT_TRUE(dayLong.out.succeeded) << dayLong.out.printed;
  ASSERT_EQ(dayLong.out.job_sessions.size(), static_cast<size_t>(kFailed));
  EXPECT_EQ(dayLong.logins, 1u);
  EXPECT_EQ(dayLong.tryLogs, static_cast<size_t>(kFailed));

  // Tokens that are expired on arrival invite a new login at each refusal. The results must equal
  // those of the reference run, down to the messages.
  const Seen expired = run(0);
  ASSERT_TRUE(expired.out.succeeded) << expired.out.printed;
  EXPECT_EQ(expired.out.status, dayLong.out.status);
  EXPECT_EQ(expired.out.job_sessions, dayLong.out.job_sessions);
  EXPECT_EQ(expired.out.MessageTexts(), dayLong.out.MessageTexts());
  EXPECT_LE(expired.logins, 2u);  // not 51
  // A resend at most for each request refused with the first token while the tasks ran.
  EXPECT_LE(expired.tryLogs, static_cast<size_t>(kFailed + kMaxTasks));
}

// Lowers the bound to 64 << 10, 65536 bytes, so that an answer of 1 MB exceeds it while the
// replayed files still fit.
class NetBackupSmallBound : public NetBackupRun {
 protected:
  NetBackupSmallBound() : NetBackupRun(64 << 10) {}
};

// One listing answered past the bound ends the first connection's run; the second connection
// of the pass is read, delivered and reported as usual.
TEST_F(NetBackupSmallBound, AnAnswerPastTheBoundEndsOnlyThatConnectionsRun) {
  Detail5200(Reply::File("error_404.json", 404));
  assets_ = Reply::Huge(1 << 20);
  // Both connections ask the same server. The first takes the huge answer, and the second gets the
  // regular assets from the queue, so the order of the connections in Run matters.
  assets_then_ = {"plan_assets.json"};
  const repositories::ToolSetting second = importertest::AddConnection(h_);
  importertest::Outcome out = Run({h_.Connection(), second});
  const std::string assets = h_.Product().Url(Target("/asset-service/workloads/vmware/assets"));
  EXPECT_THAT(out.printed, ::testing::HasSubstr("answer from " + assets +
                                                " is larger than the bound of 65536 bytes"));
  // The pass as a whole succeeds although its first connection failed; the one upload is the
  // second connection's.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.policies, ::testing::Contains(utils::Policy{"gold-plan", "vm-web-01"}));
  EXPECT_FALSE(out.job_sessions.empty());
  // Collects the connection ids of the report calls. The failed connection has to be among them,
  // since its error must reach the hub even though it delivered no data.
  std::vector<std::string> reported;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) reported.push_back(r.connection_id);
  }
  EXPECT_THAT(reported, ::testing::ElementsAre("conn 1", "conn 2"));
}

}  // namespace
}  // namespace netBackupV104
