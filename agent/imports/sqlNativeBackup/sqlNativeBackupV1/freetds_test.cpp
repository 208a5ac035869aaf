// The SQL Native Backup importer run end to end through the SQL Server driver, FreeTDS and the
// TDS stand-in, which answers the importer's statements with rows of msdb's and the error log's
// column types, and SET LANGUAGE as SQL Server does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/sql_native_backup.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importer/sql_server.h"

namespace sqlNativeBackupV1 {
namespace {

using tdswire::Type;
using ::testing::IsEmpty;

const std::vector<tdswire::Column> kBackupColumns = {{"backup_set_id", Type::kInt},
                                                     {"server_name", Type::kNVarChar, 18, 0, 128},
                                                     {"machine_name", Type::kNVarChar, 18, 0, 128},
                                                     {"database_name", Type::kNVarChar, 18, 0, 128},
                                                     {"start_timestamp", Type::kBigInt},
                                                     {"finish_timestamp", Type::kBigInt},
                                                     {"expiration_timestamp", Type::kBigInt},
                                                     {"type", Type::kVarChar, 18, 0, 1},
                                                     {"backup_size", Type::kDecimal, 20, 0}};
const std::vector<tdswire::Column> kLogColumns = {{"LogDate", Type::kDateTime},
                                                  {"ProcessInfo", Type::kNVarChar, 18, 0, 50},
                                                  {"Text", Type::kNVarChar, 18, 0, 4000}};
const std::vector<tdswire::Column> kRestoreColumns = {{"restore_history_id", Type::kInt},
                                                      {"restore_timestamp", Type::kBigInt},
                                                      {"backup_size", Type::kDecimal, 20, 0}};

// The instance SRV01: two backup sets, three error-log lines (one names no database) and two
// restores. The stand-in answers every batch's SET LANGUAGE first, as SQL Server does, with
// message 5703.
void Script(importertest::SqlServer& sql) {
  sql.Route(
      "FROM msdb.dbo.backupset bs WHERE",
      {.columns = kBackupColumns,
       .rows = {{"101", "SRV01", "HOST01", "DB", "1714568400", "1714569000", "1717160400", "D",
                 "1073741824"},
                {"102", "SRV01", "HOST01", "DB", "1714572000", "1714572060", "0", "I", "0"}}});
  sql.Route("SELECT @@SERVERNAME",
            {.columns = {{"", Type::kNVarChar, 18, 0, 128}}, .rows = {{"SRV01"}}});
  // 11:00:00.997, 11:00:30.250 and 11:01:00 as the server's clock wrote them.
  sql.Route("N'Backup failed'",
            {.columns = kLogColumns,
             .rows = {{"2024-05-01 11:00:00.997", "spid52",
                       "BACKUP failed to complete the command BACKUP LOG Sales. Check the backup "
                       "application log for detailed messages."},
                      {"2024-05-01 11:00:30.250", "Backup",
                       "Backup failed: media error, no database named"}}});
  sql.Route("N'Backup n\xC3\xA3o conclui'",
            {.columns = kLogColumns,
             .rows = {{"2024-05-01 11:01:00", "spid53",
                       "O BACKUP n\xC3\xA3o concluiu o comando BACKUP DATABASE Vendas."}}});
  sql.Route("FROM msdb.dbo.restorehistory rh",
            {.columns = kRestoreColumns,
             .rows = {{"7", "1714580000", "2048"}, {"8", "1714580100", "0"}}});
}

int CountWith(const std::vector<variables::Log>& logs, int severity, const std::string& part) {
  return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const variables::Log& l) {
    return l.Severity == severity && l.Message.find(part) != std::string::npos;
  }));
}

// The importer's run through the real SQL Server driver.
importertest::Options RunOptions() {
  return importertest::SqlServerOptions({.tool = "SQL Native Backup",
                                         .version = "1",
                                         .executor = std::make_shared<SqlNativeBackup>(),
                                         .testdata = PLV_TEST_DATA_DIR});
}

