/*
 * Checks driver lookup by name, the config checks of both drivers, the error path of Build, and
 * the fake driver used in place of real ones. The lookup and config tests stop before Connect. The
 * Build test connects to a PostgreSQL server obtained from pg::SharedServer, and the fake test
 * sends Build through a ScopedDriverFactory to scripted answers.
 */
#include "agent/sqlDrivers/sqlDrivers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/fakesql/fakesql.h"
#include "testsupport/pg/pg.h"

namespace sqlDrivers {
namespace {

using driver::Record;
using driver::Rows;
using driver::Value;
using ::testing::StartsWith;

// The fields an importer's record carries, with the port of the given kind.
Record ImporterRecord(driver::Field port) {
  // The port is a parameter because its C++ type is what the config check looks at: 5432 as an int
  // passes, as an int64 or a string it does not.
  return {{"DatabaseType", std::string("postgres")},
          {"DatabaseInstance", std::string("")},
          {"DatabaseHost", std::string("127.0.0.1")},
          {"DatabasePort", port},
          {"DatabaseName", std::string("db")},
          {"UseWindowsAuth", false},
          {"Username", std::string("u")},
          {"Password", std::string("p")}};
}

TEST(GetTest, NamesCompareExactly) {
  EXPECT_TRUE(Get("mssql"));
  EXPECT_TRUE(Get("postgres"));
  // Wrong case, a different name and the empty name must all fail, each quoted back as it was
  // given.
  for (std::string name : {"MSSQL", "sqlserver", "Postgres", ""}) {
    auto d = Get(name);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().Text(), "driver not supported: " + name);
  }
}

// Both drivers check the record the same way; the first failing field is named.
TEST(SetupTest, RecordChecksOfBothDrivers) {
  struct Case {
    driver::Config config;
    std::string want;  // empty: accepted
  };
  const Record missing{{"DatabaseHost", std::string("h")}, {"DatabasePort", 1}};
  const Case cases[] = {
      {driver::Config(), "config must be a struct, got invalid"},
      {driver::Config::Of(std::string("host=x")), "config must be a struct, got string"},
      {ImporterRecord(std::int64_t{5432}), "field DatabasePort must be of type int, got int64"},
      {ImporterRecord(std::string("5432")), "field DatabasePort must be of type int, got string"},
      {ImporterRecord(5432), ""},  // extra fields are ignored
  };
  // A new driver per case, so no case sees what an earlier Setup left behind.
  for (const char* name : {"mssql", "postgres"}) {
    for (const auto& c : cases) {
      auto d = Get(name);
      ASSERT_TRUE(d);
      auto st = (*d)->Setup(c.config);
      if (c.want.empty()) {
        EXPECT_TRUE(st) << name << ": " << st.error().Text();
      } else {
        ASSERT_FALSE(st) << name << " accepted a bad config";
        EXPECT_EQ(st.error().Text(), c.want) << name;
      }
    }
    auto d = Get(name);
    // Several fields are absent here, so only the start and end of the text are matched, not which
    // field is reported first.
    EXPECT_THAT((*d)->Setup(missing).error().Text(), StartsWith("field ")) << name;
    EXPECT_THAT((*d)->Setup(missing).error().Text(), ::testing::EndsWith(" not found in config"));
  }
}

TEST(BuildTest, ReturnsTheFirstErrorUnchangedOrAConnectedDriver) {
  // The record is acceptable, so the error can only come from the name; the next check has a good
  // name and fails in Setup.
  EXPECT_EQ(Build("oracle", ImporterRecord(1)).error().Text(), "driver not supported: oracle");
  EXPECT_EQ(Build("postgres", driver::Config()).error().Text(),
            "config must be a struct, got invalid");

  auto s = pg::SharedServer();
  ASSERT_TRUE(s) << s.error().Text();
  Record rec = ImporterRecord(s->port);
  // Replaces the placeholder login of ImporterRecord with the server's own; host stays 127.0.0.1.
  rec.Set("DatabaseName", s->database).Set("Username", s->user).Set("Password", s->password);
  auto d = Build("postgres", rec);
  ASSERT_TRUE(d) << d.error().Text();
  std::string who;
  auto st = (*d)->Query("SELECT current_user", {}, [&](Rows& rows) -> utils::Status {
    if (!rows.Next()) return utils::Fail("no row");
    return rows.Scan(who);
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(who, s->user);

  // Only the password changes, so Setup still passes and the error is the one from Connect.
  rec.Set("Password", std::string("wrong"));
  auto bad = Build("postgres", rec);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("error connecting to PostgreSQL: "));
}

TEST(FakeDriverTest, StandsInForTheRealDriversAndRecordsCalls) {
  fakesql::FakeSQLDriver fake;
  // Both jobs rules fit a query on jobs by id. The argument "j1" gets the row from the first;
  // "other" falls through to the second and gets its error.
  fake.On("FROM jobs WHERE id", {Value(std::string("j1"))},
          {.columns = {"name", "size"}, .rows = {{std::string("Daily"), std::int64_t{10}}}})
      .On("FROM jobs", {.queryError = utils::Error("no such table")})
      .On("FROM logs", {.columns = {"msg"},
                        .rows = {{std::string("a")}},
                        .rowsError = utils::Error("connection lost")});
  // Declared after `fake`, so it is destroyed first and the lambda never outlives the object it
  // refers to.
  ScopedDriverFactory use(
      [&](std::string_view) -> utils::Result<DriverPtr> { return DriverPtr(fake.Share()); });

  auto d = Build("mssql", ImporterRecord(1433));
  ASSERT_TRUE(d);
  ASSERT_EQ(fake.Setups().size(), 1u);
  EXPECT_EQ(fake.Connects(), 1);

  std::string name;
  // The scripted size is an int64 of 10; scanning it into an unsigned variable is part of what is
  // tested.
  std::uint64_t size = 0;
  ASSERT_TRUE((*d)->Query("SELECT name, size FROM jobs WHERE id = ?", {std::string("j1")},
                          [&](Rows& r) -> utils::Status {
                            if (!r.Next()) return utils::Fail("no row");
                            return r.Scan(name, size);
                          }));
  EXPECT_EQ(name, "Daily");
  EXPECT_EQ(size, 10u);
  // The scripted queryError ends the query before rows are read, so no row callback is needed.
  EXPECT_EQ((*d)->Query("SELECT * FROM jobs WHERE id = ?", {std::string("other")}, nullptr)
                .error()
                .Text(),
            "no such table");
  int seen = 0;
  auto st = (*d)->Query("SELECT msg FROM logs", {}, [&](Rows& r) -> utils::Status {
    while (r.Next()) ++seen;
    // The callback reports success, yet Query must still return the rowsError that follows the one
    // row.
    return {};
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(st.error().Text(), "connection lost");
  EXPECT_THAT((*d)->Query("SELECT 1", {}, nullptr).error().Text(),
              StartsWith("fakesql: no answer scripted for query: SELECT 1"));

  const auto calls = fake.Calls();
  // Two queries on jobs, one on logs and the unscripted "SELECT 1": a query without an answer is
  // recorded too. Index 1 is the one with "other".
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].args, std::vector<Value>{std::string("other")});

  fake.FailConnect(utils::Error("refused"));
  EXPECT_EQ(Build("mssql", ImporterRecord(1433)).error().Text(), "refused");
}

}  // namespace
}  // namespace sqlDrivers
