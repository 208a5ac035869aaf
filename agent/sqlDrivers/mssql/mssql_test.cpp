#include "agent/sqlDrivers/mssql/mssql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sqlDrivers/mssql/odbc.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/utils/redact.h"
#include "agent/variables/variables.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/pg/pg.h"
#include "testsupport/pgwire/pgwire.h"
#include "testsupport/sqltesting/pg_driver.h"
#include "testsupport/sqltesting/logged.h"
#include "testsupport/sqltesting/sqltesting.h"

namespace mssql {
namespace {

using namespace std::chrono;
using driver::Bytes;
using driver::Rows;
using driver::Time;
using driver::Value;
using driver::testing::All;
using driver::testing::At;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// What goes to FreeTDS

TEST(ConnectionStringTest, ServerInstancePortAndLogin) {
  struct Case {
    MSSQLConfig config;
    std::string want;
  };
  const std::string tail = ";ClientCharset=UTF-8;Encryption=request";
  const Case cases[] = {
      {{"SQLEXPRESS", "", 0, "Veeam", true, "", ""},
       "Driver={FreeTDS};Server={localhost\\SQLEXPRESS};Database={Veeam};Trusted_Connection=Yes" +
           tail},
      {{"", "db.example", 1433, "BEDB", false, "sa", "pw"},
       "Driver={FreeTDS};Server={db.example};Port=1433;Database={BEDB};UID={sa};PWD={pw}" + tail},
      {{"", "10.0.0.5", 0, "", false, "DOMAIN\\svc", "a;b }c{ =d}"},
       "Driver={FreeTDS};Server={10.0.0.5};UID={DOMAIN\\svc};PWD={a;b }c{ =d}}" + tail},
  };
  for (const auto& c : cases) {
    auto got = ConnectionString(c.config);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  MSSQLConfig bad{"", "h", 0, "", false, "u", "x};Trusted_Connection=Yes"};
  EXPECT_EQ(ConnectionString(bad).error().Text(),
            "the password holds \"};\", which the SQL Server client cannot carry");
  EXPECT_EQ(OdbcValue("a}b;c"), "{a}}b;c}");
}

// A listener that speaks just enough of the SQL Server protocol to receive a login: it
// answers the pre-login (no encryption offered), decodes the login's user name, password and
// database, and hangs up.
class LoginCatcher {
 public:
  LoginCatcher() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoginCatcher() {
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  // user, password, database; empty when no login came.
  std::vector<std::string> Caught() {
    thread_.join();
    thread_ = std::thread([] {});
    return caught_;
  }

 private:
  static bool ReadFull(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool ReadPacket(int fd, std::string& body) {
    std::string head;
    if (!ReadFull(fd, head, 8)) return false;
    const std::size_t len =
        (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
    return len >= 8 && ReadFull(fd, body, len - 8);
  }
  static std::string Utf16Field(const std::string& b, std::size_t at, bool password) {
    const auto u16 = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(b[i]) |
                                      (static_cast<unsigned char>(b[i + 1]) << 8));
    };
    const std::size_t off = u16(at), chars = u16(at + 2);
    std::u16string text;
    for (std::size_t k = 0; k < chars && off + 2 * k + 1 < b.size(); ++k) {
      unsigned char lo = static_cast<unsigned char>(b[off + 2 * k]);
      unsigned char hi = static_cast<unsigned char>(b[off + 2 * k + 1]);
      if (password) {  // each byte is nibble-swapped and xored with 0xA5
        lo = static_cast<unsigned char>(((lo ^ 0xA5) >> 4) | ((lo ^ 0xA5) << 4));
        hi = static_cast<unsigned char>(((hi ^ 0xA5) >> 4) | ((hi ^ 0xA5) << 4));
      }
      text.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return ToUtf8(text);
  }
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string body;
    if (ReadPacket(c, body)) {
      // VERSION and ENCRYPTION options, then their data: version 15.0, encryption not offered.
      const unsigned char reply[] = {0x04, 0x01, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x00, 0x00,
                                     0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01,
                                     0xFF, 0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x02};
      if (write(c, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) &&
          ReadPacket(c, body) && body.size() > 72) {
        caught_ = {Utf16Field(body, 40, false), Utf16Field(body, 44, true),
                   Utf16Field(body, 68, false)};
      }
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> caught_;
};

// Real FreeTDS reads the connection string and logs in with exactly the configured values;
// the server offers no encryption and the login goes on all the same.
TEST(FreeTdsTest, LoginCarriesTheValuesAsConfigured) {
  const std::string passwords[] = {"p;w d=x", "a}b", "ends}", "{lead", " spaced "};
  for (const auto& password : passwords) {
    LoginCatcher server;
    MSSQLDriver d;
    ASSERT_TRUE(d.Setup(driver::Record{{"DatabaseInstance", std::string("")},
                                       {"DatabaseHost", std::string("127.0.0.1")},
                                       {"DatabasePort", server.Port()},
                                       {"DatabaseName", std::string("Back;up Exec}")},
                                       {"UseWindowsAuth", false},
                                       {"Username", std::string("svc;x")},
                                       {"Password", password}}));
    auto st = d.Connect();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith("error connection with MSSQL: "));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(password)));
    EXPECT_EQ(server.Caught(), (std::vector<std::string>{"svc;x", password, "Back;up Exec}"}))
        << password;
  }
}

TEST(OdbcTextTest, Utf8AndUtf16RoundTrip) {
  const std::string s = "héllo ✓ 𝄞 plain";
  EXPECT_EQ(ToUtf8(ToUtf16(s)), s);
  EXPECT_EQ(ToUtf16("𝄞").size(), 2u);  // a surrogate pair
  EXPECT_EQ(ToUtf8(ToUtf16("a\xff"
                           "b")),
            "a\xEF\xBF\xBD"
            "b");  // a bad byte is U+FFFD
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(OdbcTextTest, GuidBytesInWireOrder) {
  const unsigned char tail[8] = {0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
  EXPECT_EQ(GuidBytes(0x6F9619FF, 0x8B86, 0xD011, tail),
            (Bytes{0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0, 0xB4, 0x2D, 0x00, 0xC0, 0x4F,
                   0xC9, 0x64, 0xFF}));
}

// The SQLSTATEs of a failed statement call: only the driver's time-out, or a cancel once the
// limit has passed, is the time limit; a connection time-out (HYT01) is named as such.
TEST(OdbcFailureTest, TimeOutsAndCancelsByState) {
  struct Case {
    std::vector<std::string> states;
    bool pastLimit;
    StatementFailure want;
  };
  const Case cases[] = {
      {{"HYT00"}, false, StatementFailure::kTimeLimit},
      {{"HYT01"}, false, StatementFailure::kConnectionTimedOut},
      {{"HYT01"}, true, StatementFailure::kConnectionTimedOut},
      {{"01000", "HY008"}, true, StatementFailure::kTimeLimit},
      {{"HY008"}, false, StatementFailure::kDiagnostics},
      {{"57014"}, true, StatementFailure::kTimeLimit},
      {{"57014"}, false, StatementFailure::kDiagnostics},
      {{"42P01"}, true, StatementFailure::kDiagnostics},
      {{}, true, StatementFailure::kDiagnostics},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFailure(c.states, c.pastLimit), c.want)
        << ::testing::PrintToString(c.states) << " " << c.pastLimit;
  }
  const utils::Error e =
      ConnectionTimedOut(30, utils::Error("SQLSTATE HYT01: [FreeTDS]Connection timeout expired"));
  EXPECT_EQ(e.Text(),
            "the connection to the database timed out (time-out of 30 s): SQLSTATE HYT01: "
            "[FreeTDS]Connection timeout expired");
  EXPECT_TRUE(IsConnectionTimedOut(e));
  EXPECT_FALSE(driver::IsStatementTimeLimit(e));
}

// ---------------------------------------------------------------------------------------------
// Long values under the answer bound

std::string Utf16Bytes(std::u16string_view units) {
  std::string bytes(units.size() * 2, '\0');
  std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

TEST(LongValueTest, TextChunksJoinAndStopAtTheBound) {
  const std::string text = "héllo ✓ 𝄞!";
  const std::string raw = Utf16Bytes(ToUtf16(text));
  // Cut anywhere, also inside a unit or between the halves of a surrogate pair: the same text,
  // which just fits a bound of its UTF-8 size.
  for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
    driver::AnswerBudget budget(text.size());
    LongValue v(true, budget);
    ASSERT_TRUE(v.Append(raw.data(), cut));
    ASSERT_TRUE(v.Append(raw.data() + cut, raw.size() - cut));
    auto got = v.Finish();
    ASSERT_TRUE(got) << cut;
    EXPECT_EQ(*got, text) << cut;
  }
  driver::AnswerBudget tight(text.size() - 1);
  LongValue over(true, tight);
  auto st = over.Append(raw.data(), raw.size());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "answer from the database is larger than the bound of " +
                                   std::to_string(text.size() - 1) + " bytes");

  // A high surrogate that no chunk completes, and an odd last byte.
  driver::AnswerBudget budget(100);
  LongValue lone(true, budget);
  const std::string half = Utf16Bytes(u"a\xD834") + "z";
  ASSERT_TRUE(lone.Append(half.data(), half.size()));
  EXPECT_EQ(lone.Finish().value(), "a\xEF\xBF\xBD");
}

TEST(LongValueTest, BytesStopAtTheBound) {
  driver::AnswerBudget budget(10);
  LongValue v(false, budget);
  const std::string chunk("\x00\x01\xfe\xff", 4);
  ASSERT_TRUE(v.Append(chunk.data(), chunk.size()));
  ASSERT_TRUE(v.Append(chunk.data(), chunk.size()));
  auto st = v.Append(chunk.data(), chunk.size());
  ASSERT_FALSE(st);
  EXPECT_TRUE(driver::IsAnswerTooLarge(st.error()));
  EXPECT_EQ(v.Finish().value(), chunk + chunk);  // nothing past the bound was kept
}

TEST(MSSQLDriverTest, SetupReadsFieldsByNameAndKind) {
  MSSQLDriver d;
  driver::Record rec{
      {"DatabaseType", std::string("mssql")}, {"DatabaseInstance", std::string("SQLEXPRESS")},
      {"DatabaseHost", std::string("")},      {"DatabasePort", 0},
      {"DatabaseName", std::string("Veeam")}, {"UseWindowsAuth", true},
      {"Username", std::string("")},          {"Password", std::string("")}};
  ASSERT_TRUE(d.Setup(rec));
  EXPECT_EQ(d.Config().DatabaseInstance, "SQLEXPRESS");
  EXPECT_TRUE(d.Config().UseWindowsAuth);

  rec.Set("UseWindowsAuth", std::string("windows"));
  EXPECT_EQ(d.Setup(rec).error().Text(), "field UseWindowsAuth must be of type bool, got string");
  EXPECT_EQ(d.Config().DatabaseInstance, "SQLEXPRESS");  // kept from the good Setup
}

// FreeTDS itself takes the string; nothing listens on the port, so the login fails at once.
TEST(MSSQLDriverTest, FreeTdsLoginFailureIsAConnectionError) {
  MSSQLDriver d;
  ASSERT_TRUE(d.Setup(driver::Record{{"DatabaseInstance", std::string("")},
                                     {"DatabaseHost", std::string("127.0.0.1")},
                                     {"DatabasePort", 1},
                                     {"DatabaseName", std::string("x")},
                                     {"UseWindowsAuth", false},
                                     {"Username", std::string("sa")},
                                     {"Password", std::string("secret;pw")}}));
  auto st = d.Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error connection with MSSQL: SQLSTATE "));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("secret;pw")));
  EXPECT_THAT(d.Query("SELECT 1", {}, nullptr).error().Text(), HasSubstr("not connected"));
}

// A driver's message may quote the connection string: the password is known to the redactor in
// both forms it travels in there, as it is and with its "}" doubled.
TEST(MSSQLDriverTest, ConnectMakesThePasswordKnownToTheRedactor) {
  utils::SecretScope scope;
  MSSQLDriver d([](const MSSQLConfig& c) -> utils::Result<std::string> {
    return utils::Fail("cannot read \"UID=" + c.Username + ";PWD=" + OdbcValue(c.Password) +
                       "\" nor \"PWD={" + c.Password + "}\"");
  });
  ASSERT_TRUE(d.Setup(driver::Record{{"DatabaseInstance", std::string("")},
                                     {"DatabaseHost", std::string("sql01")},
                                     {"DatabasePort", 1433},
                                     {"DatabaseName", std::string("x")},
                                     {"UseWindowsAuth", false},
                                     {"Username", std::string("sa")},
                                     {"Password", std::string("pa}ss;w{o}rd")}}));
  auto st = d.Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(utils::Redact(st.error().Text()),
            "cannot read \"UID=sa;PWD={[redacted]}\" nor \"PWD={[redacted]}\"");
}

// ---------------------------------------------------------------------------------------------
// The same ODBC code against a real server: PostgreSQL through its ODBC driver.

// psqlODBC reads braces around the password only; the other values here are plain words. Its
// log files (which Debian's odbcinst.ini turns on) stay off.
utils::Result<std::string> PostgresOdbc(const MSSQLConfig& c) {
  return "Driver={PostgreSQL Unicode};Server=" + c.DatabaseHost +
         ";Port=" + std::to_string(c.DatabasePort) + ";Database=" + c.DatabaseName +
         ";UID=" + c.Username + ";PWD=" + OdbcValue(c.Password) +
         ";BoolsAsChar=0;ByteaAsLongVarBinary=1;CommLog=0;Debug=0";
}

// The same, fetching through a server-side cursor `rows` rows at a time.
MSSQLDriver::ConnectionStringMaker PostgresOdbcCursor(int rows) {
  return [rows](const MSSQLConfig& c) -> utils::Result<std::string> {
    auto s = PostgresOdbc(c);
    if (!s) return s;
    return *s + ";UseDeclareFetch=1;Fetch=" + std::to_string(rows);
  };
}

class OdbcDriverTest : public driver::testing::PgDriverTest<MSSQLDriver> {
 protected:
  OdbcDriverTest() : PgDriverTest(PostgresOdbc) {}
};

TEST_F(OdbcDriverTest, LogsInAndRefusesAWrongPassword) {
  ASSERT_THAT(server_.password, HasSubstr("}"));
  auto rows = All(driver_, "SELECT current_user");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ((*rows)[0][0], Value(server_.user));

  MSSQLDriver bad(PostgresOdbc);
  ASSERT_TRUE(bad.Setup(RecordFor("wrong")));
  auto st = bad.Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error connection with MSSQL: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("password authentication failed"));
}

TEST_F(OdbcDriverTest, ConvertsByColumnType) {
  const std::string longText(20000, 'x');
  struct Case {
    std::string expr;
    Value want;
  };
  const Case cases[] = {
      {"true", Value(true)},
      {"(-7)::int2", Value(std::int64_t{-7})},
      {"9007199254740993::int8", Value(std::int64_t{9007199254740993})},
      {"1.5::float8", Value(1.5)},
      {"12345.678901::numeric(12,6)", Value(std::string("12345.678901"))},
      {"'héllo ✓ 𝄞'::text", Value(std::string("héllo ✓ 𝄞"))},
      {"repeat('x', 20000)", Value(longText)},
      {"'\\x00ff10'::bytea", Value(Bytes{0x00, 0xff, 0x10})},
      {"'2024-03-01 22:15:00.123456'::timestamp", Value(At(2024, 3, 1, 22, 15, 0, 123456))},
      {"'2024-03-01'::date", Value(At(2024, 3, 1))},
      // A uniqueidentifier's 16 bytes as the server sends them.
      {"'6F9619FF-8B86-D011-B42D-00C04FC964FF'::uuid",
       Value(Bytes{0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0, 0xB4, 0x2D, 0x00, 0xC0, 0x4F,
                   0xC9, 0x64, 0xFF})},
      {"NULL::text", Value(driver::Null)},
      {"NULL::int8", Value(driver::Null)},
  };
  for (const auto& c : cases) {
    auto rows = All(driver_, "SELECT " + c.expr);
    ASSERT_TRUE(rows) << c.expr << ": " << rows.error().Text();
    EXPECT_EQ((*rows)[0][0], c.want) << c.expr;
  }
}

TEST_F(OdbcDriverTest, BindsValuesOfEachKind) {
  ASSERT_TRUE(
      pg::Exec("CREATE TABLE IF NOT EXISTS odbc_kinds (n bigint, f float8, b bool, "
               "s text, raw bytea, ts timestamp, opt text)"));
  ASSERT_TRUE(pg::Exec("TRUNCATE odbc_kinds"));
  const Time when = At(2024, 3, 1, 22, 15, 0, 250000);
  const std::string text = "it's; ✓ \"q\"";
  auto ins = All(driver_, "INSERT INTO odbc_kinds VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {std::int64_t{-42}, 2.5, true, text, Bytes{0, 1, 0xfe}, when, driver::Null});
  ASSERT_TRUE(ins) << ins.error().Text();
  auto rows = All(driver_, "SELECT n, f, b, s, raw, ts, opt FROM odbc_kinds WHERE s = ?", {text});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const std::vector<Value> want = {std::int64_t{-42}, 2.5,  true,        text,
                                   Bytes{0, 1, 0xfe}, when, driver::Null};
  EXPECT_EQ((*rows)[0], want);
}

TEST_F(OdbcDriverTest, BatchesSkipResultsWithoutColumns) {
  auto rows = All(driver_, "SET TIME ZONE 'UTC'; SELECT 1 AS one; SELECT 2 AS two");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<std::vector<Value>>{{std::int64_t{1}}}));

