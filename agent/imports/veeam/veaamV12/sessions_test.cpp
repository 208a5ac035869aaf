// Job sessions: the walk over the root jobs, assets, logs, vocabulary and expiration.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/imports/veeam/veaamV12/client.h"
#include "agent/imports/veeam/veaamV12/processors.h"
#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importers/veeamV12/testing.h"

namespace veeamV12 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string Sid(int n) { return fmt::format("51000000-0000-4000-8000-0000000000{:02d}", n); }

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::map<std::string, utils::JobSession> BySession(const std::vector<jobSessionItem>& items) {
  std::map<std::string, utils::JobSession> out;
  for (auto& s : PrepareJobSessionProcessor{}.ProcessJobSessions(items)) out[s.SessionId] = s;
  return out;
}

class SessionsPgTest : public testing::VeeamPgTest {};

TEST_F(SessionsPgTest, SessionsOfTheFixtureInLisbon) {
  Load(testing::Testdata("postgres/sessions.sql"));
  VeeamClient client = Connected();
  ASSERT_TRUE(client.GetMainHost());
  ASSERT_TRUE(client.GetPolicies());
  auto got = client.GetJobSessions("2024-05-01 00:00:00", "2024-05-31 00:00:00");
  ASSERT_TRUE(got) << got.error().Text();
  auto s = BySession(*got);

  // Ended at the window end (3) and still running (4): left out.
  std::vector<std::string> ids;
  for (const auto& [id, session] : s) ids.push_back(id);
  EXPECT_THAT(
      ids, ElementsAre(Sid(1), Sid(2), Sid(5), Sid(6), Sid(7), Sid(8), Sid(9), Sid(10), Sid(11)));

  // Created 08:00 in May (UTC+1), 14 days' short-term retention; warnings but a success: no logs.
  EXPECT_EQ(s[Sid(1)],
            (utils::JobSession{"Daily", "Success", 1714546800, 1714550400, "1000", Sid(1), "full",
                               1715756400, "backup", R"([{"name":"vm1"}])", ""}));
  // Ended exactly at the window start; a child without tasks: the session's own task.
  const auto& failed = s[Sid(2)];
  EXPECT_EQ(failed.Status, "Failed");
  EXPECT_EQ(failed.StartTime, 1714514400);
  EXPECT_EQ(failed.EndTime, 1714518000);
  EXPECT_EQ(failed.Level, "incremental");
  EXPECT_EQ(failed.ExpirationAt, 1715724000);
  EXPECT_EQ(failed.Assets, R"([{"name":"vm2"}])");
  EXPECT_THAT(failed.Logs,
              StartsWith(R"([{"date":"1714514700","error_code":"EFailed","message":)"
                         R"("Job failed: \u003ctarget\u003e \u0026 \"repo\" unreachable"},)"));
  EXPECT_EQ(Count(failed.Logs, R"("error_code")"), 10);  // 26 rows, the first ten
  EXPECT_EQ(Count(failed.Logs, R"("error_code":"EWarning")"), 9);
  // Failed without log rows; result code 1; an unmapped job type.
  EXPECT_EQ(s[Sid(5)].Logs, "[]");
  EXPECT_EQ(s[Sid(5)].Assets, "[]");
  EXPECT_EQ(s[Sid(6)].Status, "Unknown");
  EXPECT_EQ(s[Sid(6)].Type, "4");
  EXPECT_EQ(s[Sid(7)].Type, "4");
  EXPECT_EQ(s[Sid(7)].Status, "Warning");
  EXPECT_THAT(Warnings(), ElementsAre("Job type not defined: 4"));
  // 0 days' retention: no expiration; "This server" is the main host.
  EXPECT_EQ(s[Sid(8)],
            (utils::JobSession{"Zero", "Success", 1715331600, 1715335200, "5368709120", Sid(8),
                               "full", 0, "backup", R"([{"name":"VBR01"}])", ""}));
  // A copy policy's two workers, named after the policy; no options: no expiration.
  EXPECT_EQ(s[Sid(9)], (utils::JobSession{"Copy", "Success", 1714899600, 1714901400, "10", Sid(9),
                                          "incremental", 0, "copy", R"([{"name":"vm-w1"}])", ""}));
  EXPECT_EQ(s[Sid(10)].PolicyName, "Copy");
  EXPECT_EQ(s[Sid(10)].Assets, R"([{"name":"vm-w2"}])");
  // A tape backup: the machines on tape, or the host of a set without one.
  EXPECT_EQ(s[Sid(11)].PolicyName, "Tape");
  EXPECT_THAT(s[Sid(11)].Assets, HasSubstr(R"({"name":"vm-tape-1"})"));
  EXPECT_THAT(s[Sid(11)].Assets, HasSubstr(R"({"name":"esx-tape"})"));
  EXPECT_EQ(Count(s[Sid(11)].Assets, "name"), 2);
}

