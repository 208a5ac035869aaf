#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionDatabaseBackup/databaseBackup.h"

namespace oracleBackupV1::sessionDatabaseBackup {

utils::Result<bool> Selected(const ociapi::DatabaseBackupSummary& backup,
                             const sessions::Window& window) {
  if (backup.Id.empty() || backup.DatabaseId.empty()) return false;
  if (!sessions::IsKept(backup.LifecycleState, "ACTIVE", "FAILED")) return false;
  auto started = sessions::ReadTime(backup.Id, "timeStarted", backup.TimeStarted);
  if (!started) return utils::Fail(started.error());
  return sessions::InWindow(window, *started);
}

std::string DatabaseName(const ociapi::DatabaseBackupSummary& backup,
                         const ociapi::Database& database) {
  return database.DbName.empty() ? backup.DatabaseId : database.DbName;
}

utils::Result<sessions::SessionRow> Session(const ociapi::DatabaseBackupSummary& backup,
                                            const ociapi::Database& database,
                                            const std::vector<utils::Policy>& policies) {
  const std::string name = DatabaseName(backup, database);
  sessions::SessionRow row;
  auto& s = row.session;
  s = sessions::BaseSession(name, sessions::ExtractPolicyName(policies, name),
                            backup.LifecycleState, backup.Id);
  auto started = sessions::ReadTime(backup.Id, "timeStarted", backup.TimeStarted);
  if (!started) return utils::Fail(started.error());
  s.StartTime = started->Unix();
  // A backup still without an end (a failed one, say) ends where it started.
  s.EndTime = s.StartTime;
  if (!backup.TimeEnded.empty()) {
    auto ended = sessions::ReadTime(backup.Id, "timeEnded", backup.TimeEnded);
    if (!ended) return utils::Fail(ended.error());
    s.EndTime = ended->Unix();
  }
  auto size = sessions::FractionalGbSize(backup.DatabaseSizeInGBs);
  if (!size) return utils::Fail(utils::Wrapf("backup " + backup.Id + ": ", size.error()));
  s.Size = *size;
  std::optional<int64_t> days;
  if (database.DbBackupConfig_) days = database.DbBackupConfig_->RecoveryWindowInDays;
  auto expires = sessions::ExpiryAfter(*started, days);
  if (!expires) return utils::Fail(utils::Wrapf("database " + backup.DatabaseId + ": ", expires.error()));
  s.ExpirationAt = *expires;
  if (backup.Type == "FULL" || backup.Type == "VIRTUAL_FULL") {
    s.Level = std::string(utils::JobLevelFull);
  } else if (backup.Type == "INCREMENTAL") {
    s.Level = std::string(utils::JobLevelIncremental);
  } else {
    s.Level = backup.Type;
    row.levelWarning = "Job level not defined for databaseBackup: " + backup.Type + ".";
  }
  return row;
}

}  // namespace oracleBackupV1::sessionDatabaseBackup
