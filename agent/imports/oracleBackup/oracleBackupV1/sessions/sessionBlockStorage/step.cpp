#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionBlockStorage/step.h"

#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionBlockStorage/blockStorage.h"

namespace oracleBackupV1::sessionBlockStorage {
namespace {

struct KindSteps {
  Kind kind;
  utils::Result<ociapi::Page<ociapi::BlockBackup>> (*list)(const ociapi::Client&,
                                                           const std::string&, const std::string&);
  utils::Result<ociapi::Named> (*lookup)(const ociapi::Client&, const std::string&);
  const char* what;
  const char* listing;
  const char* fetching;
};

constexpr KindSteps kKinds[] = {
    {Kind::Volume, ociapi::ListVolumeBackups, ociapi::GetVolume, "volume backups",
     "error listing volume backups: ", "error fetching volume backups: "},
    {Kind::BootVolume, ociapi::ListBootVolumeBackups, ociapi::GetBootVolume, "boot volume backups",
     "error listing boot volume backups: ", "error fetching boot volume backups: "},
    {Kind::VolumeGroup, ociapi::ListVolumeGroupBackups, ociapi::GetVolumeGroup,
     "volume group backups",
     "error listing volume group backups: ", "error fetching volume group backups: "},
};

}  // namespace

utils::Result<std::vector<utils::JobSession>> GetSession(const types::Api& oc,
                                                         const types::CompartmentIds& compartments,
                                                         const std::vector<utils::Policy>& policies,
                                                         const std::string& startDate,
                                                         const std::string& endDate) {
  auto window = sessions::ParseWindow(startDate, endDate);
  if (!window) return utils::Fail(window.error());
  auto bsc = fetch::MakeClient(oc, ociapi::Service::kBlockStorage, "block storage");
  if (!bsc) return utils::Fail(bsc.error());
  std::vector<utils::JobSession> rows;
  for (const KindSteps& k : kKinds) {
    auto backups = fetch::Required<ociapi::BlockBackup>(
        compartments,
        [&](const std::string& id, const std::string& page) { return k.list(*bsc, id, page); },
        k.what, k.listing, k.fetching);
    if (!backups) return utils::Fail(backups.error());
    auto taken = fetch::TakeSessions(
        *backups, [&](const ociapi::BlockBackup& backup) { return Selected(k.kind, backup, *window); },
        [&](const ociapi::BlockBackup& backup) {
          return fetch::WithAsset(backup.Id, k.lookup(*bsc, AssetId(k.kind, backup)),
                                  [&](const ociapi::Named& asset) {
                                    return Session(k.kind, backup, asset.DisplayName, policies);
                                  });
        },
        std::move(rows));
    if (!taken) return utils::Fail(taken.error());
    rows = std::move(*taken);
  }
  return rows;
}

}  // namespace oracleBackupV1::sessionBlockStorage
