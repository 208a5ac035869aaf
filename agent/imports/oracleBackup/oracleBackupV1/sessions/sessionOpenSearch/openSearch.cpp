#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionOpenSearch/openSearch.h"

namespace oracleBackupV1::sessionOpenSearch {

utils::Result<bool> Selected(const ociapi::OpensearchClusterBackupSummary& backup,
                             const sessions::Window& window) {
  if (backup.Id.empty()) return false;
  if (!sessions::IsKept(backup.LifecycleState, "ACTIVE", "FAILED")) return false;
  auto created = sessions::ReadTime(backup.Id, "timeCreated", backup.TimeCreated);
  if (!created) return utils::Fail(created.error());
  return sessions::InWindow(window, *created);
}

utils::Result<sessions::SessionRow> Session(const ociapi::OpensearchClusterBackupSummary& backup) {
  const std::string& name = backup.SourceClusterDisplayName;
  sessions::SessionRow row;
  auto& s = row.session;
  s = sessions::BaseSession(name, name, backup.LifecycleState, backup.Id);
  auto created = sessions::ReadTime(backup.Id, "timeCreated", backup.TimeCreated);
  if (!created) return utils::Fail(created.error());
  s.StartTime = s.EndTime = created->Unix();
  auto size = sessions::FractionalGbSize(backup.BackupSize);
  if (!size) return utils::Fail(utils::Wrapf("backup " + backup.Id + ": ", size.error()));
  s.Size = *size;
  if (backup.TimeExpired) {
    auto expires = sessions::ReadTime(backup.Id, "timeExpired", *backup.TimeExpired);
    if (!expires) return utils::Fail(expires.error());
    s.ExpirationAt = expires->Unix();
  }
  s.Level = std::string(utils::JobLevelFull);
  return row;
}

}  // namespace oracleBackupV1::sessionOpenSearch
