#include "agent/sqlDrivers/postgres/postgres.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/utils/logs.h"
#include "agent/utils/redact.h"
#include "agent/variables/variables.h"
#include "base/utils/fd.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/pg/pg.h"
#include "testsupport/pgbouncer/pgbouncer.h"
#include "testsupport/pgwire/pgwire.h"
#include "testsupport/sqltesting/pg_driver.h"
#include "testsupport/sqltesting/sqltesting.h"
#include "testsupport/temp/temp.h"
#include "testsupport/tlsrelay/tlsrelay.h"

namespace postgres {
namespace {

using namespace std::chrono;
using driver::Bytes;
using driver::Rows;
using driver::Time;
using driver::Value;
using driver::testing::All;
using driver::testing::At;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class PostgresDriverTest : public driver::testing::PgDriverTest<PostgresDriver> {
 protected:
  // The record an importer hands over, with fields this driver does not read.
  driver::Record RecordFor(const std::string& password) const override {
    auto rec = PgDriverTest::RecordFor(password);
    rec.Set("DatabaseType", std::string("postgres"));
    rec.Set("DatabaseInstance", std::string("ignored"));
    rec.Set("UseWindowsAuth", true);
    return rec;
  }
};

TEST(PostgresParamsTest, ValuesTravelAsKeywordsNeverPasted) {
  PostgresConfig c{"db.example", 5433, "veeam db", "me", "p w;d'x"};
  auto params = ConnectionParams(c);
  auto get = [&](const std::string& k) {
    for (auto& [key, v] : params) {
      if (key == k) return v;
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(get("host"), "db.example");
  EXPECT_EQ(get("port"), "5433");
  EXPECT_EQ(get("dbname"), "veeam db");
  EXPECT_EQ(get("password"), "p w;d'x");
  EXPECT_EQ(get("sslmode"), "prefer");
  EXPECT_EQ(get("connect_timeout"), "30");
  // Poolers refuse a login with startup options ("unsupported startup parameter: options").
  EXPECT_EQ(get("options"), "<absent>");
}

// A date or time that does not read in the ISO form is an error quoting its first bytes
// (redacted, then cut), never a text value; infinity stays the server's word.
TEST(PostgresConvertTest, DatesThatDoNotReadAreErrors) {
  utils::SecretScope secrets;
  utils::AddSecret("Hunter2DateSecret");
  constexpr unsigned kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;
  struct Case {
    unsigned oid;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {kTimestamp, "04/03/2026 05:06:07", "cannot read the timestamp \"04/03/2026 05:06:07\""},
      {kTimestampTz, "Wed Mar 04 05:06:07 2026 UTC",
       "cannot read the timestamptz \"Wed Mar 04 05:06:07 2026 UTC\""},
      {kDate, "04.03.2026", "cannot read the date \"04.03.2026\""},
      {kDate, "", "cannot read the date \"\""},
      {kTimestamp, "2026-03-04 05:06:07 and 0123456789012345678901234567890123456789",
       "cannot read the timestamp \"2026-03-04 05:06:07 and 0123456789012345... (64 bytes)\""},
      {kTimestamp, "2026-03-04 Hunter2DateSecret",
       "cannot read the timestamp \"2026-03-04 [redacted]\""},
      // A secret that reaches past the cut is hidden whole, never its first bytes.
      {kDate, std::string(30, '9') + "Hunter2DateSecret",
       "cannot read the date \"" + std::string(30, '9') + "[redacted]... (47 bytes)\""},
  };
  for (const auto& c : cases) {
    auto v = ConvertText(c.oid, c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Text(), c.error + " (not in the ISO form)");
  }
  for (const char* word : {"infinity", "-infinity"}) {
    auto v = ConvertText(kTimestampTz, word);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, Value(std::string(word)));
  }
  auto iso = ConvertText(kTimestampTz, "2026-03-04 05:06:07+02");
  ASSERT_TRUE(iso) << iso.error().Text();
  EXPECT_EQ(*iso, Value(At(2026, 3, 4, 3, 6, 7)));
}

// The system's resolver (here from /etc/hosts: nothing leaves the machine).
TEST(PostgresResolveTest, NamesGiveTheirAddressesAndAddressesThemselves) {
  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_THAT(*local, Contains("127.0.0.1"));
  for (const std::string address : {"127.0.0.1", "::1"}) {
    auto self = ResolveHost(address);
    ASSERT_TRUE(self) << self.error().Text();
    EXPECT_THAT(*self, ElementsAre(address));
  }
}

// A listener on `address`:`port` that takes connections and never answers: nothing accepts
// them, the system completes each handshake and keeps what the client sends.
utils::UniqueFd SilentListener(const char* address, int port) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!fd.valid() || ::inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return utils::UniqueFd();
  }
  return fd;
}

// Each test case runs in a process of its own with its own cluster, so related checks share
// a case.
TEST_F(PostgresDriverTest, LogsInWithAPasswordAndNamesAFailedConnection) {
  ASSERT_THAT(server_.password, HasSubstr(" ;"));
  auto rows = All(driver_, "SELECT current_user, current_database()");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ((*rows)[0][0], Value(server_.user));
  EXPECT_EQ((*rows)[0][1], Value(server_.database));

  PostgresDriver bad;
  ASSERT_TRUE(bad.Setup(RecordFor("not-the-password")));
  auto st = bad.Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error connecting to PostgreSQL: "));
  EXPECT_THAT(st.error().Text(),
              HasSubstr("password authentication failed for user \"" + server_.user + "\""));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("not-the-password")));

  auto rec = RecordFor(server_.password);
  rec.Set("DatabasePort", 1);  // nothing listens there
  ASSERT_TRUE(bad.Setup(rec));
  st = bad.Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error connecting to PostgreSQL: "));

  // Never connected: queries say so instead of crashing.
  EXPECT_THAT(bad.Query("SELECT 1", {}, nullptr).error().Text(), HasSubstr("not connected"));
}

