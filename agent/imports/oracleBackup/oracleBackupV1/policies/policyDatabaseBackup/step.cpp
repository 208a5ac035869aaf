#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyDatabaseBackup/step.h"

#include <optional>

#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/blockStorage.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyDatabaseBackup/databaseBackup.h"

namespace oracleBackupV1::policyDatabaseBackup {

utils::Result<std::vector<utils::Policy>> GetPolicies(const types::Api& oc,
                                                      const types::CompartmentIds& compartments) {
  auto rdc = fetch::MakeClient(oc, ociapi::Service::kRecovery, "recovery");
  if (!rdc) return utils::Fail(rdc.error());
  auto dbc = fetch::MakeClient(oc, ociapi::Service::kDatabase, "database");
  if (!dbc) return utils::Fail(dbc.error());

  auto [listed, status] = fetch::Compartments<ociapi::ProtectionPolicySummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListProtectionPolicies(*rdc, id, page);
      },
      "protection policies", fetch::Prefixed("error listing protection policies: "));
  if (!status) {
    return utils::Fail(
        utils::WrapErr(utils::Wrapf("error fetching protection policies: ", status.error())));
  }

  std::vector<utils::Policy> rows;
  for (const auto& policy : RemoveDuplicateProtectionPolicies(listed)) {
    auto [protectedDbs, dbStatus] = fetch::Compartments<ociapi::ProtectedDatabaseSummary>(
        compartments,
        [&](const std::string& id, const std::string& page) {
          return ociapi::ListProtectedDatabases(*rdc, id, policy.Id, page);
        },
        "protected databases of " + policy.Id,
        fetch::Prefixed("error listing protection policies: "));
    if (!dbStatus) {
      utils::AddLog("error fetching protected databases of " +
                        policyBlockStorage::PolicyName(policy.DisplayName, policy.Id) + ": " +
                        dbStatus.error().Text(),
                    utils::LogLevel::Warning);
      continue;
    }
    for (const auto& protectedDb : protectedDbs) {
      if (protectedDb.DatabaseId.empty()) continue;
      std::optional<ociapi::Database> database;
      // A database that cannot be looked up is named by its OCID.
      if (auto found = ociapi::GetDatabase(*dbc, protectedDb.DatabaseId))
        database = std::move(*found);
      if (auto row = ProtectedDatabaseRow(policy, protectedDb, database)) rows.push_back(*row);
    }
  }
  return rows;
}

}  // namespace oracleBackupV1::policyDatabaseBackup
