#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/imports/dellnetworker/dellnetworkerV3/dellnetworker.h"
#include "agent/utils/logs.h"
#include "testsupport/importers/dellnetworkerV3/testing.h"

namespace dellnetworkerV3::endpoints {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using api::testing::Warnings;

class ProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::ClearLogStack(); }
  void TearDown() override { utils::ClearLogStack(); }
};

Job SaveJob(int64_t id, std::string level, std::string client) {
  Job j;
  j.Id = id;
  j.ParentJobId = 1;
  j.RootParentJobId = 1;
  j.Type = "save job";
  j.EndTime = "2024-05-01T14:00:00Z";
  j.Level = std::move(level);
  j.ClientHostname = std::move(client);
  return j;
}

Job Failing(int64_t id, std::string message, std::string end = "2024-05-01T14:00:00Z") {
  Job j = SaveJob(id, "", "");
  j.ClientHostname.reset();
  j.CompletionStatus = "Failed";
  j.Message = std::move(message);
  j.EndTime = std::move(end);
  return j;
}

TEST(ParsePolicyName, JoinsTheNamesThatArePresent) {
  EXPECT_EQ(parsePolicyName("Weekly", "Nightly", "Backup"), "Weekly|Nightly|Backup");
  EXPECT_EQ(parsePolicyName("", "", ""), "Unknown");
  EXPECT_EQ(parsePolicyName("Weekly", "", ""), "Weekly|Unknown");
  EXPECT_EQ(parsePolicyName("", "Nightly", "Clone"), "Nightly|Clone");
}

TEST(GetJobStatus, CompletionStatusElseExitCode) {
  struct Case {
    std::optional<std::string> status;
    int64_t exit;
    std::string want;
  } cases[] = {
      {"", 0, "Succeeded"},       {std::nullopt, 1, "Failed"}, {"Interrupted", 0, "Interrupted"},
      {std::nullopt, 0, "Succeeded"}, {"Succeeded", 3, "Succeeded"},
  };
  for (const auto& c : cases) {
    Job j;
    j.CompletionStatus = c.status;
    j.ExitCode = c.exit;
    EXPECT_EQ(getJobStatus(j), c.want) << c.status.value_or("<absent>") << " " << c.exit;
  }
}

TEST(IsFailureJob, PresentStatusOtherThanSucceededOrNonZeroExit) {
  struct Case {
    std::optional<std::string> status;
    int64_t exit;
    bool want;
  } cases[] = {
      {std::nullopt, 0, false}, {"Succeeded", 0, false}, {"", 0, true},
      {"Failed", 0, true},      {std::nullopt, 2, true}, {"succeeded", 0, true},
  };
  for (const auto& c : cases) {
    Job j;
    j.CompletionStatus = c.status;
    j.ExitCode = c.exit;
    EXPECT_EQ(isFailureJob(j), c.want) << c.status.value_or("<absent>") << " " << c.exit;
  }
}

TEST(ParseSizeToBytes, ScalesTheExactUnits) {
  struct Case {
    std::string unit;
    int64_t value;
    int64_t want;
  } cases[] = {
      {"KB", 3, 3072},         {"kb", 3, 3},           {"MB", 3, 3145728},
      {"Byte", 3, 3},          {"", 7, 7},             {"GB", 2, 2147483648},
      {"TB", 1, 1099511627776}, {"Gb", 2, 2},
  };
  for (const auto& c : cases) {
    auto got = parseSizeToBytes(Size{c.unit, c.value});
    ASSERT_TRUE(got) << c.unit;
    EXPECT_EQ(*got, c.want) << c.unit;
  }
  EXPECT_FALSE(parseSizeToBytes(Size{"TB", int64_t{1} << 40}));
  int64_t total = std::numeric_limits<int64_t>::max() - 1;
  EXPECT_TRUE(addBytes(total, 1));
  EXPECT_FALSE(addBytes(total, 1));
  EXPECT_EQ(total, std::numeric_limits<int64_t>::max());
}

