// The SQL Native Backup importer run end to end through increment mode, the stand-in hub and a
// scripted SQL driver, its tolerance of NULLs, and its failures.
#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/sql_native_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/http/types/connection_params.h"
#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/client.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace sqlNativeBackupV1 {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A text that would not turn up by chance: finding it in an error, the report or a log file means
// that the password got out.
constexpr char kPassword[] = "Pl4nted-S3cret!snb";

// A server clock reading as the driver delivers a datetime: counted as if it were UTC.
driver::Time Reading(int64_t seconds) { return driver::Time{std::chrono::seconds(seconds)}; }

// Rows are scripted by position, so the values of a scripted backup row must follow this order.
const std::vector<std::string> kBackupColumns = {
    "backup_set_id", "server_name", "machine_name", "database_name", "start_timestamp",
    "finish_timestamp", "expiration_timestamp", "type", "backup_size"};
const std::vector<std::string> kLogColumns = {"LogDate", "ProcessInfo", "Text"};
const std::vector<std::string> kRestoreColumns = {"restore_history_id", "restore_timestamp",
                                                  "backup_size"};

// The backup sets as msdb gives them (backup_size is numeric: decimal text).
void ScriptBackups(fakesql::FakeSQLDriver& sql) {
  // Set 101 is an ordinary full backup (type D) that took 600 seconds and has an expiration. Set
  // 102 covers the other side: type Q, which is delivered as "not_defined", a size of zero and an
  // expiration of 0.
  sql.On("FROM msdb.dbo.backupset bs WHERE",
         {.columns = kBackupColumns,
          .rows = {{int64_t{101}, std::string("SRV"), std::string("HOST01"), std::string("DB"),
                    int64_t{1714568400}, int64_t{1714569000}, int64_t{1717160400},
                    std::string("D"), std::string("1073741824")},
                   {int64_t{102}, std::string("SRV"), std::string("HOST01"), std::string("DB"),
                    int64_t{1714572000}, int64_t{1714572060}, int64_t{0}, std::string("Q"),
                    std::string("0")}}});
}

