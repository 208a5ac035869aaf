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
  auto mysqlClient = oc.Make(ociapi::Service::kMySql);
  if (!mysqlClient) {
    return utils::Fail(
        utils::WrapErr(utils::Error("error creating mysql client: " + mysqlClient.error().Text())));
  }
  auto dbSystemClient = oc.Make(ociapi::Service::kMySql);
  if (!dbSystemClient) {
    return utils::Fail(utils::WrapErr(
        utils::Error("error creating db system client: " + dbSystemClient.error().Text())));
  }
  auto backups = fetch::Required<ociapi::MySqlBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListMySqlBackups(*mysqlClient, id, page);
      },
      "mysql backups", "error listing mysql backups: ", "error fetching mysql backups: ");
  if (!backups) return utils::Fail(backups.error());
  std::vector<utils::JobSession> rows;
  for (const auto& backup : *backups) {
    auto taken = Selected(backup, *window);
    if (!taken) return utils::Fail(utils::WrapErr(taken.error()));
    if (!*taken) continue;
    auto dbSystem = ociapi::GetMySqlDbSystem(*dbSystemClient, backup.DbSystemId);
    if (!dbSystem) {
      fetch::SkipBackup(backup.Id, dbSystem.error());
      continue;
    }
    auto row = Session(backup, dbSystem->DisplayName);
    if (!row) return utils::Fail(utils::WrapErr(row.error()));
    if (!row->levelWarning.empty()) utils::AddLog(row->levelWarning, utils::LogLevel::Warning);
    rows.push_back(std::move(row->session));
  }
  return rows;
}

}  // namespace oracleBackupV1::sessionHeatWaveMysql
