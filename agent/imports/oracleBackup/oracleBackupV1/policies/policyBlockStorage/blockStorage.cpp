#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/blockStorage.h"

namespace oracleBackupV1::policyBlockStorage {

std::string PolicyName(std::string_view displayName, std::string_view id) {
  std::string name(displayName);
  name += " (";
  name += id;
  name += ")";
  return name;
}

std::vector<utils::Policy> AssignmentRows(
    const std::vector<ociapi::Named>& knownPolicies, const ociapi::Named& asset,
    const std::vector<ociapi::VolumeBackupPolicyAssignment>& assignments) {
  std::vector<utils::Policy> rows;
  for (const auto& assignment : assignments) {
    if (assignment.PolicyId.empty()) continue;
    for (const auto& policy : knownPolicies) {
      if (policy.Id == assignment.PolicyId) {
        rows.push_back({PolicyName(policy.DisplayName, policy.Id), asset.DisplayName});
        break;
      }
    }
  }
  return rows;
}

}  // namespace oracleBackupV1::policyBlockStorage