TEST_F(ProcessorsTest, JobLevels) {
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"", "not_defined"},        {"1", "differential"},        {"full", "full"},
      {"Full", "full"},           {"SynthFull", "full"},        {"incr", "incremental"},
      {"Incr", "incremental"},    {"IncrSynthFull", "incremental"},
      {"incr_synth_full", "incremental"}, {"TxnLog", "transactional"},
      {"txnlog", "transactional"}, {"skip", "not_defined"},     {"Skip", "not_defined"},
      {"Manual", "not_defined"},  {"Migration", "not_defined"}, {"migration", "not_defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(getJobLevel(c.word), c.want) << c.word;
  EXPECT_THAT(Warnings(), IsEmpty());

  EXPECT_EQ(getJobLevel("FULL"), "not_defined");
  EXPECT_EQ(getJobLevel("FULL"), "not_defined");
  EXPECT_THAT(Warnings(), ElementsAre("Job level not defined: FULL"));
}

TEST_F(ProcessorsTest, GroupLevelSequences) {
  struct Case {
    std::vector<std::optional<std::string>> levels;
    std::string want;
  } cases[] = {
      {{"full", "incr", "full"}, "incremental"},
      {{"full", "Manual"}, "not_defined"},
      {{std::nullopt, "full", ""}, "full"},
      {{"TxnLog", "full"}, "transactional"},
      {{"skip", "full"}, "full"},
      {{"1", "incr"}, "differential"},
      {{}, "not_defined"},
  };
  for (const auto& c : cases) {
    std::vector<Job> group;
    for (const auto& l : c.levels) {
      Job j = SaveJob(static_cast<int64_t>(group.size()) + 2, "", "");
      j.Level = l;
      group.push_back(j);
    }
    auto data = getBackupJobSessionDataFromJobs(group, SaveJob(1, "", ""));
    EXPECT_EQ(getJobLevel(data.Level), c.want) << ::testing::PrintToString(c.levels);
  }
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(ProcessorsTest, JobTypes) {
  for (const char* t : {"save job", "clone job", "savefs job", "vproxysave job",
                        "backup action job", "bootstrap save job"}) {
    EXPECT_TRUE(isValidImportJobType(t)) << t;
  }
  for (const char* t : {"task job", "recover job", "utility job", "workflow job",
                        "probe action job", "Client push master job", "generic remote command",
                        "Client push to master job", "check connectivity action job"}) {
    EXPECT_FALSE(isValidImportJobType(t)) << t;
  }
  EXPECT_THAT(Warnings(), IsEmpty());
  EXPECT_FALSE(isValidImportJobType("Save Job"));
  EXPECT_FALSE(isValidImportJobType("Save Job"));
  EXPECT_THAT(Warnings(), ElementsAre("Job type not defined: Save Job"));
}

TEST(JobSessionLog, DateMessageAndCuts) {
  auto log = parseJobSessionLog(Failing(5, "disk full", "2024-05-01T10:00:00-03:00"));
  EXPECT_EQ(log, (utils::JobSessionLog{"1714568400", "", "disk full"}));
  EXPECT_EQ(parseJobSessionLog(Failing(5, "", "not a date")),
            (utils::JobSessionLog{"0", "", "PLV-ERROR"}));
  EXPECT_EQ(parseJobSessionLog(Failing(5, std::string(2048, 'x'))).Message, std::string(2048, 'x'));
  EXPECT_EQ(parseJobSessionLog(Failing(5, std::string(2049, 'x'))).Message,
            std::string(2044, 'x') + "...");
}

TEST(JsonTexts, EmptyDuplicatesAndCap) {
  EXPECT_EQ(parseJobSessionAssetsToJsonString({}), "");
  EXPECT_EQ(parseJobSessionLogsToJsonString({}), "");
  EXPECT_EQ(parseJobSessionAssetsToJsonString({{"a<b"}, {"c"}, {"a<b"}}),
            R"([{"name":"a\u003cb"},{"name":"c"}])");
  EXPECT_EQ(parseJobSessionLogsToJsonString({{"1", "", "m"}, {"2", "", "m"}, {"3", "", "n"}}),
            R"([{"date":"1","error_code":"","message":"m"},{"date":"3","error_code":"","message":"n"}])");
  std::vector<utils::JobSessionLog> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({std::to_string(i), "", "m" + std::to_string(i)});
  auto text = parseJobSessionLogsToJsonString(twelve);
  EXPECT_NE(text.find("\"m9\""), std::string::npos);
  EXPECT_EQ(text.find("\"m10\""), std::string::npos);
}

TEST(BackupGroupView, NamesClientsAndLogs) {
  Job workflow;
  workflow.Id = 1;
  workflow.Type = "workflow job";
  workflow.Name = "Weekly";
  workflow.WorkflowName = "Nightly";
  Job action;
  action.Id = 2;
  action.ParentJobId = 1;
  action.RootParentJobId = 1;
  action.Type = "backup action job";
  action.PolicyActionName = "Backup";
  action.CompletionStatus = "Failed";
  Job clone;
  clone.Type = "clone job";
  clone.ClientHostname = "never";
  clone.PolicyActionName = "Clone";
  Job a = SaveJob(3, "full", "srv01");
  a.CompletionStatus = "Failed";
  a.Message = "cannot open";
  Job b = SaveJob(4, "incr", "srv02");
  Job c = SaveJob(5, "full", "srv01");
  c.ExitCode = 1;
  c.Message = "cannot open";
  c.EndTime = "2024-05-01T15:00:00Z";

  auto data = getBackupJobSessionDataFromJobs({workflow, action, clone, a, b, c}, action);
  EXPECT_EQ(data.PolicyName, "Weekly");
  EXPECT_EQ(data.WorkflowName, "Nightly");
  EXPECT_EQ(data.ActionName, "Backup");
  EXPECT_EQ(data.Level, "incr");
  EXPECT_THAT(data.Assets, ElementsAre(utils::JobSessionAsset{"srv01"}, utils::JobSessionAsset{"srv02"},
                                       utils::JobSessionAsset{"srv01"}));
  ASSERT_EQ(data.Logs.size(), 2u);
  EXPECT_EQ(parseJobSessionAssetsToJsonString(data.Assets), R"([{"name":"srv01"},{"name":"srv02"}])");
  // Two failing jobs with one message give one entry, the first.
  EXPECT_EQ(parseJobSessionLogsToJsonString(data.Logs),
            R"([{"date":"1714572000","error_code":"","message":"cannot open"}])");

  // A successful main job keeps no logs; a present empty workflow name still replaces.
  action.CompletionStatus = "Succeeded";
  workflow.WorkflowName = "";
  data = getBackupJobSessionDataFromJobs({workflow, action, a}, action);
  EXPECT_THAT(data.Logs, IsEmpty());
  EXPECT_EQ(data.WorkflowName, "");
}

TEST(BackupGroupView, LogCapAppliesWhileCollecting) {
  Job main = Failing(1, "main failed");
  main.ParentJobId = main.RootParentJobId = 0;
  std::vector<Job> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(Failing(10 + i, "error " + std::to_string(i)));
  auto data = getBackupJobSessionDataFromJobs(eleven, main);
  EXPECT_EQ(data.Logs.size(), 10u);

  std::vector<Job> same;
  for (int i = 0; i < 10; ++i) same.push_back(Failing(10 + i, "same"));
  same.push_back(Failing(30, "other"));
  data = getBackupJobSessionDataFromJobs(same, main);
  EXPECT_EQ(parseJobSessionLogsToJsonString(data.Logs),
            R"([{"date":"1714572000","error_code":"","message":"same"}])");
}

TEST(BackupGroupView, RunOnHostStandsInForMissingClients) {
  Job main;
  main.Type = "save job";
  auto data = getBackupJobSessionDataFromJobs({main}, main);
  EXPECT_THAT(data.Assets, IsEmpty());
  EXPECT_EQ(parseJobSessionAssetsToJsonString(data.Assets), "");
  EXPECT_EQ(parsePolicyName(data.PolicyName, data.WorkflowName, data.ActionName), "Unknown");
  main.RunOnHost = "";
  data = getBackupJobSessionDataFromJobs({main}, main);
  EXPECT_THAT(data.Assets, ElementsAre(utils::JobSessionAsset{""}));
}

TEST(CloneData, SessionsNamesAndExpiration) {
  Job workflow;
  workflow.Type = "workflow job";
  Job named = workflow;
  named.Name = "Weekly";
  Job clone;
  clone.Id = 9;
  clone.Type = "clone job";
  clone.PolicyActionName = "Clone";
  clone.WorkflowName = "Nightly";
  clone.EndTime = "2024-05-01T16:00:00Z";
  clone.ExitCode = 1;
  clone.Message = "clone failed";
  Session saving{"", "Saving", std::nullopt, "srv01"};
  Session cloning{"", "Cloning", Size{"KB", 10}, "ignored"};
  Session sizeless{"", "Cloning", std::nullopt, "ignored"};
  auto data = getCloneJobSessionData(clone, {workflow, named}, {saving, cloning, sizeless});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->PolicyName, "Weekly");
  EXPECT_EQ(data->WorkflowName, "Nightly");
  EXPECT_EQ(data->ActionName, "Clone");
  EXPECT_EQ(data->Size, 10240);
  EXPECT_EQ(data->Level, "full");
  EXPECT_EQ(data->ExpirationAt, "2024-05-01T16:00:00Z");
  EXPECT_THAT(data->Assets, ElementsAre(utils::JobSessionAsset{"srv01"}));
  ASSERT_EQ(data->Logs.size(), 1u);
  EXPECT_EQ(data->Logs[0].Message, "clone failed");
}