TEST_F(SessionsPgTest, BrokenOptionsAndFailingLookupsFailTheStep) {
  Load(testing::Testdata("postgres/sessions.sql"));
  {
    Load(
        R"(UPDATE bjobs SET options = '<JobOptionsRoot><RetentionType>x</RetentionType></JobOptionsRoot>' WHERE name = 'Zero')");
    VeeamClient client = Connected();
    ASSERT_TRUE(client.GetPolicies());
    auto got = client.GetJobSessions("2024-05-01 00:00:00", "2024-05-31 00:00:00");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "RetentionType: invalid integer \"x\"");
  }
  {
    Load(
        R"(UPDATE bjobs SET options = NULL WHERE name = 'Zero'; ALTER TABLE sessionlog RENAME COLUMN title TO caption)");
    VeeamClient client = Connected();
    ASSERT_TRUE(client.GetPolicies());
    auto got = client.GetJobSessions("2024-05-01 00:00:00", "2024-05-31 00:00:00");
    Load("ALTER TABLE sessionlog RENAME COLUMN caption TO title");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr("title"));
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("Path:")));
  }
  {
    Load(
        R"(UPDATE "backup.model.jobsessions" SET result = -3 WHERE id = '51000000-0000-4000-8000-000000000005')");
    VeeamClient client = Connected();
    ASSERT_TRUE(client.GetPolicies());
    auto got = client.GetJobSessions("2024-05-01 00:00:00", "2024-05-31 00:00:00");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("scan error on column 1 (\"status\")"));
  }
}

TEST_F(SessionsPgTest, ZoneWithoutNameSendsNoSessionStatement) {
  Load(testing::Testdata("postgres/sessions.sql"));
  VeeamClient client = Connected();
  ASSERT_TRUE(client.GetPolicies());
  utils::SetLocalZone(utils::Zone::Fixed("", 3600));
  auto got = client.GetJobSessions("2024-05-01 00:00:00", "2024-05-31 00:00:00");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Error getting timezone: the local time zone has no name");
}

class SessionsSqlServerTest : public testing::VeeamTest {
 protected:
  // One root job with one failed session on a server of `version` (none: no version row)
  // whose main host is `mainHost` (empty: none); the session's log rows are `logs`.
  fakesql::FakeSQLDriver Server(std::optional<int64_t> version, const std::string& mainHost,
                                std::vector<std::vector<driver::Value>> logs) {
    fakesql::FakeSQLDriver fake;
    std::vector<std::vector<driver::Value>> versions;
    if (version) versions.push_back({*version});
    fake.On("AS version", {.columns = {"version"}, .rows = versions});
    std::vector<std::vector<driver::Value>> hosts;
    if (!mainHost.empty()) hosts.push_back({mainHost});
    fake.On("f.name FROM", {.columns = {"name"}, .rows = hosts});
    fake.On("bjbs.name AS policy_name",
            {.columns = {"session_id", "policy_name", "asset", "host_name", "job_type", "obj_type"},
             .rows = {{std::string("J1"), std::string("Daily"), std::string("vm1"),
                       std::string("esx01"), int64_t{0}, int64_t{1}}}});
    fake.OnStatement(
        testing::Testdata("mssql/sessions.sql"), {driver::Value(std::string("J1"))},
        {.columns = {"policy_name", "status", "session_id", "start_time", "end_time", "job_options",
                     "is_full", "creation_time", "size", "level", "type", "job_source_type"},
         .rows = {{std::string("Daily"), int64_t{2}, std::string("S1"), int64_t{1714546800},
                   int64_t{1714550400},
                   std::string("<JobOptionsRoot><ShortTermRetention>14</ShortTermRetention>"
                               "<ShortTermRetentionUnit>2</ShortTermRetentionUnit>"
                               "</JobOptionsRoot>"),
                   true,
                   driver::Time(std::chrono::sys_days(std::chrono::May / 1 / 2024) +
                                std::chrono::hours(8)),
                   int64_t{5}, std::string("full"), int64_t{0}, int64_t{0}},
                  {std::string("Daily"), int64_t{0}, std::string("S2"), int64_t{1714550400},
                   int64_t{1714554000}, driver::Null, false,
                   driver::Time(std::chrono::sys_days(std::chrono::May / 1 / 2024) +
                                std::chrono::hours(9)),
                   int64_t{0}, std::string("incremental"), int64_t{28}, int64_t{0}}}});
    fake.OnStatement(testing::Testdata("mssql/vbr_task_sessions.sql"),
                     {driver::Value(std::string("S1"))},
                     {.columns = {"object_name"}, .rows = {{driver::Null}}});
    fake.OnStatement(testing::Testdata("mssql/task_sessions.sql"),
                     {driver::Value(std::string("S1"))},
                     {.columns = {"object_name"},
                      .rows = {{std::string("This server")}, {std::string("This server")}}});
    fake.OnStatement(testing::Testdata("mssql/vbr_task_sessions.sql"),
                     {driver::Value(std::string("S2"))},
                     {.columns = {"object_name"}, .rows = {{std::string("tape-task")}}});
    fake.OnStatement(testing::Testdata("mssql/tape_hosts.sql"), {driver::Value(std::string("S2"))},
                     {.columns = {"vmname", "name"},
                      .rows = {{std::string("vm-tape-1"), std::string("esx-a")},
                               {driver::Null, std::string("esx-b")},
                               {driver::Null, driver::Null}}});
    fake.On("AS start_time FROM [dbo].[SessionLog]",
            {.columns = {"title", "status", "start_time"}, .rows = logs});
    fake.On("log_xml.nodes('/Root/Log')",
            {.columns = {"title", "status", "start_time"}, .rows = logs});
    fake.On("AS rts", {.columns = {"session_id", "start_time", "end_time", "status", "size"}});
    return fake;
  }

