// The Arcserve UDP importer run end to end through the SQL Server driver, FreeTDS and the TDS
// stand-in, which answers the importer's three statements with rows of the console database's
// column types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/imports/arcServeUDP/arcServeUDPV9/arcserve.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importer/sql_server.h"

namespace arcServeUDPV9 {
namespace {

using tdswire::Type;
using ::testing::IsEmpty;

constexpr char kPlanXml[] =
    "<ns2:plan xmlns:ns2=\"urn:x\">\n<ns2:weekSchedule>\n  <ns2:enabled>true</ns2:enabled>\n"
    "  <ns2:retentionCount>4</ns2:retentionCount>\n</ns2:weekSchedule>\n</ns2:plan>";

// Two plans (one without a name or host), two backup jobs (the second with NULLs wherever the
// statement lets them through) and two restores.
void Script(importertest::SqlServer& sql) {
  sql.Route("FROM as_edge_policy policy",
            {.columns = {{"policy", Type::kNVarChar}, {"server", Type::kNVarChar}},
             .rows = {{"Plan A", "vm01"}, {std::nullopt, ""}}});
  sql.Route("jobHistory.jobType IN (0, 2, 3, 8, 22, 24, 91)",
            {.columns = {{"session_id", Type::kBigInt},
                         {"policy_name", Type::kNVarChar},
                         {"start_time", Type::kVarChar, 18, 0, 30},
                         {"end_time", Type::kVarChar, 18, 0, 30},
                         {"status", Type::kInt},
                         {"size", Type::kBigInt},
                         {"type", Type::kInt},
                         {"level", Type::kInt},
                         {"client", Type::kNVarChar},
                         {"logs", Type::kNVarCharMax},
                         {"policy_xml", Type::kNVarCharMax},
                         {"retention_flag", Type::kInt}},
             .rows = {{"101", "Plan A", "2024-05-01T13:00:00", "2024-05-01T13:30:00.250", "3",
                       "5368709120", "0", "1", "vm01",
                       "2024-05-01T13:10:00_4_Disk full|plvera|2024-05-01T13:20:00_2_Slow",
                       kPlanXml, "2"},
                      {"102", std::nullopt, std::nullopt, "2024-05-01T14:00:00", "1", "0", "3",
                       std::nullopt, std::nullopt, "", std::nullopt, std::nullopt}}});
  sql.Route(
      "jobHistory.jobType IN (1, 5, 10, 42)",
      {.columns = {{"session_id", Type::kBigInt},
                   {"start_time", Type::kVarChar, 18, 0, 30},
                   {"end_time", Type::kVarChar, 18, 0, 30},
                   {"jobStatus", Type::kInt},
                   {"logs", Type::kNVarCharMax}},
       .rows = {{"201", "2024-05-01T15:00:00", "2024-05-01T15:05:00", "1",
                 "Restore started|plvera|Restored 1.5 GB"},
                {"202", "2024-05-01T16:00:00", "2024-05-01T16:05:00", "1", "Restored 5 MB"}}});
}

TEST(ArcServeFreeTds, DeliversSessionsPoliciesAndRestores) {
  importertest::SqlServer sql;
  Script(sql);
  importertest::Harness h(
      importertest::SqlServerOptions({.tool = "Arcserve UDP",
                                      .version = "9",
                                      .executor = std::make_shared<ArcServeUDP>(),
                                      .testdata = PLV_TEST_DATA_DIR}));
  h.Settings(sql.Settings({{"database_name", "arcserveUDP"}}))
      .ResumeDate("2024-05-01T10:00:00-03:00");
  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_THAT(sql.Unrouted(), IsEmpty());
  EXPECT_EQ(sql.Statements().size(), 3u);

  const int64_t start = 1714568400;  // 2024-05-01T13:00:00Z
  const std::vector<utils::JobSession> want = {
      {"", "Finished", start + 3600, start + 3600, "0", "102", "not_defined", start + 3600,
       "backup", R"([{"name":""}])", ""},
      {"Plan A", "Failed", start, start + 1800, "5368709120", "101", "incremental",
       start + 4 * 86400, "backup", R"([{"name":"vm01"}])",
       R"([{"date":"1714569000","error_code":"Error","message":"Disk full"},)"
       R"({"date":"1714569600","error_code":"Warning","message":"Slow"}])"},
  };
  EXPECT_EQ(out.job_sessions, want);
  EXPECT_EQ(out.policies, (std::vector<utils::Policy>{{"", ""}, {"Plan A", "vm01"}}));
  EXPECT_EQ(out.restores, (std::vector<utils::RestoreEvidence>{
                              {"201", start + 7200, start + 7500, "Finished", "1610612736"},
                              {"202", start + 10800, start + 11100, "Finished", "0"}}));
  EXPECT_THAT(out.MessageTexts(),
              ::testing::IsSupersetOf({"Processing policies...", "Processing job sessions...",
                                       "Processing restores..."}));
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(importertest::Leaks(h, out, {importertest::kSqlServerPassword}), IsEmpty());
}

}  // namespace
}  // namespace arcServeUDPV9
