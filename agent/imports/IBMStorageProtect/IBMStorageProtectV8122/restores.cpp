// The restore step: restore, retrieve and image restore sessions ending in the window.
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/processors.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/replies.h"
#include "agent/utils/location_error.h"

namespace IBMStorageProtectV8122 {

utils::Result<std::vector<restoreItem>> IBMStorageProtectClient::GetRestores(
    const std::string& start, const std::string& end) {
  auto body = makeRequestPost(kCommandPath, queryRestores(start, end));
  if (!body) return utils::Fail(utils::WrapErr(body.error()));
  auto rows = ParseRows<restoreItem>(*body);
  if (!rows) return utils::Fail(utils::WrapErrWithDebug(rows.error(), *body));
  return rows;
}

std::vector<utils::RestoreEvidence> IBMStorageProtectRestoreProcessor::ProcessRestores(
    const std::vector<restoreItem>& rows) const {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A session that ended "successfully" with failed objects did not restore everything.
    const int status = row.Failed > 0 && row.Status == 0 ? -1 : row.Status;
    out.push_back(utils::RestoreEvidence{.SessionId = std::to_string(row.SessionId),
                                         .StartTime = row.StartTime.Secs,
                                         .EndTime = row.EndTime.Secs,
                                         .Status = std::to_string(status),
                                         .Size = std::to_string(row.Bytes)});
  }
  return out;
}

}  // namespace IBMStorageProtectV8122
