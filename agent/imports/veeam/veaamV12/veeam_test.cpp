// The Veeam importer run end to end: increment mode against the stand-in hub and the product's
// configuration database on the test PostgreSQL cluster.
#include "agent/imports/veeam/veaamV12/veeam.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/repositories/tool_settings.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importers/veeamV12/testing.h"
#include "testsupport/pgbouncer/pgbouncer.h"
#include "testsupport/pgwire/pgwire.h"

namespace veeamV12 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The window 2024-01-01 00:00:00 .. 2024-08-01 00:00:00 (UTC; now less ten minutes); the
// product's clock readings are Lisbon time.
constexpr char kResume[] = "2024-01-01T00:00:00Z";
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1722471000)};  // 2024-08-01 00:10 UTC

std::string Sid(int n) { return fmt::format("51000000-0000-4000-8000-0000000000{:02d}", n); }

utils::JobSession Session(std::string policy, std::string status, int64_t start, int64_t end,
                          std::string size, int id, std::string level, int64_t expires,
                          std::string type, std::string assets, std::string logs) {
  return utils::JobSession{std::move(policy),
                           std::move(status),
                           start,
                           end,
                           std::move(size),
                           Sid(id),
                           std::move(level),
                           expires,
                           std::move(type),
                           std::move(assets),
                           std::move(logs)};
}

class VeeamRunTest : public testing::VeeamPgTest {
 protected:
  void SetUp() override {
    VeeamPgTest::SetUp();
    MakeHarness();
  }

  // The harness, made anew (the one before goes first); `sql_answer_bound` and the SQL time
  // limits as the harness takes them.
  void MakeHarness(std::optional<size_t> sql_answer_bound = std::nullopt,
                   std::optional<std::chrono::milliseconds> sql_time_limit = std::nullopt,
                   std::optional<std::chrono::milliseconds> sql_drain_limit = std::nullopt) {
    h_.reset();
    h_ = std::make_unique<importertest::Harness>(
        importertest::Options{.tool = "Veeam Backup",
                              .version = "12",
                              .executor = std::make_shared<VeeamBackup>(),
                              .testdata = PLV_TEST_DATA_DIR,
                              .now = kNow,
                              .local_zone = testing::Lisbon(),
                              .fake_sql = false,
                              .sql_answer_bound = sql_answer_bound,
                              .sql_time_limit = sql_time_limit,
                              .sql_drain_limit = sql_drain_limit});
    h_->Settings(Settings()).ResumeDate(kResume);
  }

  // The whole fixture: the server, its jobs and sessions, and its restores.
  void LoadProduct() {
    Load(
        R"(INSERT INTO physicalhosts (id, name) VALUES ('11111111-0000-4000-8000-000000000001', 'This server');
            INSERT INTO hostcomponents (id, physical_host_id, type, version)
              VALUES ('22222222-0000-4000-8000-000000000001', '11111111-0000-4000-8000-000000000001', 3, '12.1.2.172');)");
    Load(testing::Testdata("postgres/sessions.sql"));
    // Two log rows of the failed session keep the order of its entries fixed.
    Load("DELETE FROM sessionlog WHERE title LIKE 'Warning %' AND title <> 'Warning 01'");
    Load(testing::kRestoreRows);
    // (The restore without creation time is the restore step's own test.)
    Load(R"(DELETE FROM "backup.model.restoretasksessions" WHERE creation_time IS NULL)");
  }

  // The hub answers the next settings request with `settings` and `resume`.
  template <typename Settings>
  void ScriptSettings(const Settings& settings, const std::string& resume) {
    nlohmann::json result = {{"settings", settings}, {"last_collect_date", resume}};
    httpfake::Answer answer =
        httpfake::Answer::Status(200, nlohmann::json{{"result", result}}.dump());
    answer.headers.emplace_back("Content-Type", "application/json");
    h_->Hub().Script(hub::Call::kSettings, answer);
  }

  // In a pass whose first connection failed, the second was delivered whole (its policies and
  // the restore of its window, no sessions) and took its new resume date; the first kept its own.
  void ExpectOnlySecondDelivered(const importertest::Outcome& out,
                                 const repositories::ToolSetting& second);
  void ExpectDeliveredWhole(const importertest::Outcome& out);

  std::unique_ptr<importertest::Harness> h_;
};

