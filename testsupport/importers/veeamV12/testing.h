// What the Veeam importer's tests share: a base folder and a clean run log, the PostgreSQL fixture
// of the product's database, the SQL Server golden texts, a fake driver that notes its closing,
// and a direct run of Execute.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/imports/veeam/veaamV12/client.h"
#include "agent/imports/veeam/veaamV12/veeam.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "base/utils/timefmt.h"
#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importdb/importdb.h"
#include "testsupport/importer/checks.h"
#include "testsupport/pg/pg.h"

namespace veeamV12::testing {

// A file of the importer's testdata/.
inline std::string Testdata(const std::string& name) {
  return importertest::TestFile(PLV_TEST_DATA_DIR, name);
}

// A SQL Server statement of testdata/mssql/, normalised as the fake driver compares.
inline std::string Golden(const std::string& name) {
  return importertest::GoldenStatement(PLV_TEST_DATA_DIR, "mssql/" + name);
}

inline utils::Zone Lisbon() {
  auto zone = utils::Zone::Load("Europe/Lisbon");
  EXPECT_TRUE(zone) << zone.error().Text();
  return zone ? *zone : utils::Zone::UTC();
}

// A temporary base folder for the log files, an empty run log and the local zone Lisbon.
class VeeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ClearLogStack();
    utils::SetLocalZone(Lisbon());
  }
  void TearDown() override {
    utils::ResetLocalZone();
    utils::ClearLogStack();
  }

  static std::vector<std::string> Messages(int severity) {
    std::vector<std::string> out;
    for (const auto& log : variables::LogStack) {
      if (log.Severity == severity) out.push_back(log.Message);
    }
    return out;
  }
  static std::vector<std::string> Warnings() { return Messages(2); }

  // What one Execute handed to its callback, or its error.
  struct Run {
    utils::Status status;
    int calls = 0;
    std::vector<utils::JobSession> sessions;
    std::vector<utils::Policy> policies;
    std::vector<utils::RestoreEvidence> restores;
  };
  static Run Execute(const std::map<std::string, std::string>& settings,
                     const std::string& start = "2024-05-01T00:00:00Z",
                     const std::string& end = "2024-05-02T00:00:00Z") {
    Run run;
    http::RetrieveConnectionParamsResponse params;
    params.Result.Settings = settings;
    run.status = VeeamBackup().Execute(
        {}, params, start, end, utils::Zone::UTC(),
        [&run](const std::vector<utils::JobSession>& s, const std::vector<utils::Policy>& p,
               const std::vector<utils::RestoreEvidence>& r) -> utils::Status {
          ++run.calls;
          run.sessions = s;
          run.policies = p;
          run.restores = r;
          return {};
        });
    return run;
  }

  repositories::testing::TempBase base_;
};

// The product's database on the test program's PostgreSQL cluster: the schema is made once per
// program, and every test starts from empty tables.
class VeeamPgTest : public VeeamTest {
 protected:
  void SetUp() override {
    VeeamTest::SetUp();
    auto server = pg::SharedServer();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = *server;
    static bool schemaMade = false;
    if (!schemaMade) {
      auto made = pg::Exec(Testdata("postgres/schema.sql"));
      ASSERT_TRUE(made) << made.error().Text();
      schemaMade = true;
    }
    auto emptied = pg::Exec(
        "DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE "
        "schemaname = 'public' LOOP EXECUTE format('TRUNCATE TABLE public.%I CASCADE', "
        "t.tablename); END LOOP; END $$;");
    ASSERT_TRUE(emptied) << emptied.error().Text();
  }

  void Load(const std::string& sql) {
    auto st = pg::Exec(sql);
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::map<std::string, std::string> Settings() const {
    return {{"database_type", "postgres"},
            {"database_host", server_.host},
            {"database_port", std::to_string(server_.port)},
            {"database_name", server_.database},
            {"username", server_.user},
            {"password", server_.password}};
  }

  // A client connected to the cluster.
  VeeamClient Connected() {
    auto config = ReadConfig(Settings());
    EXPECT_TRUE(config) << config.error().Text();
    VeeamClient client = GetClient(config ? *config : Config{});
    auto st = client.Setup();
    EXPECT_TRUE(st) << st.error().Text();
    return client;
  }

  pg::ServerInfo server_;
};

// Restores of the PostgreSQL fixture: ended inside, at the edges of and outside the window
// 2024-01-01 00:00:00 .. 2024-08-01 00:00:00, one still running, one without creation time.
inline constexpr char kRestoreRows[] = R"(
INSERT INTO "backup.model.restoretasksessions" (id, session_id, creation_time, end_time, status) VALUES
  ('00000000-0000-0000-0000-000000000001', 'a1a1a1a1-0000-4000-8000-000000000001', '2024-01-10 08:00:00', '2024-01-10 09:00:00', 0),
  ('00000000-0000-0000-0000-000000000002', 'a1a1a1a1-0000-4000-8000-000000000002', '2024-07-10 08:00:00', '2024-07-10 09:00:00', 3),
  ('00000000-0000-0000-0000-000000000003', 'a1a1a1a1-0000-4000-8000-000000000003', '2023-12-31 23:30:00', '2024-01-01 00:00:00', 1),
  ('00000000-0000-0000-0000-000000000004', 'a1a1a1a1-0000-4000-8000-000000000004', '2024-07-31 23:00:00', '2024-08-01 00:00:00', 0),
  ('00000000-0000-0000-0000-000000000005', 'a1a1a1a1-0000-4000-8000-000000000005', '2024-02-01 10:00:00', '1900-01-01 00:00:00', 5),
  ('00000000-0000-0000-0000-000000000006', 'a1a1a1a1-0000-4000-8000-000000000006', NULL, '2024-02-01 10:00:00', 2);
INSERT INTO "audit.restoreditems" (restore_session_id, item_size) VALUES
  ('a1a1a1a1-0000-4000-8000-000000000001', 5368709120),
  ('a1a1a1a1-0000-4000-8000-000000000001', 1),
  ('a1a1a1a1-0000-4000-8000-000000000009', 77);
)";

// A fake driver that notes when it is closed.
class ClosingDriver final : public driver::SQLDriver {
 public:
  ClosingDriver(std::unique_ptr<fakesql::FakeSQLDriver> inner, bool* closed)
      : inner_(std::move(inner)), closed_(closed) {}
  ~ClosingDriver() override { *closed_ = true; }
  utils::Status Connect() override { return inner_->Connect(); }
  utils::Status Query(std::string_view q, const std::vector<driver::Value>& args,
                      const driver::RowHandler& h) override {
    return inner_->Query(q, args, h);
  }
  utils::Status Setup(const driver::Config& c) override { return inner_->Setup(c); }

 private:
  std::unique_ptr<fakesql::FakeSQLDriver> inner_;
  bool* closed_;
};

// The settings of a SQL Server connection (the fake driver answers).
inline std::map<std::string, std::string> SqlServerSettings() {
  return {{"database_type", "mssql"},       {"database_host", "sql01"}, {"database_port", "1433"},
          {"database_name", "VeeamBackup"}, {"username", "veeam"},      {"password", "S3cret;pw"}};
}

}  // namespace veeamV12::testing
