// The SQL Server driver through FreeTDS, the driver that sites use, against the TDS stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sqlDrivers/mssql/mssql.h"
#include "testsupport/sqltesting/sqltesting.h"
#include "testsupport/tdswire/tdswire.h"

namespace mssql {
namespace {

using driver::Value;
using driver::testing::All;
using ::testing::HasSubstr;
using ::testing::StartsWith;

driver::Record LoginRecord(int port, const std::string& password) {
  return driver::Record{{"DatabaseInstance", std::string("")},
                        {"DatabaseHost", std::string("127.0.0.1")},
                        {"DatabasePort", port},
                        {"DatabaseName", std::string("")},
                        {"UseWindowsAuth", false},
                        {"Username", std::string("agent")},
                        {"Password", password}};
}

class FreeTdsStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tdswire::Server::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(driver_.Setup(LoginRecord(server_->Port(), tdswire::Options().password)));
  }

  std::unique_ptr<tdswire::Server> server_;
  MSSQLDriver driver_;
};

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
  ASSERT_TRUE(bad.Setup(LoginRecord(server_->Port(), "not-the-password")));
  auto st = bad.Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("error connection with MSSQL: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("Login failed for user 'agent'."));
  EXPECT_EQ(server_->Sessions(), 0);
}

}  // namespace
}  // namespace mssql
