// The Backup Exec importer run end to end through the SQL Server driver, FreeTDS and the TDS
// stand-in, which answers the importer's three statements with rows of the Backup Exec
// database's column types (uniqueidentifier job history ids among them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/imports/backupExec/backupExecV24/backup_exec.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importer/sql_server.h"

namespace backupExecV24 {
namespace {

using tdswire::Type;
using ::testing::IsEmpty;

// As the database shows it; the agent writes its bytes in the order they travel.
constexpr char kId[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr char kIdText[] = "ff19966f-868b-11d0-b42d-00c04fc964ff";

const std::vector<tdswire::Column> kSessionColumns = {{"sessionId", Type::kUniqueIdentifier},
                                                      {"startTime", Type::kBigInt},
                                                      {"endTime", Type::kBigInt},
                                                      {"status", Type::kInt},
                                                      {"size", Type::kBigInt},
                                                      {"PolicyName", Type::kNVarChar},
                                                      {"assets", Type::kNVarCharMax},
                                                      {"logs", Type::kNVarCharMax},
                                                      {"expirationAt", Type::kBigInt},
                                                      {"jobLevel", Type::kNVarChar}};

// Two policies (one without resources), a failed and a successful backup job, one restore.
void Script(importertest::SqlServer& sql) {
  sql.Route("FROM Policy p LEFT JOIN vwUIScriptPerPolicyResource",
            {.columns = {{"PolicyID", Type::kUniqueIdentifier},
                         {"PolicyName", Type::kNVarChar},
                         {"assetName", Type::kNVarChar}},
             .rows = {{"11111111-2222-3333-4444-555555555555", "Daily", "FS01"},
                      {"11111111-2222-3333-4444-666666666666", "Empty", std::nullopt}}});
  sql.Route("jhs.TaskTypeID = 200",
            {.columns = kSessionColumns,
             .rows = {{kId, "1714600000", "1714603600", "6", "1024", "Daily", "A & B||C",
                       "message::Disk full, date::600, errorCode::57||message::Media <offline>, "
                       "date::660, errorCode::58",
                       "1717192000", "Full"},
                      {"00000000-0000-0000-0000-000000000000", "1714610000", "1714610300", "19",
                       "4096", "Daily", "FS01", std::nullopt, "1716602000", "Incremental"}}});
  sql.Route("jhs.TaskTypeID = 600", {.columns = {{"sessionId", Type::kUniqueIdentifier},
                                                 {"startTime", Type::kBigInt},
                                                 {"endTime", Type::kBigInt},
                                                 {"status", Type::kInt},
                                                 {"size", Type::kBigInt}},
                                     .rows = {{kId, "1714620000", "1714620600", "19", "4096"}}});
}

TEST(BackupExecFreeTds, DeliversSessionsPoliciesAndRestores) {
  importertest::SqlServer sql;
  Script(sql);
  importertest::Harness h(importertest::SqlServerOptions(
      {.tool = "Backup Exec",
       .version = "24",
       .executor = std::make_shared<BackupExec>(),
       .testdata = PLV_TEST_DATA_DIR,
       .now = std::chrono::sys_seconds{std::chrono::seconds(1714660800)}}));
  h.Settings(sql.Settings({{"database_name", "BEDB"}})).ResumeDate("2024-05-01T10:00:00+01:00");
  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_THAT(sql.Unrouted(), IsEmpty());
  EXPECT_EQ(sql.Statements().size(), 3u);

  const std::vector<utils::JobSession> want = {
      {"Daily", "19", 1714610000, 1714610300, "4096", "00000000-0000-0000-0000-000000000000",
       "incremental", 1716602000, "backup", R"([{"name":"FS01"}])", ""},
      {"Daily", "6", 1714600000, 1714603600, "1024", kIdText, "full", 1717192000, "backup",
       R"([{"name":"A \u0026 B"},{"name":"C"}])",
       R"([{"date":"600","error_code":"57","message":"Disk full"},)"
       R"({"date":"660","error_code":"58","message":"Media \u003coffline\u003e"}])"},
  };
  EXPECT_EQ(out.job_sessions, want);
  EXPECT_EQ(out.policies, (std::vector<utils::Policy>{{"Daily", "FS01"}, {"Empty", ""}}));
  EXPECT_EQ(out.restores,
            (std::vector<utils::RestoreEvidence>{{kIdText, 1714620000, 1714620600, "19", "4096"}}));
  EXPECT_THAT(out.MessageTexts(),
              ::testing::IsSupersetOf({"Processing policies...", "Processing job sessions...",
                                       "Processing restores..."}));
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(importertest::Leaks(h, out, {importertest::kSqlServerPassword}), IsEmpty());
}

}  // namespace
}  // namespace backupExecV24
