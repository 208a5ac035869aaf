// The command texts: the fixed commands against golden texts in testdata/commands/, the
// retention and activity-log commands built from product names and numbers.
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testsupport/importer/checks.h"

namespace IBMStorageProtectV8122 {
namespace {

constexpr char kStart[] = "2024-05-01 10:00:00";
constexpr char kEnd[] = "2024-05-02 08:50:00";

std::string Golden(const std::string& name) {
  return importertest::TestFile(PLV_TEST_DATA_DIR, "commands/" + name);
}

TEST(Commands, FixedCommandsAreSentByteForByte) {
  EXPECT_EQ(queryPolicies(), Golden("policies.txt"));
  EXPECT_EQ(queryPolicies().size(), 436u);
  EXPECT_EQ(querySummary(kStart, kEnd), Golden("summary.txt"));
  // "%%" of the command language is one percent sign on the wire.
  EXPECT_EQ(queryEvents(kStart, kEnd), Golden("events.txt"));
  EXPECT_NE(queryEvents(kStart, kEnd).find("LIKE '%' || A.SESSION || '%'"), std::string::npos);
  EXPECT_EQ(queryRestores(kStart, kEnd), Golden("restores.txt"));
}

TEST(Commands, RetentionFormsReadTheNodesOwnDomainAndQuoteTheName) {
  EXPECT_EQ(queryRetention(1714557600, 1714561200, "O'BRIEN", "ARCHIVE"),
            Golden("retention_archive.txt"));
  for (const char* type : {"BACKUP", "REPLICATION", "NAS Backup", "archive"}) {
    EXPECT_EQ(queryRetention(1714557600, 1714561200, "O'BRIEN", type),
              Golden("retention_backup.txt"))
        << type;
  }
}

TEST(Commands, RetentionCoversAtMostTheSessionsFirstHour) {
  struct Case {
    int64_t start, end, want_end;
  };
  for (const Case& c : std::vector<Case>{
           {1714557600, 1714557600 + 5 * 3600, 1714557600 + 3600},  // five hours: the first
           {1714557600, 1714557600 + 600, 1714557600 + 600},        // ten minutes: all of it
           {1714557600, 1714557600 + 3600, 1714557600 + 3600},      // exactly an hour
       }) {
    auto [from, to] = restrictTimeRangeToOneHour(c.start, c.end);
    EXPECT_EQ(from, c.start);
    EXPECT_EQ(to, c.want_end) << c.end - c.start;
  }
}

TEST(Commands, ActivityLogCommand) {
  const std::string base =
      "SELECT DATE_TIME, MESSAGE FROM ACTLOG WHERE DATE_TIME BETWEEN TIMESTAMP('1970-01-01 "
      "00:00:00') + 1714557600 SECONDS AND TIMESTAMP('1970-01-01 00:00:00') + 1714561205 SECONDS "
      "AND SEVERITY IN ('W', 'E', 'D', 'S')";
  struct Case {
    const char* name;
    std::string node, schedule, list, type;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"database backup: its process number, names ignored", "SERVER1", "NIGHTLY", "42",
       "FULL_DBBACKUP",
       base + " AND ORIGINATOR = 'SERVER' AND NODENAME IS NULL AND SCHEDNAME IS NULL AND "
              "PROCESS IN (42)"},
      {"database backup without a number", "", "", "", "INCR_DBBACKUP", std::nullopt},
      {"a quote in the node name, no schedule, no list", "O'BRIEN", "", "", "BACKUP",
       base + " AND ((ORIGINATOR = 'SERVER' AND NODENAME IS NULL AND SCHEDNAME IS NULL AND "
              "MESSAGE LIKE '%O''BRIEN%') OR (NODENAME = 'O''BRIEN') OR (MESSAGE LIKE "
              "'%O''BRIEN%'))"},
      {"schedule and a list with blanks and a stray item", "FS01", "DAILY_INCR", "17, 18,x",
       "BACKUP",
       base + " AND ((ORIGINATOR = 'SERVER' AND NODENAME IS NULL AND SCHEDNAME IS NULL AND "
              "MESSAGE LIKE '%FS01%' AND MESSAGE LIKE '%DAILY_INCR%') OR (NODENAME = 'FS01' AND "
              "SCHEDNAME = 'DAILY_INCR') OR (MESSAGE LIKE '%FS01%' AND MESSAGE LIKE "
              "'%DAILY_INCR%')) AND SESSION IN (17,18)"},
      {"a list that smuggles a condition keeps its numbers only", "FS01", "", "7) OR (1=1,8",
       "ARCHIVE",
       base + " AND ((ORIGINATOR = 'SERVER' AND NODENAME IS NULL AND SCHEDNAME IS NULL AND "
              "MESSAGE LIKE '%FS01%') OR (NODENAME = 'FS01') OR (MESSAGE LIKE '%FS01%')) AND "
              "SESSION IN (8)"},
      {"a schedule alone", "", "WEEKLY", "", "BACKUP",
       base + " AND ((ORIGINATOR = 'SERVER' AND NODENAME IS NULL AND SCHEDNAME IS NULL AND "
              "MESSAGE LIKE '%%' AND MESSAGE LIKE '%WEEKLY%') OR (NODENAME = '' AND SCHEDNAME = "
              "'WEEKLY') OR (MESSAGE LIKE '%%' AND MESSAGE LIKE '%WEEKLY%'))"},
      {"all empty: nothing to ask", "", "", "", "BACKUP", std::nullopt},
      {"no numbers left and no names: nothing to ask", "", "", " x, ,y", "BACKUP", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryLogs(1714557600, 1714561205, c.node, c.schedule, c.list, c.type), c.want)
        << c.name;
  }
}

TEST(Commands, LiteralsAndLists) {
  EXPECT_EQ(quoteLiteral("O'BRIEN"), "'O''BRIEN'");
  EXPECT_EQ(quoteLiteral("a''b'"), "'a''''b'''");
  EXPECT_EQ(quoteLiteral(""), "''");
  EXPECT_EQ(decimalList("17, 18,x"), "17,18");
  EXPECT_EQ(decimalList(" 5 "), "5");
  EXPECT_EQ(decimalList(""), "");
  EXPECT_EQ(decimalList("1 2,3"), "3");
  EXPECT_EQ(decimalList("-1,+2,0x3"), "-1");
}

}  // namespace
}  // namespace IBMStorageProtectV8122