// One complete run with data from all sources: recorded backups, failures in both searched
// languages, and restores. It checks the statements sent, the connection settings, the delivered
// lists and that the password stays out of the output.
TEST(SqlNativeBackupRun, DeliversBackupsFailuresAndRestores) {
  importertest::Harness h({.tool = "SQL Native Backup", .version = "1",
                           .executor = std::make_shared<SqlNativeBackup>(),
                           .testdata = PLV_TEST_DATA_DIR});
  // Two settings are odd on purpose: "database_name" must not reach the driver, and "Windows" with
  // a capital must not switch on Windows authentication. The resume date's -03:00 offset is the
  // zone in which the log times are expected to be read.
  h.Settings({{"database_host", "sql01"}, {"database_port", "1433"},
              {"database_instance", "SQLEXPRESS"}, {"database_name", "ignored"},
              {"database_authentication", "Windows"}, {"username", "backup_reader"},
              {"password", kPassword}})
      .ResumeDate("2024-05-01T10:00:00-03:00");
  auto& sql = h.Sql();
  ScriptBackups(sql);
  // With a NULL server name the failed sessions have nothing before the backslash, as in "\Sales",
  // while the recorded backups still carry the "SRV" of their own rows.
  sql.OnStatement("SELECT @@SERVERNAME;", {.columns = {""}, .rows = {{driver::Null}}});
  // 2024-05-01 11:00:00 and 12:30:00 as the server's clock wrote them.
  sql.On("N'Backup failed'",
         {.columns = kLogColumns,
          .rows = {{Reading(1714561200), std::string("spid52"),
                    std::string("BACKUP failed to complete the command BACKUP LOG Sales. Check "
                                "the backup application log for detailed messages.")},
                   {Reading(1714561300), std::string("Backup"),
                    std::string("Backup failed: media error, no database named")},
                   {Reading(1714566600), std::string("spid60"),
                    std::string("BACKUP failed to complete the command BACKUP DATABASE my.db. "
                                "Check the backup application log for detailed messages.")}}});
  // The Portuguese wording is searched by a statement of its own; the escaped bytes are the UTF-8
  // form of "ã". The reading 1714561260 is 11:01:00 on the server's clock, so at -03:00 it becomes
  // 1714561260 + 10800 = 1714572060.
  sql.On("N'Backup n\xC3\xA3o conclui'",
         {.columns = kLogColumns,
          .rows = {{Reading(1714561260), std::string("spid53"),
                    std::string("O BACKUP n\xC3\xA3o concluiu o comando BACKUP DATABASE Vendas.")}}});
  // A restore row has one timestamp, which is expected back as both start and end. The NULL size
  // of restore 8 is expected back as "0".
  sql.On("FROM msdb.dbo.restorehistory rh",
         {.columns = kRestoreColumns,
          .rows = {{int64_t{7}, int64_t{1714580000}, std::string("2048")},
                   {int64_t{8}, int64_t{1714580100}, driver::Null}}});

  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;

  // Whole statements are compared with the golden files, in the order sent: backups, server name,
  // the English and the Portuguese log search, restores. Reordering the queries or changing their
  // text fails here.
  EXPECT_EQ(
      sql.Statements(),
      (std::vector<std::string>{importertest::GoldenStatement(PLV_TEST_DATA_DIR, "backups.sql"),
                                importertest::GoldenStatement(PLV_TEST_DATA_DIR, "servername.sql"),
                                importertest::GoldenStatement(PLV_TEST_DATA_DIR, "failed_en.sql"),
                                importertest::GoldenStatement(PLV_TEST_DATA_DIR, "failed_pt.sql"),
                                importertest::GoldenStatement(PLV_TEST_DATA_DIR, "restores.sql")}));
  // One setup for five statements shows that the run shares a single connection.
  const auto setups = sql.Setups();
  ASSERT_EQ(setups.size(), 1u);
  const auto* rec = setups[0].AsRecord();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(std::get<std::string>(*rec->Find("DatabaseHost")), "sql01");
  EXPECT_EQ(std::get<std::string>(*rec->Find("DatabaseInstance")), "SQLEXPRESS");
  EXPECT_EQ(std::get<int>(*rec->Find("DatabasePort")), 1433);
  // The settings gave "ignored"; Execute clears the name before it asks for the client, so the
  // driver gets empty text.
  EXPECT_EQ(std::get<std::string>(*rec->Find("DatabaseName")), "");
  EXPECT_FALSE(std::get<bool>(*rec->Find("UseWindowsAuth")));  // "Windows" is not "windows"
  EXPECT_EQ(std::get<std::string>(*rec->Find("Username")), "backup_reader");

  // Sorted by all fields, as the harness hands them back ("S" sorts before "\\").
  const std::vector<utils::JobSession> want = {
      {"SRV\\DB", "success", 1714568400, 1714569000, "1073741824", "101", "full", 1717160400,
       "backup", R"([{"name":"SRV\\DB"}])", ""},
      {"SRV\\DB", "success", 1714572000, 1714572060, "0", "102", "not_defined", 0, "backup",
       R"([{"name":"SRV\\DB"}])", ""},
      // 11:00:00 at -03:00.
      {"\\Sales", "failed", 1714572000, 1714572000, "0", "-1", "transactional", 0, "backup",
       R"([{"name":"\\Sales"}])",
       R"([{"date":"1714572000","error_code":"","message":"BACKUP failed to complete the command BACKUP LOG Sales. Check the backup application log for detailed messages."}])"},
      {"\\Vendas", "failed", 1714572060, 1714572060, "0", "-1", "not_defined", 0, "backup",
       R"([{"name":"\\Vendas"}])",
       "[{\"date\":\"1714572060\",\"error_code\":\"\",\"message\":\"O BACKUP n\xC3\xA3o concluiu o "
       "comando BACKUP DATABASE Vendas.\"}]"},
      {"\\my", "failed", 1714577400, 1714577400, "0", "-1", "not_defined", 0, "backup",
       R"([{"name":"\\my"}])",
       R"([{"date":"1714577400","error_code":"","message":"BACKUP failed to complete the command BACKUP DATABASE my.db. Check the backup application log for detailed messages."}])"},
  };
  // Two backup sets and four log rows give five sessions, because the log row that names no
  // database is dropped. "my.db" comes back as "my": the name ends at its first dot. A failed
  // BACKUP LOG is "transactional", a failed BACKUP DATABASE "not_defined".
  EXPECT_EQ(out.job_sessions, want);
  EXPECT_TRUE(out.policies.empty());
  EXPECT_EQ(out.restores, (std::vector<utils::RestoreEvidence>{
                              {"7", 1714580000, 1714580000, "success", "2048"},
                              {"8", 1714580100, 1714580100, "success", "0"}}));
  EXPECT_THAT(out.MessageTexts(),
              IsSupersetOf({"Processing job sessions...", "Processing restores..."}));
  // Type Q is delivered as "not_defined" without a message to the user about it.
  for (const auto& m : out.MessageTexts()) EXPECT_THAT(m, Not(HasSubstr("not defined")));
  ASSERT_TRUE(out.report.has_value());
  EXPECT_THAT(out.report->raw.body, Not(HasSubstr(kPassword)));
  EXPECT_THAT(importertest::AllFiles(h.BaseDir() + "/storage/logs"), Not(HasSubstr(kPassword)));
}

