#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionHeatWaveMysql/step.h"

#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionHeatWaveMysql/heatWaveMysql.h"

namespace oracleBackupV1::sessionHeatWaveMysql {

utils::Result<std::vector<utils::JobSession>> GetSession(const types::Api& oc,
                                                         const types::CompartmentIds& compartments,
                                                         const std::string& startDate,
                                                         const std::string& endDate) {
  auto window = sessions::ParseWindow(startDate, endDate);
  if (!window) return utils::Fail(window.error());
  auto mysqlClient = fetch::MakeClient(oc, ociapi::Service::kMySql, "mysql");
  if (!mysqlClient) return utils::Fail(mysqlClient.error());
  auto dbSystemClient = fetch::MakeClient(oc, ociapi::Service::kMySql, "db system");
  if (!dbSystemClient) return utils::Fail(dbSystemClient.error());
  auto backups = fetch::Required<ociapi::MySqlBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListMySqlBackups(*mysqlClient, id, page);
      },
      "mysql backups", "error listing mysql backups: ", "error fetching mysql backups: ");
  if (!backups) return utils::Fail(backups.error());
  return fetch::TakeSessions(
      *backups, [&](const auto& backup) { return Selected(backup, *window); },
      [&](const ociapi::MySqlBackupSummary& backup) {
        return fetch::WithAsset(backup.Id,
                                ociapi::GetMySqlDbSystem(*dbSystemClient, backup.DbSystemId),
                                [&](const ociapi::Named& dbSystem) {
                                  return Session(backup, dbSystem.DisplayName);
                                });
      });
}

}  // namespace oracleBackupV1::sessionHeatWaveMysql
