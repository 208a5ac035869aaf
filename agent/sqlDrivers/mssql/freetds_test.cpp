// The SQL Server driver through FreeTDS, the driver that sites use, against the TDS stand-in.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sqlDrivers/mssql/mssql.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/sqltesting/logged.h"
#include "testsupport/sqltesting/sqltesting.h"
#include "testsupport/sqltesting/tds_driver.h"
#include "testsupport/tdswire/tdswire.h"

// A namespace of its own, so that its helpers never meet those of the driver's other tests in
// one unity file.
namespace mssql::freetds_test {
namespace {

using namespace std::chrono;
using driver::Bytes;
using driver::Value;
using driver::testing::All;
using driver::testing::At;
using tdswire::Type;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using FreeTdsStandInTest = driver::testing::TdsDriverTest;

// The agent's connection string logs in; a statement with a value goes as an RPC whose text and
// value the server sees; rows of int, bigint and nvarchar come back as the driver's values.
TEST_F(FreeTdsStandInTest, LogsInAndReadsRowsOfARoute) {
  server_->AddRoute("FROM dbo.Jobs",
                    {{},
                     {{"id", tdswire::Type::kInt},
                      {"size", tdswire::Type::kBigInt},
                      {"name", tdswire::Type::kNVarChar}},
                     {{"1", "5000000000", "nightly"}, {"2", std::nullopt, "weekly \u00fc"}}});
  ASSERT_TRUE(driver_.Connect());
  EXPECT_EQ(server_->Sessions(), 1);
  auto rows = All(driver_, "SELECT id, size, name FROM dbo.Jobs WHERE id > ? AND name <> ?",
                  {Value(std::int64_t{-7}), Value(std::string("x\u00e9"))});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<std::vector<Value>>{
                       {Value(std::int64_t{1}), Value(std::int64_t{5000000000}), Value("nightly")},
                       {Value(std::int64_t{2}), Value(driver::Null), Value("weekly \u00fc")}}));
  const auto statements = server_->Statements();
  ASSERT_FALSE(statements.empty());
  EXPECT_THAT(statements.back().text, HasSubstr("FROM dbo.Jobs WHERE id > @P1"));
  EXPECT_EQ(statements.back().params, (std::vector<tdswire::Cell>{"-7", std::string("x\u00e9")}));
}

TEST_F(FreeTdsStandInTest, AWrongPasswordIsRefusedBySqlServersError) {
  MSSQLDriver bad;
  ASSERT_TRUE(bad.Setup(driver::testing::SqlServerLogin(server_->Port(), "not-the-password")));
  auto st = bad.Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error connection with MSSQL: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("Login failed for user 'agent'."));
  EXPECT_EQ(server_->Sessions(), 0);
}