// Without a resume date the window opens at 1753-01-01, the lowest value SQL Server's datetime
// type can hold; an earlier literal would not convert to that type.
TEST(SqlNativeBackupRun, NoResumeDateStartsAtTheEarliestDatetime) {
  importertest::Harness h({.tool = "SQL Native Backup", .version = "1",
                           .executor = std::make_shared<SqlNativeBackup>(),
                           .testdata = PLV_TEST_DATA_DIR});
  // The port is the one setting that has to be given here, since it must read as a decimal
  // integer. The run succeeds with the others missing.
  h.Settings({{"database_port", "1433"}}).ResumeDate("");
  auto& sql = h.Sql();
  sql.On("msdb.dbo.backupset bs WHERE", {.columns = kBackupColumns});
  sql.OnStatement("SELECT @@SERVERNAME;", {.columns = {""}, .rows = {{std::string("SRV")}}});
  // Both log searches contain this text, so four scripts answer the five statements counted below.
  sql.On("xp_readerrorlog", {.columns = kLogColumns});
  sql.On("msdb.dbo.restorehistory", {.columns = kRestoreColumns});
  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  const auto statements = sql.Statements();
  ASSERT_EQ(statements.size(), 5u);
  // The lower bound has to appear in the three kinds of statement that take the window: index 0 is
  // the backups query, 2 the first log search and 4 the restores. Index 1, the server name, has no
  // window.
  EXPECT_THAT(statements[0], HasSubstr("bs.backup_finish_date >= '1753-01-01 00:00:00'"));
  EXPECT_THAT(statements[2], HasSubstr("null, '1753-01-01 00:00:00', "));
  EXPECT_THAT(statements[4], HasSubstr("rh.restore_date >= '1753-01-01 00:00:00'"));
  // A window without any data still uploads once, with empty lists, and counts as a success.
  EXPECT_EQ(out.uploads, 1);
  EXPECT_TRUE(out.job_sessions.empty());
}

