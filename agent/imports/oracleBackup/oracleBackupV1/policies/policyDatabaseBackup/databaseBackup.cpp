#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyDatabaseBackup/databaseBackup.h"

#include <set>
#include <string>

#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/blockStorage.h"

namespace oracleBackupV1::policyDatabaseBackup {

std::vector<ociapi::ProtectionPolicySummary> RemoveDuplicateProtectionPolicies(
    const std::vector<ociapi::ProtectionPolicySummary>& policies) {
  std::vector<ociapi::ProtectionPolicySummary> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : policies) {
    if (p.Id.empty()) continue;
    if (seen.insert(p.Id).second) kept.push_back(p);
  }
  return kept;
}

std::optional<utils::Policy> ProtectedDatabaseRow(
    const ociapi::ProtectionPolicySummary& policy, const ociapi::ProtectedDatabaseSummary& protectedDb,
    const std::optional<ociapi::Database>& database) {
  if (protectedDb.DatabaseId.empty()) return std::nullopt;
  std::string name = protectedDb.DatabaseId;
  if (database && !database->DbName.empty()) name = database->DbName;
  return utils::Policy{policyBlockStorage::PolicyName(policy.DisplayName, policy.Id), std::move(name)};
}

}  // namespace oracleBackupV1::policyDatabaseBackup
