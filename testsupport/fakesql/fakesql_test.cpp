#include "testsupport/fakesql/fakesql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fakesql {
namespace {

using driver::Rows;
using driver::Value;

TEST(NormalizeTest, WhiteSpaceOutsideLiterals) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\n\tSELECT a,\n\t\tb\n\tFROM t\n", "SELECT a, b FROM t"},
      {"SELECT  1 ;", "SELECT 1 ;"},
      {"WHERE x >= '2024-05-01T10:00:00'  AND y = '  two  blanks '",
       "WHERE x >= '2024-05-01T10:00:00' AND y = '  two  blanks '"},
      {"N'it''s \t here'\r\n  ,z", "N'it''s \t here' ,z"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

// A whole statement answers only that statement; a needle any statement that holds it; both
// regardless of line breaks and indentation.
TEST(FakeSQLDriverTest, AnswersStatementsWithWhiteSpaceNormalised) {
  FakeSQLDriver fake;
  fake.OnStatement("SELECT @@SERVERNAME;", {.columns = {""}, .rows = {{std::string("SRV")}}})
      .OnStatement("SELECT name\n  FROM jobs\n  WHERE id = ?", {Value(std::int64_t{7})},
                   {.columns = {"name"}, .rows = {{std::string("Daily")}, {Value()}}})
      .On("FROM   logs", {.columns = {"n"}, .rows = {{std::int64_t{3}}}});
  ASSERT_TRUE(fake.Connect());

  auto first = [](std::string& out) {
    return [&out](Rows& r) -> utils::Status {
      if (!r.Next()) return utils::Fail("no row");
      return r.Scan(out);
    };
  };
  std::string got;
  ASSERT_TRUE(fake.Query("\n\tSELECT @@SERVERNAME;\n", {}, first(got)));
  EXPECT_EQ(got, "SRV");
  ASSERT_TRUE(fake.Query("SELECT name FROM jobs WHERE id = ?", {std::int64_t{7}}, first(got)));
  EXPECT_EQ(got, "Daily");
  EXPECT_THAT(fake.Query("SELECT name FROM jobs WHERE id = ?", {std::int64_t{8}}, nullptr)
                  .error()
                  .Text(),
              "fakesql: no answer scripted for query: SELECT name FROM jobs WHERE id = ?");
  // A whole statement does not answer a longer one.
  EXPECT_FALSE(fake.Query("SELECT @@SERVERNAME; SELECT 1;", {}, nullptr));
  std::int64_t n = 0;
  ASSERT_TRUE(fake.Query("SELECT count(*) AS n\nFROM logs", {}, [&](Rows& r) -> utils::Status {
    if (!r.Next()) return utils::Fail("no row");
    return r.Scan(n);
  }));
  EXPECT_EQ(n, 3);
  EXPECT_THAT(fake.Statements(),
              ::testing::ElementsAre("SELECT @@SERVERNAME;", "SELECT name FROM jobs WHERE id = ?",
                                     "SELECT name FROM jobs WHERE id = ?",
                                     "SELECT @@SERVERNAME; SELECT 1;",
                                     "SELECT count(*) AS n FROM logs"));
  EXPECT_EQ(fake.Calls()[0].query, "\n\tSELECT @@SERVERNAME;\n");
}

// The echo carries every field of the last Setup as it is, so a test can show that nothing of
// the record reaches what leaves the agent.
TEST(FakeSQLDriverTest, ConnectCanFailEchoingTheConfig) {
  FakeSQLDriver fake;
  fake.FailConnectEchoingConfig("login failed: ");
  auto shared = fake.Share();
  EXPECT_EQ(shared->Connect().error().Text(), "login failed: invalid");
  ASSERT_TRUE(shared->Setup(driver::Record{{"DatabaseHost", std::string("sql01")},
                                           {"DatabasePort", 1433},
                                           {"UseWindowsAuth", false},
                                           {"Password", std::string("pa}ss;x")}}));
  EXPECT_EQ(fake.Connect().error().Text(),
            "login failed: DatabaseHost={sql01};DatabasePort=1433;UseWindowsAuth=false;"
            "Password={pa}ss;x}");
  EXPECT_EQ(fake.Connects(), 2);
  EXPECT_FALSE(fake.Query("SELECT 1", {}, nullptr));
}

}  // namespace
}  // namespace fakesql
