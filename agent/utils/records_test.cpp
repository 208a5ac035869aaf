#include "agent/utils/records.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/utils/timefmt.h"

namespace utils {
namespace {

TEST(RecordsTest, SessionListsAsJson) {
  using Assets = std::vector<JobSessionAsset>;
  using Logs = std::vector<JobSessionLog>;
  EXPECT_EQ(AssetsJson(Assets{{"vm-01"}, {"db & <logs>"}}),
            R"([{"name":"vm-01"},{"name":"db \u0026 \u003clogs\u003e"}])");
  EXPECT_EQ(AssetsJson(Assets{}), "[]");
  EXPECT_EQ(json::Marshal(std::optional<Assets>()), "null");
  EXPECT_EQ(LogsJson(Logs{{"1709618828", "", "line\none \"q\""}, {"1", "E42", "\t"}}),
            R"([{"date":"1709618828","error_code":"","message":"line\none \"q\""},)"
            R"({"date":"1","error_code":"E42","message":"\t"}])");
}

TEST(RecordsTest, SessionListsReadBack) {
  auto logs = json::Unmarshal<std::vector<JobSessionLog>>(
      R"([{"DATE":"5","error_code":"PLV-ERROR","Message":"m"}])");
  ASSERT_TRUE(logs) << logs.error().Text();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0], (JobSessionLog{"5", std::string(Plverror), "m"}));
}

TEST(RecordsTest, CutMessage) {
  const std::string at_limit(MAX_LOG_MESSAGE_LENGTH, 'a');
  const std::string over = at_limit + "b";
  const std::string under(MAX_LOG_MESSAGE_LENGTH - 1, 'c');
  // Messages longer than the limit.
  auto longer = [](std::string_view m) {
    return CutMessage(m, MAX_LOG_MESSAGE_LENGTH + 1, MAX_LOG_MESSAGE_LENGTH - 4);
  };
  EXPECT_EQ(longer(under), under);
  EXPECT_EQ(longer(at_limit), at_limit);
  EXPECT_EQ(longer(over), std::string(2044, 'a') + "...");
  EXPECT_EQ(longer(over).size(), 2047u);
  // Messages at the limit and longer.
  EXPECT_EQ(CutMessage(at_limit, MAX_LOG_MESSAGE_LENGTH, MAX_LOG_MESSAGE_LENGTH - 4).size(), 2047u);
  // Bytes, not characters: a multi-byte character may be split.
  EXPECT_EQ(CutMessage("\xc3\xa9\xc3\xa9", 4, 1), "\xc3...");
}

TEST(RecordsTest, Vocabulary) {
  EXPECT_EQ(BackendLogs().at("info"), 1);
  EXPECT_EQ(BackendLogs().at("warning"), 2);
  EXPECT_EQ(BackendLogs().at("error"), 3);
  EXPECT_FALSE(BackendLogs().contains("debug"));
}

struct Answer {
  Time LastCollectDate;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("last_collect_date", &Answer::LastCollectDate));
  }
};

TEST(RecordsTest, TimesInJsonKeepTheirOffset) {
  auto a = json::Unmarshal<Answer>(R"({"last_collect_date":"2024-03-05T06:07:08.5-03:00"})");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->LastCollectDate.Offset(), -3 * 3600);
  EXPECT_EQ(json::Marshal(*a), R"({"last_collect_date":"2024-03-05T06:07:08.5-03:00"})");
  EXPECT_EQ(json::Marshal(Answer{}), R"({"last_collect_date":"0001-01-01T00:00:00Z"})");
  auto bad = json::Unmarshal<Answer>(R"({"last_collect_date":"yesterday"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("last_collect_date"), std::string::npos) << bad.error().Text();
  EXPECT_FALSE(json::Unmarshal<Answer>(R"({"last_collect_date":5})"));
  EXPECT_FALSE(json::TryMarshal(Answer{Time::Date(10000, 1, 1, 0, 0, 0, 0, Zone())}));
}

}  // namespace
}  // namespace utils
