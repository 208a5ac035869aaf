#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/imports/oracleBackup/oracleBackupV1/sessions/common.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionBlockStorage/blockStorage.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionDatabaseBackup/databaseBackup.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionHeatWaveMysql/heatWaveMysql.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionOpenSearch/openSearch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionPsql/psql.h"

namespace oracleBackupV1 {
namespace {

using sessions::SessionRow;
using sessions::Window;

Window May1() {
  auto w = sessions::ParseWindow("2024-05-01 00:00:00", "2024-05-02 00:00:00");
  EXPECT_TRUE(w.has_value());
  return *w;
}

utils::JobSession Expected(std::string policy, std::string status, int64_t start, int64_t end,
                           std::string size, std::string id, std::string level,
                           int64_t expiration, std::string asset) {
  return utils::JobSession{std::move(policy), std::move(status), start, end, std::move(size),
                           std::move(id), std::move(level), expiration, "backup",
                           "[{\"name\":\"" + asset + "\"}]", ""};
}

TEST(OciSessionWindow, HalfOpenAndErrors) {
  const Window w = May1();
  EXPECT_EQ(w.start.Unix(), 1714521600);
  EXPECT_EQ(w.end.Unix(), 1714608000);
  auto bad = sessions::ParseWindow("2024-05-01T00:00:00Z", "2024-05-02 00:00:00");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("error parsing start date: "), std::string::npos);
  bad = sessions::ParseWindow("2024-05-01 00:00:00", "tomorrow");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("error parsing end date: "), std::string::npos);
}

TEST(OciSessionBlockStorage, Selection) {
  struct Case {
    const char* name;
    sessionBlockStorage::Kind kind;
    ociapi::BlockBackup backup;
    bool taken;
  };
  using K = sessionBlockStorage::Kind;
  const std::vector<Case> cases = {
      {"available inside", K::Volume, {"b1", "AVAILABLE", "2024-05-01T10:00:00Z", "v1"}, true},
      {"faulty inside", K::Volume, {"b1", "FAULTY", "2024-05-01T10:00:00Z", "v1"}, true},
      {"creating", K::Volume, {"b1", "CREATING", "2024-05-01T10:00:00Z", "v1"}, false},
      {"lower-case state", K::Volume, {"b1", "available", "2024-05-01T10:00:00Z", "v1"}, false},
      {"at window start", K::Volume, {"b1", "AVAILABLE", "2024-05-01T00:00:00Z", "v1"}, true},
      {"at window end", K::Volume, {"b1", "AVAILABLE", "2024-05-02T00:00:00Z", "v1"}, false},
      {"just before end", K::Volume, {"b1", "AVAILABLE", "2024-05-01T23:59:59.999Z", "v1"}, true},
      {"just before start", K::Volume, {"b1", "AVAILABLE", "2024-04-30T23:59:59.999Z", "v1"}, false},
      {"other zone inside", K::Volume, {"b1", "AVAILABLE", "2024-04-30T22:00:00-03:00", "v1"}, true},
      {"no id", K::Volume, {"", "AVAILABLE", "2024-05-01T10:00:00Z", "v1"}, false},
      {"boot volume", K::BootVolume, {"b1", "AVAILABLE", "2024-05-01T10:00:00Z", "", "bv1"}, true},
      {"boot volume without its id", K::BootVolume, {"b1", "AVAILABLE", "2024-05-01T10:00:00Z", "v1"}, false},
      {"volume group", K::VolumeGroup, {"b1", "AVAILABLE", "2024-05-01T10:00:00Z", "", "", "g1"}, true},
      // A state not kept is not read further, so its time does not matter.
      {"deleted without time", K::Volume, {"b1", "TERMINATED", "", "v1"}, false},
  };
  const Window w = May1();
  for (const auto& c : cases) {
    auto taken = sessionBlockStorage::Selected(c.kind, c.backup, w);
    ASSERT_TRUE(taken.has_value()) << c.name << ": " << taken.error().Text();
    EXPECT_EQ(*taken, c.taken) << c.name;
  }
  auto bad = sessionBlockStorage::Selected(K::Volume, {"b9", "AVAILABLE", "yesterday", "v1"}, w);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("backup b9: timeCreated could not be read"), std::string::npos);
}

