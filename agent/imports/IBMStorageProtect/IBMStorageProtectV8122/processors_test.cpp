// The processors: session rows, log rows, restore rows and policy rows to the agent's records,
// with a recording fake in place of the client.
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/imports/kit/status_error.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"

namespace IBMStorageProtectV8122 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2024-05-01 10:00:00 UTC and 10:25:00 UTC.
constexpr int64_t kStart = 1714557600;
constexpr int64_t kEnd = 1714559100;
constexpr int64_t kDay = 86400;

TimestampColumn At(int64_t secs, int16_t tzo = 0) {
  return TimestampColumn{.Type = 7, .Secs = secs, .Tzo = tzo};
}

// A successful backup session of node FS01 in domain STANDARD under schedule DAILY_INCR.
jobSessionItem Row() {
  jobSessionItem r;
  r.DomainName = "STANDARD";
  r.ScheduleName = "DAILY_INCR";
  r.NodeName = "FS01";
  r.TcpName = "fs01.corp.example";
  r.Status = "0";
  r.StartTime = At(kStart);
  r.EndTime = At(kEnd);
  r.Size = 1048576;
  r.SessionId = 4711;
  r.Action = "INCREMENTAL";
  r.Type = "BACKUP";
  r.DomainArchiveRetention = 365;
  r.DomainBackupRetention = 30;
  return r;
}

std::vector<std::string> Warnings() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == utils::BACKEND_LOG_WARNING) out.push_back(log.Message);
  }
  return out;
}

// A Client that records the retention and log lookups and answers them from functions.
class RecordingClient final : public Client {
 public:
  struct RetentionCall {
    int64_t start = 0, end = 0;
    std::string node, type;
  };
  struct LogCall {
    int64_t start = 0, end = 0;
    std::string node, schedule, list, type;
  };

  std::vector<RetentionCall> retentionCalls;
  std::vector<LogCall> logCalls;
  std::function<utils::Result<JobSessionRetention>(const RetentionCall&)> retention =
      [](const RetentionCall&) -> utils::Result<JobSessionRetention> {
    return JobSessionRetention{};
  };
  std::function<utils::Result<std::vector<JobSessionLog>>(const LogCall&)> logs =
      [](const LogCall&) -> utils::Result<std::vector<JobSessionLog>> {
    return std::vector<JobSessionLog>{};
  };

  utils::Result<std::vector<policyItem>> GetPolicies() override {
    ADD_FAILURE() << "the processors read no policies";
    return std::vector<policyItem>{};
  }
  utils::Result<std::vector<jobSessionItem>> GetJobSessions(const std::string&,
                                                            const std::string&) override {
    ADD_FAILURE() << "the processors read no sessions";
    return std::vector<jobSessionItem>{};
  }
  utils::Result<std::vector<restoreItem>> GetRestores(const std::string&,
                                                      const std::string&) override {
    ADD_FAILURE() << "the processors read no restores";
    return std::vector<restoreItem>{};
  }
  utils::Result<JobSessionRetention> GetJobSessionRetention(
      int64_t start, int64_t end, const std::string& nodeName,
      const std::string& sessionType) override {
    retentionCalls.push_back({start, end, nodeName, sessionType});
    return retention(retentionCalls.back());
  }
  utils::Result<std::vector<JobSessionLog>> GetJobSessionLogs(
      int64_t start, int64_t end, const std::string& nodeName, const std::string& scheduleName,
      const std::string& sessionList, const std::string& sessionType) override {
    logCalls.push_back({start, end, nodeName, scheduleName, sessionList, sessionType});
    return logs(logCalls.back());
  }
};

class ProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::ClearLogStack(); }
  void TearDown() override { utils::ClearLogStack(); }
};

// ---------------------------------------------------------------------------------------------
// Session lists and log entries