// Every batch gets the server's "Changed language setting" message: the run delivers all its
// rows and is reported as a plain success, the messages kept as information.
TEST(SqlNativeBackupFreeTds, DeliversEverythingAndReportsASuccess) {
  importertest::SqlServer sql;
  Script(sql);
  importertest::Harness h(RunOptions());
  h.Settings(sql.Settings({{"database_name", "ignored"}})).ResumeDate("2024-05-01T10:00:00-03:00");
  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_THAT(sql.Unrouted(), IsEmpty());
  EXPECT_EQ(sql.Statements().size(), 5u);

  const std::vector<utils::JobSession> want = {
      {"SRV01\\DB", "success", 1714568400, 1714569000, "1073741824", "101", "full", 1717160400,
       "backup", R"([{"name":"SRV01\\DB"}])", ""},
      {"SRV01\\DB", "success", 1714572000, 1714572060, "0", "102", "differential", 0, "backup",
       R"([{"name":"SRV01\\DB"}])", ""},
      // 11:00:00 at -03:00, the fraction dropped.
      {"SRV01\\Sales", "failed", 1714572000, 1714572000, "0", "-1", "transactional", 0, "backup",
       R"([{"name":"SRV01\\Sales"}])",
       R"([{"date":"1714572000","error_code":"","message":"BACKUP failed to complete the command BACKUP LOG Sales. Check the backup application log for detailed messages."}])"},
      {"SRV01\\Vendas", "failed", 1714572060, 1714572060, "0", "-1", "not_defined", 0, "backup",
       R"([{"name":"SRV01\\Vendas"}])",
       "[{\"date\":\"1714572060\",\"error_code\":\"\",\"message\":\"O BACKUP n\xC3\xA3o concluiu o "
       "comando BACKUP DATABASE Vendas.\"}]"},
  };
  EXPECT_EQ(out.job_sessions, want);
  EXPECT_THAT(out.policies, IsEmpty());
  EXPECT_EQ(out.restores,
            (std::vector<utils::RestoreEvidence>{{"7", 1714580000, 1714580000, "success", "2048"},
                                                 {"8", 1714580100, 1714580100, "success", "0"}}));

  // Reported with status 1: the four messages are information, no warning among the messages.
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(CountWith(out.messages, 1, "Changed language setting to us_english."), 4);
  EXPECT_EQ(CountWith(out.messages, 2, ""), 0);
  EXPECT_EQ(CountWith(out.messages, 3, ""), 0);
  EXPECT_THAT(importertest::Leaks(h, out, {importertest::kSqlServerPassword}), IsEmpty());
}

// The server's refusals end the run before anything is delivered, and it is reported as a
// failure: a wrong password (SQL Server's error 18456), and an error-log search that the login
// may not run (error 229, after the backup sets were read).
TEST(SqlNativeBackupFreeTds, ServerErrorsAreReportedAsFailures) {
  struct Case {
    std::string name;
    std::string password;
    std::function<void(importertest::SqlServer&)> routes;
    std::vector<std::string> want;  // parts of the error's text
    size_t statements;              // the importer's statements that reached the server
  };
  const std::string wrong = "Wr0ng-password";
  const Case cases[] = {
      {"wrong password",
       wrong,
       [](auto&) {},
       {"error connection with MSSQL", "Login failed for user 'backup_reader'."},
       0},
      {"error log refused",
       importertest::kSqlServerPassword,
       [](auto& sql) {
         sql.Route("xp_readerrorlog",
                   {.error = tdswire::Message{
                        .number = 229,
                        .severity = 14,
                        .state = 5,
                        .text = "The EXECUTE permission was denied on the object "
                                "'xp_readerrorlog', database 'mssqlsystemresource', schema "
                                "'sys'."}});
       },
       {"The EXECUTE permission was denied on the object 'xp_readerrorlog'"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importertest::SqlServer sql;
    c.routes(sql);
    Script(sql);
    importertest::Harness h(RunOptions());
    h.Settings(sql.Settings({{"password", c.password}}));
    auto out = h.Run();
    EXPECT_FALSE(out.succeeded);
    for (const auto& part : c.want) EXPECT_THAT(out.error, ::testing::HasSubstr(part));
    EXPECT_EQ(out.uploads, 0);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(sql.Statements().size(), c.statements);
    EXPECT_THAT(importertest::Leaks(h, out, {c.password}), IsEmpty());
  }
}

}  // namespace
}  // namespace sqlNativeBackupV1
