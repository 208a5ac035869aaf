// The Veeam importer run end to end on SQL Server: increment mode through the SQL Server driver,
// FreeTDS and the TDS stand-in, which answers the importer's statements (bound values travel as
// parameters) with rows of the configuration database's column types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/imports/veeam/veaamV12/veeam.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importer/sql_server.h"
#include "testsupport/importers/veeamV12/testing.h"

namespace veeamV12 {
namespace {

using tdswire::Type;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kJob[] = "0c5e2f6a-0000-4000-8000-000000000001";
constexpr char kFailed[] = "51000000-0000-4000-8000-000000000001";
constexpr char kSucceeded[] = "51000000-0000-4000-8000-000000000002";
constexpr char kRestore[] = "a1a1a1a1-0000-4000-8000-000000000001";

// What differs between the two log statements: version 12 reads the session log table, version 11
// the log nodes of the task sessions (bound to the session twice), whose status may be missing.
struct Version {
  std::string version;
  std::string logs;         // the log statement's route
  tdswire::Cell warning;    // the second log row's status
  std::string warningCode;  // and its error code
  size_t logParams;
};
const Version kVersions[] = {
    {"12", "FROM [dbo].[SessionLog]", "1", "EWarning", 1},
    {"11", "CROSS APPLY bts.log_xml.nodes('/Root/Log')", std::nullopt, "Unknown", 2},
};

// A job's options as long as the product's often are (here 48 kB of UTF-16, read in pieces),
// with a short-term retention of 14 days after them.
std::string Options() {
  std::string padding;
  for (int i = 0; i < 2000; ++i) padding += "<Pad n=\"\u00e9\"/>";
  return "<JobOptionsRoot>" + padding +
         "<ShortTermRetention>14</ShortTermRetention>"
         "<ShortTermRetentionUnit>2</ShortTermRetentionUnit></JobOptionsRoot>";
}

// A server of `v` whose main host is VBR01, with one backup job, "Daily", protecting vm1 on
// esx01 and the server itself: a failed and a successful session, and one restore. The stand-in
// answers by the statement's text alone, so the per-session statements give both sessions the
// same task and log rows.
void Script(importertest::SqlServer& sql, const Version& v) {
  sql.Route("CAST(LEFT(hc.version", {.columns = {{"version", Type::kInt}}, .rows = {{v.version}}});
  sql.Route("JOIN [FileServers] f ON f.host_id = h.id",
            {.columns = {{"name", Type::kNVarChar}}, .rows = {{"VBR01"}}});
  sql.Route("bjbs.name AS policy_name",
            {.columns = {{"session_id", Type::kNVarChar, 18, 0, 36},
                         {"policy_name", Type::kNVarChar},
                         {"asset", Type::kNVarChar},
                         {"host_name", Type::kNVarChar},
                         {"job_type", Type::kInt},
                         {"obj_type", Type::kInt}},
             .rows = {{kJob, "Daily", "vm1", "esx01", "0", "1"},
                      {kJob, "Daily", "This server", "This server", "0", "1"}}});
  sql.Route("FROM [Backup.Model.JobSessions] jbv",
            {.columns = {{"policy_name", Type::kNVarChar},
                         {"status", Type::kInt},
                         {"session_id", Type::kNVarChar, 18, 0, 36},
                         {"start_time", Type::kBigInt},
                         {"end_time", Type::kBigInt},
                         {"job_options", Type::kNVarCharMax},
                         {"is_full", Type::kBit},
                         {"creation_time", Type::kDateTime},
                         {"size", Type::kBigInt},
                         {"level", Type::kVarChar, 18, 0, 11},
                         {"type", Type::kInt},
                         {"job_source_type", Type::kInt}},
             .rows = {{"Daily", "2", kFailed, "1714546800", "1714550400", Options(), "1",
                       "2024-05-01 08:00:00", "5368709120", "full", "0", "0"},
                      {"Daily", "0", kSucceeded, "1714550400", "1714554000", std::nullopt, "0",
                       "2024-05-01 09:00:00.123", "0", "incremental", "0", "0"}}});
  sql.Route(
      "LEFT JOIN [Backup.Model.BackupTaskSessions] bts ON bts.session_id = bjs.id",
      {.columns = {{"object_name", Type::kNVarChar}}, .rows = {{"vm1"}, {"This server"}, {"vm1"}}});
  sql.Route(v.logs, {.columns = {{"title", Type::kNVarCharMax},
                                 {"status", Type::kInt},
                                 {"start_time", Type::kBigInt}},
                     .rows = {{"Job failed: <target> & \"repo\" unreachable", "2", "1714546900"},
                              {"Processing vm1 Disk 2 skipped", v.warning, "1714546950"}}});
  sql.Route("FROM [Backup.Model.RestoreTaskSessions] AS rts",
            {.columns = {{"session_id", Type::kNVarChar, 18, 0, 36},
                         {"start_time", Type::kBigInt},
                         {"end_time", Type::kBigInt},
                         {"status", Type::kInt},
                         {"size", Type::kBigInt}},
             .rows = {{kRestore, "1714640000", "1714643600", "0", "5368709121"}}});
}

TEST(VeeamFreeTds, DeliversPoliciesSessionsAndRestores) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE("version " + v.version);
    importertest::SqlServer sql;
    Script(sql, v);
    importertest::Harness h(
        importertest::SqlServerOptions({.tool = "Veeam Backup",
                                        .version = "12",
                                        .executor = std::make_shared<VeeamBackup>(),
                                        .testdata = PLV_TEST_DATA_DIR,
                                        .local_zone = testing::Lisbon()}));
    h.Settings(sql.Settings({{"database_type", "mssql"}, {"database_name", "VeeamBackup"}}))
        .ResumeDate("2024-05-01T00:00:00Z");
    auto out = h.Run();
    ASSERT_TRUE(out.succeeded) << out.printed;
    EXPECT_THAT(sql.Unrouted(), IsEmpty());

