// The run's policy rows handed on as the hub's policy records.
#pragma once

#include <vector>

#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "agent/utils/records.h"

namespace oracleBackupV1 {

class PolicyProcessor {
 public:
  virtual ~PolicyProcessor() = default;
  virtual std::vector<utils::Policy> ProcessPolicies(
      const std::vector<types::PolicyItem>& items) const = 0;
};

// Copies each row's two texts, in order.
class PreparePolicy final : public PolicyProcessor {
 public:
  std::vector<utils::Policy> ProcessPolicies(
      const std::vector<types::PolicyItem>& items) const override;
};

}  // namespace oracleBackupV1