TEST(GetSessionList, NumbersThatBelongToTheSession) {
  struct Case {
    int32_t session;
    std::string type, details, want;
  };
  const std::string list = "Backup of FS01 done. SESSION_LIST: 17,18";
  for (const Case& c : std::vector<Case>{
           {19, "BACKUP", list, "17,18,19"},
           {17, "BACKUP", list, "17,18"},
           {1, "BACKUP", list, "17,18,1"},  // an item, not a digit anywhere in the list
           {18, "BACKUP", "SESSION_LIST: 17, 18", "17, 18"},
           {-1, "BACKUP", list, "17,18"},
           {-1, "BACKUP", "", ""},
           {5, "BACKUP", "", "5"},
           {5, "BACKUP", "no list here", "5"},
           {5, "BACKUP", "SESSION_LIST: ", "5"},  // nothing after the marker
           {5, "BACKUP", "SESSION_LIST: 1 SESSION_LIST: 2", "5"},
           {42, "FULL_DBBACKUP", list, "42"},
           {42, "DIFF_DBBACKUP", "", "42"},
       }) {
    jobSessionItem row = Row();
    row.SessionId = c.session;
    row.Type = c.type;
    row.ActivityDetails = c.details;
    EXPECT_EQ(getSessionList(row), c.want) << c.session << " " << c.details;
  }
}

JobSessionLog Line(int64_t secs, std::string message) {
  return JobSessionLog{.DateTime = At(secs, 120), .Message = std::move(message)};
}

TEST_F(ProcessorsTest, LogResolve) {
  const std::string big(1500, 'x');
  const std::string exact(1024, 'y');
  struct Case {
    const char* name;
    std::string status, severity;
    std::vector<JobSessionLog> server;
    bool asked;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"success without alert: nothing asked", "0", "", {}, false, ""},
      {"success with a severity outside the four", "0", "I", {}, false, ""},
      {"warning missing from the server's rows is appended",
       "0",
       "W",
       {Line(kStart + 10, "ANR0010W first")},
       true,
       R"([{"date":"1714557610","error_code":"ANR0010W","message":"ANR0010W first"},)"
       R"({"date":"1714558000","error_code":"ANR2579W","message":"ANR2579W Schedule missed"}])"},
      {"the session's own line among the rows is not repeated",
       "0",
       "W",
       {Line(kStart + 20, "ANR2579W Schedule missed")},
       true,
       R"([{"date":"1714557620","error_code":"ANR2579W","message":"ANR2579W Schedule missed"}])"},
      {"failure, no severity, no rows: empty text", "4", "", {}, true, ""},
      {"message ID, no blank, empty message",
       "12",
       "",
       {Line(kStart, "ANR0480W Session 12 ended."), Line(kStart, "NOSPACE"), Line(kStart, "")},
       true,
       R"([{"date":"1714557600","error_code":"ANR0480W","message":"ANR0480W Session 12 ended."},)"
       R"({"date":"1714557600","error_code":"NOSPACE","message":"NOSPACE"},)"
       R"({"date":"1714557600","error_code":"","message":""}])"},
      {"long messages: over 1024 bytes cut, 1024 kept",
       "12",
       "",
       {Line(kStart, big), Line(kStart, exact)},
       true,
       R"([{"date":"1714557600","error_code":")" + big + R"(","message":")" + big.substr(0, 1021) +
           R"(..."},{"date":"1714557600","error_code":")" + exact + R"(","message":")" + exact +
           R"("}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    client.logs = [&](const auto&) -> utils::Result<std::vector<JobSessionLog>> {
      return c.server;
    };
    jobSessionItem row = Row();
    row.Status = c.status;
    row.Severity = c.severity;
    row.LogDate = At(1714558000, 120);
    row.LogMessage = "ANR2579W Schedule missed";
    row.StartTime = At(kStart, 120);
    row.EndTime = At(kEnd, 120);
    auto logs = logResolve(client, row);
    ASSERT_TRUE(logs) << logs.error().Text();
    EXPECT_EQ(*logs, c.want);
    ASSERT_EQ(client.logCalls.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // Five seconds past the end; the offset added to both ends as it stands.
      EXPECT_EQ(client.logCalls[0].start, kStart + 120);
      EXPECT_EQ(client.logCalls[0].end, kEnd + 120 + 5);
      EXPECT_EQ(client.logCalls[0].node, "FS01");
      EXPECT_EQ(client.logCalls[0].schedule, "DAILY_INCR");
      EXPECT_EQ(client.logCalls[0].list, "4711");
      EXPECT_EQ(client.logCalls[0].type, "BACKUP");
    }
  }
}