  struct Outcome {
    utils::Status status;
    std::vector<utils::JobSession> sessions;
    std::vector<fakesql::Call> calls;
  };
  Outcome Run(fakesql::FakeSQLDriver& fake) {
    sqlDrivers::ScopedDriverFactory use(
        [&](std::string_view) -> utils::Result<sqlDrivers::DriverPtr> {
          return sqlDrivers::DriverPtr(fake.Share());
        });
    auto run = Execute(testing::SqlServerSettings(), "2024-05-01T00:00:00+01:00",
                       "2024-05-31T00:00:00+01:00");
    return {run.status, run.sessions, fake.Calls()};
  }
};

TEST_F(SessionsSqlServerTest, VersionAndMainHostOfEachRun) {
  std::vector<std::vector<driver::Value>> nodes = {
      {std::string("Processing vm1 Disk 2 skipped"), int64_t{1}, int64_t{1714546900}},
      {std::string("Retention applied"), driver::Null, int64_t{1714546950}}};  // 'EPending'
  auto eleven = Server(11, "VBR01", nodes);
  auto first = Run(eleven);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  ASSERT_EQ(first.sessions.size(), 2u);
  const auto& s1 = first.sessions[0];
  EXPECT_EQ(
      s1,
      (utils::JobSession{
          "Daily", "Failed", 1714546800, 1714550400, "5", "S1", "full", 1715756400, "backup",
          R"([{"name":"VBR01"}])",
          R"([{"date":"1714546900","error_code":"EWarning","message":"Processing vm1 Disk 2 skipped"},)"
          R"({"date":"1714546950","error_code":"Unknown","message":"Retention applied"}])"}));
  // A tape backup: the tape sets after both task lookups; no options: no expiration.
  EXPECT_EQ(first.sessions[1],
            (utils::JobSession{"Daily", "Success", 1714550400, 1714554000, "0", "S2", "incremental",
                               0, "backup", R"([{"name":"vm-tape-1"},{"name":"esx-b"}])", ""}));
  std::vector<std::string> logStatements;
  for (const auto& c : first.calls) {
    if (c.statement.find("start_time FROM") != std::string::npos &&
        c.statement.find("title") != std::string::npos) {
      logStatements.push_back(c.statement);
      EXPECT_EQ(c.args.size(), 2u);  // the session and its children
    }
  }
  EXPECT_THAT(logStatements, ElementsAre(testing::Golden("session_logs_v11.sql"),
                                         testing::Golden("session_logs_v11.sql")));

  // The next server names no version and no file server.
  std::vector<std::vector<driver::Value>> warnings;
  for (int i = 1; i <= 25; ++i) {
    warnings.push_back({fmt::format("Warning {:02d}", i), int64_t{1}, int64_t{1714546800 + i}});
  }
  auto plain = Server(std::nullopt, "", warnings);
  auto second = Run(plain);
  ASSERT_TRUE(second.status) << second.status.error().Text();
  ASSERT_EQ(second.sessions.size(), 2u);
  EXPECT_EQ(second.sessions[0].Assets, R"([{"name":"localhost"}])");
  EXPECT_EQ(Count(second.sessions[0].Logs, R"("error_code":"EWarning")"), 25);
  logStatements.clear();
  for (const auto& c : second.calls) {
    if (c.statement.find("[dbo].[SessionLog]") != std::string::npos) {
      logStatements.push_back(c.statement);
      EXPECT_EQ(c.args, std::vector<driver::Value>{c.args[0]});
    }
  }
  ASSERT_EQ(logStatements.size(), 2u);
  EXPECT_EQ(logStatements[0], testing::Golden("session_logs.sql"));
  // The session statement with its window literals, bound to the job id.
  bool sawSessions = false;
  for (const auto& c : second.calls) {
    if (c.statement == testing::Golden("sessions.sql")) sawSessions = true;
  }
  EXPECT_TRUE(sawSessions);
}

}  // namespace
}  // namespace veeamV12