// Each column type arrives as the value kind the importers scan from.
TEST_F(PostgresDriverTest, ConvertsEachColumnTypeByItsKind) {
  struct Case {
    std::string expr;
    Value want;
  };
  const Case cases[] = {
      {"true", Value(true)},
      {"false", Value(false)},
      {"(-32768)::int2", Value(std::int64_t{-32768})},
      {"2147483647::int4", Value(std::int64_t{2147483647})},
      {"9007199254740993::int8", Value(std::int64_t{9007199254740993})},
      {"1.5::float8", Value(1.5)},
      {"0.25::float4", Value(0.25)},
      {"12345.678901234567890123::numeric", Value(std::string("12345.678901234567890123"))},
      {"'héllo ✓'::text", Value(std::string("héllo ✓"))},
      {"'abc'::varchar(10)", Value(std::string("abc"))},
      {"'\\x00ff10'::bytea", Value(Bytes{0x00, 0xff, 0x10})},
      {"''::bytea", Value(Bytes{})},
      {"'2024-03-01 22:15:00.123456'::timestamp", Value(At(2024, 3, 1, 22, 15, 0, 123456))},
      {"'2024-03-01 22:15:00+02'::timestamptz", Value(At(2024, 3, 1, 20, 15))},
      {"'2024-03-01'::date", Value(At(2024, 3, 1))},
      {"'6F9619FF-8B86-D011-B42D-00C04FC964FF'::uuid",
       Value(std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff"))},
      {"'infinity'::timestamp", Value(std::string("infinity"))},
      {"'12:34:56'::time", Value(std::string("12:34:56"))},
      {"NULL::text", Value(driver::Null)},
      {"NULL::int8", Value(driver::Null)},
  };
  for (const auto& c : cases) {
    auto rows = All(driver_, "SELECT " + c.expr);
    ASSERT_TRUE(rows) << c.expr << ": " << rows.error().Text();
    EXPECT_EQ((*rows)[0][0], c.want) << c.expr;
  }
}

// The instant of a year past std::chrono::year's 32767, counted from one within it that lies a
// whole number of 400-year cycles (146097 days each) before.
Time Far(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  const int cycles = (y - 2000) / 400;
  return At(y - cycles * 400, m, d, hh, mm, ss) + days(146097LL * cycles);
}

// Years at the edges, as the server prints them: each that a driver::Time holds reads as it is,
// never wrapped round; one past that (the server's go further) fails the statement naming the
// column, and the handler sees none of its rows.
TEST_F(PostgresDriverTest, YearsReadAsTheyAreOrFailNamingTheColumn) {
  struct Case {
    std::string expr;
    std::optional<Time> want;  // none: past what a Time holds
  };
  const Case cases[] = {
      {"'9999-12-31 23:59:59'::timestamp", At(9999, 12, 31, 23, 59, 59)},
      {"'10000-01-01'::date", At(10000, 1, 1)},
      {"'32767-12-31 23:59:59+00'::timestamptz", At(32767, 12, 31, 23, 59, 59)},
      {"'32768-01-01'::date", Far(32768, 1, 1)},
      {"'50000-01-01'::date", Far(50000, 1, 1)},
      {"'65536-01-01'::date", Far(65536, 1, 1)},
      {"'99999-12-31 23:59:59'::timestamp", Far(99999, 12, 31, 23, 59, 59)},
      {"'294247-01-10 04:00:54.775807+00'::timestamptz", Time::max()},
      {"'294247-01-10 04:00:54.775808+00'::timestamptz", std::nullopt},
      {"'294276-12-31 23:59:59'::timestamp", std::nullopt},
      {"'294276-12-31 23:59:59+00'::timestamptz", std::nullopt},
      {"'5874897-12-31'::date", std::nullopt},
      {"'0001-12-31 BC'::date", At(0, 12, 31)},
      {"'0044-03-15 12:00:00 BC'::timestamp", At(-43, 3, 15, 12)},
      {"'4713-01-01 BC'::date", At(-4712, 1, 1)},
      {"'4713-11-24 00:00:00+00 BC'::timestamptz", At(-4712, 11, 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    bool called = false;
    std::vector<Value> row;
    auto st = driver_.Query("SET TIME ZONE 'UTC'; SELECT 1 AS n, " + c.expr + " AS v", {},
                            [&](Rows& r) -> utils::Status {
                              called = true;
                              if (r.Next()) row = {*r.Get(0), *r.Get(1)};
                              return {};
                            });
    if (c.want) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(row, (std::vector<Value>{std::int64_t{1}, *c.want}));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith("column 1 (\"v\"): cannot read the "));
    EXPECT_THAT(st.error().Text(), EndsWith(" (past the years that the agent's times hold)"));
    EXPECT_FALSE(called);
  }
}

TEST_F(PostgresDriverTest, ScanFailuresReachTheHandler) {
  auto st = driver_.Query("SELECT -5::int8 AS size, NULL::text AS logs, 'x' AS name", {},
                          [](Rows& rows) -> utils::Status {
                            EXPECT_TRUE(rows.Next());
                            std::uint64_t size = 0;
                            std::optional<std::string> logs;
                            std::string name;
                            auto neg = rows.Scan(size, logs, name);
                            EXPECT_THAT(neg.error().Text(), HasSubstr("column 0 (\"size\")"));
                            std::int64_t ssize = 0;
                            EXPECT_TRUE(rows.Scan(ssize, logs, name));
                            EXPECT_FALSE(logs.has_value());
                            std::string notOptional;
                            return rows.Scan(ssize, notOptional, name);
                          });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scan error on column 1 (\"logs\"): cannot read NULL as string");
}

// Values are sent untyped: the server reads each as the type of what it meets, so a text
// value compares with a uuid column.
TEST_F(PostgresDriverTest, BindsValuesOfEachKind) {
  ASSERT_TRUE(
      pg::Exec("CREATE TABLE IF NOT EXISTS bind_kinds (id uuid, n bigint, f float8, "
               "b bool, s text, raw bytea, ts timestamp, tz timestamptz, opt text)"));
  ASSERT_TRUE(pg::Exec("TRUNCATE bind_kinds"));
  const std::string id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const Time when = At(2024, 3, 1, 22, 15, 0, 5);
  auto ins =
      All(driver_, "INSERT INTO bind_kinds VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING 1",
          {id, std::int64_t{-42}, 2.5, true, std::string("it's; \"quoted\" ✓"), Bytes{0, 1, 0xfe},
           when, when, driver::Null});
  ASSERT_TRUE(ins) << ins.error().Text();

  auto rows =
      All(driver_, "SELECT n, f, b, s, raw, ts, tz, opt FROM bind_kinds WHERE id = $1", {id});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const std::vector<Value> want = {std::int64_t{-42}, 2.5,  true, std::string("it's; \"quoted\" ✓"),
                                   Bytes{0, 1, 0xfe}, when, when, driver::Null};
  EXPECT_EQ((*rows)[0], want);

  // A value is a value: SQL in it is not run.
  auto none = All(driver_, "SELECT count(*) FROM bind_kinds WHERE s = $1", {"x' OR '1'='1"});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0][0], Value(std::int64_t{0}));
}

TEST_F(PostgresDriverTest, BatchesErrorPriorityAndQueriesFromTheHandler) {
  // A leading statement without rows is passed over; the first rows go to the handler.
  auto rows = All(driver_, "SET TIME ZONE 'UTC'; SELECT 1 AS one; SELECT 2 AS two");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<std::vector<Value>>{{std::int64_t{1}}}));

  // A failing query: its error as it is, and no handler call.
  bool called = false;
  auto st = driver_.Query("SELECT * FROM no_such_table", {}, [&](Rows&) -> utils::Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  EXPECT_FALSE(called);

  // The rows were read, then the batch failed: the handler runs, then the rows' error.
  int seen = 0;
  st = driver_.Query("SELECT 1; SELECT 1/0", {}, [&](Rows& r) -> utils::Status {
    while (r.Next()) ++seen;
    return {};
  });
  EXPECT_EQ(seen, 1);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("division by zero"));

  // The handler's error wins over the rows' error.
  st = driver_.Query("SELECT 1; SELECT 1/0", {},
                     [](Rows&) -> utils::Status { return utils::Fail("handler says no"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "handler says no");

  // And the connection is still good.
  EXPECT_TRUE(All(driver_, "SELECT 1"));

  // The handler may query again on the same driver.
  std::vector<std::int64_t> inner;
  st = driver_.Query("SELECT g FROM generate_series(1, 3) g", {}, [&](Rows& r) {
    while (r.Next()) {
      std::int64_t g = 0;
      if (auto s = r.Scan(g); !s) return s;
      auto s = driver_.Query("SELECT $1::int8 * 10", {g}, [&](Rows& r2) -> utils::Status {
        std::int64_t v = 0;
        if (!r2.Next()) return utils::Fail("no row");
        if (auto s2 = r2.Scan(v); !s2) return s2;
        inner.push_back(v);
        return {};
      });
      if (!s) return s;
    }
    return utils::Status();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(inner, (std::vector<std::int64_t>{10, 20, 30}));
}

// Rows come one at a time and count against the answer bound: a long value or a long result
// fails the query with the bound's error before the handler sees anything, and the statement is
// stopped on the server. The connection stays good.
TEST_F(PostgresDriverTest, AnswersPastTheBoundFailTheQueryAndStopTheStatement) {
  const std::string bound = "answer from the database is larger than the bound of 16384 bytes";
  driver_.SetMaxAnswerBytes(16384);
  struct Case {
    std::string query;
    bool passes;
  };
  const Case cases[] = {
      {"SELECT repeat('x', 8000)", true},
      {"SELECT repeat('x', 20000)", false},
      {"SELECT ('\\x' || repeat('ab', 20000))::bytea", false},
      {"SELECT g FROM generate_series(1, 2000) g", false},  // small values, many rows
      {"SELECT 1; SELECT repeat('x', 20000)", true},        // rows of later results are dropped
  };
  for (const Case& c : cases) {
    bool called = false;
    auto st = driver_.Query(c.query, {}, [&](Rows&) -> utils::Status {
      called = true;
      return {};
    });
    if (c.passes) {
      EXPECT_TRUE(st) << c.query << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.query;
    EXPECT_EQ(st.error().Text(), bound) << c.query;
    EXPECT_TRUE(driver::IsAnswerTooLarge(st.error()));
    EXPECT_FALSE(called) << c.query;
  }

  // A million rows asked for: the server made far fewer before it was stopped.
  ASSERT_TRUE(pg::Exec("CREATE SEQUENCE IF NOT EXISTS rows_made"));
  auto st = driver_.Query(
      "SELECT nextval('rows_made'), repeat('x', 200) FROM generate_series(1, 1000000)", {},
      nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), bound);
  auto made = All(driver_, "SELECT last_value FROM rows_made");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_LT(std::get<std::int64_t>((*made)[0][0]), 1000000);

  // A driver takes the bound set for all drivers when it is made.
  driver::SetDefaultMaxAnswerBytes(100);
  PostgresDriver small;
  driver::SetDefaultMaxAnswerBytes(driver::kDefaultMaxAnswerBytes);
  ASSERT_TRUE(small.Setup(RecordFor(server_.password)));
  ASSERT_TRUE(small.Connect());
  st = small.Query("SELECT repeat('x', 200)", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "answer from the database is larger than the bound of 100 bytes");
  EXPECT_TRUE(All(driver_, "SELECT repeat('x', 200)"));

  // An error in the middle of the rows: the rows before it reach the handler, then the error.
  int seen = 0;
  st = driver_.Query("SELECT 10 / (3 - g) AS v FROM generate_series(1, 5) g", {},
                     [&](Rows& r) -> utils::Status {
                       while (r.Next()) ++seen;
                       return {};
                     });
  EXPECT_EQ(seen, 2);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("division by zero"));
}

// A statement past the time limit fails with the limit's error and is stopped on the server;
// the server ends it at the cancel, so the connection stays and answers again. A driver takes
// the limit set for all drivers when it is made.
TEST_F(PostgresDriverTest, StatementPastTheTimeLimitIsCancelledOnTheServer) {
  driver::SetDefaultStatementTimeLimit(seconds(2));
  PostgresDriver sleeper;
  driver::SetDefaultStatementTimeLimit(driver::kDefaultStatementTimeLimit);
  sleeper.SetDrainLimit(seconds(2));
  ASSERT_TRUE(sleeper.Setup(RecordFor(server_.password)));
  ASSERT_TRUE(sleeper.Connect());
  auto pid = All(sleeper, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().Text();

  bool called = false;
  auto st = sleeper.Query("SELECT pg_sleep(10)", {}, [&](Rows&) -> utils::Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(driver::IsStatementTimeLimit(st.error()));
  EXPECT_EQ(st.error().Text(), "database statement did not finish within the time limit of 2 s");
  EXPECT_FALSE(called);

  // Its backend is no longer running it.
  auto state =
      All(driver_, "SELECT state, query FROM pg_stat_activity WHERE pid = $1", {(*pid)[0][0]});
  ASSERT_TRUE(state) << state.error().Text();
  ASSERT_EQ(state->size(), 1u);
  EXPECT_EQ((*state)[0][0], Value(std::string("idle")));
  EXPECT_EQ((*state)[0][1], Value(std::string("SELECT pg_sleep(10)")));
  auto again = All(sleeper, "SELECT 1");
  ASSERT_TRUE(again) << again.error().Text();
}

// A host name whose first address takes the connection and never answers (as a listener on ::1
// may, where the server is on 127.0.0.1): the login gives up on it at the login limit and logs
// in at the next address. When every address is silent, the login fails after the limit once
// per address, naming each. A server that refuses the login ends it at once, and a numeric host
// is never looked up.
TEST_F(PostgresDriverTest, EachAddressOfTheHostHasItsOwnLoginLimit) {
  const utils::UniqueFd silent[] = {SilentListener("127.0.0.2", server_.port),
                                    SilentListener("127.0.0.3", server_.port)};
  for (const auto& fd : silent) ASSERT_TRUE(fd.valid()) << "listening: " << errno;
  std::vector<std::string> asked;
  auto connect = [&](std::vector<std::string> addresses, milliseconds limit,
                     const std::string& password, std::unique_ptr<PostgresDriver>& d) {
    d = std::make_unique<PostgresDriver>();
    d->SetLoginLimit(limit);
    d->SetResolver([&asked, addresses](const std::string& host) {
      asked.push_back(host);
      return utils::Result<std::vector<std::string>>(addresses);
    });
    auto rec = RecordFor(password);
    rec.Set("DatabaseHost", std::string("pg.test"));
    EXPECT_TRUE(d->Setup(rec));
    return d->Connect();
  };
  const std::string port = std::to_string(server_.port);
  std::unique_ptr<PostgresDriver> d;

  auto start = steady_clock::now();
  auto st = connect({"127.0.0.2", server_.host}, seconds(2), server_.password, d);
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_GE(took, seconds(2));
  EXPECT_THAT(asked, ElementsAre("pg.test"));
  auto at = All(*d, "SELECT host(inet_server_addr())");
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ((*at)[0][0], Value(server_.host));

  start = steady_clock::now();
  st = connect({"127.0.0.2", "127.0.0.3"}, milliseconds(300), server_.password, d);
  took = steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "error connecting to PostgreSQL: connection to server at \"pg.test\" (127.0.0.2), port " +
          port +
          " failed: the login did not finish within 0.3 s\nconnection to server at "
          "\"pg.test\" (127.0.0.3), port " +
          port + " failed: the login did not finish within 0.3 s");
  EXPECT_GE(took, milliseconds(600));
  EXPECT_LT(took, seconds(20));  // bounded (the limit is far below)

  st = connect({server_.host, server_.host}, seconds(10), "not-the-password", d);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  EXPECT_THAT(text, HasSubstr("password authentication failed"));
  EXPECT_EQ(text.find("password authentication failed"),
            text.rfind("password authentication failed"))
      << text;

  // The resolver's error, and a numeric host, which is not looked up.
  d = std::make_unique<PostgresDriver>();
  d->SetResolver([](const std::string& host) -> utils::Result<std::vector<std::string>> {
    return utils::Fail("could not translate host name \"" + host + "\" to address: none here");
  });
  auto rec = RecordFor(server_.password);
  rec.Set("DatabaseHost", std::string("pg.test"));
  ASSERT_TRUE(d->Setup(rec));
  st = d->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "error connecting to PostgreSQL: could not translate host name \"pg.test\" to "
            "address: none here");
  ASSERT_TRUE(d->Setup(RecordFor(server_.password)));
  st = d->Connect();
  EXPECT_TRUE(st) << st.error().Text();
}

// A comma list of hosts: each host in turn, and each address of a host name in turn, has its own
// login limit, so a silent first host gives way to the next. When none logs in, the error names
// each host's failure, an address with its host name; a name that does not resolve gives way too.
TEST_F(PostgresDriverTest, EachHostOfAListHasItsOwnLoginLimit) {
  const utils::UniqueFd silent[] = {SilentListener("127.0.0.2", server_.port),
                                    SilentListener("127.0.0.3", server_.port)};
  for (const auto& fd : silent) ASSERT_TRUE(fd.valid()) << "listening: " << errno;
  const std::string port = std::to_string(server_.port);
  std::vector<std::string> asked;
  const auto resolver = [&](const std::string& host) -> utils::Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "pg.test") return std::vector<std::string>{"127.0.0.2", server_.host};
    if (host == "silent.test") return std::vector<std::string>{"127.0.0.3"};
    if (host == "closed.test") return std::vector<std::string>{"127.0.0.4"};  // nothing there
    return utils::Fail("could not translate host name \"" + host + "\" to address: none here");
  };
  const auto failed = [&](const std::string& at, const std::string& why) {
    return "connection to server at " + at + ", port " + port + " failed: " + why;
  };
  const std::string late = "the login did not finish within 0.3 s";
  struct Case {
    std::string hosts;
    std::vector<std::string> asked;
    int limits;                         // login limits passed before it ended
    std::vector<std::string> failures;  // none: it logged in
  };
  const Case cases[] = {
      {"127.0.0.2," + server_.host, {}, 1, {}},
      {"nowhere.test,pg.test", {"nowhere.test", "pg.test"}, 1, {}},
      {"127.0.0.2,silent.test,closed.test,nowhere.test",
       {"silent.test", "closed.test", "nowhere.test"},
       2,
       {failed("\"127.0.0.2\"", late), failed("\"silent.test\" (127.0.0.3)", late),
        failed("\"closed.test\" (127.0.0.4)", "Connection refused"),
        "could not translate host name \"nowhere.test\" to address: none here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    asked.clear();
    PostgresDriver d;
    d.SetLoginLimit(milliseconds(300));
    d.SetResolver(resolver);
    auto rec = RecordFor(server_.password);
    rec.Set("DatabaseHost", c.hosts);
    ASSERT_TRUE(d.Setup(rec));
    const auto start = steady_clock::now();
    auto st = d.Connect();
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(asked, c.asked);
    EXPECT_GE(took, c.limits * milliseconds(300));
    EXPECT_LT(took, seconds(20));  // bounded (the limits are far below)
    if (c.failures.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      auto at = All(d, "SELECT host(inet_server_addr())");
      ASSERT_TRUE(at) << at.error().Text();
      EXPECT_EQ((*at)[0][0], Value(server_.host));
      continue;
    }
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_THAT(text, StartsWith("error connecting to PostgreSQL: " + c.failures[0] + "\n"));
    std::size_t from = 0;
    for (const std::string& f : c.failures) {  // each named, in order
      const std::size_t at = text.find(f, from);
      EXPECT_NE(at, std::string::npos) << f << "\nin: " << text;
      if (at != std::string::npos) from = at + f.size();
    }
  }
}

TEST_F(PostgresDriverTest, ClosesItsConnectionWhenDestroyed) {
  auto countMine = [&]() -> std::int64_t {
    auto rows = All(
        driver_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'closing-test'");
    return rows ? std::get<std::int64_t>((*rows)[0][0]) : -1;
  };
  {
    PostgresDriver other;
    ASSERT_TRUE(other.Setup(RecordFor(server_.password)));
    ASSERT_TRUE(other.Connect());
    ASSERT_TRUE(other.Query("SET application_name = 'closing-test'", {}, nullptr));
    ASSERT_TRUE(other.Connect());  // a second Connect replaces the first connection
    ASSERT_TRUE(other.Query("SET application_name = 'closing-test'", {}, nullptr));
    EXPECT_EQ(countMine(), 1);
  }
  std::int64_t n = -1;
  for (int i = 0; i < 100 && n != 0; ++i) {
    n = countMine();
    if (n != 0) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(n, 0);
}

// Dates and times read as such whatever DateStyle the database sets, directly and through
// pgbouncer (testsupport/pgbouncer: transaction pooling, TLS on both sides), which refuses a
// login that carries startup options.
class PostgresDateStyleTest : public PostgresDriverTest {
 protected:
  // A driver logged in on `database`, of the cluster or (`pooled`) of the pooler, with a time
  // limit of 10 s.
  std::unique_ptr<PostgresDriver> Connected(bool pooled, const std::string& database) {
    auto d = std::make_unique<PostgresDriver>();
    d->SetTimeLimit(seconds(10));
    auto rec = RecordFor(server_.password);
    rec.Set("DatabaseName", database);
    if (pooled) {
      auto pooler = pgbouncer::SharedPooler();
      EXPECT_TRUE(pooler) << pooler.error().Text();
      if (!pooler) return nullptr;
      rec.Set("DatabaseHost", pooler->host);
      rec.Set("DatabasePort", pooler->port);
    }
    EXPECT_TRUE(d->Setup(rec));
    auto st = d->Connect();
    EXPECT_TRUE(st) << st.error().Text();
    return st ? std::move(d) : nullptr;
  }
};

TEST_F(PostgresDateStyleTest, DatesReadWhateverTheDateStyleDirectlyAndThroughThePooler) {
  const std::string query =
      "SELECT '2026-03-04'::date AS day, '2026-03-04 05:06:07.25'::timestamp AS at, "
      "'2026-03-04 05:06:07+02'::timestamptz AS instant, '05:06:07'::time AS clock, "
      "'04/03/2026'::text AS words, "
      "(SELECT reset_val FROM pg_settings WHERE name = 'DateStyle') AS database_style";
  struct Target {
    bool pooled;
    std::string database;
    std::string style;  // the database's own
  };
  const Target targets[] = {
      {false, server_.database, "ISO, MDY"},
      {false, server_.dmyDatabase, "SQL, DMY"},
      {true, server_.database, "ISO, MDY"},
      {true, server_.dmyDatabase, "SQL, DMY"},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE((t.pooled ? "through the pooler, " : "directly, ") + t.database);
    auto d = Connected(t.pooled, t.database);
    ASSERT_NE(d, nullptr);
    auto rows = All(*d, query);
    ASSERT_TRUE(rows) << rows.error().Text();
    const std::vector<Value> want = {
        At(2026, 3, 4),          At(2026, 3, 4, 5, 6, 7, 250000), At(2026, 3, 4, 3, 6, 7),
        std::string("05:06:07"), std::string("04/03/2026"),       t.style};
    EXPECT_EQ((*rows)[0], want);

    // A statement that sets another DateStyle: the next one reads ISO again.
    ASSERT_TRUE(d->Query("SET DateStyle = 'German'", {}, nullptr));
    rows = All(*d, "SELECT '2026-03-04'::date");
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ((*rows)[0][0], Value(At(2026, 3, 4)));

    // A batch that changes it before its rows: the statement fails naming the column and the
    // text, and the handler sees nothing. The connection stays good.
    bool called = false;
    auto st = d->Query(
        "SET DateStyle = 'Postgres'; SELECT 1 AS n, '2026-03-04 05:06:07'::timestamp AS ended", {},
        [&](Rows&) -> utils::Status {
          called = true;
          return {};
        });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "column 1 (\"ended\"): cannot read the timestamp \"Wed Mar 04 05:06:07 2026\" "
              "(not in the ISO form)");
    EXPECT_FALSE(called);
    rows = All(*d, "SELECT '2026-03-04 05:06:07'::timestamp");
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ((*rows)[0][0], Value(At(2026, 3, 4, 5, 6, 7)));
  }
}

// In transaction pooling, clients take turns on one server connection (the pool holds one), and
// pgbouncer sets each client's DateStyle on it before each turn: the drivers read ISO at every
// turn, while a client that keeps the database's DateStyle reads its own.
TEST_F(PostgresDateStyleTest, TransactionPoolingKeepsIsoAcrossServerSwitches) {
  auto pooler = pgbouncer::SharedPooler();
  ASSERT_TRUE(pooler) << pooler.error().Text();
  auto first = Connected(true, server_.dmyDatabase);
  auto second = Connected(true, server_.dmyDatabase);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::string port = std::to_string(pooler->port);
  const char* keys[] = {"host",    "port",        "dbname",          "user", "password",
                        "sslmode", "sslrootcert", "connect_timeout", nullptr};
  const char* values[] = {pooler->host.c_str(),
                          port.c_str(),
                          server_.dmyDatabase.c_str(),
                          server_.user.c_str(),
                          server_.password.c_str(),
                          "verify-full",
                          pooler->caFile.c_str(),
                          "10",
                          nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> own(PQconnectdbParams(keys, values, 0), PQfinish);
  ASSERT_EQ(PQstatus(own.get()), CONNECTION_OK) << PQerrorMessage(own.get());

  const std::string query = "SELECT '2026-03-04 05:06:07'::timestamp, pg_backend_pid()";
  std::set<std::int64_t> servers;
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    for (PostgresDriver* d : {first.get(), second.get()}) {
      auto rows = All(*d, query);
      ASSERT_TRUE(rows) << rows.error().Text();
      EXPECT_EQ((*rows)[0][0], Value(At(2026, 3, 4, 5, 6, 7)));
      servers.insert(std::get<std::int64_t>((*rows)[0][1]));
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(own.get(), query.c_str()), PQclear);
    ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(own.get());
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "04/03/2026 05:06:07");
    servers.insert(std::atoll(PQgetvalue(res.get(), 0, 1)));
  }
  EXPECT_EQ(servers.size(), 1u);  // one server connection served all three
}

// The site reloads the server's configuration with another DateStyle while the drivers are
// connected (directly and through the pooler): the server applies it at the next statement and
// reports it only after that statement's rows, but the session's own setting, made at the login,
// outranks it, so the next statement reads ISO still. The configuration is put back afterwards,
// whatever happens.
TEST_F(PostgresDateStyleTest, ReloadWithAnotherDateStyleLeavesTheSessionIso) {
  PostgresDriver admin;
  admin.SetTimeLimit(seconds(10));
  auto rec = RecordFor(server_.adminPassword);
  rec.Set("Username", server_.adminUser);
  ASSERT_TRUE(admin.Setup(rec));
  ASSERT_TRUE(admin.Connect());
  // A raw connection of the test role that keeps the configuration's DateStyle.
  const std::string port = std::to_string(server_.port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
  const char* values[] = {server_.host.c_str(),
                          port.c_str(),
                          server_.database.c_str(),
                          server_.user.c_str(),
                          server_.password.c_str(),
                          "10",
                          nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> plain(PQconnectdbParams(keys, values, 0), PQfinish);
  ASSERT_EQ(PQstatus(plain.get()), CONNECTION_OK) << PQerrorMessage(plain.get());
  auto plainStyle = [&]() -> std::string {
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(plain.get(), "SHOW DateStyle"),
                                                      PQclear);
    return PQresultStatus(res.get()) == PGRES_TUPLES_OK ? PQgetvalue(res.get(), 0, 0) : "";
  };
  ASSERT_EQ(plainStyle(), "ISO, MDY");

  const std::string query = "SELECT '2026-03-04 05:06:07+02'::timestamptz";
  std::vector<std::unique_ptr<PostgresDriver>> drivers;
  for (bool pooled : {false, true}) {
    drivers.push_back(Connected(pooled, server_.database));
    ASSERT_NE(drivers.back(), nullptr);
    auto rows = All(*drivers.back(), query);
    ASSERT_TRUE(rows) << rows.error().Text();
  }

  struct Restore {
    PostgresDriver& admin;
    ~Restore() {
      EXPECT_TRUE(admin.Query("ALTER SYSTEM RESET datestyle", {}, nullptr));
      EXPECT_TRUE(admin.Query("SELECT pg_reload_conf()", {}, nullptr));
    }
  } restore{admin};
  ASSERT_TRUE(admin.Query("ALTER SYSTEM SET datestyle = 'SQL, DMY'", {}, nullptr));
  ASSERT_TRUE(admin.Query("SELECT pg_reload_conf()", {}, nullptr));
  // The reload reaches each session at its next statement, once the server has read the file.
  std::string style;
  for (int i = 0; i < 200 && style != "SQL, DMY"; ++i) {
    style = plainStyle();
    if (style != "SQL, DMY") std::this_thread::sleep_for(milliseconds(25));
  }
  ASSERT_EQ(style, "SQL, DMY");

  for (std::size_t i = 0; i < drivers.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "directly" : "through the pooler");
    for (int turn = 0; turn < 2; ++turn) {
      auto rows = All(*drivers[i], query);
      ASSERT_TRUE(rows) << rows.error().Text();
      EXPECT_EQ((*rows)[0][0], Value(At(2026, 3, 4, 3, 6, 7)));
    }
  }
}

// Through a TLS-terminating relay in front of the server that writes records of 16 KiB (as a
// connection pooler or a cloud database proxy may), the last bytes of a whole answer can sit in
// the client's TLS layer with nothing more to come on the socket. Each wait reads them before it
// waits on the socket: the check at connect, the rows, skipped COPY data and the drain after a
// cancel all end well within a short limit, each on a fresh connection.
class PostgresThroughTlsRelayTest : public PostgresDriverTest {
 protected:
  void SetUp() override {
    PostgresDriverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(dir_.path().empty()) << dir_.error();
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    auto relay = tlsrelay::Relay::Start(
        {.backend_port = server_.port, .cert_file = ca->cert_file, .key_file = ca->key_file});
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
  }

  // A driver connected through the relay, with a time limit of 5 s and a drain limit of 2 s.
  std::unique_ptr<PostgresDriver> Connected() {
    auto d = std::make_unique<PostgresDriver>();
    d->SetTimeLimit(seconds(5));
    d->SetDrainLimit(seconds(2));
    auto rec = RecordFor(server_.password);
    rec.Set("DatabaseHost", relay_->Host());
    rec.Set("DatabasePort", relay_->Port());
    EXPECT_TRUE(d->Setup(rec));
    auto st = d->Connect();
    EXPECT_TRUE(st) << st.error().Text();
    return st ? std::move(d) : nullptr;
  }

  temp::Dir dir_{"plv-pg-tls"};
  std::unique_ptr<tlsrelay::Relay> relay_;
};

TEST_F(PostgresThroughTlsRelayTest, AnswersInLargeRecordsAreReadWhole) {
  constexpr int kConnections = 5;
  struct Shape {
    std::string query;
    std::size_t rows;
    std::size_t width;
  };
  const Shape shapes[] = {
      {"SELECT repeat('x', 8192) FROM generate_series(1, 5)", 5, 8192},
      {"SELECT repeat('x', 1024) FROM generate_series(1, 31)", 31, 1024},
      {"SELECT repeat('x', 1048576) FROM generate_series(1, 7)", 7, 1048576},
      // The COPY data is read and dropped; the rows are the SELECT's.
      {"COPY (SELECT repeat('x', 8192) FROM generate_series(1, 5)) TO STDOUT; "
       "SELECT repeat('y', 1024) FROM generate_series(1, 31)",
       31, 1024},
  };
  int connections = 0;
  for (const Shape& shape : shapes) {
    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE(shape.query + ", connection " + std::to_string(i + 1));
      auto d = Connected();
      ASSERT_NE(d, nullptr);
      ++connections;
      auto rows = All(*d, shape.query);
      ASSERT_TRUE(rows) << rows.error().Text();
      ASSERT_EQ(rows->size(), shape.rows);
      EXPECT_EQ(std::get<std::string>(rows->back()[0]).size(), shape.width);
    }
  }
  EXPECT_EQ(relay_->TlsConnections(), connections);

  // Past the answer bound: the statement is cancelled, and the drain reads the rest of the
  // answer through the relay, so the connection stays and answers again.
  for (int i = 0; i < kConnections; ++i) {
    auto d = Connected();
    ASSERT_NE(d, nullptr);
    d->SetMaxAnswerBytes(16384);
    auto st = d->Query("SELECT repeat('x', 8192) FROM generate_series(1, 5)", {}, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(driver::IsAnswerTooLarge(st.error())) << st.error().Text();
    auto again = All(*d, "SELECT 1");
    ASSERT_TRUE(again) << again.error().Text();
  }
}

// A relay that goes away in the middle of a statement (a pooler or proxy that dies): the
// statement fails with the client library's error, the connection is closed, and later queries
// say so (not the client library's "no connection to the server") until Connect opens a new one.
TEST_F(PostgresThroughTlsRelayTest, RelayThatGoesAwayMidStatementClosesTheConnection) {
  auto d = Connected();
  ASSERT_NE(d, nullptr);
  auto pid = All(*d, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().Text();
  std::thread stopper([&] {
    // Once the statement runs on the server.
    for (int i = 0; i < 500; ++i) {
      auto rows = All(driver_,
                      "SELECT 1 FROM pg_stat_activity WHERE pid = $1 AND state = 'active' AND "
                      "query LIKE 'SELECT pg_sleep%'",
                      {(*pid)[0][0]});
      if (rows && !rows->empty()) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    relay_.reset();
  });
  auto st = d->Query("SELECT pg_sleep(3)", {}, nullptr);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_FALSE(driver::IsStatementTimeLimit(st.error())) << st.error().Text();
  const std::string closed = "PostgreSQL driver is not connected: the connection was closed (";
  for (int i = 0; i < 2; ++i) {
    auto again = d->Query("SELECT 1", {}, nullptr);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().Text(), StartsWith(closed));
    EXPECT_THAT(again.error().Text(), Not(HasSubstr("no connection to the server")));
  }
}

// The driver against a server that misbehaves (testsupport/pgwire), with a time limit of 2 s and
// a drain limit of 1 s.
class PostgresMisbehavingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = pgwire::Server::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    driver_.SetTimeLimit(seconds(2));
    driver_.SetDrainLimit(seconds(1));
    ASSERT_TRUE(driver_.Setup(driver::Record{{"DatabaseHost", server_->Host()},
                                             {"DatabasePort", server_->Port()},
                                             {"DatabaseName", std::string("stand-in")},
                                             {"Username", std::string("tester")},
                                             {"Password", std::string("unused")}}));
  }

  static constexpr char kLimitText[] =
      "database statement did not finish within the time limit of 2 s";
  static constexpr char kClosedText[] =
      "PostgreSQL driver is not connected: the connection was closed (a cancelled statement "
      "went on past the drain limit of 1 s)";

  std::unique_ptr<pgwire::Server> server_;
  PostgresDriver driver_;
};

// A server that never answers the check at connect: the connect fails with the limit's error
// and its connection is closed.
TEST_F(PostgresMisbehavingServerTest, PingWithoutAnswerFailsTheConnect) {
  server_->SetMode(pgwire::Mode::kStall, /*ping_too=*/true);
  auto st = driver_.Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(driver::IsStatementTimeLimit(st.error()));
  EXPECT_EQ(st.error().Text(), std::string("error pinging PostgreSQL: ") + kLimitText);
  // The cancel may still be on its way when the wait for it gives up (a loaded machine).
  EXPECT_TRUE(server_->AwaitCancelRequests(1, seconds(10)));
  EXPECT_EQ(server_->CancelRequests(), 1);
  EXPECT_TRUE(server_->AwaitClosed(1, seconds(10)));
  EXPECT_THAT(driver_.Query("SELECT 1", {}, nullptr).error().Text(), HasSubstr("not connected"));
}

// A statement (here with a value, so in the extended protocol) that is never answered, not even
// after the cancel: it fails with the limit's error, and the connection is closed after the
// drain limit. Later queries say so; Connect opens a new connection.
TEST_F(PostgresMisbehavingServerTest, StatementWithoutAnswerFailsAndTheConnectionIsClosed) {
  ASSERT_TRUE(driver_.Connect());
  server_->SetMode(pgwire::Mode::kStall);
  bool called = false;
  auto st = driver_.Query("SELECT $1::int8", {std::int64_t{1}}, [&](Rows&) -> utils::Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(driver::IsStatementTimeLimit(st.error()));
  EXPECT_EQ(st.error().Text(), kLimitText);
  EXPECT_FALSE(called);
  EXPECT_TRUE(server_->AwaitCancelRequests(1, seconds(10)));
  EXPECT_EQ(server_->CancelRequests(), 1);
  EXPECT_TRUE(server_->AwaitClosed(1, seconds(10)));
  EXPECT_EQ(driver_.Query("SELECT 1", {}, nullptr).error().Text(), kClosedText);

  server_->SetMode(pgwire::Mode::kAnswer);
  ASSERT_TRUE(driver_.Connect());
  EXPECT_TRUE(driver_.Query("SELECT 1", {}, nullptr));
  EXPECT_EQ(server_->Sessions(), 2);
}

// As above, and the server holds the cancel's own connection open, never answering it: the wait
// for the cancel counts against the drain limit, so the query still fails with the limit's error
// and the connection is closed.
TEST_F(PostgresMisbehavingServerTest, CancelConnectionHeldOpenStillEndsTheStatement) {
  ASSERT_TRUE(driver_.Connect());
  server_->SetMode(pgwire::Mode::kStall);
  server_->SetHoldCancels(true);
  auto st = driver_.Query("SELECT 1", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(driver::IsStatementTimeLimit(st.error()));
  EXPECT_EQ(st.error().Text(), kLimitText);
  // The cancel may still be on its way when the wait for it gives up.
  EXPECT_TRUE(server_->AwaitCancelRequests(1, seconds(10)));
  EXPECT_EQ(server_->CancelRequests(), 1);
  EXPECT_TRUE(server_->AwaitClosed(1, seconds(10)));
  EXPECT_EQ(driver_.Query("SELECT 1", {}, nullptr).error().Text(), kClosedText);
}

// Rows without end, the cancel ignored: the query fails with the answer bound's error, and the
// connection is closed once the drain limit has passed.
TEST_F(PostgresMisbehavingServerTest, EndlessRowsPastTheBoundCloseTheConnection) {
  ASSERT_TRUE(driver_.Connect());
  driver_.SetMaxAnswerBytes(16384);
  server_->SetMode(pgwire::Mode::kEndless);
  for (const std::vector<Value>& args : {std::vector<Value>{}, std::vector<Value>{Value(true)}}) {
    SCOPED_TRACE(args.empty() ? "simple protocol" : "extended protocol");
    const int closed = server_->Closed();
    const int cancels = server_->CancelRequests();
    auto st =
        driver_.Query(args.empty() ? "SELECT v FROM t" : "SELECT v FROM t WHERE $1", args, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(driver::IsAnswerTooLarge(st.error()));
    EXPECT_EQ(st.error().Text(),
              "answer from the database is larger than the bound of 16384 bytes");
    EXPECT_TRUE(server_->AwaitCancelRequests(cancels + 1, seconds(10)));
    EXPECT_EQ(server_->CancelRequests(), cancels + 1);
    EXPECT_TRUE(server_->AwaitClosed(closed + 1, seconds(10)));
    EXPECT_EQ(driver_.Query("SELECT 1", {}, nullptr).error().Text(), kClosedText);
    ASSERT_TRUE(driver_.Connect());
  }
}

// The driver's own statements at connect (the check that the server answers, the DateStyle
// setting) answered with rows without end, the cancel ignored: the connect fails as soon as rows
// arrive, holding none of them, well within the time limit; its connection is closed and nothing is
// cancelled.
TEST_F(PostgresMisbehavingServerTest, OwnStatementsAnsweredWithRowsFailTheConnectAtOnce) {
  driver_.SetMaxAnswerBytes(16384);
  struct Case {
    std::string what;
    std::function<void()> misbehave;
    std::string error;
  };
  const std::string rows = "PostgreSQL answered with rows, where the statement has none";
  const Case cases[] = {
      {"the check that the server answers",
       [&] { server_->SetMode(pgwire::Mode::kEndless, /*ping_too=*/true); },
       "error pinging PostgreSQL: " + rows},
      {"the DateStyle setting",
       [&] { server_->SetMarkedMode("DateStyle", pgwire::Mode::kEndless); },
       "error connecting to PostgreSQL: setting DateStyle to ISO: " + rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->SetMode(pgwire::Mode::kAnswer);
    server_->SetMarkedMode("", pgwire::Mode::kAnswer);
    c.misbehave();
    const int closed = server_->Closed();
    const auto start = steady_clock::now();
    auto st = driver_.Connect();
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_LT(took, seconds(2));  // the time limit
    EXPECT_TRUE(server_->AwaitClosed(closed + 1, seconds(10)));
    EXPECT_THAT(driver_.Query("SELECT 1", {}, nullptr).error().Text(), HasSubstr("not connected"));
  }
  EXPECT_EQ(server_->CancelRequests(), 0);
}

// A server that answers with a copy exchange (copy-both, copy-in) that the driver does not take:
// the statement, or the check at connect, ends at once with an error naming the answer (not with
// the limit's, after a spin), and the connection is closed; nothing is cancelled.
TEST_F(PostgresMisbehavingServerTest, AnswersTheDriverDoesNotTakeEndTheStatementAtOnce) {
  struct Case {
    pgwire::Mode mode;
    std::string named;
  };
  const Case cases[] = {
      {pgwire::Mode::kCopyBoth, "a copy-both exchange (PGRES_COPY_BOTH)"},
      {pgwire::Mode::kCopyIn, "a copy-in exchange (PGRES_COPY_IN)"},
  };
  for (const Case& c : cases) {
    const std::string text =
        "PostgreSQL answered with " + c.named + ", which the driver does not take";
    for (const std::vector<Value>& args : {std::vector<Value>{}, std::vector<Value>{Value(true)}}) {
      SCOPED_TRACE(c.named + (args.empty() ? ", simple protocol" : ", extended protocol"));
      server_->SetMode(pgwire::Mode::kAnswer);
      ASSERT_TRUE(driver_.Connect());
      server_->SetMode(c.mode);
      const int closed = server_->Closed();
      bool called = false;
      auto st =
          driver_.Query(args.empty() ? "SELECT 1" : "SELECT $1", args, [&](Rows&) -> utils::Status {
            called = true;
            return {};
          });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), text);
      EXPECT_FALSE(called);
      EXPECT_TRUE(server_->AwaitClosed(closed + 1, seconds(10)));
      EXPECT_EQ(driver_.Query("SELECT 1", {}, nullptr).error().Text(),
                "PostgreSQL driver is not connected: the connection was closed (" + text + ")");
    }

    // The check at connect.
    SCOPED_TRACE(c.named + ", the check at connect");
    server_->SetMode(c.mode, /*ping_too=*/true);
    const int closed = server_->Closed();
    auto st = driver_.Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "error pinging PostgreSQL: " + text);
    EXPECT_TRUE(server_->AwaitClosed(closed + 1, seconds(10)));
  }
  EXPECT_EQ(server_->CancelRequests(), 0);
}

// Notices and warnings of the server, at login and during a statement, go to the run's log
// through its redactor, at the level of their severity: nothing is written to a stream, and a
// password that the server quotes is in no output, log file or log list (the hub's report). A
// statement's notices past kMaxNoticesLogged are counted in one line.
TEST_F(PostgresMisbehavingServerTest, NoticesGoToTheRedactedLog) {
  repositories::testing::TempBase base;
  utils::ClearLogStack();
  utils::SecretScope secrets;
  const std::string password = "quoted-Pa55word";
  utils::AddSecret(password);  // as the run does with the connection's credential settings
  ASSERT_TRUE(driver_.Setup(driver::Record{{"DatabaseHost", server_->Host()},
                                           {"DatabasePort", server_->Port()},
                                           {"DatabaseName", std::string("stand-in")},
                                           {"Username", std::string("tester")},
                                           {"Password", password}}));
  server_->SetLoginNotice("WARNING", "the password is " + password);
  server_->SetStatementNotice("NOTICE", "still " + password);
  server_->SetErrorMessage("the password " + password + " is wrong");
  server_->SetMode(pgwire::Mode::kFail);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto connected = driver_.Connect();
  auto failed = driver_.Query("SELECT 1", {}, nullptr);
  server_->SetStatementNotice("INFO", "many", kMaxNoticesLogged + 5);
  server_->SetMode(pgwire::Mode::kAnswer);
  auto answered = driver_.Query("SELECT 1", {}, nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(connected) << connected.error().Text();
  ASSERT_FALSE(failed);
  EXPECT_EQ(utils::Redact(failed.error().Text()),
            "ERROR: the password [redacted] is wrong (SQLSTATE XX000)");
  EXPECT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  std::vector<std::string> logged;
  std::vector<int> severities;
  {
    std::lock_guard lock(variables::LogMutex);
    for (const auto& l : variables::LogStack) {
      logged.push_back(l.Message);
      severities.push_back(l.Severity);
    }
  }
  ASSERT_EQ(logged.size(), 2u + kMaxNoticesLogged + 1);
  EXPECT_EQ(logged[0], "PostgreSQL WARNING: the password is [redacted]");
  EXPECT_EQ(severities[0], 2);
  EXPECT_EQ(logged[1], "PostgreSQL NOTICE: still [redacted]");
  EXPECT_EQ(severities[1], 1);
  EXPECT_EQ(logged[2], "PostgreSQL INFO: many");
  EXPECT_EQ(logged.back(), "PostgreSQL sent 5 more notices, not logged");

  std::string files;
  for (const auto& f : std::filesystem::directory_iterator(base.File("storage/logs"))) {
    files += temp::ReadFile(f.path().string());
  }
  EXPECT_THAT(files, HasSubstr("local.WARNING: PostgreSQL WARNING: the password is [redacted]\n"));
  EXPECT_THAT(files, HasSubstr("local.INFO: PostgreSQL NOTICE: still [redacted]\n"));
  for (const std::string& text : {out, err, files}) EXPECT_THAT(text, Not(HasSubstr(password)));
  for (const std::string& text : logged) EXPECT_THAT(text, Not(HasSubstr(password)));

  utils::ClearLogStack();
}

// A server's text cut inside the password (a message that ends with its first part, a notice
// that begins with its last): that part is hidden, though the error and the log line go on
// after or before it.
TEST_F(PostgresMisbehavingServerTest, APasswordCutInAServerTextIsHidden) {
  repositories::testing::TempBase base;
  utils::ClearLogStack();
  utils::SecretScope secrets;
  const std::string password = "quoted-Pa55word-cut-in-two";
  utils::AddSecret(password);
  ASSERT_TRUE(driver_.Setup(driver::Record{{"DatabaseHost", server_->Host()},
                                           {"DatabasePort", server_->Port()},
                                           {"DatabaseName", std::string("stand-in")},
                                           {"Username", std::string("tester")},
                                           {"Password", password}}));
  server_->SetStatementNotice("NOTICE", password.substr(11));
  server_->SetErrorMessage("the password " + password.substr(0, 11));
  server_->SetMode(pgwire::Mode::kFail);
  ASSERT_TRUE(driver_.Connect());
  auto failed = driver_.Query("SELECT 1", {}, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(utils::Redact(failed.error().Text()),
            "ERROR: the password [redacted] (SQLSTATE XX000)");
  std::vector<std::string> logged;
  {
    std::lock_guard lock(variables::LogMutex);
    for (const auto& l : variables::LogStack) logged.push_back(l.Message);
  }
  EXPECT_THAT(logged, ::testing::Contains("PostgreSQL NOTICE: [redacted]"));
  utils::ClearLogStack();
}

// A notice that cannot be logged (here the quote's filter throws, as running out of memory
// would) is counted, and named when the statement ends; nothing crosses the client library, and
// the statement and the connection go on. In a child process, so that the filter dies with it.
TEST_F(PostgresMisbehavingServerTest, NoticeThatCannotBeLoggedIsCounted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server_->SetStatementNotice("NOTICE", "lost", 3);
  EXPECT_EXIT(
      {
        struct Failing : utils::QuoteFilter {
          std::vector<utils::TextSpan> Find(std::string_view, size_t) const override {
            throw std::runtime_error("no room");
          }
          std::string_view Mark() const override { return "[x]"; }
        };
        repositories::testing::TempBase base;
        utils::ClearLogStack();
        static const Failing failing;
        (void)utils::Redact("");  // the redactor, which installs its filter when first used
        utils::SetQuoteFilter(&failing);
        bool ok = static_cast<bool>(driver_.Connect());
        ok = ok && static_cast<bool>(driver_.Query("SELECT 1", {}, nullptr));
        ok = ok && static_cast<bool>(driver_.Query("SELECT 1", {}, nullptr));
        std::vector<std::string> logged;
        {
          std::lock_guard lock(variables::LogMutex);
          for (const auto& l : variables::LogStack) logged.push_back(l.Message);
        }
        const std::vector<std::string> want(2,
                                            "PostgreSQL sent 3 notices that could not be logged");
        for (const auto& l : logged) std::cerr << "logged: " << l << "\n";
        std::exit(ok && logged == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace postgres
