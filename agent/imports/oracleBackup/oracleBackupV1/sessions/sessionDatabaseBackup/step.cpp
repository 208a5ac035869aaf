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
  auto dbc = oc.Make(ociapi::Service::kDatabase);
  if (!dbc) {
    return utils::Fail(
        utils::WrapErr(utils::Error("error creating database client: " + dbc.error().Text())));
  }
  auto backups = fetch::Required<ociapi::DatabaseBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListDatabaseBackups(*dbc, id, page);
      },
      "database backups", "error listing database backups: ", "error fetching database backups: ");
  if (!backups) return utils::Fail(backups.error());
  std::vector<utils::JobSession> rows;
  for (const auto& backup : *backups) {
    auto taken = Selected(backup, *window);
    if (!taken) return utils::Fail(utils::WrapErr(taken.error()));
    if (!*taken) continue;
    auto database = ociapi::GetDatabase(*dbc, backup.DatabaseId);
    if (!database) {
      fetch::SkipBackup(backup.Id, database.error());
      continue;
    }
    auto row = Session(backup, *database, policies);
    if (!row) return utils::Fail(utils::WrapErr(row.error()));
    if (!row->levelWarning.empty()) utils::AddLog(row->levelWarning, utils::LogLevel::Warning);
    rows.push_back(std::move(row->session));
  }
  return rows;
}

}  // namespace oracleBackupV1::sessionDatabaseBackup