  bool called = false;
  auto st = driver_.Query("SELECT * FROM no_such_table", {}, [&](Rows&) -> utils::Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("no_such_table"));
  EXPECT_FALSE(called);

  // Rows that fail part way (psqlODBC fetching through a cursor, two rows at a time): the
  // handler sees the rows before the failure, then the rows' error comes back; the handler's
  // own error wins over it.
  MSSQLDriver cursor(PostgresOdbcCursor(2));
  ASSERT_TRUE(cursor.Setup(RecordFor(server_.password)));
  ASSERT_TRUE(cursor.Connect());
  const std::string failing = "SELECT 10 / (3 - g) AS v FROM generate_series(1, 5) g";
  int seen = 0;
  st = cursor.Query(failing, {}, [&](Rows& r) -> utils::Status {
    while (r.Next()) ++seen;
    return {};
  });
  EXPECT_EQ(seen, 2);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("division by zero"));
  st = cursor.Query(failing, {},
                    [](Rows&) -> utils::Status { return utils::Fail("handler says no"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "handler says no");
  EXPECT_TRUE(All(driver_, "SELECT 1"));  // the connection is still good

  // The handler may query again on the same driver.
  std::int64_t inner = 0;
  st = driver_.Query("SELECT 4", {}, [&](Rows& r) -> utils::Status {
    std::int64_t v = 0;
    if (!r.Next()) return utils::Fail("no row");
    if (auto s = r.Scan(v); !s) return s;
    return driver_.Query("SELECT ? * 10", {v}, [&](Rows& r2) -> utils::Status {
      if (!r2.Next()) return utils::Fail("no inner row");
      return r2.Scan(inner);
    });
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(inner, 40);
}

// A long value or a long result fails the query with the bound's error, without a handler call;
// the connection stays good.
TEST_F(OdbcDriverTest, AnswersPastTheBoundFailTheQuery) {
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
    EXPECT_EQ(st.error().Text(), "answer from the database is larger than the bound of 16384 bytes")
        << c.query;
    EXPECT_FALSE(called) << c.query;
  }
  EXPECT_TRUE(All(driver_, "SELECT 1"));
}

// A statement past the time limit or the answer bound is cancelled and fails without a handler
// call, and its connection is closed: the next query runs in a new server session. psqlODBC
// turns the query time-out into the server's statement_timeout, which ends the sleep; fetched
// through a cursor one row at a time, each FETCH is quick, and only the driver's own deadline
// ends the slow rows (which would all arrive within 4 s).
TEST_F(OdbcDriverTest, StatementsPastTheLimitsAreCancelledAndTheirConnectionClosed) {
  MSSQLDriver cursor(PostgresOdbcCursor(1));
  ASSERT_TRUE(cursor.Setup(RecordFor(server_.password)));
  ASSERT_TRUE(cursor.Connect());
  const auto session = [](MSSQLDriver& d) -> std::int64_t {
    auto rows = All(d, "SELECT pg_backend_pid()");
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? std::get<std::int64_t>((*rows)[0][0]) : 0;
  };
  struct Case {
    MSSQLDriver* driver;
    std::string query;
    milliseconds limit;
    std::size_t bound;
    std::string want;
  };
  const std::string late = "database statement did not finish within the time limit of ";
  const Case cases[] = {
      {&driver_, "SELECT pg_sleep(10)", 2s, driver::kDefaultMaxAnswerBytes, late + "2 s"},
      {&cursor, "SELECT pg_sleep(0.01), g FROM generate_series(1, 400) g", 1s,
       driver::kDefaultMaxAnswerBytes, late + "1 s"},
      {&cursor, "SELECT g FROM generate_series(1, 2000) g", 10s, 16384,
       "answer from the database is larger than the bound of 16384 bytes"},
  };
  for (const Case& c : cases) {
    c.driver->SetTimeLimit(c.limit);
    c.driver->SetDrainLimit(1s);
    c.driver->SetMaxAnswerBytes(c.bound);
    const std::int64_t before = session(*c.driver);
    bool called = false;
    auto st = c.driver->Query(c.query, {}, [&](Rows&) -> utils::Status {
      called = true;
      return {};
    });
    ASSERT_FALSE(st) << c.query;
    EXPECT_EQ(st.error().Text(), c.want) << c.query;
    EXPECT_EQ(driver::IsStatementTimeLimit(st.error()), c.bound == driver::kDefaultMaxAnswerBytes);
    EXPECT_FALSE(called) << c.query;
    EXPECT_NE(session(*c.driver), before) << c.query;
  }

  // The next connection is made with the configuration of the time: one that cannot log in
  // fails the query with the login's error.
  ASSERT_TRUE(driver::IsAnswerTooLarge(cursor.Query(cases[2].query, {}, nullptr).error()));
  ASSERT_TRUE(cursor.Setup(RecordFor("wrong")));
  auto st = cursor.Query("SELECT 1", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error connection with MSSQL: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("password authentication failed"));
}

// The server's notices and warnings (which psqlODBC hands on as informational diagnostics) go to
// the agent's log, redacted, at the level of their class, and nothing reaches standard error.
TEST_F(OdbcDriverTest, ServerMessagesGoToTheLogRedacted) {
  repositories::testing::TempBase base;
  utils::ClearLogStack();
  utils::SecretScope scope;
  utils::AddSecret("hunter2-odbc-secret");
  ::testing::internal::CaptureStderr();
  auto rows = All(driver_,
                  "DO $$BEGIN RAISE NOTICE 'note with hunter2-odbc-secret'; "
                  "RAISE WARNING 'careful now'; END$$; SELECT 1");
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(stderrText, "");
  std::vector<std::pair<int, std::string>> logged;
  {
    std::lock_guard lock(variables::LogMutex);
    for (const auto& l : variables::LogStack) logged.emplace_back(l.Severity, l.Message);
  }
  utils::ClearLogStack();
  // psqlODBC hands the statement's notices on as one record of the class "01", a warning.
  EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{
                        {utils::BACKEND_LOG_WARNING,
                         "message from the database: SQLSTATE 01000: NOTICE: note with [redacted];"
                         "WARNING: careful now"}}));
}

using driver::testing::TakeLoggedMessages;

// A message of the server that quotes the password is read whole before it is redacted,
// wherever the password stands in it: also across the 2,048th character, where messages used
// to be cut (psqlODBC then hands the rest on as a record of its own, and neither part showed
// the redactor the whole password). Neither the notices in the log nor the errors show any part
// of it. Under a small answer bound, the message is not read at all, and the record says so.
TEST_F(OdbcDriverTest, MessagesQuotingThePasswordAreReadWholeBeforeRedaction) {
  repositories::testing::TempBase base;
  utils::ClearLogStack();
  utils::SecretScope scope;
  MSSQLDriver d(PostgresOdbc);  // its login makes the password known to the redactor
  ASSERT_TRUE(d.Setup(RecordFor(server_.password)));
  ASSERT_TRUE(d.Connect());
  const std::string& password = server_.password;
  ASSERT_GE(password.size(), 16u);
  ASSERT_EQ(password.find_first_of("'$%"), std::string::npos);  // as it is in the SQL below
  const std::string first = password.substr(0, 8);
  const std::string last = password.substr(password.size() - 8);
  const auto showsPart = [&](const std::string& text) {
    return text.find(first) != std::string::npos || text.find(last) != std::string::npos;
  };
  const auto raise = [&](const std::string& level, int pad, const std::string& padding = "a") {
    return "DO $$BEGIN RAISE " + level + " '%', repeat('" + padding + "', " + std::to_string(pad) +
           ") || '" + password + "' || ' and more'; END$$";
  };
  // After "NOTICE: " or "ERROR: ", the password starts from 40 characters before the 2,048th
  // to 20 after it.
  int pads = 0;
  for (int pad = 2000; pad <= 2060; ++pad, ++pads) {
    ASSERT_TRUE(d.Query(raise("NOTICE", pad), {}, nullptr)) << pad;
    auto st = d.Query(raise("EXCEPTION", pad), {}, nullptr);
    ASSERT_FALSE(st) << pad;
    EXPECT_THAT(st.error().Text(), HasSubstr(" and more")) << pad;
    EXPECT_THAT(st.error().Text(), HasSubstr("[redacted]")) << pad;
    EXPECT_FALSE(showsPart(st.error().Text())) << pad << ": " << st.error().Text();
  }
  // psqlODBC counts a message's room in bytes of UTF-8: two-byte characters put the password
  // across the 2,048th byte.
  for (int pad = 1000; pad <= 1020; ++pad, ++pads) {
    ASSERT_TRUE(d.Query(raise("NOTICE", pad, "é"), {}, nullptr)) << pad;
  }
  std::vector<std::string> logged = TakeLoggedMessages();
  EXPECT_EQ(logged.size(), static_cast<std::size_t>(pads));  // one whole message each
  for (const std::string& m : logged) {
    EXPECT_THAT(m, HasSubstr("[redacted] and more")) << m;
    EXPECT_FALSE(showsPart(m)) << m;
  }

  d.SetMaxAnswerBytes(1024);
  ASSERT_TRUE(d.Query(raise("NOTICE", 2030), {}, nullptr));
  auto st = d.Query(raise("EXCEPTION", 2030), {}, nullptr);
  ASSERT_FALSE(st);
  const std::string notRead = "(message not read: larger than the bound of 1024 bytes)";
  EXPECT_EQ(st.error().Text(), "SQLSTATE P0001: " + notRead);
  logged = TakeLoggedMessages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr(notRead));
  EXPECT_FALSE(showsPart(logged[0])) << logged[0];
}

