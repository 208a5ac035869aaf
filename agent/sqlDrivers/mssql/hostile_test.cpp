// The SQL Server driver against servers that misbehave: one that never answers the login, one
// that sends rows for ever and ignores the cancel, floods of messages, a value without end.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sqlDrivers/mssql/mssql.h"
#include "agent/sqlDrivers/mssql/odbc.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/pgwire/pgwire.h"
#include "testsupport/sqltesting/logged.h"
#include "testsupport/sqltesting/sqltesting.h"
#include "testsupport/sqltesting/tds_driver.h"
#include "testsupport/tdswire/tdswire.h"

namespace mssql {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// psqlODBC's connection string for the PostgreSQL stand-in.
std::string PgWireOdbc(const pgwire::Server& server) {
  return "Driver={PostgreSQL Unicode};Server=" + server.Host() +
         ";Port=" + std::to_string(server.Port()) +
         ";Database=stand-in;UID=tester;PWD={unused};CommLog=0;Debug=0";
}

// Rows without end, every cancel ignored (psqlODBC reads the whole result within one call): the
// call is cancelled at the limit and its socket shut at the limit plus the drain, so the
// statement ends then with the limit's error, and the connection is closed.
TEST(HostileStatementTest, EndlessRowsIgnoringTheCancelEndAtTheLimitPlusTheDrain) {
  auto started = pgwire::Server::Start();
  ASSERT_TRUE(started) << started.error().Text();
  pgwire::Server& server = **started;
  auto conn = OdbcConnection::Create();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(
      (*conn)->Connect(PgWireOdbc(server), 5, driver::kDefaultMaxAnswerBytes, server.Port()));
  server.SetMode(pgwire::Mode::kEndless);
  const auto start = steady_clock::now();
  // Short limits: psqlODBC keeps every row it reads (some 200 MiB a second).
  auto rows = (*conn)->Execute("SELECT v FROM endless", {}, Limits{1 << 20, 250ms, 250ms});
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(),
            "database statement did not finish within the time limit of 0.25 s");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);  // about 0.5 s expected
  EXPECT_FALSE((*conn)->Connected());
  EXPECT_TRUE(server.AwaitClosed(1, 10s));
}

using HostileTdsTest = driver::testing::TdsDriverTest;

// A server that never answers the pre-login (FreeTDS's own login time-out does not cover that
// wait), or never the login: Connect fails at the login time-out, with a text that says so.
TEST_F(HostileTdsTest, ALoginThatIsNeverAnsweredFailsAtTheLoginTimeOut) {
  driver_.SetLoginTimeout(1s);
  for (const auto mode : {tdswire::Mode::kSilentPreLogin, tdswire::Mode::kSilentLogin}) {
    server_->SetMode(mode);
    const auto start = steady_clock::now();
    auto st = driver_.Connect();
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(st) << static_cast<int>(mode);
    EXPECT_THAT(st.error().Text(), StartsWith("error connection with MSSQL: "));
    EXPECT_THAT(st.error().Text(), HasSubstr("1 s")) << st.error().Text();
    EXPECT_LT(took, 10s) << static_cast<int>(mode);  // about 1 s expected: not a hang
  }
  EXPECT_EQ(server_->Sessions(), 0);
  server_->SetMode(tdswire::Mode::kAnswer);
  EXPECT_TRUE(driver_.Connect());
}

// A server that ignores the cancel, silent or sending rows for ever: the statement ends at the
// limit plus the drain with the limit's error (the socket is shut under the call that still
// reads), and the connection is closed; the next query logs in again.
TEST_F(HostileTdsTest, AServerThatIgnoresTheCancelIsLeftAtTheLimitPlusTheDrain) {
  driver_.SetTimeLimit(1s);
  driver_.SetDrainLimit(500ms);
  ASSERT_TRUE(driver_.Connect());
  int sessions = 1;
  for (const auto mode : {tdswire::Mode::kEndlessDeaf, tdswire::Mode::kStallDeaf}) {
    server_->SetMode(mode);
    const auto start = steady_clock::now();
    bool called = false;
    auto st = driver_.Query("SELECT n FROM dbo.endless", {}, [&](driver::Rows&) -> utils::Status {
      called = true;
      return {};
    });
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(st) << static_cast<int>(mode);
    EXPECT_EQ(st.error().Text(), "database statement did not finish within the time limit of 1 s");
    EXPECT_FALSE(called);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s) << static_cast<int>(mode);  // about 1.5 s expected: not a hang
    EXPECT_TRUE(server_->AwaitClosed(sessions, 5s)) << static_cast<int>(mode);
    server_->SetMode(tdswire::Mode::kAnswer);
    EXPECT_TRUE(driver_.Query("SELECT 1", {}, nullptr));
    EXPECT_EQ(server_->Sessions(), ++sessions);
  }
}

