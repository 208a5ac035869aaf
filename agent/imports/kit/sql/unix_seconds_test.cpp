#include "agent/imports/kit/sql/unix_seconds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sqlDrivers/sqlDrivers.h"
#include "base/utils/timefmt.h"
#include "testsupport/pg/pg.h"

namespace kit::sql {
namespace {

TEST(UnixSecondsTest, Text) {
  EXPECT_EQ(UnixSeconds("jhs.EndTime"),
            "(CAST(DATEDIFF(DAY, '19700101', jhs.EndTime) AS BIGINT) * 86400"
            " + DATEDIFF(SECOND, CAST(jhs.EndTime AS DATE), jhs.EndTime)"
            " + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60)");
  EXPECT_EQ(UtcUnixSeconds("starttimeutc"),
            "(CAST(DATEDIFF(DAY, '19700101', starttimeutc) AS BIGINT) * 86400"
            " + DATEDIFF(SECOND, CAST(starttimeutc AS DATE), starttimeutc))");
}

// SQL Server's functions as PostgreSQL functions with the same results: DATEDIFF counts the
// unit's boundaries crossed and fails when the count does not fit an int; DATEADD fails past
// year 9999; the server's clock stands at 10:00 local, 13:00 UTC (UTC-3).
constexpr const char* kStandIns = R"(
CREATE OR REPLACE FUNCTION datediff(unit text, a timestamp, b timestamp) RETURNS integer
LANGUAGE sql IMMUTABLE AS $$
  SELECT CAST(CASE lower(unit)
    WHEN 'day' THEN CAST(CAST(b AS date) - CAST(a AS date) AS numeric)
    WHEN 'second' THEN floor(extract(epoch FROM b)) - floor(extract(epoch FROM a))
    WHEN 'minute' THEN floor(extract(epoch FROM b) / 60) - floor(extract(epoch FROM a) / 60)
  END AS integer)
$$;
CREATE OR REPLACE FUNCTION dateadd(unit text, n integer, t timestamp) RETURNS timestamp
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE r timestamp := t + n * CASE lower(unit) WHEN 'minute' THEN interval '1 minute'
                                                WHEN 'hour' THEN interval '1 hour' END;
BEGIN
  IF r >= TIMESTAMP '10000-01-01' THEN
    RAISE EXCEPTION 'Adding a value to a ''datetime'' column caused an overflow.';
  END IF;
  RETURN r;
END $$;
CREATE OR REPLACE FUNCTION getdate() RETURNS timestamp LANGUAGE sql AS
  $$ SELECT TIMESTAMP '2024-05-01 10:00:00' $$;
CREATE OR REPLACE FUNCTION getutcdate() RETURNS timestamp LANGUAGE sql AS
  $$ SELECT TIMESTAMP '2024-05-01 13:00:00' $$;
)";

class UnixSecondsPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pg::SharedServer();
    ASSERT_TRUE(server) << server.error().Text();
    auto st = pg::Exec(kStandIns);
    ASSERT_TRUE(st) << st.error().Text();
    driver::Record rec{{"DatabaseHost", server->host}, {"DatabasePort", server->port},
                       {"DatabaseName", server->database}, {"Username", server->user},
                       {"Password", server->password}};
    auto db = sqlDrivers::Build("postgres", rec);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  // `expr` over one local clock reading in the column c; the unit names of SQL Server are
  // columns of the row, as PostgreSQL has no such words.
  utils::Result<std::int64_t> Eval(const std::string& expr, const std::string& local) {
    std::int64_t got = 0;
    auto st = db_->Query(
        "SELECT " + expr +
            " FROM (SELECT CAST($1 AS timestamp) AS c, 'day' AS day, 'second' AS second,"
            " 'minute' AS minute) AS t",
        {local}, [&](driver::Rows& r) -> utils::Status {
          if (!r.Next()) return utils::Fail("no row");
          return r.Scan(got);
        });
    if (!st) return utils::Fail(st.error());
    return got;
  }

  sqlDrivers::DriverPtr db_;
};

TEST_F(UnixSecondsPgTest, CountsEveryDatetimeWithoutOverflow) {
  struct Case {
    const char* local;
    std::int64_t utc;  // the reading as UTC, before the server's offset is added
  };
  const Case cases[] = {
      {"1753-01-01 00:00:00", -6847804800},
      {"1969-12-31 12:00:00.500", -43200},
      {"1970-01-01 00:00:00", 0},
      {"2024-05-01 10:00:00.997", 1714557600},
      {"2038-01-19 03:14:08", 2147483648},
      {"2100-02-28 23:59:59", 4107542399},
      {"9999-12-31 23:59:59", 253402300799},
  };
  for (const auto& c : cases) {
    auto got = Eval(UnixSeconds("c"), c.local);
    ASSERT_TRUE(got) << c.local << ": " << got.error().Text();
    EXPECT_EQ(*got, c.utc + 3 * 3600) << c.local;
  }
  // A NULL reading stays NULL (the statements turn it into 0 themselves).
  std::optional<std::int64_t> none = 1;
  auto st = db_->Query("SELECT " + UnixSeconds("c") +
                           " FROM (SELECT CAST(NULL AS timestamp) AS c, 'day' AS day,"
                           " 'second' AS second, 'minute' AS minute) AS t",
                       {}, [&](driver::Rows& r) -> utils::Status {
                         if (!r.Next()) return utils::Fail("no row");
                         return r.Scan(none);
                       });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(none);
}

// The form it replaces agrees within 1970..2038 and fails beyond.
TEST_F(UnixSecondsPgTest, TheSingleDatediffFormOverflows) {
  const std::string old_form =
      "DATEDIFF(SECOND, '1970-01-01 00:00:00', DATEADD(MINUTE, "
      "DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()), c))";
  auto agree = Eval(old_form, "2024-05-01 10:00:00");
  ASSERT_TRUE(agree) << agree.error().Text();
  EXPECT_EQ(*agree, *Eval(UnixSeconds("c"), "2024-05-01 10:00:00"));
  EXPECT_THAT(Eval(old_form, "2040-01-01 00:00:00").error().Text(),
              ::testing::HasSubstr("integer out of range"));
  EXPECT_THAT(Eval(old_form, "9999-12-31 23:00:00").error().Text(),
              ::testing::HasSubstr("overflow"));
}

}  // namespace
}  // namespace kit::sql
