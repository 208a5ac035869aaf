#include "agent/imports/acronis/acronisV1/api/endpoints/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/imports/acronis/acronisV1/api/dates.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "base/json/json.h"

namespace acronisV1::endpoints {
namespace {

using ::testing::HasSubstr;
using utils::JobSessionLog;

std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

Task TaskOf(std::string_view text) {
  auto task = json::Unmarshal<Task>(text);
  EXPECT_TRUE(task) << task.error().Text();
  return task.value_or(Task{});
}

TEST(AcronisDates, ConvertsRfc3339) {
  EXPECT_EQ(api::ConvertApiDateToTimestamp("2024-05-01T13:00:00Z").value_or(-1), 1714568400);
  EXPECT_EQ(api::ConvertApiDateToTimestamp("2024-05-01T10:00:00.999999-03:00").value_or(-1),
            1714568400);
  EXPECT_FALSE(api::ConvertApiDateToTimestamp("2024-05-01T13:00:00"));
  EXPECT_FALSE(api::ConvertApiDateToTimestamp("yesterday"));
  EXPECT_EQ(api::convertDateToApiFormat("2024-05-01T10:00:00-03:00").value_or(""),
            "2024-05-01T13:00:00Z");
  EXPECT_EQ(api::convertDateToApiFormat("2024-05-02T09:50:00-03:00").value_or(""),
            "2024-05-02T12:50:00Z");
  EXPECT_FALSE(api::convertDateToApiFormat("2024-05-02 09:50:00"));
}

TEST(AcronisJobType, Table) {
  struct Case {
    std::string policyType;
    bool replicationPlan;
    std::string want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"backup", false, "backup", false},
      {"BACKUP", false, "backup", false},
      {"policy.backup.azure", false, "backup", false},
      {"policy.backup.machine", false, "backup", false},
      {"replicate", false, "replication", false},
      {"Replicate", false, "replication", false},
      {"archive", false, "backup", true},
      {"Policy.Backup.Azure", false, "backup", true},  // "backup" is looked for in exact case
      {"", false, "backup", true},
      {"archive", true, "replication", false},
      {"backup", true, "replication", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policyType + (c.replicationPlan ? " (replication plan)" : ""));
    utils::ClearLogStack();
    Task task;
    task.Policy.Type = c.policyType;
    task.Context.Persistent.IsReplicationPlan = c.replicationPlan;
    EXPECT_EQ(resolveJobType(task), c.want);
    if (c.warns) {
      EXPECT_EQ(Warnings(), std::vector<std::string>{"Job type not defined: " + c.policyType});
    } else {
      EXPECT_TRUE(Warnings().empty());
    }
  }
  // One warning per distinct type, however many tasks carry it.
  utils::ClearLogStack();
  Task archive;
  archive.Policy.Type = "archive";
  resolveJobType(archive);
  resolveJobType(archive);
  EXPECT_EQ(Warnings().size(), 1u);
  utils::ClearLogStack();
}

TEST(AcronisJobType, ReadsTheReplicationFlagFromTheTask) {
  Task task = TaskOf(
      R"({"id":1,"policy":{"type":"policy.backup.machine"},"context":{"Persistent":{"IsReplicationPlan":true}}})");
  EXPECT_EQ(resolveJobType(task), "replication");
}

TEST(AcronisLogs, SourceOfATasksEntries) {
  struct Case {
    std::string json;
    LogSource want;
  };
  const std::vector<Case> cases = {
      {R"({"result":{"code":"ok"}})", LogSource::kNone},
      {R"({"result":{"code":"OK","error":{"code":"X","debug":{"msg":"m"}}}})", LogSource::kNone},
      {R"({"result":{"code":"Ok"}})", LogSource::kNone},
      {R"({"result":{"code":"error","error":{"code":"X","debug":{"msg":"m"}}}})",
       LogSource::kResultError},
      {R"({"result":{"code":"warning"}})", LogSource::kActivities},
      {R"({"result":{"code":"error","error":null}})", LogSource::kActivities},
      {R"({})", LogSource::kActivities},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JobSessionProcessor::LogSourceOf(TaskOf(c.json)), c.want);
  }
}

TEST(AcronisLogs, ResultErrorEntry) {
  Task task = TaskOf(
      R"({"result":{"code":"error","error":{"code":"DiskFull","debug":{"msg":"no space left"}}}})");
  EXPECT_EQ(JobSessionProcessor::ResultErrorLog(task, 1714568400),
            (JobSessionLog{"1714568400", "DiskFull", "no space left"}));
  // An empty debug message becomes the error's code in the session's text.
  Task bare = TaskOf(R"({"result":{"code":"error","error":{"code":"DiskFull"}}})");
  EXPECT_EQ(JobSessionProcessor::LogsText({JobSessionProcessor::ResultErrorLog(bare, 5)}),
            R"([{"date":"5","error_code":"DiskFull","message":"DiskFull"}])");
}

