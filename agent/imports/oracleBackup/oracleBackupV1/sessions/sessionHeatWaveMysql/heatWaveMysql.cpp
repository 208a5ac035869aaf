#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionHeatWaveMysql/heatWaveMysql.h"

namespace oracleBackupV1::sessionHeatWaveMysql {

utils::Result<bool> Selected(const ociapi::MySqlBackupSummary& backup,
                             const sessions::Window& window) {
  if (backup.Id.empty() || backup.DbSystemId.empty()) return false;
  if (!sessions::IsKept(backup.LifecycleState, "ACTIVE", "FAILED")) return false;
  auto created = sessions::ReadTime(backup.Id, "timeCreated", backup.TimeCreated);
  if (!created) return utils::Fail(created.error());
  return sessions::InWindow(window, *created);
}

utils::Result<sessions::SessionRow> Session(const ociapi::MySqlBackupSummary& backup,
                                            std::string_view dbSystemName) {
  sessions::SessionRow row;
  auto& s = row.session;
  s = sessions::BaseSession(dbSystemName, std::string(dbSystemName), backup.LifecycleState,
                            backup.Id);
  auto created = sessions::ReadTime(backup.Id, "timeCreated", backup.TimeCreated);
  if (!created) return utils::Fail(created.error());
  s.StartTime = s.EndTime = created->Unix();
  auto size = sessions::WholeGbSize(backup.BackupSizeInGBs);
  if (!size) return utils::Fail(utils::Wrapf("backup " + backup.Id + ": ", size.error()));
  s.Size = *size;
  auto expires = sessions::ExpiryAfter(*created, backup.RetentionInDays);
  if (!expires) return utils::Fail(utils::Wrapf("backup " + backup.Id + ": ", expires.error()));
  s.ExpirationAt = *expires;
  if (backup.BackupType == "FULL") {
    s.Level = std::string(utils::JobLevelFull);
  } else if (backup.BackupType == "INCREMENTAL") {
    s.Level = std::string(utils::JobLevelIncremental);
  } else {
    s.Level = backup.BackupType;
    row.levelWarning = "Job level not defined for mysql backup: " + backup.BackupType + ".";
  }
  return row;
}

}  // namespace oracleBackupV1::sessionHeatWaveMysql