TEST_F(ProcessorsTest, LogResolveKeepsTheFirstTenRows) {
  std::vector<JobSessionLog> twelve;
  for (int i = 0; i < 12; ++i)
    twelve.push_back(Line(kStart + i, "ANR" + std::to_string(i) + "E e"));
  RecordingClient client;
  client.logs = [&](const auto&) -> utils::Result<std::vector<JobSessionLog>> { return twelve; };
  jobSessionItem row = Row();
  row.Severity = "E";
  row.LogMessage = "ANR9999E the session's own line";
  auto logs = logResolve(client, row);
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_THAT(*logs, HasSubstr(R"("message":"ANR9E e"}])"));
  EXPECT_THAT(*logs, ::testing::Not(HasSubstr("ANR10E")));
  EXPECT_THAT(*logs, ::testing::Not(HasSubstr("own line")));
}

TEST_F(ProcessorsTest, LogResolveListsAndErrors) {
  // An event without a session: the name condition only.
  RecordingClient client;
  jobSessionItem event = Row();
  event.Status = "Missed";
  event.SessionId = -1;
  ASSERT_TRUE(logResolve(client, event));
  // A database backup: its own number whatever the details say.
  jobSessionItem db = Row();
  db.Status = "4";
  db.Type = "FULL_DBBACKUP";
  db.SessionId = 42;
  db.ActivityDetails = "SESSION_LIST: 7";
  ASSERT_TRUE(logResolve(client, db));
  ASSERT_EQ(client.logCalls.size(), 2u);
  EXPECT_EQ(client.logCalls[0].list, "");
  EXPECT_EQ(client.logCalls[1].list, "42");

  client.logs = [](const auto&) -> utils::Result<std::vector<JobSessionLog>> {
    return utils::Fail("the log command failed");
  };
  auto failed = logResolve(client, db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "the log command failed");
}

// ---------------------------------------------------------------------------------------------
// Restores and policies

TEST(ProcessRestores, StatusBytesAndTimes) {
  struct Case {
    int16_t status;
    int32_t failed;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, 3, "-1"}, {4, 0, "4"}, {4, 2, "4"}, {0, 0, "0"}}) {
    restoreItem row{.SessionId = 901,
                    .StartTime = At(kStart, 120),
                    .EndTime = At(kEnd, 120),
                    .Status = c.status,
                    .Bytes = 734003200,
                    .Failed = c.failed};
    EXPECT_THAT(IBMStorageProtectRestoreProcessor().ProcessRestores({row}),
                ElementsAre(utils::RestoreEvidence{"901", kStart, kEnd, c.want, "734003200"}))
        << c.status << "/" << c.failed;
  }
}

TEST(ProcessPolicies, NamesOfSchedulesAndAssets) {
  const std::vector<policyItem> rows = {
      {"STANDARD", "DAILY_INCR", "FS01", "fs01.corp.example"},
      {"STANDARD", "DAILY_INCR", "FS02", std::nullopt},
      {"", "WEEKLY", "", "10.0.0.7"},
      {std::nullopt, "EXPIRE_INVENTORY", "localhost", std::nullopt},  // an admin schedule
      {"STANDARD", "NOBODY", "", std::nullopt},
      {"STANDARD", "DAILY_INCR", "FS01", "fs01.corp.example"},  // repeated: kept
  };
  EXPECT_THAT(IBMStorageProtectPolicyProcessor().ProcessPolicies(rows),
              ElementsAre(utils::Policy{"DAILY_INCR (STANDARD)", "FS01 (fs01.corp.example)"},
                          utils::Policy{"DAILY_INCR (STANDARD)", "FS02"},
                          utils::Policy{"WEEKLY ()", "10.0.0.7"},
                          utils::Policy{"EXPIRE_INVENTORY", "localhost"},
                          utils::Policy{"NOBODY (STANDARD)", ""},
                          utils::Policy{"DAILY_INCR (STANDARD)", "FS01 (fs01.corp.example)"}));
}