// The deadline falls between two calls of the row loop: the watcher's cancel closes the idle
// cursor, and the next call to the driver fails (a function sequence error). The statement fails
// with the time limit all the same, none of its rows reaches the handler, and its connection is
// closed (the next query runs in a new server session). A probe places the deadline before the
// n-th call of the loop, so nothing here waits on a clock.
TEST_F(OdbcDriverTest, ADeadlineBetweenTwoCallsEndsTheStatementAtItsTimeLimit) {
  driver_.SetTimeLimit(60s);
  driver_.SetDrainLimit(1s);
  const auto session = [this]() -> std::int64_t {
    auto rows = All(driver_, "SELECT pg_backend_pid()");
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? std::get<std::int64_t>((*rows)[0][0]) : 0;
  };
  // Per row: SQLFetch, then SQLGetData of each column; then the SQLFetch that finds no more.
  const std::string query = "SELECT g, 'row ' || g FROM generate_series(1, 3) g";
  int calls = 0;
  driver_.SetDeadlineProbe([&] { return ++calls == 0; });
  auto rows = All(driver_, query);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(calls, 10);

  // Before the first fetch, between a row's columns, between two rows, before the last fetch.
  for (const int at : {1, 3, 4, 10}) {
    driver_.SetDeadlineProbe(nullptr);
    const std::int64_t before = session();
    calls = 0;
    driver_.SetDeadlineProbe([&calls, at] { return ++calls == at; });
    bool called = false;
    auto st = driver_.Query(query, {}, [&](Rows&) -> utils::Status {
      called = true;
      return {};
    });
    ASSERT_FALSE(st) << at;
    EXPECT_EQ(st.error().Text(), "database statement did not finish within the time limit of 60 s")
        << at;
    EXPECT_TRUE(driver::IsStatementTimeLimit(st.error())) << at;
    EXPECT_FALSE(called) << at;
    driver_.SetDeadlineProbe(nullptr);
    EXPECT_NE(session(), before) << at;
  }
}

