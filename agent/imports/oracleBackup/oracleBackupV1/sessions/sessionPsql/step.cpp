#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionPsql/step.h"

#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionPsql/psql.h"

namespace oracleBackupV1::sessionPsql {

utils::Result<std::vector<utils::JobSession>> GetSession(const types::Api& oc,
                                                         const types::CompartmentIds& compartments,
                                                         const std::string& startDate,
                                                         const std::string& endDate) {
  auto window = sessions::ParseWindow(startDate, endDate);
  if (!window) return utils::Fail(window.error());
  auto psqlClient = fetch::MakeClient(oc, ociapi::Service::kPostgreSql, "Psql");
  if (!psqlClient) return utils::Fail(psqlClient.error());
  auto backups = fetch::Required<ociapi::PsqlBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListPsqlBackups(*psqlClient, id, page);
      },
      "Psql backups", "error listing Psql backups: ", "error fetching Psql backups: ");
  if (!backups) return utils::Fail(backups.error());
  return fetch::TakeSessions(
      *backups, [&](const auto& backup) { return Selected(backup, *window); },
      [&](const ociapi::PsqlBackupSummary& backup) {
        return fetch::WithAsset(backup.Id, ociapi::GetPsqlDbSystem(*psqlClient, backup.DbSystemId),
                                [&](const ociapi::Named& dbSystem) {
                                  return Session(backup, dbSystem.DisplayName);
                                });
      });
}

}  // namespace oracleBackupV1::sessionPsql