const std::vector<utils::JobSession> kWantSessions = {
    Session("Copy", "Success", 1714899600, 1714901400, "10", 9, "incremental", 0, "copy",
            R"([{"name":"vm-w1"}])", ""),
    Session("Copy", "Success", 1714986000, 1714987800, "20", 10, "incremental", 0, "copy",
            R"([{"name":"vm-w2"}])", ""),
    Session(
        "Daily", "Failed", 1714514400, 1714518000, "2000", 2, "incremental", 1715724000, "backup",
        R"([{"name":"vm2"}])",
        R"([{"date":"1714514700","error_code":"EFailed","message":"Job failed: \u003ctarget\u003e )"
        R"(\u0026 \"repo\" unreachable"},{"date":"1714515060","error_code":"EWarning",)"
        R"("message":"Warning 01"}])"),
    Session("Daily", "Failed", 1714640400, 1714642200, "0", 5, "incremental", 1715850000, "backup",
            "[]", "[]"),
    Session("Daily", "Success", 1714546800, 1714550400, "1000", 1, "full", 1715756400, "backup",
            R"([{"name":"vm1"}])", ""),
    Session("Daily", "Success", 1717106400, 1717110000, "3000", 3, "incremental", 1718316000,
            "backup", "[]", ""),
    Session("Daily", "Unknown", 1714726800, 1714728600, "0", 6, "incremental", 1715936400, "4",
            "[]", "[]"),
    Session("Daily", "Warning", 1714813200, 1714815000, "0", 7, "incremental", 1716022800, "4",
            "[]", "[]"),
    Session("Tape", "Success", 1715072400, 1715076000, "30", 11, "full", 0, "backup",
            R"([{"name":"vm-tape-1"},{"name":"esx-tape"}])", ""),
    Session("Zero", "Success", 1715331600, 1715335200, "5368709120", 8, "full", 0, "backup",
            R"([{"name":"VBR01"}])", ""),
};

const std::vector<utils::Policy> kWantPolicies = {
    {"Copy", R"(Copy\Daily (repo-a))"},
    {"Copy", R"(Copy\Daily (repo-b))"},
    {"Daily", "vm1"},
    {"Daily", "vm2"},
    {"Tape", "vm1"},
    {"Tape", "vm2"},
    {"Zero", "VBR01"},
};

const std::vector<utils::RestoreEvidence> kWantRestores = {
    {"a1a1a1a1-0000-4000-8000-000000000001", 1704873600, 1704877200, "Success", "5368709121"},
    {"a1a1a1a1-0000-4000-8000-000000000002", 1720594800, 1720598400, "Warning", "0"},
    {"a1a1a1a1-0000-4000-8000-000000000003", 1704065400, 1704067200, "Unknown", "0"},
};

void VeeamRunTest::ExpectOnlySecondDelivered(const importertest::Outcome& out,
                                             const repositories::ToolSetting& second) {
  EXPECT_THAT(out.policies, ElementsAreArray(kWantPolicies));
  EXPECT_THAT(out.job_sessions, IsEmpty());
  EXPECT_THAT(out.restores, ElementsAre(kWantRestores[1]));
  EXPECT_EQ(importertest::LastUpdated(*h_), h_->Connection().LastUpdated);
  auto stored = repositories::GetToolSettingsById(second.Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LastUpdated, "2024-07-01 00:00:00");
  EXPECT_THAT(importertest::Leaks(*h_, out, {server_.password}), IsEmpty());
}

// The whole fixture delivered: policies, sessions and restores, and the run's messages.
void VeeamRunTest::ExpectDeliveredWhole(const importertest::Outcome& out) {
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_THAT(out.policies, ElementsAreArray(kWantPolicies));
  EXPECT_THAT(out.restores, ::testing::UnorderedElementsAreArray(kWantRestores));
  // The tape session's two machines come in the order the database gives them.
  std::vector<utils::JobSession> sessions = out.job_sessions;
  for (auto& s : sessions) {
    if (s.SessionId == Sid(11) && s.Assets == R"([{"name":"esx-tape"},{"name":"vm-tape-1"}])") {
      s.Assets = R"([{"name":"vm-tape-1"},{"name":"esx-tape"}])";
    }
  }
  EXPECT_THAT(sessions, ElementsAreArray(kWantSessions));

  EXPECT_THAT(out.MessageTexts(),
              ElementsAre("Fetching policies and backup sessions...", "Processing policies...",
                          "Processing job sessions...", "Job type not defined: 4",
                          "Processing restores...", "Importing data to server...",
                          "Total Job Sessions: 10, Policies: 7, Restores: 3, Assets: 9",
                          "Removing files...",
                          "Operation: increment, Name: Primary server, Tool: Veeam Backup was "
                          "processed successfully"));
  // The run succeeded; the hub hears of its warning (a report holding a warning is a 2).
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(importertest::LastUpdated(*h_), "2024-01-01 00:00:00");
  EXPECT_THAT(importertest::Leaks(*h_, out, {server_.password}), IsEmpty());
}