TEST(OciSessionBlockStorage, Rows) {
  const std::vector<utils::Policy> policies = {
      {"Gold (ocid1.policy.gold)", "vol1"},
      {"Silver (ocid1.policy.silver)", "vol1"},
      {"Bronze (ocid1.policy.bronze)", "Vol2"},
  };
  struct Case {
    const char* name;
    sessionBlockStorage::Kind kind;
    ociapi::BlockBackup backup;
    std::string asset;
    utils::JobSession want;
    std::string warning;
  };
  using K = sessionBlockStorage::Kind;
  const std::vector<Case> cases = {
      {"50 GB full with expiry, first matching policy",
       K::Volume,
       {"b1", "AVAILABLE", "2024-05-01T10:00:00.123Z", "v1", "", "", 50, "2024-06-01T10:00:00Z", "FULL"},
       "vol1",
       Expected("Gold (ocid1.policy.gold)", "AVAILABLE", 1714557600, 1714557600, "53687091200", "b1",
                "full", 1717236000, "vol1"),
       ""},
      {"no size, no expiry, incremental, no policy (case differs)",
       K::BootVolume,
       {"b2", "FAULTY", "2024-05-01T10:00:00Z", "", "bv2", "", std::nullopt, std::nullopt, "INCREMENTAL"},
       "vol2",
       Expected("vol2", "FAULTY", 1714557600, 1714557600, "0", "b2", "incremental", 0, "vol2"),
       ""},
      {"unknown level kept with a warning",
       K::VolumeGroup,
       {"b3", "AVAILABLE", "2024-05-01T10:00:00Z", "", "", "g3", 1, std::nullopt, "DIFFERENTIAL"},
       "group3",
       Expected("group3", "AVAILABLE", 1714557600, 1714557600, "1073741824", "b3", "DIFFERENTIAL", 0,
                "group3"),
       "Job level not defined for volumeGroupBackup: DIFFERENTIAL."},
      {"volume level warning text",
       K::Volume,
       {"b4", "AVAILABLE", "2024-05-01T10:00:00Z", "v4", "", "", 2, std::nullopt, ""},
       "Vol2",
       Expected("Bronze (ocid1.policy.bronze)", "AVAILABLE", 1714557600, 1714557600, "2147483648", "b4",
                "", 0, "Vol2"),
       "Job level not defined for volumeBackup: ."},
  };
  for (const auto& c : cases) {
    auto row = sessionBlockStorage::Session(c.kind, c.backup, c.asset, policies);
    ASSERT_TRUE(row.has_value()) << c.name << ": " << row.error().Text();
    EXPECT_EQ(row->session, c.want) << c.name;
    EXPECT_EQ(row->levelWarning, c.warning) << c.name;
  }
  auto boot = sessionBlockStorage::Session(K::BootVolume, {"b5", "AVAILABLE", "2024-05-01T10:00:00Z", "", "bv5", "", 1, std::nullopt, "X"}, "bv", {});
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(boot->levelWarning, "Job level not defined for bootVolumeBackup: X.");

  // Numbers the row cannot hold are errors naming the backup, never a wrapped value.
  auto huge = sessionBlockStorage::Session(
      K::Volume, {"b6", "AVAILABLE", "2024-05-01T10:00:00Z", "v6", "", "", int64_t{1} << 40, std::nullopt, "FULL"},
      "v", {});
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().Text().find("backup b6: "), std::string::npos);
  auto badExpiry = sessionBlockStorage::Session(
      K::Volume, {"b7", "AVAILABLE", "2024-05-01T10:00:00Z", "v7", "", "", 1, "never", "FULL"}, "v", {});
  ASSERT_FALSE(badExpiry.has_value());
  EXPECT_NE(badExpiry.error().Text().find("backup b7: expirationTime could not be read"), std::string::npos);
}

