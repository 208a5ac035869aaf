// The restore step's rows: one per finished restore job of the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/imports/awsBackup/awsapi/backup.h"
#include "agent/utils/records.h"

namespace awsBackupV1 {

struct restoreItem {
  std::string Status;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Size;
  std::string SessionId;
  friend bool operator==(const restoreItem&, const restoreItem&) = default;
};

class RestoreProcessor {
 public:
  virtual ~RestoreProcessor() = default;
  virtual std::vector<utils::RestoreEvidence> ProcessRestores(
      const std::vector<restoreItem>& items) const = 0;
};

class PrepareRestoreProcessor final : public RestoreProcessor {
 public:
  std::vector<utils::RestoreEvidence> ProcessRestores(
      const std::vector<restoreItem>& items) const override;
};

// Restore jobs still "RUNNING" or "PENDING" give no row.
bool SkippedRestoreStatus(const std::string& status);
restoreItem convertToRestoreItem(const awsapi::RestoreJob& job);

}  // namespace awsBackupV1