TEST(AcronisLogs, ActivityPageEntries) {
  auto page = json::Unmarshal<ActivityResponse>(R"({"items":[
      {"id":1,"createdAt":"2024-05-01T13:00:00.5Z","result":{"code":"warning","warnings":[
        {"code":"W1","debug":{"msg":"first"}},{"code":"W2","debug":{"msg":"second"}}]}},
      {"id":2,"createdAt":"not a date","result":{"code":"ok"}},
      {"id":3,"createdAt":"2024-05-01T13:00:10+00:00","result":{"code":"warning","warnings":[
        {"code":"W3","debug":{"msg":""}}]}}]})");
  ASSERT_TRUE(page) << page.error().Text();
  auto logs = JobSessionProcessor::ActivityLogs(*page);
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_EQ(*logs, (std::vector<JobSessionLog>{{"1714568400", "W1", "first"},
                                               {"1714568400", "W2", "second"},
                                               {"1714568410", "W3", ""}}));

  auto bad = json::Unmarshal<ActivityResponse>(
      R"({"items":[{"id":1,"createdAt":"2024-05-01 13:00","result":{"warnings":[{"code":"W"}]}}]})");
  ASSERT_TRUE(bad);
  auto failed = JobSessionProcessor::ActivityLogs(*bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("Path: imports/acronis/acronisV1/"));
}

TEST(AcronisLogs, LogsTextRules) {
  auto entry = [](int i, std::string message = "") {
    return JobSessionLog{std::to_string(i), "C" + std::to_string(i), std::move(message)};
  };
  EXPECT_EQ(JobSessionProcessor::LogsText({}), "");

  // Twelve entries: the last ten remain.
  std::vector<JobSessionLog> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(entry(i, "m" + std::to_string(i)));
  auto kept = json::Unmarshal<std::vector<JobSessionLog>>(JobSessionProcessor::LogsText(twelve));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 10u);
  EXPECT_EQ(kept->front().Message, "m3");
  EXPECT_EQ(kept->back().Message, "m12");

  // Message lengths at and around the limit.
  struct Case {
    size_t length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {3000, std::string(2044, 'x') + "..."},
      {2049, std::string(2044, 'x') + "..."},
      {2048, std::string(2048, 'x')},
      {2047, std::string(2047, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto out = json::Unmarshal<std::vector<JobSessionLog>>(
        JobSessionProcessor::LogsText({entry(1, std::string(c.length, 'x'))}));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].Message, c.want);
  }

  // An empty message is replaced by its code; the JSON keeps every key, escapes included.
  EXPECT_EQ(JobSessionProcessor::LogsText({entry(7), JobSessionLog{"8", "", "a<b & c"}}),
            R"([{"date":"7","error_code":"C7","message":"C7"},)"
            R"({"date":"8","error_code":"","message":"a\u003cb \u0026 c"}])");
}

TEST(AcronisJobSessions, RecordFromTask) {
  Task task = TaskOf(R"({
    "id": 9187, "type": "backup", "state": "completed",
    "enqueuedAt": "2024-05-01T13:05:00.123456Z", "completedAt": "2024-05-01T13:20:30Z",
    "result": {"code": "error", "error": {"code": "DiskFull", "debug": {"msg": "no space"}}},
    "policy": {"id": "p1", "type": "policy.backup.machine", "name": "Daily servers"},
    "resource": {"id": "r1", "name": "SRV"},
    "progress": {"bytesSaved": 123456789, "bytesProcessed": 5}})");
  auto session = JobSessionProcessor::ToJobSession(
      task, {JobSessionProcessor::ResultErrorLog(task, 1714568700)});
  ASSERT_TRUE(session) << session.error().Text();
  utils::JobSession want;
  want.PolicyName = "Daily servers";
  want.Status = "error";
  want.StartTime = 1714568700;
  want.EndTime = 1714569630;
  want.Size = "123456789";
  want.SessionId = "9187";
  want.Level = "not_defined";
  want.ExpirationAt = 1714569630;
  want.Type = "backup";
  want.Assets = R"([{"name":"SRV"}])";
  want.Logs = R"([{"date":"1714568700","error_code":"DiskFull","message":"no space"}])";
  EXPECT_EQ(*session, want);
}

