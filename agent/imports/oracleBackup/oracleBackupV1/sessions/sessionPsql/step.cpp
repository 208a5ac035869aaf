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
  auto psqlClient = oc.Make(ociapi::Service::kPostgreSql);
  if (!psqlClient) {
    return utils::Fail(
        utils::WrapErr(utils::Error("error creating Psql client: " + psqlClient.error().Text())));
  }
  auto backups = fetch::Required<ociapi::PsqlBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListPsqlBackups(*psqlClient, id, page);
      },
      "Psql backups", "error listing Psql backups: ", "error fetching Psql backups: ");
  if (!backups) return utils::Fail(backups.error());
  std::vector<utils::JobSession> rows;
  for (const auto& backup : *backups) {
    auto taken = Selected(backup, *window);
    if (!taken) return utils::Fail(utils::WrapErr(taken.error()));
    if (!*taken) continue;
    auto dbSystem = ociapi::GetPsqlDbSystem(*psqlClient, backup.DbSystemId);
    if (!dbSystem) {
      fetch::SkipBackup(backup.Id, dbSystem.error());
      continue;
    }
    auto row = Session(backup, dbSystem->DisplayName);
    if (!row) return utils::Fail(utils::WrapErr(row.error()));
    rows.push_back(std::move(row->session));
  }
  return rows;
}

}  // namespace oracleBackupV1::sessionPsql
