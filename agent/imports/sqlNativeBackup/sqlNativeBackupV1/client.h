// The instance's backup history: the statements, the rows they give and the client that runs
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/kit/sql/settings.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace sqlNativeBackupV1 {

// One backup: a backup set of msdb (successful) or an error-log line (failed).
struct Backup {
  std::string SessionId;
  std::string ServerName;
  std::string MachineName;
  std::string DatabaseName;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t ExpirationAt = 0;
  std::string Type;
  uint64_t Size = 0;
  std::string Status;
  std::string Text;

  friend bool operator==(const Backup&, const Backup&) = default;
};

// One row of an error-log search. LogDate is the clock reading the server wrote.
struct FailedBackup {
  driver::Time LogDate{};
  std::string ProcessInfo;  // read and not used
  std::string Text;
};

struct Restore {
  std::string SessionId;
  int64_t RestoreTimestamp = 0;
  uint64_t Size = 0;
  std::string Status;

  friend bool operator==(const Restore&, const Restore&) = default;
};

// The statements; the window bounds are the agent's own 'YYYY-MM-DD hh:mm:ss' texts, which
// each batch reads under SET LANGUAGE English.
std::string BackupsStatement(std::string_view start, std::string_view end);
inline constexpr std::string_view kServerNameStatement = "SELECT @@SERVERNAME;";
std::string FailedBackupsStatement(std::string_view phrase, std::string_view start,
                                   std::string_view end);
std::string RestoresStatement(std::string_view start, std::string_view end);

// The two phrases the error log is searched for, in order (English, then Portuguese).
inline constexpr std::string_view kBackupFailedPhrases[] = {"Backup failed",
                                                            "Backup n\xC3\xA3o conclui"};

class SqlNativeBackupClient {
 public:
  // The successful backups, then the failed ones of the error log; `location` is the run's
  // zone, in which the error log's clock readings are taken.
  utils::Result<std::vector<Backup>> GetBackups(std::string_view start, std::string_view end,
                                                const utils::Zone& location);
  utils::Result<std::vector<Restore>> GetRestores(std::string_view start, std::string_view end);

 private:
  friend utils::Result<SqlNativeBackupClient> GetClient(const kit::sql::Config& config);
  explicit SqlNativeBackupClient(sqlDrivers::DriverPtr driver) : sqlClient_(std::move(driver)) {}

  utils::Status getBackups(std::string_view start, std::string_view end, std::vector<Backup>& out);
  utils::Status getFailedBackups(std::string_view start, std::string_view end,
                                 const utils::Zone& location, std::vector<Backup>& out);

  sqlDrivers::DriverPtr sqlClient_;  // owned by the run, closed with the client
};

// Builds and connects the SQL Server driver; its error is returned as it came.
utils::Result<SqlNativeBackupClient> GetClient(const kit::sql::Config& config);

}  // namespace sqlNativeBackupV1
