#include "agent/imports/kit/sql/window.h"

#include <gtest/gtest.h>

#include "agent/sqlDrivers/sqlDrivers.h"
#include "testsupport/pg/pg.h"

namespace kit::sql {
namespace {

TEST(WindowTextTest, ClockReadingsAndClamping) {
  auto lisbon = utils::Zone::Load("Europe/Lisbon");
  ASSERT_TRUE(lisbon);
  struct Case {
    const char* in;
    const utils::Zone* zone;  // null: the text's own offset
    const char* want;
  };
  const utils::Zone utc = utils::Zone::UTC();
  const Case cases[] = {
      {"2024-05-01T10:00:00-03:00", nullptr, "2024-05-01T10:00:00"},
      {"2024-05-01T10:00:00-03:00", &utc, "2024-05-01T13:00:00"},
      {"2024-05-01T15:30:00Z", &*lisbon, "2024-05-01T16:30:00"},  // 24-hour, summer time
      {"2024-01-01T00:30:00+01:00", &utc, "2023-12-31T23:30:00"},
      // A window that starts at year 1 (no resume date) and the edges of datetime.
      {"0001-01-01T00:00:00Z", nullptr, "1753-01-01T00:00:00"},
      {"0001-01-01T00:00:00+02:00", &utc, "1753-01-01T00:00:00"},
      {"1752-12-31T23:59:59Z", nullptr, "1753-01-01T00:00:00"},
      {"1753-01-01T00:00:00Z", nullptr, "1753-01-01T00:00:00"},
      {"9999-12-31T23:59:59Z", nullptr, "9999-12-31T23:59:59"},
      {"9999-12-31T23:00:00-05:00", &utc, "9999-12-31T23:59:59"},
  };
  for (const auto& c : cases) {
    auto got = c.zone ? WindowTextIn(c.in, *c.zone) : WindowText(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  auto bad = WindowText("2024-05-01 10:00:00");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            utils::Parse(utils::kLayoutRFC3339, "2024-05-01 10:00:00").error().Text());
  EXPECT_FALSE(WindowTextIn("", utc));
}

TEST(WindowTextTest, BlankFormInZone) {
  const utils::Zone utc = utils::Zone::UTC();
  const utils::Zone minus3 = utils::Zone::Fixed("", -3 * 3600);
  struct Case {
    const char* in;
    const utils::Zone* zone;
    const char* want;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00-03:00", &minus3, "2024-05-01 10:00:00"},
      {"2024-05-01T13:00:00Z", &minus3, "2024-05-01 10:00:00"},
      {"2024-05-01T22:30:00-03:00", &utc, "2024-05-02 01:30:00"},
      {"0001-01-01T00:00:00Z", &minus3, "1753-01-01 00:00:00"},
      {"9999-12-31T23:00:00-05:00", &utc, "9999-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    auto got = WindowTextBlankIn(c.in, *c.zone);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto bad = WindowTextBlankIn("2024-05-01 10:00:00", utc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            utils::Parse(utils::kLayoutRFC3339, "2024-05-01 10:00:00").error().Text());
}

// The literal reads back as the same clock reading whatever the server's date style (the
// PostgreSQL counterpart of SQL Server's language setting).
TEST(WindowTextTest, ReadsBackAlikeUnderEveryDateStyle) {
  auto server = pg::SharedServer();
  ASSERT_TRUE(server) << server.error().Text();
  driver::Record rec{{"DatabaseHost", server->host}, {"DatabasePort", server->port},
                     {"DatabaseName", server->database}, {"Username", server->user},
                     {"Password", server->password}};
  auto db = sqlDrivers::Build("postgres", rec);
  ASSERT_TRUE(db) << db.error().Text();

  const std::string literal = *WindowText("2024-02-03T04:05:06+01:00");
  for (const char* style : {"ISO, MDY", "SQL, DMY", "German, DMY", "Postgres, YMD"}) {
    std::string got;
    auto st = (*db)->Query(std::string("SET datestyle = '") + style + "'; SELECT to_char(CAST('" +
                               literal + "' AS timestamp), 'YYYY-MM-DD HH24:MI:SS')",
                           {}, [&](driver::Rows& r) -> utils::Status {
                             if (!r.Next()) return utils::Fail("no row");
                             return r.Scan(got);
                           });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got, "2024-02-03 04:05:06") << style;
  }
}

}  // namespace
}  // namespace kit::sql
