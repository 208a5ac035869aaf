// The Backup Exec importer: its column helpers, and runs end to end through increment mode,
// the stand-in hub and a scripted SQL driver.
#include "agent/imports/backupExec/backupExecV24/backup_exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/http/types/connection_params.h"
#include "agent/imports/backupExec/backupExecV24/client.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "agent/utils/logs.h"
#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace backupExecV24 {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

constexpr char kPassword[] = "Pl4nted-S3cret!bex";
const driver::Bytes kId = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                           0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};

TEST(Helpers, IdentifierAssetsLogsAndLevels) {
  EXPECT_EQ(*sessionIdText(kId), "ff19966f-868b-11d0-b42d-00c04fc964ff");
  auto bad = sessionIdText(driver::Bytes(15, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to parse SessionId as UUID: invalid UUID (got 15 bytes)");

  EXPECT_EQ(parseAsserts(""), R"([{"name":""}])");
  EXPECT_EQ(parseAsserts("A||B"), R"([{"name":"A"},{"name":"B"}])");

  EXPECT_EQ(parseLogs("message::Disk full, date::600, errorCode::57", 3),
            R"([{"date":"600","error_code":"57","message":"Disk full"}])");
  EXPECT_EQ(parseLogs("message::Disk full, date::600, errorCode::57", 19), "");
  EXPECT_EQ(parseLogs("nothing here||neither", 3), "[]");
  EXPECT_EQ(parseLogs("message::a\nb, date::1, errorCode::9\nmore||message::c, date::2, errorCode::", 3),
            R"([{"date":"1","error_code":"9","message":"a\nb"},{"date":"2","error_code":"","message":"c"}])");

  utils::ClearLogStack();
  EXPECT_EQ(getJobLevel("Full"), "full");
  EXPECT_EQ(getJobLevel("Incremental"), "incremental");
  EXPECT_EQ(getJobLevel("Differential"), "not_defined");
  EXPECT_EQ(getJobLevel("Differential"), "not_defined");
  ASSERT_EQ(variables::LogStack.size(), 1u);
  EXPECT_EQ(variables::LogStack[0].Message, "Job level not defined: Differential.");
  utils::ClearLogStack();

  EXPECT_EQ(*convertDateToApiFormat("2024-05-02T15:30:00+01:00"), "2024-05-02T15:30:00");
  EXPECT_EQ(*convertDateToApiFormat("0001-01-01T00:00:00Z"), "1753-01-01T00:00:00");
}

const std::vector<std::string> kSessionColumns = {"sessionId", "startTime", "endTime", "status",
                                                  "size", "PolicyName", "assets", "logs",
                                                  "expirationAt", "jobLevel"};

void Script(fakesql::FakeSQLDriver& sql) {
  sql.On("FROM Policy p",
         {.columns = {"PolicyID", "PolicyName", "assetName"},
          .rows = {{std::string("p1"), std::string("Daily"), std::string("FS01")},
                   {std::string("p2"), std::string("Empty"), driver::Null}}});
  sql.On("jhs.TaskTypeID = 200",
         {.columns = kSessionColumns,
          .rows = {{kId, int64_t{1714600000}, int64_t{1714603600}, int64_t{6}, int64_t{1024},
                    std::string("Daily"), std::string("A & B||C"),
                    std::string("message::Disk full, date::600, errorCode::57"),
                    int64_t{1714600000 + 720 * 3600}, std::string("Full")},
                   {driver::Bytes(16, 0), driver::Null, int64_t{1714610000}, int64_t{19},
                    driver::Null, driver::Null, driver::Null, driver::Null, driver::Null,
                    driver::Null}}});
  sql.On("jhs.TaskTypeID = 600",
         {.columns = {"sessionId", "startTime", "endTime", "status", "size"},
          .rows = {{kId, int64_t{1714620000}, int64_t{1714620600}, int64_t{19}, int64_t{4096}}}});
}

TEST(BackupExecRun, DeliversSessionsPoliciesAndRestores) {
  importertest::Harness h({.tool = "Backup Exec", .version = "24",
                           .executor = std::make_shared<BackupExec>(),
                           .testdata = PLV_TEST_DATA_DIR,
                           .now = std::chrono::sys_seconds{std::chrono::seconds(1714660800)}});
  h.Settings({{"database_host", "bex01"}, {"database_port", "1433"},
              {"database_name", "BEDB"}, {"database_authentication", "windows"},
              {"password", kPassword}})
      .ResumeDate("2024-05-01T10:00:00+01:00");
  Script(h.Sql());
  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(
      h.Sql().Statements(),
      (std::vector<std::string>{importertest::GoldenStatement(PLV_TEST_DATA_DIR, "policies.sql"),
                                importertest::GoldenStatement(PLV_TEST_DATA_DIR, "sessions.sql"),
                                importertest::GoldenStatement(PLV_TEST_DATA_DIR, "restores.sql")}));
  const auto setups = h.Sql().Setups();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_TRUE(std::get<bool>(*setups[0].AsRecord()->Find("UseWindowsAuth")));

  std::vector<utils::JobSession> want = {
      {"", "19", 1714610000, 1714610000, "0", "00000000-0000-0000-0000-000000000000",
       "not_defined", 0, "backup", R"([{"name":""}])", ""},
      {"Daily", "6", 1714600000, 1714603600, "1024", "ff19966f-868b-11d0-b42d-00c04fc964ff",
       "full", 1714600000 + 720 * 3600, "backup",
       R"([{"name":"A \u0026 B"},{"name":"C"}])",
       R"([{"date":"600","error_code":"57","message":"Disk full"}])"},
  };
  EXPECT_EQ(out.job_sessions, want);
  EXPECT_EQ(out.policies, (std::vector<utils::Policy>{{"Daily", "FS01"}, {"Empty", ""}}));
  EXPECT_EQ(out.restores, (std::vector<utils::RestoreEvidence>{
                              {"ff19966f-868b-11d0-b42d-00c04fc964ff", 1714620000, 1714620600,
                               "19", "4096"}}));
  EXPECT_THAT(out.MessageTexts(),
              IsSupersetOf({"Processing policies...", "Processing job sessions...",
                            "Processing restores...", "Job level not defined: ."}));
  ASSERT_TRUE(out.report.has_value());
  EXPECT_THAT(out.report->raw.body, Not(HasSubstr(kPassword)));
}

TEST(BackupExecFailures, EndTheRunWithoutCallingBack) {
  struct Case {
    std::string name, start, port;
    std::function<void(fakesql::FakeSQLDriver&)> script;
    std::string want;
    bool located;
  };
  const Case cases[] = {
      {"bad window", "x", "1433", [](auto&) {}, "parsing time", false},
      {"bad port", "2024-05-01T10:00:00Z", "x", [](auto&) {}, "is not a decimal integer", false},
      {"connect", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) { s.FailConnect(utils::Error("error connection with MSSQL: refused")); },
       "error connection with MSSQL: refused", true},
      {"query", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) { s.On("FROM Policy p", {.queryError = utils::Error("Invalid object name 'Policy'.")}); },
       "Invalid object name", false},
      {"session id", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) {
         s.On("FROM Policy p", {.columns = {"a", "b", "c"}});
         s.On("jhs.TaskTypeID = 200",
              {.columns = kSessionColumns,
               .rows = {{driver::Bytes(3, 0), int64_t{1}, int64_t{2}, int64_t{6}, int64_t{0},
                         std::string("P"), std::string(""), driver::Null, int64_t{0},
                         std::string("Full")}}});
       },
       "invalid UUID (got 3 bytes)", false},
      {"negative size", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) {
         s.On("FROM Policy p", {.columns = {"a", "b", "c"}});
         s.On("jhs.TaskTypeID = 200", {.columns = {}});
         s.On("jhs.TaskTypeID = 600",
              {.columns = {"sessionId", "startTime", "endTime", "status", "size"},
               .rows = {{kId, int64_t{1}, int64_t{2}, int64_t{19}, int64_t{-5}}}});
       },
       "size", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakesql::FakeSQLDriver fake;
    c.script(fake);
    sqlDrivers::ScopedDriverFactory use([&](std::string_view) {
      return utils::Result<sqlDrivers::DriverPtr>(fake.Share());
    });
    http::RetrieveConnectionParamsResponse params;
    params.Result.Settings = {{"database_port", c.port}, {"password", kPassword}};
    int calls = 0;
    auto st = BackupExec{}.Execute({}, params, c.start, "2024-05-02T10:00:00Z", utils::Zone::UTC(),
                                   [&](const auto&, const auto&, const auto&) {
                                     ++calls;
                                     return utils::Status();
                                   });
    ASSERT_FALSE(st);
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(kPassword)));
    EXPECT_EQ(st.error().Text().find("Path: imports/backupExec/backupExecV24/client.cpp") !=
                  std::string::npos,
              c.located);
  }
}

// A driver whose connect error echoes the connection's record, the password too, as a
// misbehaving driver or server message might: the password leaves the agent nowhere.
TEST(BackupExecRun, ConnectErrorEchoingTheSettingsLeaksNoPassword) {
  constexpr char kEchoedPassword[] = "pa}}ss;{Echo}pw";
  importertest::Harness h({.tool = "Backup Exec", .version = "24",
                           .executor = std::make_shared<BackupExec>(),
                           .testdata = PLV_TEST_DATA_DIR});
  h.Settings({{"database_host", "bex01"}, {"database_port", "1433"}, {"database_name", "BEDB"},
              {"username", "reader"}, {"password", kEchoedPassword}});
  h.Sql().FailConnectEchoingConfig("login failed for ");
  auto out = h.Run();
  EXPECT_FALSE(out.succeeded);
  // The echo reached the error, with the password replaced.
  EXPECT_THAT(out.error, HasSubstr("Password={[redacted]}"));
  ASSERT_TRUE(out.report.has_value());
  EXPECT_THAT(importertest::Leaks(h, out, {kEchoedPassword}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace backupExecV24
