// The processors as functions of decoded rows, with a scripted client for what they ask.
#include "agent/imports/avamar/avamarV19/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/utils/convert.h"
#include "base/utils/clock.h"

namespace avamarV19 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 2024-05-02 12:00:00 UTC.
constexpr int64_t kNow = 1714651200;

// Answers from maps; a missing key is the error "no <what> <id>". Every call is recorded.
class FakeClient final : public Client {
 public:
  std::map<std::string, datasetResponse> datasets;
  std::map<std::string, std::vector<assetItem>> members;
  std::map<std::string, GroupResponse> groups;
  std::map<std::string, std::string> logs;
  std::map<std::string, std::string> errorLogs;
  std::vector<std::string> calls;

  utils::Result<std::vector<assetItem>> GetAssets(const std::string& id) override {
    return Find(members, "members", id);
  }
  utils::Result<datasetResponse> GetDataset(const std::string& id) override {
    return Find(datasets, "dataset", id);
  }
  utils::Result<GroupResponse> GetGroup(const std::string& id) override {
    return Find(groups, "group", id);
  }
  utils::Result<std::string> GetJobSessionErrorLogs(const std::string& id) override {
    return Find(errorLogs, "logs", id);
  }
  utils::Result<std::string> GetJobSessionLog(const std::string& id) override {
    return Find(logs, "log", id);
  }
  utils::Result<JobSessionRows> GetJobSessions(const std::string&, const std::string&) override {
    return utils::Fail("not used");
  }
  utils::Result<std::vector<policyItem>> GetPolicies() override { return utils::Fail("not used"); }
  utils::Result<std::vector<restoreItem>> GetRestores(const std::string&,
                                                      const std::string&) override {
    return utils::Fail("not used");
  }

 private:
  template <class T>
  utils::Result<T> Find(const std::map<std::string, T>& m, const std::string& what,
                        const std::string& id) {
    calls.push_back(what + " " + id);
    auto it = m.find(id);
    if (it == m.end()) return utils::Fail("no " + what + " " + id);
    return it->second;
  }
};

std::vector<StatusCodeType> Table() {
  auto table = parseStatusCodes();
  EXPECT_TRUE(table) << table.error().Text();
  return table ? *table : std::vector<StatusCodeType>{};
}

