#include "agent/imports/oracleBackup/oracleBackupV1/policy.h"

namespace oracleBackupV1 {

std::vector<utils::Policy> PreparePolicy::ProcessPolicies(
    const std::vector<types::PolicyItem>& items) const {
  std::vector<utils::Policy> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(utils::Policy{i.PolicyName, i.AssetName});
  return out;
}

}  // namespace oracleBackupV1