TEST(IsPolicyInList, AbsentAndEmptyCompareAlike) {
  const std::vector<policyItem> list = {{std::nullopt, "S", "N", std::nullopt}};
  EXPECT_TRUE(isPolicyInList({"", "S", "N", ""}, list));
  EXPECT_FALSE(isPolicyInList({"D", "S", "N", std::nullopt}, list));
  EXPECT_FALSE(isPolicyInList({std::nullopt, "S", "N", "t"}, list));
  EXPECT_FALSE(isPolicyInList({std::nullopt, "S", "M", std::nullopt}, list));
  EXPECT_FALSE(isPolicyInList({std::nullopt, "T", "N", std::nullopt}, list));
}

// ---------------------------------------------------------------------------------------------
// Vocabulary

TEST_F(ProcessorsTest, Levels) {
  struct Case {
    std::optional<std::string> level;
    std::string type, want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "BACKUP", "not_defined"},
           {std::nullopt, "FULL_DBBACKUP", "not_defined"},
           {"COMMAND", "FULL_DBBACKUP", "full"},
           {"x", "INCR_DBBACKUP", "incremental"},
           {"x", "DIFF_DBBACKUP", "differential"},
           {"SEL", "BACKUP", "full"},
           {"Incremental Forever - Full", "BACKUP", "full"},
           {"IMAGEBACKUP", "BACKUP", "full"},
           {"ARCHIVE", "ARCHIVE", "full"},
           {"INCREMENTAL", "BACKUP", "incremental"},
           {"Periodic Full - Incremental", "BACKUP", "incremental"},
           {"difffull", "BACKUP", "differential"},
           {"DIFF_DBBACKUP", "BACKUP", "differential"},
           {"log", "BACKUP", "transactional"},
           {"BACKUP", "BACKUP", "not_defined"},
           {"Unknown", "BACKUP", "not_defined"},
       }) {
    EXPECT_EQ(getJobLevel(c.level, c.type), c.want)
        << c.level.value_or("<absent>") << "/" << c.type;
  }
  EXPECT_TRUE(Warnings().empty());

  EXPECT_EQ(getJobLevel("incremental", "BACKUP"), "not_defined");  // case counts
  EXPECT_EQ(getJobLevel("MACRO", "ARCHIVE"), "not_defined");
  EXPECT_EQ(getJobLevel("MACRO", "ARCHIVE"), "not_defined");
  EXPECT_THAT(Warnings(), ElementsAre("Job level not defined: incremental. Job type: BACKUP",
                                      "Job level not defined: MACRO. Job type: ARCHIVE"));
}

TEST_F(ProcessorsTest, Types) {
  struct Case {
    std::string type, want;
  };
  for (const Case& c : std::vector<Case>{
           {"BACKUP", "backup"},
           {"NAS Backup", "backup"},
           {"NAS Backup to TSM Storage", "backup"},
           {"FULL_DBBACKUP", "backup"},
           {"INCR_DBBACKUP", "backup"},
           {"DIFF_DBBACKUP", "backup"},
           {"ARCHIVE", "archive"},
           {"REPLICATION", "replication"},
           {"copy", "copy"},
           {"verify", "verify"},
       }) {
    EXPECT_EQ(getJobType(c.type), c.want) << c.type;
  }
  EXPECT_TRUE(Warnings().empty());
  EXPECT_EQ(getJobType("RESTORE"), "RESTORE");
  EXPECT_EQ(getJobType("backup"), "backup");
  EXPECT_THAT(Warnings(),
              ElementsAre("Job type not defined: RESTORE", "Job type not defined: backup"));
}

// ---------------------------------------------------------------------------------------------
// Job sessions

using RetentionAnswer = std::function<utils::Result<JobSessionRetention>()>;

RetentionAnswer Texts(std::string retonly, std::string defaultRetonly) {
  return [=]() -> utils::Result<JobSessionRetention> {
    return JobSessionRetention{retonly, defaultRetonly};
  };
}
RetentionAnswer Status(int code, std::string reason, std::string text) {
  return [=]() -> utils::Result<JobSessionRetention> {
    return utils::Fail(kit::StatusErrorWithText(text, code, reason, "{}", "https://oc/x"));
  };
}