// NULLs in ordinary product data read as empty or zero; a start time as the end time.
TEST(SqlNativeBackupNulls, OrdinaryColumnsReadAsEmpty) {
  // Execute is called directly here, without the harness, so the callback sees the lists in the
  // order the importer built them.
  fakesql::FakeSQLDriver fake;
  fake.On("FROM msdb.dbo.backupset bs WHERE",
          {.columns = kBackupColumns,
           .rows = {{int64_t{5}, driver::Null, driver::Null, driver::Null, driver::Null,
                     int64_t{1714569000}, driver::Null, driver::Null, driver::Null}}});
  // Neither the NULL, nor the empty text, nor the last row is taken: the expected name is "SRV2",
  // the first one that has text.
  fake.OnStatement("SELECT @@SERVERNAME;",
                   {.columns = {""}, .rows = {{driver::Null}, {std::string("")},
                                              {std::string("SRV2")}, {std::string("SRV3")}}});
  // This row answers the English search, with a NULL in ProcessInfo; the next script gives the
  // other search no rows, so exactly one failure is expected.
  fake.On("N'Backup failed'",
          {.columns = kLogColumns,
           .rows = {{Reading(1714561200), driver::Null, std::string("BACKUP LOG L.")}}});
  fake.On("xp_readerrorlog", {.columns = kLogColumns});
  fake.On("msdb.dbo.restorehistory", {.columns = kRestoreColumns});
  // The factory captures `fake` by reference. Being declared after it, `use` is destroyed first,
  // so the factory does not outlive the driver it hands out.
  sqlDrivers::ScopedDriverFactory use(
      [&](std::string_view) { return utils::Result<sqlDrivers::DriverPtr>(fake.Share()); });
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = {{"database_port", "1433"}};
  std::vector<utils::JobSession> got;
  // The tool setting may be left empty because Execute does not use it.
  auto st = SqlNativeBackup{}.Execute(
      {}, params, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", utils::Zone::UTC(),
      [&](const auto& sessions, const auto& policies, const auto&) {
        got = sessions;
        EXPECT_TRUE(policies.empty());
        return utils::Status();
      });
  ASSERT_TRUE(st) << st.error().Text();
  // With server and database both NULL the policy name is just the backslash that joins them. In
  // UTC the log reading 1714561200 is delivered unchanged, where the -03:00 run above adds 10800
  // seconds.
  EXPECT_EQ(got, (std::vector<utils::JobSession>{
                     {"\\", "success", 1714569000, 1714569000, "0", "5", "not_defined", 0,
                      "backup", R"([{"name":"\\"}])", ""},
                     {"SRV2\\L", "failed", 1714561200, 1714561200, "0", "-1", "transactional", 0,
                      "backup", R"([{"name":"SRV2\\L"}])",
                      R"([{"date":"1714561200","error_code":"","message":"BACKUP LOG L."}])"}}));
}

