#include "agent/imports/kit/sql/rows.h"

#include <gtest/gtest.h>

#include "testsupport/fakesql/fakesql.h"

namespace kit::sql {
namespace {

using driver::Value;

struct PolicyRow {
  std::string PolicyName;
  std::string AssetName;  // NULL allowed
  std::int64_t Size = 0;  // NULL allowed
  std::uint64_t Count = 0;
  bool operator==(const PolicyRow&) const = default;
};

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Connect()); }

  utils::Status ReadAll(const std::vector<std::vector<Value>>& rows,
                        std::vector<PolicyRow>& out) {
    fakesql::FakeSQLDriver fake;
    EXPECT_TRUE(fake.Connect());
    fake.OnStatement("SELECT p", {.columns = {"policy", "asset", "size", "count"}, .rows = rows});
    auto read = [](driver::Rows& r, PolicyRow& p) {
      return Scan(r, p.PolicyName, OrEmpty(p.AssetName), OrZero(p.Size), p.Count);
    };
    return fake.Query("SELECT p", {}, Collect(out, read));
  }

  fakesql::FakeSQLDriver fake_;
};

TEST_F(RowsTest, NullsReadAsZeroWhereAllowed) {
  std::vector<PolicyRow> out;
  auto st = ReadAll({{std::string("Daily"), Value(), Value(), std::int64_t{2}},
                     {std::string("Weekly"), std::string("srv1"), std::int64_t{-5},
                      std::string("7")}},
                    out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out, (std::vector<PolicyRow>{{"Daily", "", 0, 2}, {"Weekly", "srv1", -5, 7}}));
}

TEST_F(RowsTest, FailuresNameTheColumn) {
  struct Case {
    std::vector<Value> row;
    const char* want;
  };
  const Case cases[] = {
      {{Value(), Value(), Value(), std::int64_t{1}},
       "scan error on column 0 (\"policy\"): cannot read NULL as string"},
      {{std::string("p"), Value(), Value(), Value()},
       "scan error on column 3 (\"count\"): cannot read NULL as uint64"},
      {{std::string("p"), std::string("a"), std::string("x1"), std::int64_t{1}},
       "scan error on column 2 (\"size\"): "},
      {{std::string("p"), std::string("a"), std::int64_t{1}, std::int64_t{-1}},
       "scan error on column 3 (\"count\"): "},
  };
  for (const auto& c : cases) {
    std::vector<PolicyRow> out;
    auto st = ReadAll({{std::string("first"), Value(), Value(), std::int64_t{0}}, c.row}, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind(c.want, 0), 0u) << st.error().Text();
    EXPECT_EQ(out.size(), 1u);  // the rows before the failing one were read
  }
}

TEST_F(RowsTest, ScanNeedsARowAndOneDestinationPerColumn) {
  fake_.OnStatement("SELECT a, b", {.columns = {"a", "b"}, .rows = {{Value(), Value()}}});
  std::string a, b;
  auto st = fake_.Query("SELECT a, b", {}, [&](driver::Rows& r) -> utils::Status {
    auto early = Scan(r, OrEmpty(a), OrEmpty(b));
    EXPECT_EQ(early.error().Text(), "scan called without a current row (call Next first)");
    EXPECT_TRUE(r.Next());
    EXPECT_EQ(Scan(r, OrEmpty(a)).error().Text(),
              "scan expects 2 destinations, one per column, got 1");
    return Scan(r, OrEmpty(a), OrEmpty(b));
  });
  ASSERT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace kit::sql
