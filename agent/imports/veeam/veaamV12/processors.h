// The importer's rows turned into the agent's records.
#pragma once

#include <vector>

#include "agent/imports/veeam/veaamV12/client.h"
#include "agent/utils/records.h"

namespace veeamV12 {

struct PreparePolicy {
  std::vector<utils::Policy> ProcessPolicies(const std::vector<policyItem>& items) const;
};

struct PrepareJobSessionProcessor {
  std::vector<utils::JobSession> ProcessJobSessions(const std::vector<jobSessionItem>& items) const;
};

struct PrepareRestoreProcessor {
  // Field by field, in order.
  std::vector<utils::RestoreEvidence> ProcessRestores(const std::vector<restoreItem>& items) const;
};

}  // namespace veeamV12