    // The session and log statements arrived with the ids bound as parameters.
    std::vector<std::vector<tdswire::Cell>> bound;
    for (const auto& s : sql.Wire().Statements()) {
      if (s.text.find("[Backup.Model.JobSessions] jbv") != std::string::npos ||
          importertest::FoldStatement(s.text).find(importertest::FoldStatement(v.logs)) !=
              std::string::npos) {
        bound.push_back(s.params);
      }
    }
    auto twice = [&](const char* id) { return std::vector<tdswire::Cell>(v.logParams, id); };
    EXPECT_THAT(bound,
                ElementsAre(std::vector<tdswire::Cell>{kJob}, twice(kFailed), twice(kSucceeded)));

    EXPECT_EQ(out.policies, (std::vector<utils::Policy>{{"Daily", "VBR01"}, {"Daily", "vm1"}}));
    const std::vector<utils::JobSession> want = {
        {"Daily", "Failed", 1714546800, 1714550400, "5368709120", kFailed, "full", 1715756400,
         "backup", R"([{"name":"vm1"},{"name":"VBR01"}])",
         R"([{"date":"1714546900","error_code":"EFailed","message":"Job failed: \u003ctarget\u003e )"
         R"(\u0026 \"repo\" unreachable"},{"date":"1714546950","error_code":")" +
             v.warningCode + R"(","message":"Processing vm1 Disk 2 skipped"}])"},
        {"Daily", "Success", 1714550400, 1714554000, "0", kSucceeded, "incremental", 0, "backup",
         R"([{"name":"vm1"},{"name":"VBR01"}])", ""},
    };
    EXPECT_EQ(out.job_sessions, want);
    EXPECT_EQ(out.restores, (std::vector<utils::RestoreEvidence>{
                                {kRestore, 1714640000, 1714643600, "Success", "5368709121"}}));
    EXPECT_THAT(out.MessageTexts(),
                ElementsAre("Fetching policies and backup sessions...", "Processing policies...",
                            "Processing job sessions...", "Processing restores...",
                            "Importing data to server...",
                            "Total Job Sessions: 2, Policies: 2, Restores: 1, Assets: 2",
                            "Removing files...",
                            "Operation: increment, Name: Primary server, Tool: Veeam Backup was "
                            "processed successfully"));
    EXPECT_EQ(out.status, 1);
    EXPECT_THAT(importertest::Leaks(h, out, {importertest::kSqlServerPassword}), IsEmpty());
  }
}

}  // namespace
}  // namespace veeamV12