TEST(AvamarStatusTable, LabelsByCode) {
  const auto table = Table();
  EXPECT_EQ(table.size(), 49u);
  struct Case {
    int64_t code;
    const char* want;
  } cases[] = {
      {31059, "31059 - Rejected"},
      {1, "30998 - Unknown"},
      {-2, "Partial Repl. & Completed w/Exception"},
      {30000, "30000 - Completed"},
      {30005, "30005 - Completed w/Exception(s)"},
      {30998, "30998 - Unknown"},
      {31103, "31103 - Verify Login Failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveStatusCode(table, c.code), c.want) << c.code;
  // The last entry of a code wins.
  EXPECT_EQ(resolveStatusCode({{7, "first"}, {7, "second"}}, 7), "second");
  EXPECT_EQ(resolveStatusCode({}, 7), "30998 - Unknown");
}

TEST(AvamarNames, PolicyNames) {
  EXPECT_EQ(resolvePolicyName("/", "Daily"), "/Daily");
  EXPECT_EQ(resolvePolicyName("/clients", "Daily"), "/clients/Daily");
  EXPECT_EQ(resolvePolicyName("", "Daily"), "/Daily");
  EXPECT_EQ(resolvePolicyName("/clients/", "Daily"), "/clients//Daily");
}

TEST(AvamarLevels, FromBackupLog) {
  struct Case {
    const char* log;
    const char* want;
  } cases[] = {
      {"", "incremental"},
      {"backup completed", "incremental"},
      {R"(<flag value="differential" name="backup-type"/>)", "differential"},
      {R"(<flag value="differential_full" name="backup-type"/>)", "differential"},
      {R"(<flag value="differential" name="brtype"/>)", "differential"},
      {R"(<flag value="differential_full" name="brtype"/>)", "differential"},
      // The inner quotes belong to the markers.
      {R"(value=differential name=backup-type)", "incremental"},
      {R"(Promoting backup level to full <flag value="differential" name="brtype"/>)", "full"},
      {"avtar Info: Promoting backup level to full", "full"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveJobLevel(c.log), c.want) << c.log;
}

TEST(AvamarAssets, ClientOrHypervMachines) {
  const std::string log =
      "<flag name=\"x\" value=\"y\"/>\n"
      "2024-05-01 avhypervvss Info: target[0]=vm-sql-01<br>"
      "target[1]=vm web & 02</br>target[12]=vm-sql-01<";
  struct Case {
    const char* name;
    std::string client;
    int64_t plugin;
    std::string log;
    std::string want;
  } cases[] = {
      {"plain client", "srv-01", 1001, log, R"([{"name":"srv-01"}])"},
      {"client with &", "a&b", 1001, "", R"([{"name":"a\u0026b"}])"},
      {"Hyper-V 3032, machines in order, duplicates kept", "hv-host", 3032, log,
       R"([{"name":"vm-sql-01"},{"name":"vm web \u0026 02"},{"name":"vm-sql-01"}])"},
      {"Hyper-V 3033", "hv-host", 3033, "target[3]=vm-3", R"([{"name":"vm-3"}])"},
      {"Hyper-V without log", "hv-host", 3032, "", ""},
      {"Hyper-V, log names no machine", "hv-host", 3033, "target[x]=vm", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveAsset(c.client, c.plugin, c.log), c.want) << c.name;
  }
}

TEST(AvamarLogs, PartsAndEntries) {
  const std::string exact(2048, 'e');
  // A part holds 255 words of seven letters, so 2905 words make twelve parts.
  std::string twelve;
  for (int word = 0; word < 11 * 255 + 100; ++word) twelve += "abcdefg ";
  const std::string huge = [] {
    std::string s;
    while (s.size() < 100 * 1024) s += "exception ";
    return s;
  }();

  auto entries = [](const std::string& json) {
    auto v = json::Unmarshal<std::vector<utils::JobSessionLog>>(json);
    EXPECT_TRUE(v) << json;
    return v ? *v : std::vector<utils::JobSessionLog>{};
  };

  // The error text wins over the summaries.
  EXPECT_EQ(resolveLogs("disk <full> & failing", "Failed", "err", 10019, "1714573200"),
            R"([{"date":"1714573200","error_code":"10019","message":"disk \u003cfull\u003e \u0026 failing"}])");
  // Without error text: the summaries joined by a blank.
  EXPECT_EQ(resolveLogs("", "Activity failed", "client error", 1, "5"),
            R"([{"date":"5","error_code":"1","message":"Activity failed client error"}])");
  // Empty summaries give one entry holding a blank.
  EXPECT_EQ(resolveLogs("", "", "", 0, "5"), R"([{"date":"5","error_code":"0","message":" "}])");

  auto whole = entries(resolveLogs(exact, "", "", 3, "9"));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].Message, exact);

  auto split = utils::SplitStringIntoParts(twelve, 2048);
  ASSERT_EQ(split.size(), 12u);
  auto kept = entries(resolveLogs(twelve, "", "", 3, "9"));
  ASSERT_EQ(kept.size(), 10u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].Message, split[i]);

  auto big = entries(resolveLogs(huge, "", "", 3, "9"));
  EXPECT_EQ(big.size(), 10u);
  for (const auto& e : big) EXPECT_LE(e.Message.size(), 2048u);

  // A text of white space only over the limit keeps no part.
  EXPECT_EQ(resolveLogs(std::string(3000, ' '), "", "", 3, "9"), "[]");
}

TEST(AvamarReplications, SubSessionWids) {
  EXPECT_TRUE(isReplicationSubSession("MOD-1714572000#2"));
  EXPECT_TRUE(isReplicationSubSession("#12"));
  EXPECT_FALSE(isReplicationSubSession("MOD-1714572000#"));
  EXPECT_FALSE(isReplicationSubSession("MOD-1714572000#2a"));
  EXPECT_FALSE(isReplicationSubSession("MOD-1714572000#2\n"));
  EXPECT_FALSE(isReplicationSubSession("MOD-1714572000"));
  EXPECT_TRUE(isHypervPlugin(3032));
  EXPECT_TRUE(isHypervPlugin(3033));
  EXPECT_FALSE(isHypervPlugin(3034));
  EXPECT_FALSE(isHypervVM(""));
  EXPECT_FALSE(isHypervVM("ALL"));
  EXPECT_TRUE(isHypervVM("all"));
}