// Walks through the steps of Execute and makes one fail per case. The rule under test is that an
// error from any of these steps ends the run before the callback, so nothing partial is delivered.
TEST(SqlNativeBackupFailures, EndTheRunWithoutCallingBack) {
  using Script = std::function<void(fakesql::FakeSQLDriver&)>;
  // Shared answers for the steps that come before the failing one; cases that fail later in the
  // run need them to get that far.
  const Script emptyBackups = [](auto& s) { s.On("msdb.dbo.backupset bs WHERE", {.columns = kBackupColumns}); };
  const Script serverName = [](auto& s) {
    s.OnStatement("SELECT @@SERVERNAME;", {.columns = {""}, .rows = {{std::string("SRV")}}});
  };
  // `want` is a part of the expected error text. `located` says whether the error must also carry
  // the path of client.cpp.
  struct Case {
    std::string name, start, port;
    Script script;
    std::string want;
    bool located;
  };
  // The cases follow the order of the run: window, settings, connection, backups, error log,
  // restores. The bad window lacks the "T" and the offset that RFC 3339 demands, and the bad port
  // is empty text.
  const Case cases[] = {
      {"bad window", "2024-05-01 10:00:00", "1433", [](auto&) {}, "parsing time", false},
      {"bad port", "2024-05-01T10:00:00Z", "", [](auto&) {}, "is not a decimal integer", false},
      {"connect", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) { s.FailConnect(utils::Error("error connection with MSSQL: login failed")); },
       "error connection with MSSQL: login failed", false},
      {"backups query", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) { s.On("msdb.dbo.backupset bs WHERE", {.queryError = utils::Error("Invalid object name 'msdb.dbo.backupset'.")}); },
       "Invalid object name 'msdb.dbo.backupset'.", false},
      {"error log permission", "2024-05-01T10:00:00Z", "1433",
       [&](auto& s) {
         // The backups and the server name must be answered first, otherwise the run would end
         // before it reaches the error log.
         emptyBackups(s);
         serverName(s);
         s.On("xp_readerrorlog", {.queryError = utils::Error(
                                      "The EXECUTE permission was denied on the object 'xp_readerrorlog'")});
       },
       "The EXECUTE permission was denied", false},
      {"negative size", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) {
         // A size of "-5" is refused with an error that names the column, unlike a NULL size,
         // which reads as zero.
         s.On("msdb.dbo.backupset bs WHERE",
              {.columns = kBackupColumns,
               .rows = {{int64_t{1}, std::string("S"), std::string("M"), std::string("D"),
                         int64_t{1}, int64_t{2}, int64_t{0}, std::string("D"), std::string("-5")}}});
       },
       "backup_size", true},
      {"null finish", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) {
         // A NULL finish is an error although a NULL start is not: the start can fall back on the
         // finish, but the finish has nothing to fall back on.
         s.On("msdb.dbo.backupset bs WHERE",
              {.columns = kBackupColumns,
               .rows = {{int64_t{1}, std::string("S"), std::string("M"), std::string("D"),
                         int64_t{1}, driver::Null, int64_t{0}, std::string("D"), std::string("5")}}});
       },
       "finish_timestamp", true},
      {"log date not a time", "2024-05-01T10:00:00Z", "1433",
       [&](auto& s) {
         // LogDate must arrive as the driver's time type; a text in its place ends the run instead
         // of being skipped.
         emptyBackups(s);
         serverName(s);
         s.On("xp_readerrorlog", {.columns = kLogColumns,
                                  .rows = {{std::string("yesterday"), std::string("p"),
                                            std::string("BACKUP LOG A.")}}});
       },
       "LogDate", true},
      {"restore null id", "2024-05-01T10:00:00Z", "1433",
       [&](auto& s) {
         // Restores are read last, so all earlier statements need an answer, here without rows. A
         // restore without an id is refused.
         emptyBackups(s);
         serverName(s);
         s.On("xp_readerrorlog", {.columns = kLogColumns});
         s.On("msdb.dbo.restorehistory",
              {.columns = kRestoreColumns, .rows = {{driver::Null, int64_t{1}, std::string("1")}}});
       },
       "restore_history_id", true},
  };
  // A fresh driver for each case keeps the scripts of one case from answering the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakesql::FakeSQLDriver fake;
    c.script(fake);
    sqlDrivers::ScopedDriverFactory use(
        [&](std::string_view) { return utils::Result<sqlDrivers::DriverPtr>(fake.Share()); });
    http::RetrieveConnectionParamsResponse params;
    params.Result.Settings = {{"database_port", c.port}, {"password", kPassword}};
    int calls = 0;
    auto st = SqlNativeBackup{}.Execute({}, params, c.start, "2024-05-02T10:00:00Z",
                                        utils::Zone::UTC(),
                                        [&](const auto&, const auto&, const auto&) {
                                          ++calls;
                                          return utils::Status();
                                        });
    // Must stop the test when it fails, because the lines below read the error of a status that
    // has to hold one.
    ASSERT_FALSE(st);
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(kPassword)));
    // Checked in both directions: errors in a row's values must name the client's path, while
    // window, settings, connection and query errors must come without it.
    EXPECT_EQ(st.error().Text().find("Path: imports/sqlNativeBackup/sqlNativeBackupV1/client.cpp") !=
                  std::string::npos,
              c.located);
  }
}

// A driver whose connect error echoes the connection's record, the password too, as a
// misbehaving driver or server message might: the password leaves the agent nowhere.
TEST(SqlNativeBackupRun, ConnectErrorEchoingTheSettingsLeaksNoPassword) {
  // Braces and a semicolon can be taken for the delimiters of a printed record. A replacement that
  // stopped at the first closing brace would leave the rest of the password in the text.
  constexpr char kEchoedPassword[] = "pa}}ss;{Echo}pw";
  importertest::Harness h({.tool = "SQL Native Backup", .version = "1",
                           .executor = std::make_shared<SqlNativeBackup>(),
                           .testdata = PLV_TEST_DATA_DIR});
  h.Settings({{"database_host", "sql01"}, {"database_port", "1433"},
              {"database_instance", "SQLEXPRESS"}, {"username", "backup_reader"},
              {"password", kEchoedPassword}});
  h.Sql().FailConnectEchoingConfig("login failed for ");
  auto out = h.Run();
  EXPECT_FALSE(out.succeeded);
  // The echo reached the error, with the password replaced.
  EXPECT_THAT(out.error, HasSubstr("Password={[redacted]}"));
  // A failed run still sends a report, so the report has to be searched for the password as well.
  ASSERT_TRUE(out.report.has_value());
  EXPECT_THAT(importertest::Leaks(h, out, {kEchoedPassword}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace sqlNativeBackupV1
