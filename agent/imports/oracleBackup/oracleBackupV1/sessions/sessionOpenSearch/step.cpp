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
  auto openSearchClient = fetch::MakeClient(oc, ociapi::Service::kOpenSearch, "openSearch");
  if (!openSearchClient) return utils::Fail(openSearchClient.error());
  auto backups = fetch::Required<ociapi::OpensearchClusterBackupSummary>(
      compartments,
      [&](const std::string& id, const std::string& page) {
        return ociapi::ListOpensearchClusterBackups(*openSearchClient, id, page);
      },
      "openSearch backups",
      "error listing openSearch backups: ", "error fetching openSearch backups: ");
  if (!backups) return utils::Fail(backups.error());
  return fetch::TakeSessions(
      *backups, [&](const auto& backup) { return Selected(backup, *window); },
      [&](const ociapi::OpensearchClusterBackupSummary& backup)
          -> utils::Result<std::optional<sessions::SessionRow>> {
        auto row = Session(backup);
        if (!row) return utils::Fail(row.error());
        return std::optional<sessions::SessionRow>(std::move(*row));
      });
}

}  // namespace oracleBackupV1::sessionOpenSearch
