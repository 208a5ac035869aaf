#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/processors.h"

#include <gtest/gtest.h>

#include "agent/utils/logs.h"
#include "agent/variables/variables.h"

namespace sqlNativeBackupV1 {
namespace {

// 2024-05-01 11:00:00 as the server's clock wrote it (the driver counts it as UTC).
const driver::Time kLogDate{std::chrono::seconds(1714561200)};

TEST(ErrorLogText, DatabaseNameAndLevel) {
  struct Case {
    const char* text;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"BACKUP failed to complete the command BACKUP LOG Sales. Check the backup application log "
       "for detailed messages.",
       "Sales", "L"},
      {"BACKUP failed to complete the command BACKUP DATABASE Sales. Check the backup application "
       "log for detailed messages.",
       "Sales", "not_defined"},
      // A name holding a full stop is cut at it.
      {"BACKUP failed to complete the command BACKUP DATABASE my.db. Check", "my", "not_defined"},
      {"O BACKUP n\xC3\xA3o concluiu o comando BACKUP LOG Vendas. Verifique", "Vendas", "L"},
      // The first match decides the level, and the name is up to the first full stop.
      {"BACKUP DATABASE A. then BACKUP LOG B.", "A", "not_defined"},
      // No database named: no name; case matters.
      {"Backup failed: the media set is full.", "", "not_defined"},
      {"BACKUP failed to complete the command backup log Sales.", "", "not_defined"},
      {"BACKUP LOG Sales", "", "L"},
      {"BACKUP DATABASE .", "", "not_defined"},
      {"", "", "not_defined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getDatabaseNameFromText(c.text), c.name) << c.text;
    EXPECT_EQ(getBackupLevelFromText(c.text), c.type) << c.text;
  }
}

TEST(ErrorLogText, FailedBackupTakesTheClockReadingInTheRunsZone) {
  const auto minus3 = utils::Zone::Fixed("", -3 * 3600);
  auto lisbon = utils::Zone::Load("Europe/Lisbon");
  ASSERT_TRUE(lisbon);

  auto b = parseFailedBackup("SRV", {kLogDate, "spid52", "BACKUP LOG Sales. Check"}, minus3);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Backup{"-1", "SRV", "SRV", "Sales", 1714572000, 1714572000, 0, "L", 0, "failed",
                        "BACKUP LOG Sales. Check"}));
  // Summer time in Lisbon: 11:00 there is 10:00 UTC; fractions of a second are dropped.
  auto summer = parseFailedBackup(
      "", {kLogDate + std::chrono::microseconds(999999), "", "BACKUP DATABASE X."}, *lisbon);
  ASSERT_TRUE(summer);
  EXPECT_EQ(summer->StartTime, 1714557600);
  EXPECT_EQ(summer->Type, "not_defined");

  EXPECT_FALSE(parseFailedBackup("SRV", {kLogDate, "", "Backup failed: no name"}, minus3));
}

TEST(JobSessions, SuccessfulAndFailedBackups) {
  const std::vector<Backup> backups = {
      {"7", "SRV", "HOST", "DB", 100, 200, 300, "D", 1024, "success", ""},
      {"8", "SRV", "HOST", "DB", 100, 200, 0, "I", 0, "success", ""},
      {"9", "SRV", "HOST", "DB", 100, 200, 0, "L", 5, "success", ""},
      {"10", "SRV", "HOST", "A&B", 100, 200, 0, "F", 5, "success", ""},
      {"-1", "SRV", "SRV", "Sales", 1714572000, 1714572000, 0, "L", 0, "failed",
       "BACKUP LOG Sales. \"quoted\""},
      {"-1", "SRV", "SRV", "Sales", 1714572001, 1714572001, 0, "not_defined", 0, "failed",
       "BACKUP DATABASE Sales."},
      {"-1", "", "", "X", 5, 5, 0, "not_defined", 0, "failed", ""},
  };
  utils::ClearLogStack();
  auto got = PrepareJobSessionProcessor{}.Process(backups);
  ASSERT_TRUE(got);
  const std::vector<utils::JobSession> want = {
      {"SRV\\DB", "success", 100, 200, "1024", "7", "full", 300, "backup",
       R"([{"name":"SRV\\DB"}])", ""},
      {"SRV\\DB", "success", 100, 200, "0", "8", "differential", 0, "backup",
       R"([{"name":"SRV\\DB"}])", ""},
      {"SRV\\DB", "success", 100, 200, "5", "9", "transactional", 0, "backup",
       R"([{"name":"SRV\\DB"}])", ""},
      {"SRV\\A&B", "success", 100, 200, "5", "10", "not_defined", 0, "backup",
       R"([{"name":"SRV\\A\u0026B"}])", ""},
      {"SRV\\Sales", "failed", 1714572000, 1714572000, "0", "-1", "transactional", 0, "backup",
       R"([{"name":"SRV\\Sales"}])",
       R"([{"date":"1714572000","error_code":"","message":"BACKUP LOG Sales. \"quoted\""}])"},
      {"SRV\\Sales", "failed", 1714572001, 1714572001, "0", "-1", "not_defined", 0, "backup",
       R"([{"name":"SRV\\Sales"}])",
       R"([{"date":"1714572001","error_code":"","message":"BACKUP DATABASE Sales."}])"},
      {"\\X", "failed", 5, 5, "0", "-1", "not_defined", 0, "backup", R"([{"name":"\\X"}])", ""},
  };
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(variables::LogStack.empty());  // levels outside D/I/L give no warning
}

TEST(JobSessions, LongLogMessageIsKeptWhole) {
  const std::string text = "BACKUP LOG Sales. " + std::string(5000, 'x');
  auto got = PrepareJobSessionProcessor{}.Process(
      {{"-1", "S", "S", "Sales", 1, 1, 0, "L", 0, "failed", text}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Logs, R"([{"date":"1","error_code":"","message":")" + text + "\"}]");
}

TEST(Restores, BothTimesAreTheRestoreTime) {
  auto got = PrepareRestoreProcessor{}.Process(
      {{"41", 1714570000, 4096, "success"}, {"42", 1714570100, 0, "success"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<utils::RestoreEvidence>{{"41", 1714570000, 1714570000, "success", "4096"},
                                                      {"42", 1714570100, 1714570100, "success", "0"}}));
}

}  // namespace
}  // namespace sqlNativeBackupV1
