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
  auto bsc = oc.Make(ociapi::Service::kBlockStorage);
  if (!bsc) {
    return utils::Fail(
        utils::WrapErr(utils::Error("error creating block storage client: " + bsc.error().Text())));
  }
  std::vector<utils::JobSession> rows;
  for (const KindSteps& k : kKinds) {
    auto backups = fetch::Required<ociapi::BlockBackup>(
        compartments,
        [&](const std::string& id, const std::string& page) { return k.list(*bsc, id, page); },
        k.what, k.listing, k.fetching);
    if (!backups) return utils::Fail(backups.error());
    for (const ociapi::BlockBackup& backup : *backups) {
      auto taken = Selected(k.kind, backup, *window);
      if (!taken) return utils::Fail(utils::WrapErr(taken.error()));
      if (!*taken) continue;
      auto asset = k.lookup(*bsc, AssetId(k.kind, backup));
      if (!asset) {
        fetch::SkipBackup(backup.Id, asset.error());
        continue;
      }
      auto row = Session(k.kind, backup, asset->DisplayName, policies);
      if (!row) return utils::Fail(utils::WrapErr(row.error()));
      if (!row->levelWarning.empty()) utils::AddLog(row->levelWarning, utils::LogLevel::Warning);
      rows.push_back(std::move(row->session));
    }
  }
  return rows;
}

}  // namespace oracleBackupV1::sessionBlockStorage
