// The run frame: settings, driver choice, window texts, server facts and the callback.
#include "agent/imports/veeam/veaamV12/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importers/veeamV12/testing.h"

namespace veeamV12 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> kPolicyColumns = {"session_id", "policy_name", "asset",
                                                 "host_name",  "job_type",    "obj_type"};
const std::vector<std::string> kRestoreColumns = {"session_id", "start_time", "end_time", "status",
                                                  "size"};

class RunFrameTest : public testing::VeeamTest {
 protected:
  // The fake answers every statement of a run with no rows unless a test scripts it first.
  void SetUp() override {
    VeeamTest::SetUp();
    factory_ = std::make_unique<sqlDrivers::ScopedDriverFactory>(
        [this](std::string_view name) -> utils::Result<sqlDrivers::DriverPtr> {
          built_.push_back(std::string(name));
          closed_ = false;
          return sqlDrivers::DriverPtr(
              std::make_unique<testing::ClosingDriver>(fake_.Share(), &closed_));
        });
  }
  void NoRowsForTheRest() {
    fake_.On("AS version", {.columns = {"version"}});
    fake_.On("f.name FROM", {.columns = {"name"}});
    fake_.On("bjbs.name AS policy_name", {.columns = kPolicyColumns});
    fake_.On("AS rts", {.columns = kRestoreColumns});
  }
  std::vector<std::string> RestoreStatements() {
    std::vector<std::string> out;
    for (const auto& s : fake_.Statements()) {
      if (s.find("RestoreTaskSessions") != std::string::npos ||
          s.find("restoretasksessions") != std::string::npos) {
        out.push_back(s);
      }
    }
    return out;
  }

  fakesql::FakeSQLDriver fake_;
  std::vector<std::string> built_;
  bool closed_ = false;
  std::unique_ptr<sqlDrivers::ScopedDriverFactory> factory_;
};

TEST_F(RunFrameTest, SettingsChooseDriverAndLogin) {
  struct Case {
    std::string type, authentication, driver;
    bool windows;
  };
  const std::vector<Case> cases = {
      {"mssql", "windows", "mssql", true},       {"MSSQL", "", "postgres", false},
      {"sqlserver", "sql", "postgres", false},   {"", "Windows", "postgres", false},
      {"postgres", "windows", "postgres", true},
  };
  for (const auto& c : cases) {
    auto settings = testing::SqlServerSettings();
    settings["database_type"] = c.type;
    settings["database_authentication"] = c.authentication;
    settings["database_instance"] = "VEEAMSQL2016";
    auto config = ReadConfig(settings);
    ASSERT_TRUE(config) << config.error().Text();
    VeeamClient client = GetClient(*config);
    ASSERT_TRUE(client.Setup()) << c.type;
    EXPECT_EQ(built_.back(), c.driver) << c.type;
    const auto setups = fake_.Setups();
    const driver::Record* record = setups.back().AsRecord();
    ASSERT_NE(record, nullptr);
    std::vector<std::string> names;
    for (const auto& [name, value] : record->Fields()) names.push_back(name);
    EXPECT_THAT(names,
                ElementsAre("DatabaseType", "DatabaseInstance", "DatabaseHost", "DatabasePort",
                            "DatabaseName", "UseWindowsAuth", "Username", "Password"));
    EXPECT_EQ(*record->Find("DatabaseType"), driver::Field(c.type));
    EXPECT_EQ(*record->Find("UseWindowsAuth"), driver::Field(c.windows)) << c.authentication;
    EXPECT_EQ(*record->Find("DatabasePort"), driver::Field(1433));
    EXPECT_EQ(*record->Find("DatabaseInstance"), driver::Field(std::string("VEEAMSQL2016")));
    EXPECT_EQ(*record->Find("Password"), driver::Field(std::string("S3cret;pw")));
  }
}

TEST_F(RunFrameTest, BadPortFailsBeforeAnyDriver) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "database_port \"\" is not a decimal integer"},
      {"54x2", "database_port \"54x2\" is not a decimal integer"},
      {"99999999999", "database_port \"99999999999\" is out of range"},
  };
  for (const auto& [port, error] : cases) {
    utils::ClearLogStack();
    auto settings = testing::SqlServerSettings();
    settings["database_port"] = port;
    auto run = Execute(settings);
    ASSERT_FALSE(run.status) << port;
    EXPECT_EQ(run.status.error().Text(), error);
    EXPECT_EQ(run.calls, 0);
    EXPECT_THAT(Messages(1), ElementsAre("Fetching policies and backup sessions..."));
  }
  EXPECT_THAT(built_, IsEmpty());
}

TEST_F(RunFrameTest, WindowIsReadBeforeThePort) {
  auto settings = testing::SqlServerSettings();
  settings["database_port"] = "x";
  auto run = Execute(settings, "2024-03-01 22:15:00");
  ASSERT_FALSE(run.status);
  EXPECT_THAT(run.status.error().Text(), StartsWith("parsing time"));
  EXPECT_THAT(run.status.error().Text(), Not(HasSubstr("Path:")));
  EXPECT_THAT(built_, IsEmpty());
}