TEST(AvamarPolicies, TargetsThenMembers) {
  FakeClient client;
  client.datasets["ds-hv"] = {"Hyper-V set", {}, {{"vm-a", 3032}, {"ALL", 3033}, {"", 3032}, {"C:/", 1001}}};
  client.datasets["ds-files"] = {"Files", {}, {{"C:/", 1001}}};
  client.datasets["ds-all"] = {"All VMs", {}, {{"ALL", 3032}}};
  client.members["g1"] = {{"hv-host-1", "CLIENT", {3032}}, {"hv-host-2", "CLIENT", {3032}}};
  client.members["g2"] = {};
  client.members["g3"] = {};
  client.members["g4"] = {};
  const std::vector<policyItem> groups = {
      {"g1", "HyperV", "/", "ds-hv", "REGULAR"},
      {"g2", "Empty", "/clients", "ds-files", "REGULAR"},
      {"g3", "HvOnly", "/", "ds-hv", "REPLICATE"},
      {"g4", "AllOnly", "/", "ds-all", "REGULAR"},
  };
  auto got = GetPolicyProcessor(client)->ProcessPolicies(groups);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, ElementsAreArray(std::vector<utils::Policy>{
                        {"/HyperV", "vm-a"},
                        {"/HyperV", "hv-host-1"},
                        {"/HyperV", "hv-host-2"},
                        {"/clients/Empty", ""},
                        {"/HvOnly", "vm-a"},
                        {"/AllOnly", ""},
                    }));
  EXPECT_THAT(client.calls, ElementsAre("dataset ds-hv", "members g1", "dataset ds-files",
                                        "members g2", "dataset ds-hv", "members g3",
                                        "dataset ds-all", "members g4"));

  FakeClient failing;
  failing.datasets["ds-files"] = {};
  auto err = GetPolicyProcessor(failing)->ProcessPolicies({{"g9", "X", "/", "ds-files", "REGULAR"}});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "no members g9");
}

backupItem Backup(int64_t status, std::string start, std::string session, int64_t plugin = 1001,
                  std::string expiration = "2024-06-30 23:00:00+02") {
  backupItem b;
  b.statusCode = status;
  b.errorCode = status == SuccessStatusCode ? 0 : 10019;
  b.startDateTime = std::move(start);
  b.endDateTime = "2024-05-02T10:00:00.000Z";  // 1714644000
  b.client = "srv-01";
  b.domain = "/clients";
  b.group = "Daily";
  b.pluginNumber = plugin;
  b.expirationAt = std::move(expiration);
  b.size = 5368709120;
  b.sessionId = std::move(session);
  b.statusCodeSummary = "Activity failed";
  b.errorCodeSummary = "client error";
  return b;
}

class AvamarSessionsTest : public ::testing::Test {
 protected:
  AvamarSessionsTest() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {}

  utils::Result<std::vector<utils::JobSession>> Run(const std::vector<backupItem>& backups,
                                                    const std::vector<replicationItem>& repl) {
    return GetJobSessionProcessor(client_, Table(), &clock_)->ProcessJobSessions(backups, repl);
  }

  utils::FakeClock clock_;
  FakeClient client_;
};

