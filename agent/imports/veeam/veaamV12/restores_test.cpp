// Restores read from the product's database: PostgreSQL for real, SQL Server by its text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

std::vector<utils::RestoreEvidence> Records(const std::vector<restoreItem>& items) {
  return PrepareRestoreProcessor{}.ProcessRestores(items);
}

class RestoresPgTest : public testing::VeeamPgTest {};

TEST_F(RestoresPgTest, WindowTimesSizesAndStatusesInLisbon) {
  Load(testing::kRestoreRows);
  VeeamClient client = Connected();
  auto got = client.GetRestores("2024-01-01 00:00:00", "2024-08-01 00:00:00");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(Records(*got),
              ElementsAre(utils::RestoreEvidence{"a1a1a1a1-0000-4000-8000-000000000001", 1704873600,
                                                 1704877200, "Success", "5368709121"},
                          utils::RestoreEvidence{"a1a1a1a1-0000-4000-8000-000000000002", 1720594800,
                                                 1720598400, "Warning", "0"},
                          utils::RestoreEvidence{"a1a1a1a1-0000-4000-8000-000000000003", 1704065400,
                                                 1704067200, "Unknown", "0"}));
  EXPECT_THAT(Warnings(), ElementsAre("Restore a1a1a1a1-0000-4000-8000-000000000006 skipped: "
                                      "no creation time"));
}

TEST_F(RestoresPgTest, RunningRestoreIsLeftOutOfAnOpenWindow) {
  Load(testing::kRestoreRows);
  VeeamClient client = Connected();
  auto got = client.GetRestores("0001-01-01 00:00:00", "2024-01-10 09:00:00");
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (const auto& r : *got) ids.push_back(r.SessionId);
  EXPECT_THAT(ids, ElementsAre("a1a1a1a1-0000-4000-8000-000000000003"));
}

TEST_F(RestoresPgTest, NegativeStatusIsALocatedScanError) {
  Load(
      R"(INSERT INTO "backup.model.restoretasksessions" (id, session_id, creation_time, end_time, status)
          VALUES ('00000000-0000-0000-0000-000000000001', 'a1a1a1a1-0000-4000-8000-000000000001',
                  '2024-01-10 08:00:00', '2024-01-10 09:00:00', -1))");
  VeeamClient client = Connected();
  auto got = client.GetRestores("2024-01-01 00:00:00", "2024-08-01 00:00:00");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("Error: scan error on column 3 (\"status\")"));
  EXPECT_THAT(got.error().Text(), HasSubstr("\nPath: imports/veeam/veaamV12/restores.cpp:"));
}

TEST_F(RestoresPgTest, MissingRelationFailsAsTheDriverSaysIt) {
  Load(R"(DROP TABLE "audit.restoreditems")");
  VeeamClient client = Connected();
  auto got = client.GetRestores("2024-01-01 00:00:00", "2024-08-01 00:00:00");
  // The fixture is made again for the tests after this one.
  Load(testing::Testdata("postgres/schema.sql"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("audit.restoreditems"));
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("Path:")));
}

class RestoresSqlServerTest : public testing::VeeamTest {};

TEST_F(RestoresSqlServerTest, TypedRowsGiveRecords) {
  fakesql::FakeSQLDriver fake;
  fake.OnStatement(
      testing::Testdata("mssql/restores.sql"),
      {.columns = {"session_id", "start_time", "end_time", "status", "size"},
       .rows = {{std::string("A1A1A1A1-0000-4000-8000-000000000001"), int64_t{1704873600},
                 int64_t{1704877200}, int64_t{0}, int64_t{5368709121}},
                {std::string("A1A1A1A1-0000-4000-8000-000000000006"), driver::Null,
                 int64_t{1704877200}, int64_t{2}, int64_t{0}},
                {std::string("A1A1A1A1-0000-4000-8000-000000000002"), int64_t{2240000000},
                 int64_t{2240003600}, int64_t{6}, int64_t{0}}}});
  sqlDrivers::ScopedDriverFactory use(
      [&](std::string_view) -> utils::Result<sqlDrivers::DriverPtr> {
        return sqlDrivers::DriverPtr(fake.Share());
      });
  auto config = ReadConfig(testing::SqlServerSettings());
  ASSERT_TRUE(config);
  VeeamClient client = GetClient(*config);
  ASSERT_TRUE(client.Setup());
  auto got = client.GetRestores("2024-03-01 22:15:00", "2024-03-02 09:50:00");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(Records(*got),
              ElementsAre(utils::RestoreEvidence{"A1A1A1A1-0000-4000-8000-000000000001", 1704873600,
                                                 1704877200, "Success", "5368709121"},
                          utils::RestoreEvidence{"A1A1A1A1-0000-4000-8000-000000000002", 2240000000,
                                                 2240003600, "Pending", "0"}));
  EXPECT_THAT(Warnings(), ElementsAre("Restore A1A1A1A1-0000-4000-8000-000000000006 skipped: "
                                      "no creation time"));
  for (const auto& call : fake.Calls()) EXPECT_THAT(call.args, IsEmpty());
}

}  // namespace
}  // namespace veeamV12