// Each type that the importers read, as the driver reads it from what FreeTDS delivers: a value
// and a NULL of each.
TEST_F(FreeTdsStandInTest, ValuesOfEachType) {
  const std::string longText(20000, 'y');
  struct Case {
    tdswire::Type type;
    std::string cell;
    Value want;
    int precision = 18;  // decimal
    int scale = 0;       // decimal, datetime2, datetimeoffset
    int length = 20;     // nvarchar, varchar
  };
  const std::vector<Case> cases = {
      {Type::kInt, "-2147483648", Value(std::int64_t{-2147483648})},
      {Type::kBigInt, "9007199254740993", Value(std::int64_t{9007199254740993})},
      {Type::kSmallInt, "-32768", Value(std::int64_t{-32768})},
      {Type::kTinyInt, "255", Value(std::int64_t{255})},
      {Type::kBit, "1", Value(true)},
      {Type::kBit, "0", Value(false)},
      {Type::kFloat, "-1.5e-3", Value(-1.5e-3)},
      {Type::kDecimal, "-12345.6789", Value(std::string("-12345.6789")), 12, 4},
      {Type::kDecimal, "123456789012345678901234567890123456.78",
       Value(std::string("123456789012345678901234567890123456.78")), 38, 2},
      {Type::kNVarChar, "h\u00e9llo \u2713 \U0001D11E",
       Value(std::string("h\u00e9llo \u2713 \U0001D11E")), 18, 0, 20},
      {Type::kVarChar, "caf\u00e9 \u20ac", Value(std::string("caf\u00e9 \u20ac")), 18, 0, 20},
      {Type::kNVarCharMax, longText, Value(longText)},
      {Type::kVarCharMax, longText, Value(longText)},
      {Type::kDateTime, "2026-03-04 05:06:07.120", Value(At(2026, 3, 4, 5, 6, 7, 120000))},
      {Type::kDateTime2, "2026-03-04 05:06:07.1234567", Value(At(2026, 3, 4, 5, 6, 7, 123456)), 18,
       7},
      {Type::kDateTime2, "1999-12-31 23:59:59", Value(At(1999, 12, 31, 23, 59, 59)), 18, 0},
      {Type::kDateTimeOffset, "2026-03-04 01:06:07.5 +02:00",
       Value(At(2026, 3, 3, 23, 6, 7, 500000)), 18, 7},
      {Type::kDate, "2026-03-04", Value(At(2026, 3, 4))},
      // A uniqueidentifier's 16 bytes as the server sends them.
      {Type::kUniqueIdentifier, "6F9619FF-8B86-D011-B42D-00C04FC964FF",
       Value(Bytes{0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0, 0xB4, 0x2D, 0x00, 0xC0, 0x4F,
                   0xC9, 0x64, 0xFF})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string table = "FROM case_" + std::to_string(i) + "_t";
    const Case& c = cases[i];
    const tdswire::Column column{"c", c.type, c.precision, c.scale, c.length};
    server_->AddRoute(table, {{}, {column}, {{c.cell}, {std::nullopt}}});
  }
  ASSERT_TRUE(driver_.Connect());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string query = "SELECT c FROM case_" + std::to_string(i) + "_t";
    auto rows = All(driver_, query);
    ASSERT_TRUE(rows) << query << ": " << rows.error().Text();
    ASSERT_EQ(rows->size(), 2u) << query;
    EXPECT_EQ((*rows)[0][0], cases[i].want) << query;
    EXPECT_EQ((*rows)[1][0], Value(driver::Null)) << query;
  }

  // One long nvarchar(max) value, sent in chunks as it is made.
  server_->SetLongValue("FROM long_value", 1 << 20, 5000);
  auto rows = All(driver_, "SELECT value FROM long_value");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const auto* text = std::get_if<std::string>(&(*rows)[0][0]);
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->size(), std::size_t{1} << 19);
  EXPECT_EQ(text->substr(0, 28), "abcdefghijklmnopqrstuvwxyzab");
  EXPECT_EQ(text->back(), 'a' + ((std::size_t{1} << 19) - 1) % 26);
}

// Each kind of value the agent binds reaches the server as FreeTDS sends it (sp_executesql with
// typed parameters), and the stand-in reads it back.
TEST_F(FreeTdsStandInTest, BoundValuesReachTheServer) {
  ASSERT_TRUE(driver_.Connect());
  const std::string longText(5000, 'z');  // past nvarchar(4000): a long parameter
  const std::vector<Value> args = {Value(true),
                                   Value(std::int64_t{-9007199254740993}),
                                   Value(2.5),
                                   Value(std::string("it's \u2713")),
                                   Value(longText),
                                   Value(Bytes{0x00, 0xFF, 0x10}),
                                   Value(At(2024, 3, 1, 22, 15, 0, 250000)),
                                   Value(driver::Null)};
  ASSERT_TRUE(driver_.Query("EXEC dbo.p ?, ?, ?, ?, ?, ?, ?, ?", args, nullptr));
  const auto statements = server_->Statements();
  ASSERT_FALSE(statements.empty());
  EXPECT_EQ(statements.back().text, "EXEC dbo.p @P1, @P2, @P3, @P4, @P5, @P6, @P7, @P8");
  EXPECT_EQ(
      statements.back().params,
      (std::vector<tdswire::Cell>{"1", "-9007199254740993", "2.5", std::string("it's \u2713"),
                                  longText, "0x00FF10", "2024-03-01 22:15:00.25", std::nullopt}));
}