TEST_F(ProcessorsTest, Expiration) {
  struct Case {
    const char* name;
    std::string type;
    RetentionAnswer answer;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"own class 14, default 30", "BACKUP", Texts("14", "30"), kStart + 14 * kDay},
      {"no own class, default 30", "BACKUP", Texts("", "30"), kStart + 30 * kDay},
      {"own class NOLIMIT", "BACKUP", Texts("NOLIMIT", "30"), kStart + 863913600},
      {"own class 14, default NOLIMIT", "BACKUP", Texts("14", " NOLIMIT "), kStart + 14 * kDay},
      {"no own class, default NOLIMIT with blanks", "BACKUP", Texts("", "  NOLIMIT "),
       kStart + 863913600},
      {"blanks around a number", "BACKUP", Texts(" 7 ", ""), kStart + 7 * kDay},
      {"neither: the domain's backup retention", "BACKUP", Texts("", ""), kStart + 30 * kDay},
      {"neither on an archive: the domain's archive retention", "ARCHIVE", Texts("", ""),
       kStart + 365 * kDay},
      {"500 on an archive row: the domain's archive retention", "ARCHIVE",
       Status(500, "Internal Server Error", "status: 500 Internal Server Error. ..."),
       kStart + 365 * kDay},
      {"500 with another reason phrase", "BACKUP",
       Status(500, "Server Error", "status: 500 Server Error"), kStart + 30 * kDay},
      {"not a number", "BACKUP", Texts("FOREVER", "30"), kEnd},
      {"a number of days past any date", "BACKUP", Texts("999999999999999999", ""), kEnd},
      {"replication ends with its session", "REPLICATION", Texts("14", "30"), kEnd},
      {"database backup: 9999 days", "FULL_DBBACKUP", Texts("14", "30"), kStart + 863913600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    client.retention = [&](const auto&) { return c.answer(); };
    jobSessionItem row = Row();
    row.Type = c.type;
    row.StartTime = At(kStart, -60);
    row.EndTime = At(kEnd, -60);
    IBMStorageProtectJobSessionProcessor processor(client);
    auto out = processor.ProcessJobSessions({row});
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_EQ(out->JobSessions.size(), 1u);
    EXPECT_EQ(out->JobSessions[0].ExpirationAt, c.want);
    if (c.type == "FULL_DBBACKUP") {
      EXPECT_TRUE(client.retentionCalls.empty());
    } else {
      // The session's own window with the offset added as it stands; the client limits it.
      ASSERT_EQ(client.retentionCalls.size(), 1u);
      EXPECT_EQ(client.retentionCalls[0].start, kStart - 60);
      EXPECT_EQ(client.retentionCalls[0].end, kEnd - 60);
      EXPECT_EQ(client.retentionCalls[0].node, "FS01");
      EXPECT_EQ(client.retentionCalls[0].type, c.type);
    }
  }
}

TEST_F(ProcessorsTest, RetentionErrorsOtherThan500EndTheCall) {
  for (const RetentionAnswer& answer : std::vector<RetentionAnswer>{
           // A 400 whose text quotes the phrase of a 500 is still a 400.
           Status(400, "Bad Request",
                  "status: 400 Bad Request. path: /cli/issueCommand. response body: "
                  "500 Internal Server Error"),
           Status(401, "Unauthorized", "status: 401 Unauthorized"),
           [] { return utils::Result<JobSessionRetention>(utils::Fail("connection refused")); },
       }) {
    RecordingClient client;
    client.retention = [&](const auto&) { return answer(); };
    IBMStorageProtectJobSessionProcessor processor(client);
    auto out = processor.ProcessJobSessions({Row(), Row()});
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Text(),
                HasSubstr("Path: imports/IBMStorageProtect/IBMStorageProtectV8122/sessions.cpp:"));
    EXPECT_EQ(client.retentionCalls.size(), 1u);
    EXPECT_TRUE(client.logCalls.empty());
  }
}

