// Restore jobs of the window as restores: the job listing and details of the job sessions with
// the operation "Restore", each detail's name, status, times and size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/imports/azureBackup/azureBackupV1/jobSession.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace azureBackupV1 {

struct restoreItem {
  std::string Status;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Size;
  std::string SessionId;
};

class RestoreProcessor {
 public:
  virtual ~RestoreProcessor() = default;
  virtual std::vector<utils::RestoreEvidence> ProcessRestores(const std::vector<restoreItem>& items) const = 0;
};

class PrepareRestoreProcessor final : public RestoreProcessor {
 public:
  std::vector<utils::RestoreEvidence> ProcessRestores(const std::vector<restoreItem>& items) const override;
};

// Every detail that is not "InProgress", in order; the first error ends it.
utils::Result<std::vector<restoreItem>> processRestores(std::vector<jobSessionDetailResponse> details);

}  // namespace azureBackupV1