TEST(ProtectionGroups, AssetLookupByWorkItemType) {
  auto group = [](std::string type, std::optional<std::vector<std::string>> items,
                  std::optional<std::vector<std::string>> uuids = std::nullopt) {
    ProtectionGroup g;
    g.WorkItemType = std::move(type);
    g.WorkItems = std::move(items);
    if (uuids) g.VmwareWorkItemSelection = VmwareWorkItemSelection{*uuids};
    return g;
  };
  using L = AssetLookup;
  EXPECT_EQ(assetLookupOf(group("Client", std::nullopt)), L::kClients);
  EXPECT_EQ(assetLookupOf(group("Client", std::vector<std::string>{"a"})), L::kClients);
  EXPECT_EQ(assetLookupOf(group("Client", std::vector<std::string>{})), L::kNone);
  EXPECT_EQ(assetLookupOf(group("VMware", std::nullopt)), L::kNone);
  EXPECT_EQ(assetLookupOf(group("VMware", std::nullopt, std::vector<std::string>{})), L::kNone);
  EXPECT_EQ(assetLookupOf(group("VMware", std::nullopt, std::vector<std::string>{"u"})), L::kVMs);
  EXPECT_EQ(assetLookupOf(group("NASDevice", std::nullopt)), L::kNone);
  EXPECT_EQ(assetLookupOf(group("NASDevice", std::vector<std::string>{"nas1"})), L::kNASDevices);
  EXPECT_EQ(assetLookupOf(group("client", std::nullopt)), L::kNone);
  EXPECT_EQ(assetLookupOf(group("Oracle", std::vector<std::string>{"a"})), L::kNone);
}

TEST(ConvertDateToApiFormat, UtcWithZ) {
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00-03:00").value(), "2024-05-01T13:00:00Z");
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T13:00:00.123Z").value(), "2024-05-01T13:00:00Z");
  EXPECT_FALSE(convertDateToApiFormat("2024-05-01 10:00:00"));
}

}  // namespace
}  // namespace dellnetworkerV3::endpoints