TEST_F(RunFrameTest, WindowLiteralsByDialect) {
  NoRowsForTheRest();
  struct Case {
    std::string type, start, end, from, to;
  };
  const std::vector<Case> cases = {
      {"postgres", "2024-03-01T22:15:00-03:00", "2024-03-02T09:50:00Z", "2024-03-01 22:15:00",
       "2024-03-02 09:50:00"},
      {"mssql", "2024-03-01T22:15:00-03:00", "2024-03-02T09:50:00Z", "2024-03-01T22:15:00",
       "2024-03-02T09:50:00"},
      {"mssql", "0001-01-01T00:00:00Z", "2024-03-02T09:50:00+01:00", "1753-01-01T00:00:00",
       "2024-03-02T09:50:00"},
      {"postgres", "0001-01-01T00:00:00Z", "2024-03-02T09:50:00+01:00", "0001-01-01 00:00:00",
       "2024-03-02 09:50:00"},
  };
  for (const auto& c : cases) {
    auto settings = testing::SqlServerSettings();
    settings["database_type"] = c.type;
    const size_t before = RestoreStatements().size();
    auto run = Execute(settings, c.start, c.end);
    ASSERT_TRUE(run.status) << run.status.error().Text();
    auto restores = RestoreStatements();
    ASSERT_EQ(restores.size(), before + 1);
    EXPECT_THAT(restores.back(),
                HasSubstr("rts.end_time >= '" + c.from + "' AND rts.end_time < '" + c.to + "' AND"))
        << c.type << " " << c.start;
  }
}