TEST_F(VeeamRunTest, DeliversPoliciesSessionsAndRestores) {
  LoadProduct();
  ExpectDeliveredWhole(h_->Run());
}

// The same through pgbouncer (transaction pooling, TLS on both sides), which refuses a login with
// startup options, on a database whose DateStyle is 'SQL, DMY'.
TEST_F(VeeamRunTest, DeliversTheSameThroughAPoolerWhateverTheDateStyle) {
  Load("ALTER DATABASE " + server_.database + " SET DateStyle = 'SQL, DMY'");
  LoadProduct();
  auto pooler = pgbouncer::SharedPooler();
  ASSERT_TRUE(pooler) << pooler.error().Text();
  auto settings = Settings();
  settings["database_host"] = pooler->host;
  settings["database_port"] = std::to_string(pooler->port);
  settings["database_name"] = pooler->database;
  h_->Settings(settings);
  ExpectDeliveredWhole(h_->Run());
  Load("ALTER DATABASE " + server_.database + " RESET DateStyle");
}

TEST_F(VeeamRunTest, ConnectionWithWrongPasswordDeliversNothing) {
  LoadProduct();
  const repositories::ToolSetting second = importertest::AddConnection(*h_);
  ASSERT_NE(second.Id, 0);
  const std::string wrong = "Wr0ng pass;word}";
  for (const std::string& password : {server_.password, wrong}) {
    auto settings = Settings();
    settings["password"] = password;
    ScriptSettings(settings, kResume);
  }

  importertest::Outcome out = h_->Run({h_->Connection(), second});
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.uploads, 1);  // the first connection's
  std::vector<int> statuses;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) statuses.push_back(r.body.value("status", 0));
  }
  EXPECT_THAT(statuses, ElementsAre(2, 2));  // the first one for its warning
  EXPECT_THAT(out.error, HasSubstr("password authentication failed"));
  EXPECT_THAT(out.error, HasSubstr("Path: imports/veeam/veaamV12/"));
  EXPECT_EQ(importertest::LastUpdated(*h_), "2024-01-01 00:00:00");
  auto stored = repositories::GetToolSettingsById(second.Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LastUpdated, second.LastUpdated);
  EXPECT_THAT(importertest::Leaks(*h_, out, {server_.password, wrong}), IsEmpty());
  for (const auto& r : out.hub) EXPECT_THAT(r.body.dump(), Not(HasSubstr(wrong)));
}

// An answer of the product's database past the bound ends that connection's run with the bound's
// error; the next connection of the pass, whose window does not reach the long value, is
// delivered.
TEST_F(VeeamRunTest, AnswerPastTheBoundEndsOnlyItsConnection) {
  MakeHarness(16384);
  LoadProduct();
  // The options of the job "Zero" (its session ended on 10 May) grow to 60 kB.
  Load("UPDATE bjobs SET options = ('<JobOptionsRoot>' || repeat('<Pad/>', 10000) || "
       "'</JobOptionsRoot>')::xml WHERE name = 'Zero'");
  const repositories::ToolSetting second = importertest::AddConnection(*h_);
  ASSERT_NE(second.Id, 0);
  for (const char* resume : {kResume, "2024-07-01T00:00:00Z"}) {
    ScriptSettings(Settings(), resume);
  }

  importertest::Outcome out = h_->Run({h_->Connection(), second});
  EXPECT_TRUE(out.succeeded) << out.printed;  // the second connection
  EXPECT_THAT(out.printed,
              HasSubstr("answer from the database is larger than the bound of 16384 bytes"));
  EXPECT_EQ(out.uploads, 1);  // the second connection's
  std::vector<int> statuses;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) statuses.push_back(r.body.value("status", 0));
  }
  EXPECT_THAT(statuses, ElementsAre(2, 1));
  ExpectOnlySecondDelivered(out, second);
}

