// Restores: the importer reads none; the processor is kept for the run's fixed shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/utils/records.h"

namespace oracleBackupV1 {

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
  virtual std::vector<utils::RestoreEvidence> ProcessRestores(
      const std::vector<restoreItem>& items) const = 0;
};

class PrepareRestoreProcessor final : public RestoreProcessor {
 public:
  std::vector<utils::RestoreEvidence> ProcessRestores(
      const std::vector<restoreItem>& items) const override;
};

}  // namespace oracleBackupV1
