#include "agent/imports/awsBackup/awsBackupV1/restore.h"

namespace awsBackupV1 {

std::vector<utils::RestoreEvidence> PrepareRestoreProcessor::ProcessRestores(
    const std::vector<restoreItem>& items) const {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(items.size());
  for (const restoreItem& i : items) {
    utils::RestoreEvidence r;
    r.SessionId = i.SessionId;
    r.StartTime = i.StartTime;
    r.EndTime = i.EndTime;
    r.Status = i.Status;
    r.Size = i.Size;
    out.push_back(std::move(r));
  }
  return out;
}

bool SkippedRestoreStatus(const std::string& status) {
  return status == "RUNNING" || status == "PENDING";
}

restoreItem convertToRestoreItem(const awsapi::RestoreJob& job) {
  return restoreItem{.Status = job.Status == "COMPLETED" ? "SUCCESS" : job.Status,
                     .StartTime = job.CreationDate.value,
                     .EndTime = job.CompletionDate.value,
                     .Size = job.BackupSizeInBytes ? std::to_string(*job.BackupSizeInBytes) : "0",
                     .SessionId = job.RestoreJobId};
}

}  // namespace awsBackupV1