TEST_F(AvamarSessionsTest, Backups) {
  // 2024-05-01T10:00:00Z is 26 h before now; 2024-04-29T11:00:00Z is 73 h before.
  client_.logs["s-ok"] = R"(<flag value="differential" name="brtype"/>)";
  client_.logs["s-fail"] = "";
  client_.logs["s-hv"] = "Promoting backup level to full\ntarget[0]=vm-a<br>target[1]=vm-b<";
  client_.errorLogs["s-fail"] = "";
  client_.errorLogs["s-hv"] = "VSS writer failed";
  client_.errorLogs["s-old"] = "";
  const std::vector<backupItem> backups = {
      Backup(30000, "2024-05-01T10:00:00.000Z", "s-ok"),
      Backup(30999, "2024-05-01T10:00:00.000Z", "s-fail", 1001, "No End Date"),
      Backup(30005, "2024-04-29T12:00:00.000Z", "s-hv", 3032),
      Backup(30999, "2024-04-29T11:00:00.000Z", "s-old", 3033),
  };
  auto got = Run(backups, {});
  ASSERT_TRUE(got) << got.error().Text();
  const std::vector<utils::JobSession> want = {
      {"/clients/Daily", "30000 - Completed", 1714557600, 1714644000, "5368709120", "s-ok",
       "differential", 1719781200, "backup", R"([{"name":"srv-01"}])", ""},
      {"/clients/Daily", "30999 - Failed", 1714557600, 1714644000, "5368709120", "s-fail",
       "incremental", kNow + 876000LL * 3600, "backup", R"([{"name":"srv-01"}])",
       R"([{"date":"1714644000","error_code":"10019","message":"Activity failed client error"}])"},
      {"/clients/Daily", "30005 - Completed w/Exception(s)", 1714392000, 1714644000, "5368709120",
       "s-hv", "full", 1719781200, "backup", R"([{"name":"vm-a"},{"name":"vm-b"}])",
       R"([{"date":"1714644000","error_code":"10019","message":"VSS writer failed"}])"},
      // Started 73 hours ago: no backup log, so no Hyper-V machines and "incremental".
      {"/clients/Daily", "30999 - Failed", 1714388400, 1714644000, "5368709120", "s-old",
       "incremental", 1719781200, "backup", "",
       R"([{"date":"1714644000","error_code":"10019","message":"Activity failed client error"}])"},
  };
  EXPECT_THAT(*got, ElementsAreArray(want));
  // No error log for the completed session, no backup log for the old one.
  EXPECT_THAT(client_.calls, ElementsAre("log s-ok", "log s-fail", "logs s-fail", "log s-hv",
                                         "logs s-hv", "logs s-old"));
}

TEST_F(AvamarSessionsTest, BackupLogExactlySeventyTwoHoursOldIsRead) {
  client_.logs["s"] = "";
  // 2024-04-29T12:00:00Z is exactly 72 h before now.
  auto got = Run({Backup(30000, "2024-04-29T12:00:00.000Z", "s")}, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(client_.calls, ElementsAre("log s"));
}

replicationItem Replication(std::string wid, std::string group, int64_t status, int64_t plugin) {
  replicationItem r;
  r.client = "hv-host";
  r.pluginNumber = plugin;
  r.wid = std::move(wid);
  r.startDateTime = "2024-05-01T20:00:00.000Z";  // 1714593600
  r.endDateTime = "2024-05-01T20:30:00.900Z";    // 1714595400
  r.size = 1024;
  r.statusCodeSummary = "Replication failed";
  r.errorCodeSummary = "";
  r.statusCode = status;
  r.errorCode = status == SuccessStatusCode ? 0 : 31;
  r.sessionId = "r-" + r.wid;
  r.groupId = std::move(group);
  return r;
}

TEST_F(AvamarSessionsTest, ReplicationsAfterBackups) {
  client_.groups["g1"] = {"g1", "Daily", "/"};
  client_.groups["g2"] = {"g2", "Weekly", "/clients"};
  client_.logs["b"] = "";
  client_.errorLogs["r-R-1#"] = "";
  const std::vector<replicationItem> repl = {
      Replication("R-1#2", "g1", 30000, 1001),  // a sub-session: skipped, no request
      Replication("R-1#", "g1", -2, 3032),
      Replication("R-1#2a", "g2", 30000, 1001),
      Replication("R-2", "g1", 30000, 1001),
  };
  auto got = Run({Backup(30000, "2024-05-01T10:00:00.000Z", "b")}, repl);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Type, "backup");
  const std::vector<utils::JobSession> want = {
      {"/Daily", "Partial Repl. & Completed w/Exception", 1714593600, 1714595400, "1024", "r-R-1#",
       "not_defined", 1714595400, "replication", "",
       R"([{"date":"1714595400","error_code":"31","message":"Replication failed "}])"},
      {"/clients/Weekly", "30000 - Completed", 1714593600, 1714595400, "1024", "r-R-1#2a",
       "not_defined", 1714595400, "replication", R"([{"name":"hv-host"}])", ""},
      {"/Daily", "30000 - Completed", 1714593600, 1714595400, "1024", "r-R-2", "not_defined",
       1714595400, "replication", R"([{"name":"hv-host"}])", ""},
  };
  EXPECT_THAT(std::vector<utils::JobSession>(got->begin() + 1, got->end()), ElementsAreArray(want));
  // One group request per delivered row, even for the same group.
  EXPECT_THAT(client_.calls, ElementsAre("log b", "group g1", "logs r-R-1#", "group g2", "group g1"));
}

