// Report rows read by cell position.
#include "agent/imports/avamar/avamarV19/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace avamarV19 {
namespace {

using ::testing::HasSubstr;

struct NumberCase {
  const char* cell;  // JSON text
  int64_t want;
  const char* error;  // empty: no error
};

TEST(ReportCells, NumberCells) {
  const NumberCase cases[] = {
      {"12", 12, ""},
      {"12.9", 12, ""},
      {"-12.9", -12, ""},
      {"0.5", 0, ""},
      {"null", 0, ""},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"1.0e3", 1000, ""},
      {"9223372036854775808", 0, "the number 9223372036854775808 does not fit in 64 bits"},
      {"1e30", 0, "does not fit in 64 bits"},
      {"-1e19", 0, "does not fit in 64 bits"},
      {"\"12\"", 0, "a text where a number belongs"},
      {"true", 0, "a boolean where a number belongs"},
      {"[1]", 0, "a list where a number belongs"},
      {"{}", 0, "an object where a number belongs"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.cell);
    auto cell = json::Parse(c.cell);
    ASSERT_TRUE(cell);
    auto got = numberCell(*cell);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(ReportCells, TextCells) {
  struct Case {
    const char* cell;
    const char* want;
    const char* error;
  } cases[] = {
      {"\"Daily\"", "Daily", ""},
      {"\"\"", "", ""},
      {"null", "", ""},
      {"42", "42", ""},
      {"-7", "-7", ""},
      {"12.5", "12.5", ""},
      {"false", "", "a boolean where a text belongs"},
      {"[\"a\"]", "", "a list where a text belongs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    auto cell = json::Parse(c.cell);
    ASSERT_TRUE(cell);
    auto got = textCell(*cell);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// A row of `n` cells, every one null, with the given cells set.
ReportRow Row(std::size_t n, std::vector<std::pair<std::size_t, json::Value>> cells) {
  ReportRow row(n);
  for (auto& [pos, v] : cells) row[pos] = std::move(v);
  return row;
}

TEST(ReportRows, BackupRowsByPosition) {
  std::vector<ReportRow> rows = {Row(40, {{0, 30999},
                                          {1, 10019},
                                          {4, "2024-05-01T14:00:00.000Z"},
                                          {5, "2024-05-01T14:20:00.000Z"},
                                          {8, "srv-01.corp"},
                                          {9, "/clients"},
                                          {12, "Daily"},
                                          {13, 1001.0},
                                          {18, "No End Date"},
                                          {25, 5368709120.7},
                                          {31, "9171456000123"},
                                          {32, "Activity failed"},
                                          {33, "client error"}})};
  auto got = backupItemsOf("All Backups", rows);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const backupItem want{30999,    10019,   "2024-05-01T14:00:00.000Z", "2024-05-01T14:20:00.000Z",
                        "srv-01.corp", "/clients", "Daily", 1001, "No End Date", 5368709120,
                        "9171456000123", "Activity failed", "client error"};
  EXPECT_EQ(got->front(), want);
}

TEST(ReportRows, ReplicationAndRestoreRowsByPosition) {
  std::vector<ReportRow> repl = {Row(36, {{1, "hv-host"},
                                          {3, 3032},
                                          {5, "MOD-1714572000#3"},
                                          {11, "2024-05-01T10:00:00.000Z"},
                                          {12, "2024-05-01T10:30:00.000Z"},
                                          {14, 1024},
                                          {15, "Completed"},
                                          {16, ""},
                                          {23, 30000},
                                          {24, 0},
                                          {28, "9171456000200"},
                                          {35, "grp-7"}})};
  auto r = replicationItemsOf("Replication Source", repl);
  ASSERT_TRUE(r) << r.error().Text();
  const replicationItem wantRepl{"hv-host", 3032,        "MOD-1714572000#3", "2024-05-01T10:00:00.000Z",
                                 "2024-05-01T10:30:00.000Z", 1024, "Completed", "", 30000, 0,
                                 "9171456000200", "grp-7"};
  EXPECT_EQ(r->front(), wantRepl);

  std::vector<ReportRow> rest = {Row(32, {{0, 30000},
                                          {4, "2024-05-01T11:00:00.000Z"},
                                          {5, "2024-05-01T11:05:00.000Z"},
                                          {25, 2048},
                                          {31, 9171456000300LL}})};
  auto s = restoreItemsOf("Restore", rest);
  ASSERT_TRUE(s) << s.error().Text();
  const restoreItem wantRest{30000, "2024-05-01T11:00:00.000Z", "2024-05-01T11:05:00.000Z", 2048,
                             "9171456000300"};
  EXPECT_EQ(s->front(), wantRest);
}

TEST(ReportRows, MalformedRowsNameReportRowAndPosition) {
  const ReportRow good = Row(34, {{4, "2024-05-01T14:00:00.000Z"}});
  struct Case {
    const char* name;
    ReportRow bad;
    const char* want;
  } cases[] = {
      {"short row", Row(33, {}), "report \"All Backups\": row 1 has 33 cells, position 33 is read"},
      {"text at a number position", Row(34, {{25, "5 GB"}}),
       "report \"All Backups\": row 1, position 25: a text where a number belongs"},
      {"number too large", Row(34, {{0, 1e300}}),
       "report \"All Backups\": row 1, position 0: the number 1e+300 does not fit in 64 bits"},
      {"list at a text position", Row(34, {{31, json::Value::array()}}),
       "report \"All Backups\": row 1, position 31: a list where a text belongs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = backupItemsOf("All Backups", {good, c.bad});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto restores = restoreItemsOf("Restore", {Row(31, {})});
  ASSERT_FALSE(restores);
  EXPECT_EQ(restores.error().Text(), "report \"Restore\": row 0 has 31 cells, position 31 is read");
}

}  // namespace
}  // namespace avamarV19