// A database that never answers a statement, not even its cancel, ends that connection's run with
// the time limit's error (its connection closed after the drain limit); the next connection of
// the pass is delivered.
TEST_F(VeeamRunTest, StatementPastTheTimeLimitEndsOnlyItsConnection) {
  MakeHarness(std::nullopt, std::chrono::seconds(2), std::chrono::seconds(1));
  LoadProduct();
  auto stalling = pgwire::Server::Start();
  ASSERT_TRUE(stalling) << stalling.error().Text();
  (*stalling)->SetMode(pgwire::Mode::kStall);
  auto standIn = Settings();
  standIn["database_host"] = (*stalling)->Host();
  standIn["database_port"] = std::to_string((*stalling)->Port());
  const repositories::ToolSetting second = importertest::AddConnection(*h_);
  ASSERT_NE(second.Id, 0);
  for (const auto& [settings, resume] :
       {std::pair(standIn, kResume), std::pair(Settings(), "2024-07-01T00:00:00Z")}) {
    ScriptSettings(settings, resume);
  }

  importertest::Outcome out = h_->Run({h_->Connection(), second});
  const std::string limit = "database statement did not finish within the time limit of 2 s";
  EXPECT_TRUE(out.succeeded) << out.printed;  // the second connection
  EXPECT_THAT(out.printed, HasSubstr(limit));
  EXPECT_EQ((*stalling)->Sessions(), 1);
  // The cancel may still be on its way when the wait for it gives up (a loaded machine).
  EXPECT_TRUE((*stalling)->AwaitCancelRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ((*stalling)->CancelRequests(), 1);
  EXPECT_TRUE((*stalling)->AwaitClosed(1, std::chrono::seconds(10)));
  std::vector<std::string> reported;
  std::vector<std::string> uploaded;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kUpload) uploaded.push_back(r.connection_id);
    if (r.call != hub::Call::kLogs) continue;
    reported.push_back(r.connection_id);
    if (r.connection_id == h_->Connection().ConnectionId) {
      EXPECT_EQ(r.body.value("status", 0), 2);
      EXPECT_THAT(r.body.dump(), HasSubstr(limit));
    } else {
      EXPECT_EQ(r.body.value("status", 0), 1);
    }
  }
  EXPECT_THAT(reported, ElementsAre(h_->Connection().ConnectionId, second.ConnectionId));
  EXPECT_THAT(uploaded, ElementsAre(second.ConnectionId));
  ExpectOnlySecondDelivered(out, second);
}

// A driver whose connect error echoes the connection's record, the password too, as a
// misbehaving driver or server message might: the password leaves the agent nowhere, whichever
// database the connection names.
TEST(VeeamRunEcho, ConnectErrorEchoingTheSettingsLeaksNoPassword) {
  constexpr char kEchoedPassword[] = "pa}}ss;{Echo}pw";
  for (const std::string type : {"mssql", "postgres"}) {
    SCOPED_TRACE(type);
    importertest::Harness h({.tool = "Veeam Backup", .version = "12",
                             .executor = std::make_shared<VeeamBackup>(),
                             .testdata = PLV_TEST_DATA_DIR});
    h.Settings({{"database_type", type}, {"database_host", "vbr01"}, {"database_port", "5432"},
                {"database_name", "VeeamBackup"}, {"username", "veeam"},
                {"password", kEchoedPassword}});
    h.Sql().FailConnectEchoingConfig("login failed for ");
    auto out = h.Run();
    EXPECT_FALSE(out.succeeded);
    // The echo reached the error, with the password replaced.
    EXPECT_THAT(out.error, HasSubstr("DatabaseType={" + type + "}"));
    EXPECT_THAT(out.error, HasSubstr("Password={[redacted]}"));
    ASSERT_TRUE(out.report.has_value());
    EXPECT_THAT(importertest::Leaks(h, out, {kEchoedPassword}), IsEmpty());
  }
}

}  // namespace
}  // namespace veeamV12