// Messages before the answer while the time limit fires, anywhere among them: the statement
// ends with the limit's error or in time, never with a crash (the cancel met the reading of
// the messages), and the next statement runs.
TEST_F(HostileTdsTest, MessagesWhileTheLimitFires) {
  repositories::testing::TempBase base;
  driver_.SetDrainLimit(500ms);
  ASSERT_TRUE(driver_.Connect());
  struct Case {
    int messages;
    milliseconds limit;
  };
  const Case cases[] = {{300, 5ms}, {300, 50ms}, {1000, 20ms}, {3000, 20ms}};
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      server_->SetStatementMessages({0, 0, 1, "note {n} of many"}, c.messages);
      driver_.SetTimeLimit(c.limit);
      auto st = driver_.Query("SELECT 1", {}, nullptr);
      if (!st) {
        EXPECT_TRUE(driver::IsStatementTimeLimit(st.error())) << st.error().Text();
      }
      server_->SetStatementMessages({}, 0);
      driver_.SetTimeLimit(5s);
      EXPECT_TRUE(driver_.Query("SELECT 1", {}, nullptr)) << c.messages << " " << c.limit.count();
    }
  }
  utils::ClearLogStack();
}

// Every message of a statement is logged or counted: the first 20 are logged, and one line
// counts the rest, however many come with one call. Of a call with more than 4,000, none is read
// (reading any costs the square of their number): all are counted.
TEST_F(HostileTdsTest, TwentyMessagesAreLoggedAndTheRestCounted) {
  repositories::testing::TempBase base;
  ASSERT_TRUE(driver_.Connect());
  ASSERT_TRUE(driver_.Query("SELECT 1", {}, nullptr));  // the connection's settings
  const std::string prefix = "message from the database: SQLSTATE 01000: [FreeTDS][SQL Server]";
  for (const int count : {1, 11, 20, 21, 30, 100, 4000, 4001}) {
    utils::ClearLogStack();
    server_->SetStatementMessages({0, 0, 1, "note {n}"}, count);
    ASSERT_TRUE(driver_.Query("SELECT 1", {}, nullptr)) << count;
    std::vector<std::string> want;
    const int logged = count > 4000 ? 0 : std::min(count, 20);
    for (int n = 1; n <= logged; ++n) want.push_back(prefix + "note " + std::to_string(n));
    if (count > logged) {
      want.push_back(std::to_string(count - logged) + (logged > 0 ? " more" : "") +
                     " messages from the database were not logged");
    }
    EXPECT_EQ(driver::testing::TakeLoggedMessages(), want) << count;
  }
  server_->SetStatementMessages({}, 0);
}

// One long value: the server cuts it at the connection's TEXTSIZE (the answer bound and two
// bytes), so the driver never holds more of it than that, and a value that reaches it as the
// driver receives it (UTF-16) fails with the bound's error; one below it comes whole. A server
// that ignores TEXTSIZE sends it all: the bound's error all the same.
TEST_F(HostileTdsTest, ALongValueIsCutByTheServerAndFailsWithTheBound) {
  driver_.SetMaxAnswerBytes(1 << 20);
  ASSERT_TRUE(driver_.Connect());
  const std::string bound = "answer from the database is larger than the bound of 1048576 bytes";
  struct Case {
    std::uint64_t bytes;  // of UTF-16
    bool ignoreTextSize;
    bool fits;
  };
  const Case cases[] = {
      {64 << 20, false, false},
      {(1 << 20) + 2, false, false},  // just TEXTSIZE: it may have been cut
      {1 << 20, false, true},         // half a MiB of UTF-8
      {8 << 20, true, false},
  };
  for (const Case& c : cases) {
    server_->SetLongValue("FROM dbo.long", c.bytes, 8192, c.ignoreTextSize);
    auto rows = driver::testing::All(driver_, "SELECT value FROM dbo.long");
    if (!c.fits) {
      ASSERT_FALSE(rows) << c.bytes;
      EXPECT_EQ(rows.error().Text(), bound) << c.bytes;
      continue;
    }
    ASSERT_TRUE(rows) << c.bytes << ": " << rows.error().Text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<std::string>((*rows)[0][0]).size(), c.bytes / 2);
  }
  int set = 0;
  for (const auto& s : server_->Statements()) set += s.text == "SET TEXTSIZE 1048578" ? 1 : 0;
  EXPECT_GE(set, 1);  // on each connection (past the bound, one is closed)
}

}  // namespace
}  // namespace mssql