TEST(OciSessionDatabase, SelectionAndRows) {
  const Window w = May1();
  struct Sel {
    ociapi::DatabaseBackupSummary backup;
    bool taken;
  };
  const std::vector<Sel> sel = {
      {{"d1", "db1", "FULL", "2024-05-01T03:00:00Z", "2024-05-01T04:00:00Z", "ACTIVE"}, true},
      {{"d1", "db1", "FULL", "2024-05-01T03:00:00Z", "", "FAILED"}, true},
      {{"d1", "db1", "FULL", "2024-05-01T03:00:00Z", "", "CREATING"}, false},
      {{"d1", "db1", "FULL", "2024-05-01T00:00:00Z", "", "ACTIVE"}, true},
      {{"d1", "db1", "FULL", "2024-05-02T00:00:00Z", "", "ACTIVE"}, false},
      // Started inside, ended after: taken.
      {{"d1", "db1", "FULL", "2024-05-01T23:00:00Z", "2024-05-02T01:00:00Z", "ACTIVE"}, true},
      {{"", "db1", "FULL", "2024-05-01T03:00:00Z", "", "ACTIVE"}, false},
      {{"d1", "", "FULL", "2024-05-01T03:00:00Z", "", "ACTIVE"}, false},
  };
  for (size_t i = 0; i < sel.size(); ++i) {
    auto taken = sessionDatabaseBackup::Selected(sel[i].backup, w);
    ASSERT_TRUE(taken.has_value()) << i;
    EXPECT_EQ(*taken, sel[i].taken) << i;
  }

  const std::vector<utils::Policy> policies = {{"volume policy (p0)", "other"},
                                               {"Weekly (ocid1.pp.1)", "SALES"}};
  ociapi::Database withWindow{"db1", "SALES", "2023-01-10T08:00:00Z", ociapi::DbBackupConfig{30}};
  ociapi::Database noConfig{"db2", "HR", "2023-01-10T08:00:00Z", std::nullopt};
  ociapi::Database noWindow{"db3", "", "2023-01-10T08:00:00Z", ociapi::DbBackupConfig{std::nullopt}};
  struct Case {
    const char* name;
    ociapi::DatabaseBackupSummary backup;
    ociapi::Database db;
    utils::JobSession want;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"30-day window counted from the backup's start, 1.5 GB",
       {"d1", "db1", "FULL", "2024-05-01T03:00:00Z", "2024-05-01T04:00:00.9Z", "ACTIVE", 1.5},
       withWindow,
       Expected("Weekly (ocid1.pp.1)", "ACTIVE", 1714532400, 1714536000, "1610612736", "d1", "full",
                1717124400, "SALES"),
       ""},
      {"no configuration: 999 years; virtual full; 0.1 GB truncated",
       {"d2", "db2", "VIRTUAL_FULL", "2024-05-01T03:00:00Z", "2024-05-01T04:00:00Z", "FAILED", 0.1},
       noConfig,
       Expected("HR", "FAILED", 1714532400, 1714536000, "107374182", "d2", "full", 33239818800, "HR"),
       ""},
      {"configuration without window, no name, no size, no end",
       {"d3", "ocid1.database.3", "INCREMENTAL", "2024-05-01T03:00:00Z", "", "ACTIVE", std::nullopt},
       noWindow,
       Expected("ocid1.database.3", "ACTIVE", 1714532400, 1714532400, "0", "d3", "incremental",
                33239818800, "ocid1.database.3"),
       ""},
      {"unknown type",
       {"d4", "db1", "ARCHIVELOG", "2024-05-01T03:00:00Z", "2024-05-01T04:00:00Z", "ACTIVE", 2.0},
       withWindow,
       Expected("Weekly (ocid1.pp.1)", "ACTIVE", 1714532400, 1714536000, "2147483648", "d4",
                "ARCHIVELOG", 1717124400, "SALES"),
       "Job level not defined for databaseBackup: ARCHIVELOG."},
  };
  for (const auto& c : cases) {
    auto row = sessionDatabaseBackup::Session(c.backup, c.db, policies);
    ASSERT_TRUE(row.has_value()) << c.name << ": " << row.error().Text();
    EXPECT_EQ(row->session, c.want) << c.name;
    EXPECT_EQ(row->levelWarning, c.warning) << c.name;
  }
  auto nan = sessionDatabaseBackup::Session(
      {"d5", "db1", "FULL", "2024-05-01T03:00:00Z", "", "ACTIVE", 1e300}, withWindow, {});
  EXPECT_FALSE(nan.has_value());
  auto badWindow = sessionDatabaseBackup::Session(
      {"d6", "db1", "FULL", "2024-05-01T03:00:00Z", "", "ACTIVE", 1.0},
      {"db1", "SALES", "", ociapi::DbBackupConfig{int64_t{1} << 40}}, {});
  ASSERT_FALSE(badWindow.has_value());
  EXPECT_NE(badWindow.error().Text().find("database db1: "), std::string::npos);
}

