#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionBlockStorage/blockStorage.h"


namespace oracleBackupV1::sessionBlockStorage {

namespace {

std::string_view WarningPrefix(Kind kind) {
  switch (kind) {
    case Kind::Volume:
      return "Job level not defined for volumeBackup: ";
    case Kind::BootVolume:
      return "Job level not defined for bootVolumeBackup: ";
    case Kind::VolumeGroup:
      break;
  }
  return "Job level not defined for volumeGroupBackup: ";
}

}  // namespace

const std::string& AssetId(Kind kind, const ociapi::BlockBackup& backup) {
  switch (kind) {
    case Kind::Volume:
      return backup.VolumeId;
    case Kind::BootVolume:
      return backup.BootVolumeId;
    case Kind::VolumeGroup:
      break;
  }
  return backup.VolumeGroupId;
}

utils::Result<bool> Selected(Kind kind, const ociapi::BlockBackup& backup,
                             const sessions::Window& window) {
  if (backup.Id.empty() || AssetId(kind, backup).empty()) return false;
  if (!sessions::IsKept(backup.LifecycleState, "AVAILABLE", "FAULTY")) return false;
  auto created = sessions::ReadTime(backup.Id, "timeCreated", backup.TimeCreated);
  if (!created) return utils::Fail(created.error());
  return sessions::InWindow(window, *created);
}

utils::Result<sessions::SessionRow> Session(Kind kind, const ociapi::BlockBackup& backup,
                                            std::string_view assetName,
                                            const std::vector<utils::Policy>& policies) {
  sessions::SessionRow row;
  auto& s = row.session;
  s = sessions::BaseSession(assetName, sessions::ExtractPolicyName(policies, assetName),
                            backup.LifecycleState, backup.Id);
  auto created = sessions::ReadTime(backup.Id, "timeCreated", backup.TimeCreated);
  if (!created) return utils::Fail(created.error());
  s.StartTime = s.EndTime = created->Unix();
  auto size = sessions::WholeGbSize(backup.SizeInGBs);
  if (!size) return utils::Fail(utils::Wrapf("backup " + backup.Id + ": ", size.error()));
  s.Size = *size;
  if (backup.ExpirationTime) {
    auto expires = sessions::ReadTime(backup.Id, "expirationTime", *backup.ExpirationTime);
    if (!expires) return utils::Fail(expires.error());
    s.ExpirationAt = expires->Unix();
  }
  if (backup.Type == "FULL") {
    s.Level = std::string(utils::JobLevelFull);
  } else if (backup.Type == "INCREMENTAL") {
    s.Level = std::string(utils::JobLevelIncremental);
  } else {
    s.Level = backup.Type;
    row.levelWarning = std::string(WarningPrefix(kind)) + backup.Type + ".";
  }
  return row;
}

}  // namespace oracleBackupV1::sessionBlockStorage
