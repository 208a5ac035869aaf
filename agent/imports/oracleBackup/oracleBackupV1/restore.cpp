#include "agent/imports/oracleBackup/oracleBackupV1/restore.h"

namespace oracleBackupV1 {

std::vector<utils::RestoreEvidence> PrepareRestoreProcessor::ProcessRestores(
    const std::vector<restoreItem>& items) const {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    out.push_back(utils::RestoreEvidence{i.SessionId, i.StartTime, i.EndTime, i.Status, i.Size});
  }
  return out;
}

}  // namespace oracleBackupV1