TEST_F(AvamarSessionsTest, BadDatesAndFailedRequestsEndTheStep) {
  client_.logs["s"] = "";
  {
    auto got = Run({Backup(30000, "2024-05-01T10:00:00Z", "s")}, {});
    ASSERT_FALSE(got);
    // Located, with the text as debug data.
    EXPECT_THAT(got.error().Text(), StartsWith("Error: parsing time"));
    EXPECT_THAT(got.error().Text(), HasSubstr("imports/avamar/avamarV19/processors.cpp:"));
    EXPECT_THAT(got.error().Text(), HasSubstr("Debug Data:\n\"2024-05-01T10:00:00Z\""));
  }
  {
    auto got = Run({Backup(30000, "2024-05-01T10:00:00.000Z", "s", 1001, "2024-06-30 23:00:00")}, {});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr("Debug Data:\n\"2024-06-30 23:00:00\""));
  }
  {
    // A replication's date error comes back as it is.
    client_.groups["g1"] = {"g1", "Daily", "/"};
    auto r = Replication("R-3", "g1", 30000, 1001);
    r.endDateTime = "yesterday";
    auto got = Run({}, {r});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("parsing time"));
  }
  {
    auto got = Run({Backup(30999, "2024-05-01T10:00:00.000Z", "s")}, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "no logs s");
  }
}

TEST(AvamarRestores, Records) {
  FakeClient client;
  const std::vector<restoreItem> rows = {
      {31059, "2024-05-01T11:00:00.000Z", "2024-05-01T11:05:00.500Z", 2048, "rs-1"},
      {1, "2024-05-01T12:00:00.000Z", "2024-05-01T12:00:01.000Z", 0, "rs-2"},
  };
  auto got = GetRestoreProcessor(client, Table())->ProcessRestores(rows);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, ElementsAreArray(std::vector<utils::RestoreEvidence>{
                        {"rs-1", 1714561200, 1714561500, "31059 - Rejected", "2048"},
                        {"rs-2", 1714564800, 1714564801, "30998 - Unknown", "0"},
                    }));
  auto bad = GetRestoreProcessor(client, Table())
                 ->ProcessRestores({{0, "2024-05-01T11:00:00.000Z", "2024-05-01 11:05", 0, "x"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("Debug Data:\n\"2024-05-01 11:05\""));
  EXPECT_THAT(client.calls, IsEmpty());
}

TEST(AvamarDates, ApiForms) {
  EXPECT_EQ(convertDateToApiFormat("2024-05-01T10:00:00-03:00").value_or("?"),
            "2024-05-01T13:00:00.000Z");
  EXPECT_EQ(convertDateToApiFormat("2024-05-02T09:50:00Z").value_or("?"), "2024-05-02T09:50:00.000Z");
  EXPECT_FALSE(convertDateToApiFormat("2024-05-02 09:50:00"));
  EXPECT_EQ(convertApiDateToTimestamp("2024-03-01T10:00:00.000Z").value_or(-1), 1709287200);
  EXPECT_EQ(convertApiDateToTimestamp("2024-03-01T10:00:00.999Z").value_or(-1), 1709287200);
  EXPECT_FALSE(convertApiDateToTimestamp("2024-03-01T10:00:00Z"));
  EXPECT_FALSE(convertApiDateToTimestamp("2024-03-01T10:00:00.00Z"));
  EXPECT_FALSE(convertApiDateToTimestamp("2024-03-01T10:00:00.000+01:00"));
}

}  // namespace
}  // namespace avamarV19