TEST_F(ProcessorsTest, LogErrorsEndTheCall) {
  RecordingClient client;
  client.logs = [](const auto&) -> utils::Result<std::vector<JobSessionLog>> {
    return utils::Fail("log command failed");
  };
  jobSessionItem failed = Row();
  failed.Status = "12";
  IBMStorageProtectJobSessionProcessor processor(client);
  auto out = processor.ProcessJobSessions({Row(), failed, Row()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "log command failed");
  EXPECT_EQ(client.retentionCalls.size(), 2u);
}

// Session rows to records, further policy pairs and warnings.
TEST_F(ProcessorsTest, JobSessions) {
  auto assets = [](const std::string& name) { return R"([{"name":")" + name + R"("}])"; };
  const std::string ownLine =
      R"([{"date":"1714558000","error_code":"ANR4987E","message":"ANR4987E failed"}])";

  struct Case {
    const char* name;
    std::function<void(jobSessionItem&)> edit;
    std::vector<utils::JobSession> want;
    std::vector<utils::Policy> wantPolicies;
    std::vector<std::string> warnings;
    size_t logCalls;
  };
  const std::vector<Case> cases = {
      {"a scheduled backup",
       [](jobSessionItem&) {},
       {{"DAILY_INCR (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "backup", assets("FS01 (fs01.corp.example)"), ""}},
       {},
       {},
       0},
      {"success with an error in its log",
       [](jobSessionItem& r) {
         r.Severity = "E";
         r.LogDate = At(1714558000);
         r.LogMessage = "ANR4987E failed";
       },
       {{"DAILY_INCR (STANDARD)", "PLV-ERROR", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "backup", assets("FS01 (fs01.corp.example)"), ownLine}},
       {},
       {},
       1},
      {"success with a severity outside the four",
       [](jobSessionItem& r) { r.Severity = "I"; },
       {{"DAILY_INCR (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "backup", assets("FS01 (fs01.corp.example)"), ""}},
       {},
       {},
       0},
      {"database backup without schedule",
       [](jobSessionItem& r) {
         r.ScheduleName = "";
         r.Type = "INCR_DBBACKUP";
         r.NodeName = "";
         r.TcpName = std::nullopt;
         r.DomainName = std::nullopt;
       },
       {{"(IDB) localhost", "0", kStart, kEnd, "1048576", "4711", "incremental", kStart + 863913600,
         "backup", assets("localhost"), ""}},
       {},
       {},
       0},
      {"database backup without action",
       [](jobSessionItem& r) {
         r.ScheduleName = "";
         r.Type = "FULL_DBBACKUP";
         r.Action = std::nullopt;
       },
       {{"(IDB) localhost (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "not_defined",
         kStart + 863913600, "backup", assets("FS01 (fs01.corp.example)"), ""}},
       {},
       {},
       0},
      {"replication without schedule, names or action",
       [](jobSessionItem& r) {
         r.ScheduleName = "";
         r.Type = "REPLICATION";
         r.NodeName = "";
         r.TcpName = std::nullopt;
         r.Address = "10.0.0.5:1500";
         r.Action = std::nullopt;
       },
       {{"(RPL) 10.0.0.5:1500 (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "not_defined",
         kEnd, "replication", assets("10.0.0.5:1500"), ""}},
       {},
       {},
       0},
      {"replication of a node",
       [](jobSessionItem& r) {
         r.ScheduleName = "";
         r.Type = "REPLICATION";
         r.DomainName = std::nullopt;
         r.Action = std::nullopt;
       },
       {{"(RPL) ", "0", kStart, kEnd, "1048576", "4711", "not_defined", kEnd, "replication",
         assets("FS01 (fs01.corp.example)"), ""}},
       {},
       {},
       0},
      {"backups outside any schedule give one pair",
       [](jobSessionItem& r) {
         r.ScheduleName = "";
         r.Action = std::nullopt;
       },
       {{"(EXT) FS01 (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "not_defined",
         kStart + 30 * kDay, "backup", assets("FS01 (fs01.corp.example)"), ""},
        {"(EXT) FS01 (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "not_defined",
         kStart + 30 * kDay, "backup", assets("FS01 (fs01.corp.example)"), ""}},
       {{"(EXT) FS01 (STANDARD)", "FS01 (fs01.corp.example)"}},
       {},
       0},
      {"a session without node or schedule",
       [](jobSessionItem& r) {
         r.ScheduleName = "";
         r.NodeName = "";
         r.TcpName = std::nullopt;
       },
       {{"(EXT) (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "backup", assets("localhost"), ""},
        {"(EXT) (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "backup", assets("localhost"), ""}},
       {{"(EXT) (STANDARD)", ""}},
       {},
       0},
      {"VMware sub-jobs give pairs, no sessions",
       [](jobSessionItem& r) {
         r.ActivityDetails = "VMware";
         r.ActivityType = "Incremental Forever - Incremental";
         r.SubEntity = "vm-web-01";
       },
       {},
       {{"DAILY_INCR (STANDARD)", "vm-web-01"}},
       {},
       0},
      {"a VMware session's end is a session of its virtual machine",
       [](jobSessionItem& r) {
         r.ActivityDetails = "VMware";
         r.ActivityType = "SESSION_END";
         r.SubEntity = "vm-web-01";
       },
       {{"DAILY_INCR (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "not_defined",
         kStart + 30 * kDay, "backup", assets("vm-web-01"), ""},
        {"DAILY_INCR (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "not_defined",
         kStart + 30 * kDay, "backup", assets("vm-web-01"), ""}},
       {{"DAILY_INCR (STANDARD)", "vm-web-01"}},
       {"Job level not defined: SESSION_END. Job type: BACKUP"},
       0},
      {"a VMware row with status 4390 is an ordinary row",
       [](jobSessionItem& r) {
         r.ActivityDetails = "VMware";
         r.Status = "4390";
         r.SubEntity = "vm-gone";
       },
       {{"DAILY_INCR (STANDARD)", "4390", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "backup", assets("vm-gone"), ""},
        {"DAILY_INCR (STANDARD)", "4390", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "backup", assets("vm-gone"), ""}},
       {},
       {},
       2},
      {"a type outside the table",
       [](jobSessionItem& r) { r.Type = "RESTORE"; },
       {{"DAILY_INCR (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "RESTORE", assets("FS01 (fs01.corp.example)"), ""},
        {"DAILY_INCR (STANDARD)", "0", kStart, kEnd, "1048576", "4711", "incremental",
         kStart + 30 * kDay, "RESTORE", assets("FS01 (fs01.corp.example)"), ""}},
       {},
       {"Job type not defined: RESTORE"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ClearLogStack();
    RecordingClient client;
    client.retention = [](const auto&) -> utils::Result<JobSessionRetention> {
      return JobSessionRetention{};
    };
    std::vector<jobSessionItem> rows = {Row(), Row()};
    for (auto& r : rows) c.edit(r);
    if (c.want.size() == 1) rows.pop_back();
    IBMStorageProtectJobSessionProcessor processor(client);
    auto out = processor.ProcessJobSessions(rows);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->JobSessions, c.want);
    EXPECT_EQ(out->Policies, c.wantPolicies);
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_EQ(client.logCalls.size(), c.logCalls);
    // Every row but a database backup asks for its retention, sub-jobs included.
    EXPECT_EQ(client.retentionCalls.size(),
              rows[0].Type.find("DBBACKUP") == std::string::npos ? rows.size() : 0u);
  }
}

TEST_F(ProcessorsTest, NewPairsAreKeptInTheOrderTheyCame) {
  RecordingClient client;
  std::vector<jobSessionItem> rows;
  for (const char* vm : {"vm-b", "vm-a", "vm-b"}) {
    jobSessionItem r = Row();
    r.ActivityDetails = "VMware";
    r.ActivityType = "Incremental";
    r.SubEntity = vm;
    rows.push_back(r);
  }
  jobSessionItem adhoc = Row();
  adhoc.ScheduleName = "";
  adhoc.DomainName = std::nullopt;
  adhoc.TcpName = std::nullopt;
  rows.push_back(adhoc);
  IBMStorageProtectJobSessionProcessor processor(client);
  auto out = processor.ProcessJobSessions(rows);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->JobSessions.size(), 1u);
  EXPECT_THAT(out->Policies, ElementsAre(utils::Policy{"DAILY_INCR (STANDARD)", "vm-b"},
                                         utils::Policy{"DAILY_INCR (STANDARD)", "vm-a"},
                                         utils::Policy{"(EXT) FS01", "FS01"}));
}

}  // namespace
}  // namespace IBMStorageProtectV8122
