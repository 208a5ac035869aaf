// The Arcserve UDP importer run end to end through increment mode, the stand-in hub and a
// scripted SQL driver, and its failures.
#include "agent/imports/arcServeUDP/arcServeUDPV9/arcserve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/http/types/connection_params.h"
#include "agent/imports/arcServeUDP/arcServeUDPV9/client.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace arcServeUDPV9 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPassword[] = "Pl4nted-S3cret!udp";

const std::vector<std::string> kSessionColumns = {
    "session_id", "policy_name", "start_time", "end_time", "status", "size", "type",
    "level", "client", "logs", "policy_xml", "retention_flag"};

constexpr char kPlanXml[] =
    "<ns2:plan xmlns:ns2=\"urn:x\">\n<ns2:weekSchedule>\n  <ns2:enabled>true</ns2:enabled>\n"
    "  <ns2:retentionCount>4</ns2:retentionCount>\n</ns2:weekSchedule>\n</ns2:plan>";

void Script(fakesql::FakeSQLDriver& sql) {
  sql.On("FROM as_edge_policy policy",
         {.columns = {"policy", "server"},
          .rows = {{std::string("Plan A"), std::string("vm01")},
                   {driver::Null, std::string("")}}});
  sql.On("FROM as_edge_d2dJobHistory jobHistory INNER JOIN as_edge_host host ON host.rhostid = "
         "jobHistory.agentId LEFT JOIN",
         {.columns = kSessionColumns,
          .rows = {{std::string("101"), std::string("Plan A"), std::string("2024-05-01T13:00:00"),
                    std::string("2024-05-01T13:30:00.250"), int64_t{8}, int64_t{5368709120},
                    int64_t{0}, int64_t{1}, std::string("vm01"),
                    std::string("2024-05-01T13:10:00_4_Disk full|plvera|2024-05-01T13:20:00_2_Slow"),
                    std::string(kPlanXml), int64_t{2}},
                   // NULL policy name, start, level, client, plan XML and retention flag.
                   {std::string("102"), driver::Null, driver::Null,
                    std::string("2024-05-01T14:00:00"), int64_t{1}, int64_t{0}, int64_t{3},
                    driver::Null, driver::Null, std::string(""), driver::Null, driver::Null}}});
  sql.On("jobHistory.jobType IN (1, 5, 10, 42)",
         {.columns = {"session_id", "start_time", "end_time", "jobStatus", "logs"},
          .rows = {{std::string("201"), std::string("2024-05-01T15:00:00"),
                    std::string("2024-05-01T15:05:00"), int64_t{1},
                    std::string("Restore started|plvera|Restored 1.5 GB")},
                   {std::string("202"), std::string("2024-05-01T16:00:00"),
                    std::string("2024-05-01T16:05:00"), int64_t{1}, std::string("Restored 5 MB")}}});
}

TEST(ArcServeRun, DeliversSessionsPoliciesAndRestores) {
  importertest::Harness h({.tool = "Arcserve UDP", .version = "9",
                           .executor = std::make_shared<ArcServeUDP>(),
                           .testdata = PLV_TEST_DATA_DIR});
  h.Settings({{"database_host", "sql01"}, {"database_port", "1433"},
              {"database_instance", "ARCSERVE_APP"}, {"database_name", "arcserveUDP"},
              {"database_authentication", "Windows"}, {"username", "reader"},
              {"password", kPassword}})
      .ResumeDate("2024-05-01T10:00:00-03:00");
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
  const auto* rec = setups[0].AsRecord();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(std::get<std::string>(*rec->Find("DatabaseHost")), "sql01");
  EXPECT_EQ(std::get<int>(*rec->Find("DatabasePort")), 1433);
  EXPECT_EQ(std::get<std::string>(*rec->Find("DatabaseName")), "arcserveUDP");
  EXPECT_FALSE(std::get<bool>(*rec->Find("UseWindowsAuth")));

  const int64_t start = 1714568400;  // 2024-05-01T13:00:00Z
  std::vector<utils::JobSession> want = {
      {"", "Finished", start + 3600, start + 3600, "0", "102", "not_defined", start + 3600,
       "backup", R"([{"name":""}])", ""},
      {"Plan A", "Unknown", start, start + 1800, "5368709120", "101", "incremental",
       start + 4 * 86400, "backup", R"([{"name":"vm01"}])",
       R"([{"date":"1714569000","error_code":"Error","message":"Disk full"},)"
       R"({"date":"1714569600","error_code":"Warning","message":"Slow"}])"},
  };
  EXPECT_EQ(out.job_sessions, want);
  EXPECT_EQ(out.policies, (std::vector<utils::Policy>{{"", ""}, {"Plan A", "vm01"}}));
  EXPECT_EQ(out.restores,
            (std::vector<utils::RestoreEvidence>{
                {"201", start + 7200, start + 7500, "Finished", "1610612736"},
                {"202", start + 10800, start + 11100, "Finished", "0"}}));
  EXPECT_THAT(out.MessageTexts(),
              IsSupersetOf({"Processing policies...", "Processing job sessions...",
                            "Processing restores...", "Status not defined: 8"}));
  ASSERT_TRUE(out.report.has_value());
  EXPECT_THAT(out.report->raw.body, Not(HasSubstr(kPassword)));
  EXPECT_THAT(importertest::AllFiles(h.BaseDir() + "/storage/logs"), Not(HasSubstr(kPassword)));
}