TEST_F(RunFrameTest, RunOrderAndCallback) {
  fake_.On("AS version", {.columns = {"version"}, .rows = {{int64_t{12}}}});
  fake_.On("f.name FROM", {.columns = {"name"}, .rows = {{std::string("VBR01")}}});
  fake_.On("bjbs.name AS policy_name", {.columns = kPolicyColumns});
  fake_.On("AS rts",
           {.columns = kRestoreColumns,
            .rows = {{std::string("5f1c2b7e-1d2a-4c55-9a0b-6f3e2d1c0b9a"), int64_t{1709331300},
                      int64_t{1709334900}, int64_t{2}, int64_t{1048576}}}});
  bool closedAtCallback = false;
  http::RetrieveConnectionParamsResponse params;
  params.Result.Settings = testing::SqlServerSettings();
  int calls = 0;
  auto st = VeeamBackup().Execute(
      {}, params, "2024-03-01T22:15:00-03:00", "2024-03-02T09:50:00Z", utils::Zone::UTC(),
      [&](const std::vector<utils::JobSession>& s, const std::vector<utils::Policy>& p,
          const std::vector<utils::RestoreEvidence>& r) -> utils::Status {
        ++calls;
        closedAtCallback = closed_;
        EXPECT_THAT(s, IsEmpty());
        EXPECT_THAT(p, IsEmpty());
        EXPECT_THAT(
            r, ElementsAre(utils::RestoreEvidence{"5f1c2b7e-1d2a-4c55-9a0b-6f3e2d1c0b9a",
                                                  1709331300, 1709334900, "Failed", "1048576"}));
        return utils::Fail("upload refused: 403 Forbidden");
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "upload refused: 403 Forbidden");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(closedAtCallback);
  EXPECT_THAT(Messages(1),
              ElementsAre("Fetching policies and backup sessions...", "Processing policies...",
                          "Processing job sessions...", "Processing restores..."));
  auto statements = fake_.Statements();
  ASSERT_EQ(statements.size(), 4u);
  EXPECT_EQ(statements[0], testing::Golden("version.sql"));
  EXPECT_EQ(statements[1], testing::Golden("main_host.sql"));
  EXPECT_EQ(statements[2], testing::Golden("policies.sql"));
  EXPECT_EQ(statements[3], testing::Golden("restores.sql"));
}

TEST_F(RunFrameTest, FailuresAndWhereTheyAreShown) {
  struct Case {
    std::string name;
    fakesql::FakeSQLDriver script;
    std::string text;  // the error's text starts with it
    bool located;
  };
  std::vector<Case> cases;
  {
    Case c{"login refused", {}, "Error: error connection with MSSQL: login failed for user", true};
    c.script.FailConnect(utils::Error("error connection with MSSQL: login failed for user"));
    cases.push_back(std::move(c));
  }
  {
    Case c{"old version",
           {},
           "Error: unsupported veeam version: 10. minimum supported version is 11",
           true};
    c.script.On("AS version", {.columns = {"version"}, .rows = {{int64_t{10}}}});
    cases.push_back(std::move(c));
  }
  {
    Case c{"version NULL", {}, "Error: scan error on column 0 (\"version\")", true};
    c.script.On("AS version", {.columns = {"version"}, .rows = {{driver::Null}}});
    cases.push_back(std::move(c));
  }
  {
    Case c{"version statement", {}, "Error: Invalid object name 'HostComponents'.", true};
    c.script.On("AS version",
                {.queryError = utils::Error("Invalid object name 'HostComponents'.")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"main host statement", {}, "Invalid object name 'FileServers'.", false};
    c.script.On("AS version", {.columns = {"version"}});
    c.script.On("f.name FROM", {.queryError = utils::Error("Invalid object name 'FileServers'.")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"restore statement", {}, "Invalid column name 'status'.", false};
    c.script.On("AS version", {.columns = {"version"}});
    c.script.On("f.name FROM", {.columns = {"name"}});
    c.script.On("bjbs.name AS policy_name", {.columns = kPolicyColumns});
    c.script.On("AS rts", {.queryError = utils::Error("Invalid column name 'status'.")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"restore size negative", {}, "Error: scan error on column 4 (\"size\")", true};
    c.script.On("AS version", {.columns = {"version"}});
    c.script.On("f.name FROM", {.columns = {"name"}});
    c.script.On("bjbs.name AS policy_name", {.columns = kPolicyColumns});
    c.script.On("AS rts",
                {.columns = kRestoreColumns,
                 .rows = {{std::string("r1"), int64_t{1}, int64_t{2}, int64_t{0}, int64_t{-5}}}});
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    sqlDrivers::ScopedDriverFactory use(
        [&](std::string_view) -> utils::Result<sqlDrivers::DriverPtr> {
          return sqlDrivers::DriverPtr(c.script.Share());
        });
    auto run = Execute(testing::SqlServerSettings());
    ASSERT_FALSE(run.status) << c.name;
    EXPECT_EQ(run.calls, 0) << c.name;
    const std::string text = run.status.error().Text();
    EXPECT_THAT(text, StartsWith(c.text)) << c.name;
    if (c.located) {
      EXPECT_THAT(text, HasSubstr("\nPath: imports/veeam/veaamV12/")) << c.name;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_THAT(text, Not(HasSubstr("S3cret;pw"))) << c.name;
  }
}

TEST_F(RunFrameTest, ServerFactsStartAfreshEveryRun) {
  struct Case {
    std::vector<std::vector<driver::Value>> versions, hosts;
    int version;
    std::string host;
  };
  const std::vector<Case> cases = {
      {{{int64_t{11}}}, {{std::string("VBR01")}}, 11, "VBR01"},
      {{}, {}, 12, "localhost"},
      {{{int64_t{12}}}, {{std::string("VBR02")}, {std::string("VBR03")}}, 12, "VBR02"},
      {{{std::string("13")}}, {}, 13, "localhost"},
  };
  for (const auto& c : cases) {
    fakesql::FakeSQLDriver script;
    script.On("AS version", {.columns = {"version"}, .rows = c.versions});
    script.On("f.name FROM", {.columns = {"name"}, .rows = c.hosts});
    sqlDrivers::ScopedDriverFactory use(
        [&](std::string_view) -> utils::Result<sqlDrivers::DriverPtr> {
          return sqlDrivers::DriverPtr(script.Share());
        });
    auto config = ReadConfig(testing::SqlServerSettings());
    ASSERT_TRUE(config);
    VeeamClient client = GetClient(*config);
    ASSERT_TRUE(client.Setup());
    ASSERT_TRUE(client.GetVersion());
    ASSERT_TRUE(client.GetMainHost());
    EXPECT_EQ(client.Version(), c.version);
    EXPECT_EQ(client.MainHost(), c.host);
  }
}

TEST_F(RunFrameTest, MainHostKeepsTheFirstNameEvenWhenTheStatementFails) {
  fake_.On("f.name FROM", {.columns = {"name"},
                           .rows = {{std::string("VBR01")}},
                           .rowsError = utils::Error("connection reset")});
  auto config = ReadConfig(testing::SqlServerSettings());
  VeeamClient client = GetClient(*config);
  ASSERT_TRUE(client.Setup());
  auto st = client.GetMainHost();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "connection reset");
  EXPECT_EQ(client.MainHost(), "VBR01");
}

TEST_F(RunFrameTest, ZoneWithoutNameSendsNoRestoreStatement) {
  NoRowsForTheRest();
  auto settings = testing::SqlServerSettings();
  settings["database_type"] = "postgres";
  utils::SetLocalZone(utils::Zone::Fixed("", -10800));
  auto run = Execute(settings);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().Text(), "Error getting timezone: the local time zone has no name");
  EXPECT_EQ(run.calls, 0);
  EXPECT_THAT(RestoreStatements(), IsEmpty());

  utils::SetLocalZone(utils::Zone::Fixed("x'; DROP TABLE hosts; --", 0));
  run = Execute(settings);
  ASSERT_FALSE(run.status);
  EXPECT_THAT(run.status.error().Text(), StartsWith("Error getting timezone: "));
  EXPECT_THAT(RestoreStatements(), IsEmpty());
}

}  // namespace
}  // namespace veeamV12
