#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionDatabaseBackup/step.h"

#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionDatabaseBackup/databaseBackup.h"

namespace oracleBackupV1::sessionDatabaseBackup {

utils::Result<std::vector<utils::JobSession>> GetSession(const types::Api& oc,
                                                         const types::CompartmentIds& compartments,
                                                         const std::vector<utils::Policy>& policies,
                                                         const std::string& startDate,
                                                         const std::string& endDate) {
  auto window = sessions::ParseWindow(startDate, endDate);
  if (!window) return utils::Fail(window.error());
  auto dbc = fetch::MakeClient(oc, ociapi::Service::kDatabase, "database");
  if (!dbc) return utils::Fail(dbc.error());
  auto backups = fetch::Required<ociapi::DatabaseBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListDatabaseBackups(*dbc, id, page);
      },
      "database backups", "error listing database backups: ", "error fetching database backups: ");
  if (!backups) return utils::Fail(backups.error());
  return fetch::TakeSessions(
      *backups, [&](const auto& backup) { return Selected(backup, *window); },
      [&](const ociapi::DatabaseBackupSummary& backup) {
        return fetch::WithAsset(backup.Id, ociapi::GetDatabase(*dbc, backup.DatabaseId),
                                [&](const ociapi::Database& database) {
                                  return Session(backup, database, policies);
                                });
      });
}

}  // namespace oracleBackupV1::sessionDatabaseBackup