// The ODBC path against the wire-protocol stand-in, whose rows trickle in one every quarter of
// the time limit without end: no read of the driver waits long enough for its own time-out, and
// psqlODBC reads the whole result within one call. Only the watcher's cancel at the limit ends
// it: the query fails with the limit's error, the stand-in saw the cancel, and the connection
// is closed (the next query logs in again).
TEST(OdbcWatcherTest, TricklingRowsAreCancelledAtTheLimit) {
  auto started = pgwire::Server::Start();
  ASSERT_TRUE(started) << started.error().Text();
  pgwire::Server& server = **started;
  server.SetTrickle("slow_rows", 250ms);
  auto conn = OdbcConnection::Create();
  ASSERT_TRUE(conn) << conn.error().Text();
  MSSQLConfig config{"", server.Host(), server.Port(), "stand-in", false, "tester", "unused"};
  auto connected = (*conn)->Connect(PostgresOdbc(config).value(), 5);
  ASSERT_TRUE(connected) << connected.error().Text();
  const Limits limits{driver::kDefaultMaxAnswerBytes, 1s, 1s};
  auto quick = (*conn)->Execute("SELECT v FROM t", {}, limits);
  ASSERT_TRUE(quick) << quick.error().Text();

  const auto start = steady_clock::now();
  auto rows = (*conn)->Execute("SELECT v FROM slow_rows", {}, limits);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "database statement did not finish within the time limit of 1 s");
  // The events show the watcher's cancel at the limit (the limit's error, the stand-in saw the
  // cancel, the connection closed); the time only has to be past the limit and far below the
  // trickle's own end (30 s), whatever else the machine runs (about 1 s expected).
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(server.CancelRequests(), 1);
  EXPECT_FALSE((*conn)->Connected());
  EXPECT_TRUE(server.AwaitClosed(1, 10s));
}

}  // namespace
}  // namespace mssql