TEST(OciSessionOtherServices, Rows) {
  const Window w = May1();
  // MySQL HeatWave.
  struct MyCase {
    const char* name;
    ociapi::MySqlBackupSummary backup;
    utils::JobSession want;
    std::string warning;
  };
  const std::vector<MyCase> my = {
      {"20 GB, 7 days",
       {"m1", "2024-03-01T00:00:00Z", "ACTIVE", "FULL", "sys1", 20, 7},
       Expected("mysql-prod", "ACTIVE", 1709251200, 1709251200, "21474836480", "m1", "full", 1709856000,
                "mysql-prod"),
       ""},
      {"no retention, no size",
       {"m2", "2024-03-01T00:00:00Z", "FAILED", "INCREMENTAL", "sys1", std::nullopt, std::nullopt},
       Expected("mysql-prod", "FAILED", 1709251200, 1709251200, "0", "m2", "incremental", 33234537600,
                "mysql-prod"),
       ""},
      {"unknown type",
       {"m3", "2024-03-01T00:00:00Z", "ACTIVE", "SNAPSHOT", "sys1", 1, 1},
       Expected("mysql-prod", "ACTIVE", 1709251200, 1709251200, "1073741824", "m3", "SNAPSHOT",
                1709337600, "mysql-prod"),
       "Job level not defined for mysql backup: SNAPSHOT."},
  };
  for (const auto& c : my) {
    auto row = sessionHeatWaveMysql::Session(c.backup, "mysql-prod");
    ASSERT_TRUE(row.has_value()) << c.name << ": " << row.error().Text();
    EXPECT_EQ(row->session, c.want) << c.name;
    EXPECT_EQ(row->levelWarning, c.warning) << c.name;
  }
  EXPECT_TRUE(*sessionHeatWaveMysql::Selected({"m1", "2024-05-01T00:00:00Z", "ACTIVE", "FULL", "s"}, w));
  EXPECT_FALSE(*sessionHeatWaveMysql::Selected({"m1", "2024-05-02T00:00:00Z", "ACTIVE", "FULL", "s"}, w));
  EXPECT_FALSE(*sessionHeatWaveMysql::Selected({"m1", "2024-05-01T05:00:00Z", "DELETED", "FULL", "s"}, w));
  EXPECT_FALSE(*sessionHeatWaveMysql::Selected({"m1", "2024-05-01T05:00:00Z", "ACTIVE", "FULL", ""}, w));

  // PostgreSQL: always full, no warning.
  auto pg = sessionPsql::Session({"p1", "2024-03-01T00:00:00Z", "ACTIVE", "sys2", 20, 7}, "pg-prod");
  ASSERT_TRUE(pg.has_value());
  EXPECT_EQ(pg->session, Expected("pg-prod", "ACTIVE", 1709251200, 1709251200, "21474836480", "p1",
                                  "full", 1709856000, "pg-prod"));
  EXPECT_EQ(pg->levelWarning, "");
  pg = sessionPsql::Session({"p2", "2024-03-01T00:00:00Z", "FAILED", "sys2"}, "pg-prod");
  ASSERT_TRUE(pg.has_value());
  EXPECT_EQ(pg->session.Size, "0");
  EXPECT_EQ(pg->session.ExpirationAt, 33234537600);
  EXPECT_TRUE(*sessionPsql::Selected({"p1", "2024-05-01T12:00:00Z", "FAILED", "sys2"}, w));
  EXPECT_FALSE(*sessionPsql::Selected({"p1", "2024-05-01T12:00:00Z", "CREATING", "sys2"}, w));

  // OpenSearch: expiry from the service, 0 without it; fractional size.
  auto os = sessionOpenSearch::Session(
      {"o1", "2024-05-01T12:00:00Z", "ACTIVE", "search-1", 0.5, "2024-06-01T00:00:00Z"});
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(os->session, Expected("search-1", "ACTIVE", 1714564800, 1714564800, "536870912", "o1",
                                  "full", 1717200000, "search-1"));
  os = sessionOpenSearch::Session({"o2", "2024-05-01T12:00:00Z", "FAILED", "search-1"});
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(os->session.ExpirationAt, 0);
  EXPECT_EQ(os->session.Size, "0");
  EXPECT_TRUE(*sessionOpenSearch::Selected({"o1", "2024-05-01T12:00:00Z", "ACTIVE", "c"}, w));
  EXPECT_FALSE(*sessionOpenSearch::Selected({"", "2024-05-01T12:00:00Z", "ACTIVE", "c"}, w));
  EXPECT_FALSE(*sessionOpenSearch::Selected({"o1", "2024-05-01T12:00:00Z", "DELETING", "c"}, w));
  EXPECT_FALSE(sessionOpenSearch::Selected({"o1", "2024-05-01", "ACTIVE", "c"}, w).has_value());
}

}  // namespace
}  // namespace oracleBackupV1
