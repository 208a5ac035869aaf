#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/imports/netBackup/netBackupV104/families.h"
#include "agent/imports/netBackup/netBackupV104/steps.h"

namespace netBackupV104 {
namespace {

jobSessionListData Job(uint64_t id, uint64_t parent, uint64_t kb, std::string policy = "Daily") {
  jobSessionListData d;
  d.Id = std::to_string(id);
  d.Attributes = {id, std::move(policy), parent, kb, "DONE", std::nullopt};
  return d;
}

std::vector<uint64_t> Ids(const std::vector<jobSessionListData>& v) {
  std::vector<uint64_t> out;
  for (const auto& d : v) out.push_back(d.Attributes.JobId);
  return out;
}

TEST(JobFamilies, ParentsOrphansAndSizes) {
  struct Case {
    const char* name;
    std::vector<jobSessionListData> list;
    std::vector<uint64_t> orphans;
    uint64_t first_parent_size;
  };
  const std::vector<Case> cases = {
      {"P, C of P, G of C", {Job(1, 0, 100), Job(2, 1, 50), Job(3, 2, 25)}, {}, 175},
      {"self-parent", {Job(1, 1, 10), Job(2, 1, 5)}, {}, 15},
      {"orphan chain", {Job(1, 0, 1), Job(5, 4, 2), Job(6, 5, 3)}, {5, 6}, 1},
      {"child of *NULL* parent", {Job(1, 0, 1, "*NULL*"), Job(2, 1, 2)}, {}, 3},
      {"loop", {Job(1, 0, 1), Job(7, 8, 1), Job(8, 7, 1)}, {7, 8}, 1},
      {"job listed twice", {Job(1, 0, 100), Job(2, 1, 50), Job(2, 1, 60)}, {}, 160},
  };
  for (const auto& c : cases) {
    JobList list(c.list);
    EXPECT_EQ(Ids(list.Orphans()), c.orphans) << c.name;
    auto parents = list.Parents();
    ASSERT_FALSE(parents.empty()) << c.name;
    EXPECT_EQ(list.FamilyOf(parents[0]).size, c.first_parent_size) << c.name;
  }
}

TEST(JobFamilies, StoredRowsJoinOncePerJob) {
  struct Case {
    const char* name;
    std::vector<StoredRow> rows;
    uint64_t size;
    std::vector<int64_t> consumed;
  };
  // Family: parent 1 (100 KB) with listed child 2 (50 KB).
  const std::vector<Case> cases = {
      {"child of the parent", {{10, Job(3, 1, 25)}}, 175, {10}},
      {"child of a member", {{10, Job(3, 2, 25)}}, 175, {10}},
      {"grandchild through a stored row", {{11, Job(4, 3, 5)}, {10, Job(3, 1, 25)}}, 180, {10, 11}},
      {"job came back in the list", {{10, Job(2, 1, 50)}}, 150, {10}},
      {"two rows of one job", {{10, Job(3, 1, 25)}, {12, Job(3, 1, 26)}}, 175, {10, 12}},
      {"unrelated row", {{10, Job(9, 8, 25)}}, 150, {}},
  };
  for (const auto& c : cases) {
    JobList list({Job(1, 0, 100), Job(2, 1, 50)});
    Family f = list.FamilyOf(list.Parents()[0]);
    StoredRows(c.rows).Join(f, true);
    EXPECT_EQ(f.size, c.size) << c.name;
    EXPECT_EQ(f.rows, c.consumed) << c.name;
  }
}

TEST(JobFamilies, StoredFormByteForByte) {
  EXPECT_EQ(Job(4711, 4700, 50).ToString(),
            R"({"id":"4711","attributes":{"jobId":4711,"policyName":"Daily","parentJobId":4700,)"
            R"("kilobytesTransferred":50,"state":"DONE","logs":null}})");
  auto d = Job(1, 2, 3, "<&>");
  d.Attributes.Logs = tryLogsResponse{{{"9", {{{"m", "", "2024-05-01T10:00:00.000Z"}}}}}};
  EXPECT_EQ(d.ToString(),
            R"({"id":"1","attributes":{"jobId":1,"policyName":"\u003c\u0026\u003e",)"
            R"("parentJobId":2,"kilobytesTransferred":3,"state":"DONE","logs":{"data":[{"id":"9",)"
            R"("attributes":{"tryLogEntries":[{"message":"m","timestamp":"2024-05-01T10:00:00.000Z"}]}}]}}})");
}

TEST(JobSessionSteps, LogsLevelsAndDates) {
  tryLogsResponse many;
  many.Data.push_back({});
  for (int i = 0; i < 25; ++i) {
    many.Data[0].Attributes.TryLogEntries.push_back(
        {std::string(i == 0 ? 3000 : 1, 'x'), "Error", "2024-05-01T10:00:00.000Z"});
  }
  std::string logs = extractErrorLogs({&many}, 7);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '{'), 10);
  EXPECT_NE(logs.find(std::string(2044, 'x') + "...\""), std::string::npos);
  EXPECT_EQ(extractErrorLogs({}, 7),
            std::string(R"([{"date":"7","error_code":"Unknown","message":")") +
                kFallbackLogMessage + "\"}]");
  bool unknown = false;
  EXPECT_EQ(getJobLevel("CUMULATIVE_INCREMENTAL", unknown), "incremental");
  EXPECT_EQ(getJobLevel("", unknown), "not_defined");
  EXPECT_FALSE(unknown);
  EXPECT_EQ(getJobLevel("ODD", unknown), "not_defined");
  EXPECT_TRUE(unknown);
  EXPECT_EQ(getJobType("SNAPREPLICATE", unknown), "replication");
  EXPECT_EQ(getJobType("DQTS", unknown), "DQTS");
  EXPECT_TRUE(unknown);
  EXPECT_EQ(*convertDateToApiFormat("2024-05-01T10:00:00-03:00"), "2024-05-01T13:00:00.000Z");
  EXPECT_EQ(*convertDateToApiFormat("2024-05-01T10:00:00.123456Z"), "2024-05-01T10:00:00.123Z");
  EXPECT_FALSE(convertDateToApiFormat("yesterday"));
  jobSessionResponse dq;
  dq.Type = "DQTS";
  EXPECT_FALSE(convertJobSession(dq)->has_value());
  jobSessionResponse bad;
  bad.Type = "BACKUP";
  bad.StartTime = "2024-05-01T10:00:00Z";
  EXPECT_FALSE(convertJobSession(bad));
}

}  // namespace
}  // namespace netBackupV104
