#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionOpenSearch/step.h"

#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionOpenSearch/openSearch.h"

namespace oracleBackupV1::sessionOpenSearch {

utils::Result<std::vector<utils::JobSession>> GetSession(const types::Api& oc,
                                                         const types::CompartmentIds& compartments,
                                                         const std::string& startDate,
                                                         const std::string& endDate) {
  auto window = sessions::ParseWindow(startDate, endDate);
  if (!window) return utils::Fail(window.error());
  auto openSearchClient = oc.Make(ociapi::Service::kOpenSearch);
  if (!openSearchClient) {
    return utils::Fail(utils::WrapErr(
        utils::Error("error creating openSearch client: " + openSearchClient.error().Text())));
  }
  auto backups = fetch::Required<ociapi::OpensearchClusterBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListOpensearchClusterBackups(*openSearchClient, id, page);
      },
      "openSearch backups",
      "error listing openSearch backups: ", "error fetching openSearch backups: ");
  if (!backups) return utils::Fail(backups.error());
  std::vector<utils::JobSession> rows;
  for (const auto& backup : *backups) {
    auto taken = Selected(backup, *window);
    if (!taken) return utils::Fail(utils::WrapErr(taken.error()));
    if (!*taken) continue;
    auto row = Session(backup);
    if (!row) return utils::Fail(utils::WrapErr(row.error()));
    rows.push_back(std::move(row->session));
  }
  return rows;
}

}  // namespace oracleBackupV1::sessionOpenSearch