// SQL Server's informational messages (PRINT output, the answer to SET LANGUAGE), which FreeTDS
// hands on as SQLSTATE 01000, are logged as information, not as warnings; an error fails the
// statement with its text, also after rows.
TEST_F(FreeTdsStandInTest, MessagesAreInformationAndErrorsFailTheStatement) {
  repositories::testing::TempBase base;
  ASSERT_TRUE(driver_.Connect());
  utils::ClearLogStack();
  const std::string prefix = "message from the database: SQLSTATE 01000: [FreeTDS][SQL Server]";

  server_->AddRoute("PRINT 'progress'", {{{0, 0, 1, "progress: 40 %"}}, {}, {}, std::nullopt});
  ASSERT_TRUE(driver_.Query("PRINT 'progress'", {}, nullptr));
  EXPECT_EQ(driver::testing::TakeLogged(),
            (std::vector<std::pair<int, std::string>>{
                {utils::BACKEND_LOG_INFO, prefix + "progress: 40 %"}}));

  server_->AddRoute("FROM dbo.backupset", {{}, {{"n", Type::kInt}}, {{"7"}}, std::nullopt});
  auto rows = All(driver_, "SET LANGUAGE English; SELECT n FROM dbo.backupset WHERE n > ?",
                  {Value(std::int64_t{1})});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<std::vector<Value>>{{Value(std::int64_t{7})}}));
  EXPECT_EQ(driver::testing::TakeLogged(),
            (std::vector<std::pair<int, std::string>>{
                {utils::BACKEND_LOG_INFO, prefix + "Changed language setting to us_english."}}));

  server_->AddRoute("FROM dbo.gone",
                    {{}, {}, {}, {{208, 16, 1, "Invalid object name 'dbo.gone'."}}});
  auto st = driver_.Query("SELECT n FROM dbo.gone", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("Invalid object name 'dbo.gone'."));

  server_->AddRoute(
      "FROM dbo.half",
      {{}, {{"n", Type::kInt}}, {{"1"}, {"2"}}, {{1205, 13, 51, "Transaction was deadlocked."}}});
  st = driver_.Query("SELECT n FROM dbo.half", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("Transaction was deadlocked."));
  for (const auto& [severity, message] : driver::testing::TakeLogged()) {
    EXPECT_NE(severity, utils::BACKEND_LOG_WARNING) << message;
  }
}

// A server that never answers: the statement ends at its time limit with the limit's error, and
// the connection is closed (the next query logs in again). No cancel is counted: FreeTDS's own
// time-out, of the same second as the limit, may end the statement without one reaching the
// server first.
TEST_F(FreeTdsStandInTest, AStallEndsAtTheTimeLimitAndClosesTheConnection) {
  driver_.SetTimeLimit(1s);
  driver_.SetDrainLimit(1s);
  ASSERT_TRUE(driver_.Connect());
  server_->SetMode(tdswire::Mode::kStall);
  auto st = driver_.Query("SELECT n FROM dbo.never", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "database statement did not finish within the time limit of 1 s");
  EXPECT_TRUE(driver::IsStatementTimeLimit(st.error()));
  EXPECT_TRUE(server_->AwaitClosed(1, 5s));
  server_->SetMode(tdswire::Mode::kAnswer);
  EXPECT_TRUE(driver_.Query("SELECT 1", {}, nullptr));
  EXPECT_EQ(server_->Sessions(), 2);
}

// Rows without end, each well within FreeTDS's own time-out: the watcher's cancel at the limit
// ends them, the server acknowledges it, and the statement fails with the limit's error soon
// after the limit.
TEST_F(FreeTdsStandInTest, EndlessRowsEndAtTheTimeLimitWhenTheCancelIsAcknowledged) {
  driver_.SetTimeLimit(1s);
  driver_.SetDrainLimit(1s);
  ASSERT_TRUE(driver_.Connect());
  server_->SetMode(tdswire::Mode::kEndless);
  const auto start = steady_clock::now();
  bool called = false;
  auto st = driver_.Query("SELECT n FROM dbo.endless", {}, [&](driver::Rows&) -> utils::Status {
    called = true;
    return {};
  });
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "database statement did not finish within the time limit of 1 s");
  EXPECT_FALSE(called);
  EXPECT_LT(took, 5s);  // the limit and the drain, with room: not a hang
  EXPECT_TRUE(server_->AwaitClosed(1, 5s));
  EXPECT_GE(server_->Attentions(), 1);  // read before the close
}

}  // namespace
}  // namespace mssql::freetds_test
