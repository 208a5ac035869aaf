#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/step.h"
#include "agent/imports/kit/status_error.h"

#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/blockStorage.h"

namespace oracleBackupV1::policyBlockStorage {
namespace {

using AssetList = utils::Result<ociapi::Page<ociapi::Named>> (*)(const ociapi::Client&,
                                                                 const std::string&,
                                                                 const std::string&);

// The rows of every asset of one kind: each asset's assignments read one asset after another.
void AssetRows(const ociapi::Client& bsc, const types::CompartmentIds& compartments, AssetList list,
               const std::string& what, const std::vector<ociapi::Named>& knownPolicies,
               std::vector<utils::Policy>& rows) {
  auto [assets, status] = fetch::Compartments<ociapi::Named>(
      compartments,
      [&](const std::string& id, const std::string& page) { return list(bsc, id, page); }, what,
      [](const utils::Error& e) { return e; });
  if (!status) {
    // The assets of the compartments that answered are still worked through.
    utils::AddLog("error fetching " + what + ": " + status.error().Text(),
                  utils::LogLevel::Warning);
  }
  for (const ociapi::Named& asset : assets) {
    if (asset.Id.empty()) continue;
    auto assignments = oracleBackup::http::FetchDataWithoutCompartment<
        ociapi::VolumeBackupPolicyAssignment>(
        [&](const std::string& page)
            -> utils::Result<oracleBackup::http::PageResult<ociapi::VolumeBackupPolicyAssignment>> {
          auto p = ociapi::GetVolumeBackupPolicyAssetAssignment(bsc, asset.Id, page);
          if (!p) return utils::Fail(utils::Wrapf("error getting policy assignments: ", p.error()));
          return oracleBackup::http::PageResult<ociapi::VolumeBackupPolicyAssignment>{
              std::move(p->items), std::move(p->next)};
        },
        "policy assignments of " + asset.Id);
    if (!assignments) {
      utils::AddLog(
          "error getting policy assignments of " + asset.Id + ": " + assignments.error().Text(),
          utils::LogLevel::Warning);
      continue;
    }
    auto mine = AssignmentRows(knownPolicies, asset, *assignments);
    rows.insert(rows.end(), mine.begin(), mine.end());
  }
}

}  // namespace

utils::Result<std::vector<utils::Policy>> GetPolicies(const types::Api& oc,
                                                      const types::CompartmentIds& compartments) {
  auto bsc = fetch::MakeClient(oc, ociapi::Service::kBlockStorage, "block storage");
  if (!bsc) return utils::Fail(bsc.error());

  auto oracleDefined = ociapi::ListOracleDefinedVolumeBackupPolicies(*bsc);
  if (!oracleDefined) {
    return utils::Fail(kit::LocatedKeepingStatus(
        utils::Wrapf("error to getting policies: ", oracleDefined.error())));
  }
  std::vector<ociapi::Named> knownPolicies = std::move(oracleDefined->items);

  auto [compartmentPolicies, status] = fetch::Compartments<ociapi::Named>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListVolumeBackupPolicies(*bsc, id, page);
      },
      "volume backup policies", [](const utils::Error& e) { return utils::WrapErr(e); });
  if (!status) return utils::Fail(status.error());
  knownPolicies.insert(knownPolicies.end(), compartmentPolicies.begin(), compartmentPolicies.end());

  std::vector<utils::Policy> rows;
  AssetRows(*bsc, compartments, ociapi::ListVolumes, "volumes", knownPolicies, rows);
  AssetRows(*bsc, compartments, ociapi::ListBootVolumes, "boot volumes", knownPolicies, rows);
  AssetRows(*bsc, compartments, ociapi::ListVolumeGroups, "volume groups", knownPolicies, rows);
  return rows;
}

}  // namespace oracleBackupV1::policyBlockStorage
