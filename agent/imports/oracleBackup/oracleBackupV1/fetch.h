// How the OCI importer's steps list records over the run's compartments: one list operation of
// ociapi, walked through the fetch layer (eight compartments at a time, paced, compartments the
// user may not read skipped), and the warnings the steps record on their way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/imports/kit/status_error.h"
#include "agent/imports/oracleBackup/http/common.h"
#include "agent/imports/oracleBackup/ociapi/operations.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/common.h"
#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "base/error/error.h"

namespace oracleBackupV1::fetch {

// One page of one compartment's list.
template <class T>
using List = std::function<utils::Result<ociapi::Page<T>>(const std::string& compartmentId,
                                                          const std::string& page)>;
// What a failed request's error becomes inside the fetch layer.
using Reword = std::function<utils::Error(const utils::Error&)>;

// "<prefix><cause>", the cause kept.
inline Reword Prefixed(std::string prefix) {
  return [prefix = std::move(prefix)](const utils::Error& e) { return utils::Wrapf(prefix, e); };
}

// The records of every compartment, and the fetch layer's first error (if any) beside the
// records of the compartments that answered. `what` names the list in the pager's warning.
template <class T>
std::pair<std::vector<T>, utils::Status> Compartments(const types::CompartmentIds& compartments,
                                                      const List<T>& list, const std::string& what,
                                                      const Reword& reword) {
  oracleBackup::http::Client client = oracleBackup::http::NewClient();
  client.SetCompartments(compartments);
  return oracleBackup::http::FetchData<T>(
      client,
      [&](const std::string& compartmentId,
          const std::string& page) -> utils::Result<oracleBackup::http::PageResult<T>> {
        auto p = list(compartmentId, page);
        if (!p) return utils::Fail(reword(p.error()));
        return oracleBackup::http::PageResult<T>{std::move(p->items), std::move(p->next)};
      },
      what);
}

// A list whose failure fails the step: "<fetching><fetch layer error>", located; the records
// that came with the error are dropped.
template <class T>
utils::Result<std::vector<T>> Required(const types::CompartmentIds& compartments,
                                       const List<T>& list, const std::string& what,
                                       const std::string& listing, const std::string& fetching) {
  auto [items, status] = Compartments<T>(compartments, list, what, Prefixed(listing));
  if (!status) return utils::Fail(utils::WrapErr(utils::Wrapf(fetching, status.error())));
  return std::move(items);
}

// A backup left out because its asset could not be looked up.
inline void SkipBackup(const std::string& backupId, const utils::Error& err) {
  utils::AddLog("Backup " + backupId + " skipped: " + err.Text(), utils::LogLevel::Warning);
}

// A signed client of one service for a step: "error creating <name> client: <cause>", located,
// the cause kept.
inline utils::Result<ociapi::Client> MakeClient(const types::Api& oc, ociapi::Service service,
                                                const std::string& name) {
  auto c = oc.Make(service);
  if (!c) {
    return utils::Fail(
        kit::LocatedKeepingStatus(utils::Wrapf("error creating " + name + " client: ", c.error())));
  }
  return c;
}

// The sessions of the backups a source selected. `selected` says whether a backup is taken;
// `row` builds its session, or nothing when the backup was skipped (its asset lookup failed,
// already told with SkipBackup). An unreadable backup fails the source; level warnings are
// recorded as they come.
template <class Backup, class Selected, class Row>
utils::Result<std::vector<utils::JobSession>> TakeSessions(const std::vector<Backup>& backups,
                                                           const Selected& selected,
                                                           const Row& row,
                                                           std::vector<utils::JobSession> rows = {}) {
  for (const Backup& backup : backups) {
    utils::Result<bool> taken = selected(backup);
    if (!taken) return utils::Fail(utils::WrapErr(taken.error()));
    if (!*taken) continue;
    utils::Result<std::optional<sessions::SessionRow>> made = row(backup);
    if (!made) return utils::Fail(utils::WrapErr(made.error()));
    if (!*made) continue;
    if (!(*made)->levelWarning.empty()) {
      utils::AddLog((*made)->levelWarning, utils::LogLevel::Warning);
    }
    rows.push_back(std::move((*made)->session));
  }
  return rows;
}

// A row of a backup whose asset was looked up: the session, or nothing (with the skip warning)
// when the lookup failed.
template <class Asset, class Convert>
utils::Result<std::optional<sessions::SessionRow>> WithAsset(const std::string& backupId,
                                                             const utils::Result<Asset>& asset,
                                                             const Convert& convert) {
  if (!asset) {
    SkipBackup(backupId, asset.error());
    return std::optional<sessions::SessionRow>();
  }
  utils::Result<sessions::SessionRow> r = convert(*asset);
  if (!r) return utils::Fail(r.error());
  return std::optional<sessions::SessionRow>(std::move(*r));
}

}  // namespace oracleBackupV1::fetch