TEST(AcronisJobSessions, AssetsAndSizes) {
  struct Case {
    std::string json;
    std::string assets;
    std::string sessionSize;
    std::string restoreSize;
  };
  const std::vector<Case> cases = {
      {R"({"resource":{"name":"SRV"},"progress":{"bytesSaved":10,"bytesProcessed":20}})",
       R"([{"name":"SRV"}])", "10", "20"},
      {R"({"resource":{"name":"A&B"}})", R"([{"name":"A\u0026B"}])", "0", "0"},
      {R"({"resource":{"id":"r1","name":""},"progress":{"bytesSaved":0}})", "", "0", "0"},
      {R"({"progress":{"bytesSaved":null,"bytesProcessed":7}})", "", "0", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Task task = TaskOf(c.json);
    task.EnqueuedAt = "2024-05-01T13:00:00Z";
    task.CompletedAt = "2024-05-01T14:00:00Z";
    auto session = JobSessionProcessor::ToJobSession(task, {});
    ASSERT_TRUE(session) << session.error().Text();
    EXPECT_EQ(session->Assets, c.assets);
    EXPECT_EQ(session->Size, c.sessionSize);
    EXPECT_EQ(session->Logs, "");
    auto restore = RestoreProcessor::ToRestore(task);
    ASSERT_TRUE(restore) << restore.error().Text();
    EXPECT_EQ(restore->Size, c.restoreSize);
  }
}

TEST(AcronisJobSessions, BadTaskTimes) {
  Task task = TaskOf(R"({"id":1,"enqueuedAt":"2024-05-01T13:00:00","completedAt":"2024-05-01T14:00:00Z"})");
  auto session = JobSessionProcessor::ToJobSession(task, {});
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Text(), ::testing::Not(HasSubstr("Path:")));

  task.EnqueuedAt = "2024-05-01T13:00:00Z";
  task.CompletedAt = "05/01/2024 14:00";
  auto restore = RestoreProcessor::ToRestore(task);
  ASSERT_FALSE(restore);
  EXPECT_THAT(restore.error().Text(), HasSubstr("Path: imports/acronis/acronisV1/"));
  EXPECT_THAT(restore.error().Text(), HasSubstr("Debug Data:\n\"05/01/2024 14:00\""));
}

TEST(AcronisRestores, RecordFromTask) {
  Task task = TaskOf(R"({
    "id": 77, "enqueuedAt": "2024-05-01T09:00:00-03:00", "completedAt": "2024-05-01T12:30:00Z",
    "result": {"code": "ok"}, "policy": {"type": "recovery", "name": "Recovery"},
    "progress": {"bytesSaved": 1, "bytesProcessed": 4096}})");
  auto restore = RestoreProcessor::ToRestore(task);
  ASSERT_TRUE(restore) << restore.error().Text();
  EXPECT_EQ(*restore, (utils::RestoreEvidence{"77", 1714564800, 1714566600, "ok", "4096"}));
}

TEST(AcronisPolicies, PairsFromAPage) {
  auto page = json::Unmarshal<PolicyResponse>(R"({"items":[
    {"policy":[{"id":"p1","type":"policy.backup.machine","name":"Servers"},
               {"id":"p1a","type":"policy.protection.total","name":"ignored"}],
     "context":{"items":["r1","r2","r3"]}},
    {"policy":[{"id":"p2","type":"policy.backup.machine","name":"No context"}]},
    {"policy":[{"id":"p3","type":"policy.backup.machine","name":"Empty context"}],
     "context":{"items":[]}},
    {"policy":[],"context":{"items":["r1"]}},
    {"policy":[{"id":"p4","type":"policy.backup.machine","name":"Again"}],
     "context":{"items":["r2","gone","r1","gone"]}}]})");
  ASSERT_TRUE(page) << page.error().Text();

  std::vector<std::string> asked;
  ResourceLookup lookup = [&](const std::string& id) -> utils::Result<std::string> {
    asked.push_back(id);
    if (id == "gone") return std::string();  // the product no longer knows it
    return "name-" + id;
  };
  ResourceNameCache cache;
  auto policies = PolicyProcessor::ToPolicies(*page, cache, lookup);
  ASSERT_TRUE(policies) << policies.error().Text();
  EXPECT_EQ(*policies, (std::vector<utils::Policy>{{"Servers", "name-r1"},
                                                   {"Servers", "name-r2"},
                                                   {"Servers", "name-r3"},
                                                   {"Again", "name-r2"},
                                                   {"Again", ""},
                                                   {"Again", "name-r1"},
                                                   {"Again", ""}}));
  // Known names are asked once; an empty name is asked again.
  EXPECT_EQ(asked, (std::vector<std::string>{"r1", "r2", "r3", "gone", "gone"}));
}

TEST(AcronisPolicies, LookupFailureEndsThePage) {
  auto page = json::Unmarshal<PolicyResponse>(
      R"({"items":[{"policy":[{"name":"P"}],"context":{"items":["r1"]}}]})");
  ASSERT_TRUE(page);
  ResourceNameCache cache;
  auto policies = PolicyProcessor::ToPolicies(
      *page, cache, [](const std::string&) -> utils::Result<std::string> {
        return utils::Fail("lookup refused");
      });
  ASSERT_FALSE(policies);
  EXPECT_THAT(policies.error().Text(), HasSubstr("Error: lookup refused\nPath: imports/"));
}

TEST(AcronisTypes, WrongTypesNameTheKey) {
  auto task = json::Unmarshal<TaskResponse>(R"({"items":[{"id":"12"}]})");
  ASSERT_FALSE(task);
  EXPECT_THAT(task.error().Text(), HasSubstr("items[0].id"));
}

}  // namespace
}  // namespace acronisV1::endpoints