TEST(ArcServeRun, NoResumeDateStartsAt1753) {
  importertest::Harness h({.tool = "Arcserve UDP", .version = "9",
                           .executor = std::make_shared<ArcServeUDP>(),
                           .testdata = PLV_TEST_DATA_DIR});
  h.Settings({{"database_port", "1433"}}).ResumeDate("");
  Script(h.Sql());
  auto out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_THAT(h.Sql().Statements().at(1), HasSubstr("jobUTCEndTime >= '1753-01-01T00:00:00'"));
}

// The failures, run through Execute itself.
struct Failure {
  std::string name;
  std::string start;
  std::string port;
  std::function<void(fakesql::FakeSQLDriver&)> script;
  std::string want;      // part of the error's text
  bool located;          // the text names this importer's file
  int queries;           // statements that were sent
};

TEST(ArcServeFailures, EndTheRunWithoutCallingBack) {
  const Failure cases[] = {
      {"bad window", "2024-05-01 10:00:00", "1433", [](auto&) {}, "parsing time", false, 0},
      {"empty port", "2024-05-01T10:00:00Z", "", [](auto&) {},
       "database_port \"\" is not a decimal integer", false, 0},
      {"connect", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) { s.FailConnect(utils::Error("error connection with MSSQL: login failed")); },
       "error connection with MSSQL: login failed", true, 0},
      {"query", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) {
         s.On("as_edge_policy", {.queryError = utils::Error("Invalid object name 'as_edge_policy'.")});
       },
       "Invalid object name", false, 1},
      {"scan", "2024-05-01T10:00:00Z", "1433",
       [](auto& s) {
         s.On("FROM as_edge_policy policy", {.columns = {"policy", "server"}, .rows = {}});
         s.On("jobStatus NOT IN (0, 5, 6) AND jobHistory.jobType IN (0,",
              {.columns = kSessionColumns,
               .rows = {{std::string("1"), std::string("P"), std::string("2024-05-01T13:00:00"),
                         driver::Null, int64_t{1}, int64_t{0}, int64_t{0}, int64_t{0},
                         std::string("c"), std::string(""), std::string(""), int64_t{0}}}});
       },
       "end_time", true, 2},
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
    auto st = ArcServeUDP{}.Execute({}, params, c.start, "2024-05-02T10:00:00Z", utils::Zone::UTC(),
                                    [&](const auto&, const auto&, const auto&) {
                                      ++calls;
                                      return utils::Status();
                                    });
    ASSERT_FALSE(st);
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(kPassword)));
    if (c.located) {
      EXPECT_THAT(st.error().Text(), HasSubstr("Path: imports/arcServeUDP/arcServeUDPV9/client.cpp"));
    } else {
      EXPECT_THAT(st.error().Text(), Not(HasSubstr("Path:")));
    }
    EXPECT_EQ(static_cast<int>(fake.Statements().size()), c.queries);
  }
}

// A driver whose connect error echoes the connection's record, the password too, as a
// misbehaving driver or server message might: the password leaves the agent nowhere.
TEST(ArcServeRun, ConnectErrorEchoingTheSettingsLeaksNoPassword) {
  constexpr char kEchoedPassword[] = "pa}}ss;{Echo}pw";
  importertest::Harness h({.tool = "Arcserve UDP", .version = "9",
                           .executor = std::make_shared<ArcServeUDP>(),
                           .testdata = PLV_TEST_DATA_DIR});
  h.Settings({{"database_host", "sql01"}, {"database_port", "1433"},
              {"database_name", "arcserveUDP"}, {"username", "reader"},
              {"password", kEchoedPassword}});
  h.Sql().FailConnectEchoingConfig("login failed for ");
  auto out = h.Run();
  EXPECT_FALSE(out.succeeded);
  // The echo reached the error, with the password replaced.
  EXPECT_THAT(out.error, HasSubstr("Password={[redacted]}"));
  ASSERT_TRUE(out.report.has_value());
  EXPECT_THAT(importertest::Leaks(h, out, {kEchoedPassword}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace arcServeUDPV9
